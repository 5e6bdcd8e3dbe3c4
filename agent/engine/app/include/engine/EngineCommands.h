#pragma once
// What a user interface asks of the engine: sign in and out, refresh, the regions and the choice of
// one, connect and disconnect, a setting, the diagnostics report and the support request. Every
// completion is posted to the main loop: it never runs on the caller's stack, so a caller may
// change its own state after the call without racing its completion.
//
// Threading: the main thread. Made by EngineApplication once the start-up ran.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/clock.h"
#include "plat/error.h"
#include "plat/value.h"

namespace plat {
class RunLoop;
}  // namespace plat

namespace velt {

class AppDelegate;
struct QLKAccountStatus;
struct QLKAccountStatusContent;

// The error domain of commands refused before anything was done.
inline constexpr const char* kEngineCommandErrorDomain = "EngineCommand";

class EngineCommands {
  public:
    using Done = std::function<void(std::optional<plat::Error>)>;
    // What an OpenVPN's end and veltd's undoing take at most, with room for a loaded machine.
    static constexpr std::chrono::seconds kDisconnectLimit{30};

    struct Region {
        std::string targetID;
        std::string name;
        std::string city;
        std::string country;
        std::string network;
        bool current = false;
    };

    EngineCommands(AppDelegate& delegate, plat::RunLoop& loop,
                   plat::Duration disconnectLimit = kDisconnectLimit);

    // Signs in to the service; the credentials are stored when `done` gets nullopt (the
    // controller then refreshes the device on its own). When the keychain could not store them,
    // its error (kQLKStorageErrorDomain) reaches `done` and the sign-in is undone as signOut()
    // does: nothing of it is kept, and the account signed in before does not come back.
    void signIn(const std::string& email, const std::string& password, Done done);
    // The application's logout: the service forgets the device (not awaited), the stored device
    // and its revocation-list timer go, the e-mail address and the account status are cleared,
    // then the credentials (which disconnects).
    void signOut();
    // Refreshes the device, its certificates and the regions from the service.
    void refresh(Done done);
    // Every region of every network of the stored device.
    std::vector<Region> regions() const;
    // Chooses a region as the region menu does (a connection moves to it); an error, and nothing
    // changed, when no stored region has that id.
    std::optional<plat::Error> chooseRegion(const std::string& targetID);
    // The user's connect: false when the engine did not start a connection (it said why).
    bool connect();
    // The user's disconnect. `done` gets nullopt once the machine is back as it was before the
    // tunnel: the status is off, and veltd has reported every OpenVPN started until now ended
    // with its tunnel undone (routes, DNS servers, proxies; the tunnel device goes with its
    // OpenVPN). After the disconnect limit without that, `done` gets an error
    // (kEngineCommandErrorDomain, code 2) that says what was still missing; the disconnection
    // itself goes on.
    void disconnect(Done done);
    // Changes a user setting of the registered table; the trust settings go through the synced
    // preferences (signed in only) and reach the controller once the service took them. An
    // unknown key, a value of the wrong type or a synced setting while signed out is refused with
    // an error and nothing changes.
    void changeSetting(const std::string& key, plat::Value value, Done done);
    void diagnostics(std::function<void(std::string report)> done);
    // Sends a support request (signed in only), with the diagnostics report when asked.
    void sendSupportRequest(const std::string& topic, const std::string& notes,
                            bool withDiagnostics, Done done);
    // Fetches the account's status from the service (signed in only; otherwise the framework's
    // 401 error). A status the service gave is also the process's current one
    // (QLKAccountManager).
    using AccountStatusDone =
        std::function<void(std::optional<QLKAccountStatus>, std::optional<QLKAccountStatusContent>,
                           std::optional<plat::Error>)>;
    void fetchAccountStatus(AccountStatusDone done);

  private:
    struct DisconnectWait;
    void finish(const Done& done, std::optional<plat::Error> error);
    // Completes a disconnection under way when it is done (`atLimit`: with the error of what is
    // missing); true when it completed.
    bool settle(const std::shared_ptr<DisconnectWait>& wait, bool atLimit);

    AppDelegate& delegate_;
    plat::RunLoop& loop_;
    plat::Duration disconnectLimit_;
    // Expires with the commands: a service answer that comes later reaches only what outlives them.
    std::shared_ptr<void> alive_ = std::make_shared<int>(0);
    // The disconnections under way; one that goes with the commands never completes.
    std::vector<std::shared_ptr<DisconnectWait>> disconnects_;
};

}  // namespace velt
