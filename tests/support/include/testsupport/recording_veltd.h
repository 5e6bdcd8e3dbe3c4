#pragma once
// The one fake of veltd for tests: a VeltDaemon that records every call, and a server that serves
// one on a Unix socket from a thread of its own, as veltd does.
//
// Each call is recorded as one line, in arrival order: the method, then its arguments separated
// by blanks. A missing text reads "(nil)"; a list of strings "<count> [<a>;<b>;]"; an archive of
// strings (setAnchors, setCertificates, setCertPrivateKey, setExtras) its strings joined by "|"
// ("(bad archive)" when it is none); other data (the anchor to verify) lower-case hexadecimal; an
// object "object".
//
// Thread-safe: the link calls in on the server's thread while the test reads from its own.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plat/error.h"
#include "plat/value.h"
#include "velt/VeltDaemonProtocol.h"

namespace plat {
class RunLoop;
namespace rpc {
class Connection;
class Listener;
}  // namespace rpc
}  // namespace plat

namespace testsupport {

class RecordingVeltDaemon : public velt::VeltDaemon {
  public:
    struct Options {
        // A key that lockInterface reads from the application's defaults (a waiting call back to
        // the application) and records as " read <key>=YES|NO"; none when empty.
        std::string keyReadOnLock;
        // startOpenVPN reports a start failure (code 7) and an invalid anchor (validation code 11)
        // to the agent it gets.
        bool failOnStart = false;
    };
    RecordingVeltDaemon() = default;
    explicit RecordingVeltDaemon(Options options)
        : keyReadOnLock_(std::move(options.keyReadOnLock)), failOnStart_(options.failOnStart) {}

    std::vector<std::string> calls() const;
    // How many calls begin with `prefix`.
    std::size_t count(const std::string& prefix) const;
    void clear();
    // The strings of the last archive sent with `method` (empty when it was none).
    std::vector<std::string> archived(const std::string& method) const;
    // What the application gave with setAgentDefaults and startOpenVPN; nullptr before.
    std::shared_ptr<velt::AgentDefaults> defaults() const;
    std::shared_ptr<velt::VeltAgent> agent() const;

    // lockInterface's answer from now on (none: it succeeds).
    void setLockRefusal(std::optional<plat::Error> refusal);
    // The key lockInterface reads from now on (see Options).
    void setKeyReadOnLock(std::string key);
    // systemDiagnostics' answer from now on (the text "report" until set).
    void setDiagnostics(plat::Value report);

    void setLoggingUid(std::uint32_t uid) override;
    void setAgentBundlePath(const std::optional<std::string>& path) override;
    void setAgentDefaults(std::shared_ptr<velt::AgentDefaults> defaults) override;
    void setOpenvpnManagementSocket(const std::optional<std::string>& path) override;
    std::optional<plat::Error> lockInterface(const std::optional<std::string>& name) override;
    std::optional<plat::Error> allowTrafficTo(const std::vector<std::string>& hosts) override;
    std::optional<plat::Error> stopAllowingTrafficTo(
        const std::vector<std::string>& hosts) override;
    void setRoutingExceptions(const std::vector<std::string>& exceptions) override;
    void setTargetFQDN(const std::optional<std::string>& fqdn, std::int32_t port,
                       const std::optional<std::string>& protocol,
                       const std::optional<std::string>& cipher,
                       const std::optional<std::string>& digest) override;
    void setVPNPluginPath(const std::optional<std::string>& plugin,
                          const std::optional<std::string>& management) override;
    void setLogLevel(std::int32_t level) override;
    void setAnchors(const std::optional<plat::Value::Data>& archive) override;
    void setCertificates(const std::optional<plat::Value::Data>& archive) override;
    void setCertPrivateKey(const std::optional<plat::Value::Data>& archive) override;
    void setExtras(const std::optional<plat::Value::Data>& archive) override;
    void setCRLPath(const std::optional<std::string>& path) override;
    void startOpenVPN(std::shared_ptr<velt::VeltAgent> agent) override;
    void resetConfigParameters() override;
    void setAnchorVerification(const std::optional<plat::Value::Data>& anchor,
                               const std::optional<std::string>& networkID) override;
    plat::Result<plat::Value> systemDiagnostics() override;
    void resetVPNLogs() override;
    void terminate() override;

  private:
    void archive(const std::string& method, const std::optional<plat::Value::Data>& data);
    void add(std::string call);

    mutable std::mutex mutex_;
    std::string keyReadOnLock_;
    const bool failOnStart_ = false;
    std::vector<std::string> calls_;
    std::map<std::string, std::vector<std::string>> archives_;
    std::shared_ptr<velt::AgentDefaults> defaults_;
    std::shared_ptr<velt::VeltAgent> agent_;
    std::optional<plat::Error> lockRefusal_;
    plat::Value diagnostics_{"report"};
};

// Serves `daemon` on `path` from a thread of its own until stop() or destruction; stop() closes
// the socket and every connection (as veltd's exit does).
class VeltDaemonServer {
  public:
    VeltDaemonServer(std::string path, std::shared_ptr<velt::VeltDaemon> daemon);
    ~VeltDaemonServer();
    VeltDaemonServer(const VeltDaemonServer&) = delete;
    VeltDaemonServer& operator=(const VeltDaemonServer&) = delete;

    void stop();

  private:
    std::string path_;
    std::shared_ptr<velt::VeltDaemon> daemon_;
    std::thread thread_;
    plat::RunLoop* loop_ = nullptr;
    std::unique_ptr<plat::rpc::Listener> listener_;
    std::vector<std::shared_ptr<plat::rpc::Connection>> connections_;
};

}  // namespace testsupport
