/*
 * Watches a tunnel test's session from outside. It binds a datagram socket at "<root>/dev/log" to
 * collect system-log records, and it watches the store folder with inotify to record which keys
 * change and in what order. It also runs ip, nft, gsettings and dconf in the client namespace or
 * the desktop environment. The constructor makes both descriptors and then starts serve() on its
 * own thread. That thread appends log lines, their arrival times and store keys under mutex_, and
 * every accessor copies or scans those vectors under the same lock. systemState() renders the
 * observable machine state as text so difference() can name the fields that changed.
 */
#include "tunnel_probe.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "fixture/child_process.h"
#include "fixture/network_namespaces.h"
#include "plat/dynamic_store.h"
#include "testsupport/wait.h"
#include "veltd_session.h"

namespace e2e {

TunnelProbe::TunnelProbe(const VeltdSession& session)
    : root_(session.root()),
      clientNamespace_(session.namespaces().client()),
      outerInterface_(session.namespaces().clientInterface()),
      desktopEnvironment_(session.desktopEnvironment()),
      logPath_(root_ + "/dev/log"),
      storeFolder_(root_ + "/run/velt/scstore") {
    // bind needs the parent directory of the socket path, and the session root may not have "dev"
    // yet.
    std::filesystem::create_directories(root_ + "/dev");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, so a path exactly as long as sun_path is
    // refused.
    if (logPath_.size() >= sizeof address.sun_path) {
        throw std::runtime_error("log socket path too long: " + logPath_);
    }
    // copy adds no terminator; the zero-initialised address supplies it, since at most size-1
    // bytes are written.
    logPath_.copy(address.sun_path, sizeof address.sun_path - 1);
    ::unlink(logPath_.c_str());
    // The unlink just before matters: bind fails on a path where a socket file already exists.
    logFd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (logFd_ < 0 || ::bind(logFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // errno is read before close can overwrite it.
        const std::string reason = std::strerror(errno);
        if (logFd_ >= 0) {
            ::close(logFd_);
        }
        throw std::runtime_error("cannot bind " + logPath_ + ": " + reason);
    }
    // A report datagram logged at debug carries the whole environment: take large records.
    const int size = 1 << 20;
    ::setsockopt(logFd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

    plat::DynamicStoreOptions options;
    options.directory = storeFolder_;
    // Problems the store reports are dropped.
    options.reportProblem = [](const std::string&) {};
    store_ =
        std::make_unique<plat::DynamicStore>("e2e-probe", plat::DynamicStore::Callout{}, options);
    // Non-blocking, so a read after a spurious wakeup returns -1 instead of stalling serve(); the
    // event loop skips got <= 0.
    inotifyFd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // Only files renamed into the folder and deleted files produce events; a file changed in place
    // adds nothing to storeChanges_.
    if (inotifyFd_ < 0 ||
        ::inotify_add_watch(inotifyFd_, storeFolder_.c_str(), IN_MOVED_TO | IN_DELETE) < 0) {
        // The destructor does not run for a throwing constructor, so the log socket made above is
        // closed and unlinked here.
        const std::string reason = std::strerror(errno);
        ::close(logFd_);
        ::unlink(logPath_.c_str());
        if (inotifyFd_ >= 0) {
            ::close(inotifyFd_);
        }
        throw std::runtime_error("cannot watch " + storeFolder_ + ": " + reason);
    }
    // Started only once both descriptors are valid, because serve() polls them from its first
    // pass.
    thread_ = std::thread([this] { serve(); });
}

TunnelProbe::~TunnelProbe() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Joined before the descriptors close: serve() polls them until it sees stopping_, which takes
    // at most one 100 ms tick.
    thread_.join();
    ::close(inotifyFd_);
    ::close(logFd_);
    ::unlink(logPath_.c_str());
}

void TunnelProbe::serve() {
    // One datagram per recv; a record longer than this buffer is cut to its size.
    std::vector<char> buffer(1 << 20);
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
        }
        pollfd entries[2] = {{logFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
        // A timeout or an interrupted poll loops back to check stopping_.
        if (::poll(entries, 2, 100) <= 0) {
            continue;
        }
        if (entries[0].revents & POLLIN) {
            // Only one record is taken per pass; the rest stay queued and poll reports them again
            // at once.
            const ssize_t got = ::recv(logFd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got > 0) {
                // The time is taken before locking, so waiting on the mutex does not shift the
                // arrival time.
                const auto now = std::chrono::steady_clock::now();
                std::lock_guard lock(mutex_);
                // Both vectors grow under one lock, so index i in arrivals_ always belongs to line
                // i, which logArrival relies on.
                lines_.emplace_back(buffer.data(), static_cast<std::size_t>(got));
                arrivals_.push_back(now);
            }
        }
        if (entries[1].revents & POLLIN) {
            // One read can return several variable-length events.
            const ssize_t got = ::read(inotifyFd_, buffer.data(), buffer.size());
            std::lock_guard lock(mutex_);
            for (ssize_t offset = 0; got > 0 && offset < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
                // Events without a name are skipped, as are file names for which keyForFileName
                // gives no key.
                if (event->len > 0) {
                    if (auto key = plat::DynamicStore::keyForFileName(event->name)) {
                        storeChanges_.push_back(std::move(*key));
                    }
                }
                // Each record is the fixed header plus len name bytes; with a 16-byte header and
                // len 16, the next event starts 32 bytes on.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
}

std::vector<std::string> TunnelProbe::logLines() const {
    std::lock_guard lock(mutex_);
    // The copy lets callers iterate without holding the lock.
    return lines_;
}

std::size_t TunnelProbe::logLineCount() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

std::chrono::steady_clock::time_point TunnelProbe::logArrival(std::size_t index) const {
    std::lock_guard lock(mutex_);
    // at throws std::out_of_range for an index that has not arrived yet.
    return arrivals_.at(index);
}

std::optional<std::size_t> TunnelProbe::findLog(const std::string& text, std::size_t from) const {
    std::lock_guard lock(mutex_);
    // If from is at or past the end, the loop does not run and the result is nullopt.
    for (std::size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].find(text) != std::string::npos) {
            return i;
        }
    }
    return std::nullopt;
}

std::size_t TunnelProbe::countLog(const std::string& text) const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& line : lines_) {
        // A line that contains text twice counts once.
        count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

bool TunnelProbe::waitForLog(const std::string& text, std::chrono::milliseconds limit,
                             std::size_t count) const {
    // Re-evaluates countLog until at least count lines match or limit passes.
    return testsupport::waitFor([&] { return countLog(text) >= count; }, limit);
}

std::vector<std::string> TunnelProbe::storeChanges() const {
    std::lock_guard lock(mutex_);
    return storeChanges_;
}

std::optional<plat::Value> TunnelProbe::storeValue(const std::string& key) const {
    // Reads the store directly, independent of the inotify record.
    return store_->copyValue(key);
}

bool TunnelProbe::setStoreValue(const std::string& key, const plat::Value& value) {
    return store_->setValue(key, value);
}

std::string TunnelProbe::primaryService() const {
    const auto global = store_->copyValue("State:/Network/Global/IPv4");
    const plat::Value* service = global ? global->find("PrimaryService") : nullptr;
    // Empty when the global key, its PrimaryService entry or a string value is missing.
    return service && service->asString() ? *service->asString() : std::string();
}

std::string TunnelProbe::clientIp(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"ip", "-n", clientNamespace_};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = fixture::runCommand(argv, std::chrono::seconds(10));
    // A failed command and an empty output both give "".
    return result.ok() ? result.output : std::string();
}

std::optional<int> TunnelProbe::openVPNPid() const {
    const std::string text = fixture::readFile(root_ + "/var/run/velt-openvpn.pid");
    // An empty or non-numeric file parses to 0, and pid 1 is excluded too; kill with signal 0 only
    // tests that the process exists.
    const long pid = std::strtol(text.c_str(), nullptr, 10);
    if (pid <= 1 || ::kill(static_cast<pid_t>(pid), 0) != 0) {
        return std::nullopt;
    }
    return static_cast<int>(pid);
}

std::optional<std::string> TunnelProbe::lookup(const std::string& name) const {
    // The exec prefix runs the command inside the client namespace, so the lookup sees that
    // namespace's network.
    auto argv = fixture::NetworkNamespaces::exec(clientNamespace_);
    // One quick try per server: a server that does not answer must not stall the test.
    argv.insert(argv.end(), {"env", "RES_OPTIONS=timeout:1 attempts:1", VELT_DNS_PROBE_PATH,
                             root_ + "/etc/resolv.conf", name});
    const auto result = fixture::runCommand(argv, std::chrono::seconds(10));
    if (!result.ok()) {
        return std::nullopt;
    }
    // The first line only; with no newline the whole output is returned.
    return result.output.substr(0, result.output.find('\n'));
}

std::string TunnelProbe::ipv6Disabled(const std::string& interface) const {
    auto argv = fixture::NetworkNamespaces::exec(clientNamespace_);
    // Read inside the namespace, because /proc/sys/net shows the settings of the reader's
    // namespace.
    argv.insert(argv.end(), {"cat", "/proc/sys/net/ipv6/conf/" + interface + "/disable_ipv6"});
    const auto result = fixture::runCommand(argv, std::chrono::seconds(10));
    return result.ok() ? result.output : std::string();
}

std::string TunnelProbe::desktopSetting(const std::string& schema, const std::string& key) const {
    // env -i clears the environment, so gsettings sees only PATH and desktopEnvironment_.
    std::vector<std::string> argv{"env", "-i", "PATH=/usr/bin:/bin"};
    argv.insert(argv.end(), desktopEnvironment_.begin(), desktopEnvironment_.end());
    argv.insert(argv.end(), {"gsettings", "get", schema, key});
    const auto result = fixture::runCommand(argv, std::chrono::seconds(10));
    // The first line without its newline, e.g. "'manual'".
    return result.ok() ? result.output.substr(0, result.output.find('\n')) : std::string();
}

TunnelProbe::SystemState TunnelProbe::systemState() const {
    SystemState state;
    state.routes = clientIp({"-4", "route", "show"});
    state.resolver = fixture::readFile(root_ + "/etc/resolv.conf");
    // Each value keeps its newline, so the result reads "<outer>=0\nall=0\ndefault=0\n".
    for (const std::string& interface :
         {outerInterface_, std::string("all"), std::string("default")}) {
        state.ipv6 += interface + "=" + ipv6Disabled(interface);
    }
    std::vector<std::string> dump{"env", "-i", "PATH=/usr/bin:/bin"};
    dump.insert(dump.end(), desktopEnvironment_.begin(), desktopEnvironment_.end());
    dump.insert(dump.end(), {"dconf", "dump", "/system/proxy/"});
    // The output is kept whether or not dconf succeeded.
    state.desktopProxies = fixture::runCommand(dump, std::chrono::seconds(10)).output;
    // A key removed between listing and copying is shown as "(none)".
    for (const auto& key : store_->copyKeyList(".*")) {
        const auto value = store_->copyValue(key);
        state.store += key + " = " + (value ? plat::toJson(*value) : "(none)") + "\n";
    }
    auto nft = fixture::NetworkNamespaces::exec(clientNamespace_);
    nft.insert(nft.end(), {"nft", "list", "ruleset"});
    state.nftables = fixture::runCommand(nft, std::chrono::seconds(10)).output;
    return state;
}

std::string TunnelProbe::difference(const SystemState& before, const SystemState& after) {
    std::string out;
    // Only differing fields are appended, so an empty result means the states are equal.
    auto compare = [&](const char* name, const std::string& a, const std::string& b) {
        if (a != b) {
            out += std::string("--- ") + name + " before ---\n" + a + "\n--- " + name +
                   " after ---\n" + b + "\n";
        }
    };
    compare("routes", before.routes, after.routes);
    compare("resolver", before.resolver, after.resolver);
    compare("IPv6", before.ipv6, after.ipv6);
    compare("desktop proxies", before.desktopProxies, after.desktopProxies);
    compare("store", before.store, after.store);
    compare("nftables", before.nftables, after.nftables);
    return out;
}

}  // namespace e2e
