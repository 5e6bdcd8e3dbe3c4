/*
 * Implements the recording fake and its server. Each VeltDaemon method formats its arguments with
 * text, list, object or hexString, appends one line through add(), and returns what the test last
 * set; shared state sits behind mutex_, held briefly and released before calling out.
 * VeltDaemonServer runs a plat::RunLoop on a thread of its own, listens on a Unix socket with a
 * factory that builds protocol objects from a weak pointer to the daemon, and keeps every
 * connection until the loop stops, when it invalidates them, drops the listener and removes the
 * socket file.
 */
#include "testsupport/recording_veltd.h"

#include <future>

#include "plat/rpc.h"
#include "plat/run_loop.h"
#include "testsupport/loopback.h"
#include "velt/hex.h"

namespace testsupport {

namespace {

// An empty text stays empty, so the line then shows two blanks in a row, unlike an absent one.
std::string text(const std::optional<std::string>& value) {
    return value.value_or("(nil)");
}

// Example: {"a","b"} gives "2 [a;b;]", and an empty list "0 []".
std::string list(const std::vector<std::string>& items) {
    std::string out = std::to_string(items.size()) + " [";
    for (const auto& item : items) {
        out += item + ";";
    }
    return out + "]";
}

std::string object(bool present) {
    return present ? "object" : "(nil)";
}

}  // namespace

std::vector<std::string> RecordingVeltDaemon::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Counts over a copy taken through calls(), so the lock is not held while matching; rfind(prefix,
// 0) == 0 tests for a prefix, so "set" matches setLogLevel and setAnchors alike, and an empty
// prefix matches every call.
std::size_t RecordingVeltDaemon::count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& call : calls()) {
        n += call.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
}

// Only the call lines go; archives, defaults, agent and the answers set by the test stay.
void RecordingVeltDaemon::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

std::vector<std::string> RecordingVeltDaemon::archived(const std::string& method) const {
    std::lock_guard lock(mutex_);
    const auto found = archives_.find(method);
    return found == archives_.end() ? std::vector<std::string>{} : found->second;
}

std::shared_ptr<velt::AgentDefaults> RecordingVeltDaemon::defaults() const {
    std::lock_guard lock(mutex_);
    return defaults_;
}

std::shared_ptr<velt::VeltAgent> RecordingVeltDaemon::agent() const {
    std::lock_guard lock(mutex_);
    return agent_;
}

void RecordingVeltDaemon::setLockRefusal(std::optional<plat::Error> refusal) {
    std::lock_guard lock(mutex_);
    lockRefusal_ = std::move(refusal);
}

void RecordingVeltDaemon::setKeyReadOnLock(std::string key) {
    std::lock_guard lock(mutex_);
    keyReadOnLock_ = std::move(key);
}

void RecordingVeltDaemon::setDiagnostics(plat::Value report) {
    std::lock_guard lock(mutex_);
    diagnostics_ = std::move(report);
}

void RecordingVeltDaemon::setLoggingUid(std::uint32_t uid) {
    add("setLoggingUid " + std::to_string(uid));
}

void RecordingVeltDaemon::setAgentBundlePath(const std::optional<std::string>& path) {
    add("setAgentBundlePath " + text(path));
}

// The pointer is stored before the line is recorded, so once a test sees the line, defaults()
// already returns it.
void RecordingVeltDaemon::setAgentDefaults(std::shared_ptr<velt::AgentDefaults> defaults) {
    const bool present = defaults != nullptr;
    {
        std::lock_guard lock(mutex_);
        defaults_ = std::move(defaults);
    }
    add("setAgentDefaults " + object(present));
}

void RecordingVeltDaemon::setOpenvpnManagementSocket(const std::optional<std::string>& path) {
    add("setOpenvpnManagementSocket " + text(path));
}

std::optional<plat::Error> RecordingVeltDaemon::lockInterface(
    const std::optional<std::string>& name) {
    // The line is recorded only after the read, so a test that sees it also sees the value read; a
    // null defaults reads as NO.
    std::string line = "lockInterface " + text(name);
    std::string key;
    std::shared_ptr<velt::AgentDefaults> defaults;
    {
        std::lock_guard lock(mutex_);
        key = keyReadOnLock_;
        defaults = defaults_;
    }
    if (!key.empty()) {
        // Read outside the lock: the answer comes back over the link while this call waits.
        const bool value = defaults && defaults->boolForKey(key);
        line += " read " + key + "=" + (value ? "YES" : "NO");
    }
    add(std::move(line));
    // The lock is taken again here, so a refusal set while the key was being read applies to this
    // call.
    std::lock_guard lock(mutex_);
    return lockRefusal_;
}

std::optional<plat::Error> RecordingVeltDaemon::allowTrafficTo(
    const std::vector<std::string>& hosts) {
    add("allowTrafficTo " + list(hosts));
    return std::nullopt;
}

std::optional<plat::Error> RecordingVeltDaemon::stopAllowingTrafficTo(
    const std::vector<std::string>& hosts) {
    add("stopAllowingTrafficTo " + list(hosts));
    return std::nullopt;
}

void RecordingVeltDaemon::setRoutingExceptions(const std::vector<std::string>& exceptions) {
    add("setRoutingExceptions " + list(exceptions));
}

void RecordingVeltDaemon::setTargetFQDN(const std::optional<std::string>& fqdn, std::int32_t port,
                                        const std::optional<std::string>& protocol,
                                        const std::optional<std::string>& cipher,
                                        const std::optional<std::string>& digest) {
    add("setTargetFQDN " + text(fqdn) + " " + std::to_string(port) + " " + text(protocol) + " " +
        text(cipher) + " " + text(digest));
}

void RecordingVeltDaemon::setVPNPluginPath(const std::optional<std::string>& plugin,
                                           const std::optional<std::string>& management) {
    add("setVPNPluginPath " + text(plugin) + " " + text(management));
}

void RecordingVeltDaemon::setLogLevel(std::int32_t level) {
    add("setLogLevel " + std::to_string(level));
}

void RecordingVeltDaemon::setAnchors(const std::optional<plat::Value::Data>& archive) {
    this->archive("setAnchors", archive);
}

void RecordingVeltDaemon::setCertificates(const std::optional<plat::Value::Data>& archive) {
    this->archive("setCertificates", archive);
}

void RecordingVeltDaemon::setCertPrivateKey(const std::optional<plat::Value::Data>& archive) {
    this->archive("setCertPrivateKey", archive);
}

void RecordingVeltDaemon::setExtras(const std::optional<plat::Value::Data>& archive) {
    this->archive("setExtras", archive);
}

void RecordingVeltDaemon::setCRLPath(const std::optional<std::string>& path) {
    add("setCRLPath " + text(path));
}

// Unlike setAgentDefaults, the line comes before the agent is stored. With failOnStart_ both
// errors go to the agent, in this order, after it is stored.
void RecordingVeltDaemon::startOpenVPN(std::shared_ptr<velt::VeltAgent> agent) {
    add("startOpenVPN " + object(agent != nullptr));
    {
        std::lock_guard lock(mutex_);
        agent_ = agent;
    }
    if (agent && failOnStart_) {
        agent->startVpnFailedWithError(plat::Error("test", 7));
        agent->invalidAnchorProvided(plat::Error("kVeltValidationErrorDomain", 11));
    }
}

void RecordingVeltDaemon::resetConfigParameters() {
    add("resetConfigParameters");
}

void RecordingVeltDaemon::setAnchorVerification(const std::optional<plat::Value::Data>& anchor,
                                                const std::optional<std::string>& networkID) {
    add("setAnchorVerification " + (anchor ? velt::hexString(*anchor) : "(nil)") + " " +
        text(networkID));
}

// The line is recorded first; a copy of diagnostics_ taken under the lock becomes the Result.
plat::Result<plat::Value> RecordingVeltDaemon::systemDiagnostics() {
    add("systemDiagnostics");
    std::lock_guard lock(mutex_);
    return diagnostics_;
}

void RecordingVeltDaemon::resetVPNLogs() {
    add("resetVPNLogs");
}

void RecordingVeltDaemon::terminate() {
    add("terminate");
}

// Example: an archive of {"a","b"} records "setAnchors a|b" and stores {a,b}; absent data records
// "(nil)" and undecodable data "(bad archive)", and both store an empty list, replacing what an
// earlier call of that method left.
void RecordingVeltDaemon::archive(const std::string& method,
                                  const std::optional<plat::Value::Data>& data) {
    const auto decoded = data ? velt::protocol::unarchiveStrings(*data) : std::nullopt;
    std::string shown = "(nil)";
    if (data) {
        shown = decoded ? std::string() : "(bad archive)";
        // The decoded check in the condition skips the loop when decoding failed.
        for (std::size_t i = 0; decoded && i < decoded->size(); ++i) {
            shown += (i ? "|" : "") + (*decoded)[i];
        }
    }
    {
        std::lock_guard lock(mutex_);
        archives_[method] = decoded.value_or(std::vector<std::string>{});
    }
    add(method + " " + shown);
}

// The only writer of calls_, so every recorded line passes through the lock here.
void RecordingVeltDaemon::add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

// The constructor blocks on loop.get() until the thread sets the promise, so loop_ is set before
// stop() can use it, and `started`, captured by reference, is still alive whenever the thread
// touches it.
VeltDaemonServer::VeltDaemonServer(std::string path, std::shared_ptr<velt::VeltDaemon> daemon)
    : path_(std::move(path)), daemon_(std::move(daemon)) {
    std::promise<plat::RunLoop*> started;
    auto loop = started.get_future();
    thread_ = std::thread([this, &started] {
        auto& own = plat::RunLoop::current();
        // A failed listen leaves listener_ null; the loop still runs, so stop() and the destructor
        // behave the same either way.
        const int fd = listenUnix(path_);
        if (fd >= 0) {
            std::weak_ptr<velt::VeltDaemon> weak = daemon_;
            listener_ = std::make_unique<plat::rpc::Listener>(
                fd, [weak] { return velt::protocol::makeVeltDaemonObject(weak); }, nullptr, &own);
            // Runs on the server thread, as the cleanup after run() does, so connections_ is
            // touched from one thread only and needs no lock.
            listener_->onConnection([this](std::shared_ptr<plat::rpc::Connection> c) {
                connections_.push_back(std::move(c));
            });
        }
        auto keepAlive = own.addSignal([] {});
        started.set_value(&own);
        own.run();
        // After run() returns, still on the server thread: connections are invalidated first, then
        // the listener and the signal go.
        for (auto& c : connections_) {
            c->invalidate();
        }
        connections_.clear();
        listener_.reset();
        keepAlive.reset();
    });
    loop_ = loop.get();
}

VeltDaemonServer::~VeltDaemonServer() {
    stop();
}

// A second call does nothing, since the joined thread is no longer joinable. The stop is posted so
// the loop ends from its own thread; the socket file is unlinked only after the thread has
// finished its cleanup.
void VeltDaemonServer::stop() {
    if (thread_.joinable()) {
        plat::RunLoop* loop = loop_;
        loop->post([loop] { loop->stop(); });
        thread_.join();
        ::unlink(path_.c_str());
    }
}

}  // namespace testsupport
