#pragma once
// What a tunnel test watches in a VeltdSession from outside the programs: the system log that
// veltd and the plug-in (inside OpenVPN) send to "<root>/dev/log", the order in which store keys
// are written or removed, the client namespace's kernel state ("ip"), the store's values, and the
// OpenVPN process that veltd started.
//
// Make it after the session and before session.connect(): veltd starts on the first connection
// and sends its log to whatever listens at "<root>/dev/log" then. Pass "VELT_LOG_DEBUG=1" in
// SessionOptions::veltdEnvironment to see the debug records too (the plug-in's report handling).
//
// Threading: one thread of its own reads the log socket and the store folder's inotify queue
// (poll with a 100 ms tick, so it stops within a bounded time); every accessor is safe from any
// thread. The destructor stops the thread and removes the log socket.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plat/value.h"

namespace plat {
class DynamicStore;
}

namespace e2e {

class VeltdSession;

// veltd's log lines for the plug-in's reports: the tunnel is up, and down again.
inline constexpr const char* kUpReport = "veltd received openvpn plugin up message.";
inline constexpr const char* kDownReport = "veltd received openvpn plugin down message.";

class TunnelProbe {
  public:
    // Throws std::runtime_error when the log socket or the store watch cannot be made.
    explicit TunnelProbe(const VeltdSession& session);
    ~TunnelProbe();
    TunnelProbe(const TunnelProbe&) = delete;
    TunnelProbe& operator=(const TunnelProbe&) = delete;

    // Every system-log datagram received so far, in arrival order (one process's records arrive
    // in the order it sent them; records of two processes in the order they reached the socket).
    std::vector<std::string> logLines() const;
    // How many log lines came so far (the index of the next).
    std::size_t logLineCount() const;
    // Index of the first log line at or after `from` that contains `text`.
    std::optional<std::size_t> findLog(const std::string& text, std::size_t from = 0) const;
    // When the log line at `index` was received (steady clock).
    std::chrono::steady_clock::time_point logArrival(std::size_t index) const;
    // How many log lines contain `text`.
    std::size_t countLog(const std::string& text) const;
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit,
                    std::size_t count = 1) const;

    // The store keys written or removed so far, in the kernel's order (one entry per change).
    std::vector<std::string> storeChanges() const;

    // The store, read and seeded as another root process would.
    std::optional<plat::Value> storeValue(const std::string& key) const;
    bool setStoreValue(const std::string& key, const plat::Value& value);
    // The primary service id published for the client namespace ("PrimaryService").
    std::string primaryService() const;

    // "ip -n <client namespace> <args...>"; its output ("" when it fails).
    std::string clientIp(const std::vector<std::string>& args) const;
    // The pid in veltd's OpenVPN pid file while that process runs; nullopt otherwise.
    std::optional<int> openVPNPid() const;

    // A name lookup in the client namespace through its resolver file, as a program there makes
    // it: the first address, or nullopt when the name did not resolve.
    std::optional<std::string> lookup(const std::string& name) const;
    // The kernel's "disable_ipv6" of an interface of the client namespace ("" when unreadable).
    std::string ipv6Disabled(const std::string& interface) const;
    // A key of the console user's desktop settings as gsettings prints it ("" when it fails).
    std::string desktopSetting(const std::string& schema, const std::string& key) const;

    // What the tunnel, the lock and their undoing touch, as text, to compare with a baseline.
    struct SystemState {
        std::string routes;          // the client namespace's IPv4 routing table
        std::string resolver;        // the resolver file
        std::string ipv6;            // disable_ipv6 of the outer interface, "all" and "default"
        std::string desktopProxies;  // the desktop's proxy settings (dconf dump /system/proxy/)
        std::string store;           // every store key with its value
        std::string nftables;        // the client namespace's nftables rule set
        bool operator==(const SystemState&) const = default;
    };
    SystemState systemState() const;
    // The fields in which two states differ, with both values (for failure messages).
    static std::string difference(const SystemState& before, const SystemState& after);

  private:
    void serve();

    std::string root_;
    std::string clientNamespace_;
    std::string outerInterface_;
    std::vector<std::string> desktopEnvironment_;
    std::string logPath_;
    std::string storeFolder_;
    int logFd_ = -1;
    int inotifyFd_ = -1;
    std::unique_ptr<plat::DynamicStore> store_;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::string> lines_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;  // one per line
    std::vector<std::string> storeChanges_;
    std::thread thread_;
};

}  // namespace e2e
