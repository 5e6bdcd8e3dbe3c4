#pragma once
// DatagramPluginServer: the Unix datagram socket on which the OpenVPN plug-in reports each event
// as one JSON object {"type": <event number>, "argv": [...], "envp": {...}} (velt/PluginReport.h).
//
// The socket is bound at "<folder>/veltd.pluginserver.socket" inside veltd's root-only folder
// (created 0700 when missing; a folder that is not a directory owned by this process's user is
// refused), and the socket file gets mode 0700. The name is the same for every veltd process, so an
// OpenVPN that outlives the veltd that started it reports to the next one; the socket file of an
// earlier process, and socket files of the older per-process names ("veltd.pluginserver.*"), are
// removed when the server is made (there is one veltd at a time). Every datagram carries its
// sender's credentials (SO_PASSCRED); only reports from uid 0 (OpenVPN and its plug-in) are read. A
// datagram that is not a JSON object with a numeric "type", or is larger than kMaxDatagramSize, is
// dropped with a warning. Type 0 goes to the delegate's pluginServerUp, 1 to pluginServerDown, 4 is
// ignored, any other type is logged as a warning. An up report whose "result" is a non-zero number
// (the plug-in failed the up and undid it; OpenVPN then exits without a down event) is logged as a
// warning and not passed on, so veltd installs nothing that no down would take away again.
//
// Without a socket (creation failed, logged "PluginServer: Error creating socket") the server
// exists but socketPath() is nullopt; veltd keeps running without reports.
//
// Threading: one thread, the run loop given at construction; the socket is served in its common
// modes, one datagram at a time. Construct and destroy it there. The socket file is left in place
// when the server goes away.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "plat/run_loop.h"
#include "plat/unique_fd.h"
#include "velt/PluginReport.h"
#include "veltd/Collaborators.h"

namespace velt {

class Logger;

class DatagramPluginServer final : public PluginServer {
  public:
    // The reports the plug-in can send.
    static constexpr std::size_t kMaxDatagramSize = pluginreport::kMaxSize;
    static constexpr int kPluginEventUp = pluginreport::kEventUp;
    static constexpr int kPluginEventDown = pluginreport::kEventDown;
    static constexpr int kPluginEventTLSVerify = pluginreport::kEventTLSVerify;

    struct Options {
        std::string folder;             // default: plat::Paths::daemonTemporary()
        plat::RunLoop* loop = nullptr;  // default: RunLoop::current()
        Logger* logger = nullptr;       // default: Logger::veltD()
    };

    explicit DatagramPluginServer(Options options);
    ~DatagramPluginServer() override;
    DatagramPluginServer(const DatagramPluginServer&) = delete;
    DatagramPluginServer& operator=(const DatagramPluginServer&) = delete;

    std::optional<std::string> socketPath() const override;
    void setDelegate(std::weak_ptr<PluginServerDelegate> delegate) override;
    std::optional<int> reportingProcess() const override { return reportingProcess_; }

    // Parses and dispatches the bytes of one report (the sender already checked).
    void handleMessage(std::span<const std::uint8_t> bytes);

    // Datagrams dropped so far (foreign sender, oversized, unreadable): for diagnostics and tests.
    std::uint64_t droppedCount() const { return dropped_; }

  private:
    bool createSocket(const std::string& folder);
    void readDatagrams();

    plat::RunLoop& loop_;
    Logger& log_;
    std::weak_ptr<PluginServerDelegate> delegate_;
    std::optional<std::string> socketPath_;
    plat::UniqueFd fd_;
    std::unique_ptr<plat::FdSource> source_;
    std::uint64_t dropped_ = 0;
    std::optional<int> reportingProcess_;
};

}  // namespace velt
