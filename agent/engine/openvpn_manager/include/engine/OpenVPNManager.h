#pragma once
// OpenVPNManager: the application's server of OpenVPN's management interface. OpenVPN (run as
// root by veltd with "management <path> unix" and "management-client") connects to the socket at
// managementSocketPath(); the manager serves one connection at a time and only a peer whose
// effective user id is 0, switches real-time state reports on, and turns OpenVPN's real-time lines
// into status changes, credential requests and credential errors for its delegate. OpenVPN does
// not wait for the manager, so once reports are on it is asked for the state it is already in,
// which is handled in order with the real-time lines. Closing the connection ends the OpenVPN run.
//
// A connection is taken only while the owner accepts one (setAcceptsConnections; on by default):
// the connection controller accepts only while an attempt of its own has asked for OpenVPN, so an
// OpenVPN whose start was cancelled meanwhile is turned away and ends.
//
// The socket lives in a folder only this user can enter ($XDG_RUNTIME_DIR, else <temp>/velt-<uid>,
// made 0700); the folder is checked for owner, mode and links before use, and the socket is 0600.
// When that fallback name is taken by something not ours (another user may make it first), the
// server gets a fresh folder of its own from mkdtemp beside it, removed when the server ends.
//
// Threading: everything runs on the thread of the run loop given at construction (the main loop).
// The listener is served in the common modes, the connection in the common modes and in
// kOpenVPNManagerRunLoopMode, in which sendCommand waits for an answer. Real-time lines are handled
// later in the default mode, in the order they arrived, so never inside such a wait.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/ConnectionCodes.h"
#include "engine/OpenVPNCommand.h"
#include "plat/error.h"
#include "plat/run_loop.h"
#include "plat/unique_fd.h"

namespace velt {

inline const plat::Mode kOpenVPNManagerRunLoopMode = "kOpenVPNManagerRunLoopMode";

class OpenVPNManager;

class OpenVPNManagerDelegate {
  public:
    virtual ~OpenVPNManagerDelegate() = default;
    // A ConnectionCodes::Status: off, connecting, authenticating, getting configuration,
    // connected or reconnecting.
    virtual void vpnManagerDidChangeStatusTo(OpenVPNManager& manager, ConnectionStatus status) = 0;
    virtual void vpnManagerRequiresUsernamePassword(OpenVPNManager& manager) = 0;
    virtual void vpnManagerDidReceiveError(OpenVPNManager& manager, const plat::Error& error) = 0;
};

class OpenVPNManager {
  public:
    static constexpr std::chrono::milliseconds kSendTimeout{5000};
    static constexpr std::chrono::milliseconds kAnswerWait{1000};

    static std::unique_ptr<OpenVPNManager> manager();
    explicit OpenVPNManager(plat::RunLoop& loop = plat::RunLoop::main());
    ~OpenVPNManager();
    OpenVPNManager(const OpenVPNManager&) = delete;
    OpenVPNManager& operator=(const OpenVPNManager&) = delete;

    // Kept weakly. A new delegate is told OpenVPN's current state (when connected).
    void setDelegate(const std::shared_ptr<OpenVPNManagerDelegate>& delegate);

    void initManagementServer();
    void termManagementServer();
    void resetManagementServer();
    void termConnection();
    // Whether a connecting OpenVPN is taken; one that comes while this is off is closed at once
    // (its run ends). The connection already installed is left alone.
    void setAcceptsConnections(bool accepts) { acceptsConnections_ = accepts; }
    bool acceptsConnections() const { return acceptsConnections_; }

    // Sends the command and waits for its whole answer (each piece of it for at most kAnswerWait).
    // False without a connection, when the send fails (the connection is then closed), when the
    // answer does not come, or when the command's text holds a line break or NUL (it would add a
    // command). An ERROR answer still gives true, with command.success() false. Real-time lines
    // that came after the answer are queued behind those before it.
    bool sendCommand(OpenVPNCommand& command);

    // The listening socket's path; nullopt when no server runs.
    const std::optional<std::string>& managementSocketPath() const { return managementSocketPath_; }
    bool isConnected() const { return static_cast<bool>(connection_); }

    // The status a state label stands for.
    static ConnectionStatus statusForStateLabel(const std::optional<std::string>& label);
    struct SocketFolder {
        std::string path;
        // Made for one server alone (mkdtemp): the caller removes it when done with it.
        bool madeForTheServer = false;
    };
    // The folder the socket is made in: checked (and made when it is a fallback); nullopt with
    // the reason when no private folder can be had.
    static std::optional<SocketFolder> privateSocketFolder(std::string* whyNot = nullptr);

  private:
    struct Deferred {
        std::string message;
        bool connectionClosed = false;  // the status 0 of a close, kept in order behind the lines
    };

    void acceptConnection();
    void installConnection(plat::UniqueFd fd);
    void closeConnection();
    void readConnection();
    void processBuffer(OpenVPNCommand* command);
    // sendCommand without handling what came after the answer.
    bool exchangeCommand(OpenVPNCommand& command);
    // The whole lines left behind an answer: real-time ones queued, others dropped.
    void processRestOfBuffer();
    void defer(Deferred item);
    void drainDeferred();
    // `debugKept`: Logger::keepsDebug(), asked once per batch (lines come by the hundred).
    void handleRealTimeMessage(const std::string& text, bool debugKept);
    void handleNewState(const OpenVPNState& state);
    void updateStatus();
    bool sendLine(const std::string& line);
    void reportStatus(ConnectionStatus status);

    plat::RunLoop& loop_;
    std::weak_ptr<OpenVPNManagerDelegate> delegate_;
    std::optional<std::string> managementSocketPath_;
    std::optional<std::string> madeFolder_;  // the server's own folder, removed with it
    bool sweptFolder_ = false;  // the sockets of ended processes removed from it (once a run)
    OpenVPNCommand* commandInProgress_ = nullptr;
    std::string bufferedInput_;  // bytes: a line is decoded only once it is whole
    plat::UniqueFd managementServer_;
    std::unique_ptr<plat::FdSource> serverSource_;
    plat::UniqueFd connection_;
    std::unique_ptr<plat::FdSource> connectionSource_;
    std::deque<Deferred> deferred_;
    plat::RunLoop::PerformHandle drainPerform_;
    bool acceptsConnections_ = true;
};

}  // namespace velt
