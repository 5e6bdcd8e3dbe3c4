#pragma once
// SetupApplier: the configuration service's part of the state daemon (velt-scstored). It applies
// the set-up entities that the tunnel writes into the configuration store to the system, and
// undoes them when they are removed or written back:
//
//   Setup:/Network/Service/<primary>/DNS      "ServerAddresses", "SearchDomains" (else
//                                             "DomainName"), in their order, to the system
//                                             resolver for the primary interface
//   Setup:/Network/Service/<id>/IPv6          "ConfigMethod" "LinkLocal": IPv6 off on the
//                                             service's interface (the kernel's per-interface
//                                             disable_ipv6), anything else or none: as it was
//   Setup:/Network/Service/<primary>/Proxies  copied to State:/Network/Global/Proxies (the global
//                                             proxy state our own programs read), and applied to
//                                             the console user's desktop proxy settings
//
// Services of physical links (Hardware "Ethernet" or "AirPort") whose kernel has IPv6 on get the
// entity {"ConfigMethod": "Automatic"} when they have none, as the platform's preferences give
// every service one; the applier removes such an entity again when its service goes.
//
// What was there before the first change (the resolver's configuration, each interface's IPv6
// setting, the desktop's proxy settings) is kept in a root-only state file and put back when the
// entity no longer asks for the change, also by the next run after a crash of this one. Anything
// that cannot be applied or put back is reported at error level and tried again at the next
// update.
//
// Threading: one thread; update() runs synchronously (tool runs included, each bounded in time).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/value.h"

namespace plat {

class DynamicStore;

// One run of a system tool from argv (never a shell).
struct ToolRun {
    int status = -1;
    std::string output;
    std::string error;
};
using ToolRunner = std::function<std::optional<ToolRun>(
    const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
    const std::string& input)>;
// Runs the tool through /usr/bin/timeout with `limit`, so a tool that hangs cannot hold the daemon.
// nullopt when it cannot be started. An empty environment means the caller's.
ToolRunner systemToolRunner(std::chrono::seconds limit = std::chrono::seconds(10));

// The resolver settings of one interface.
struct ResolverSettings {
    std::string interfaceName;
    int interfaceIndex = 0;
    std::vector<std::string> servers;
    std::vector<std::string> searchDomains;
    bool operator==(const ResolverSettings&) const = default;
};

// Where name resolution is configured. apply() keeps what was there before its first change;
// restore() puts that back (nothing when nothing was applied). Both answer nullopt on success, else
// why not. state()/loadState() carry what must survive a restart of the applier.
class ResolverBackend {
  public:
    virtual ~ResolverBackend();
    virtual std::string name() const = 0;
    virtual std::optional<std::string> apply(const ResolverSettings& settings) = 0;
    virtual std::optional<std::string> restore() = 0;
    virtual Value state() const = 0;
    virtual void loadState(const Value& state) = 0;
};

// The resolver configuration file (normally /etc/resolv.conf): replaced whole (atomically; in place
// when it is a mount point), the original (its text and mode, a symbolic link, or its absence) put
// back at restore, unless someone else has rewritten the file since, whose text then stays.
std::unique_ptr<ResolverBackend> makeResolvConfBackend(std::string path);
// systemd-resolved over D-Bus (busctl on the system bus): the link's DNS servers and domains (with
// "~." so that the link takes every lookup), the link's earlier servers and domains put back at
// restore.
std::unique_ptr<ResolverBackend> makeResolvedBackend(ToolRunner runner);
// resolved while it runs (its socket <root>/run/systemd/resolve/io.systemd.Resolve exists), else
// the file <root>/etc/resolv.conf.
std::unique_ptr<ResolverBackend> makeSystemResolverBackend(ToolRunner runner);

// The console user's desktop proxy settings, from a Proxies entity ("HTTPEnable", "HTTPProxy", ...,
// "ExceptionsList"). Same contract as ResolverBackend.
class DesktopProxies {
  public:
    virtual ~DesktopProxies();
    virtual std::optional<std::string> apply(const Value::Dict& proxies) = 0;
    virtual std::optional<std::string> restore() = 0;
    virtual Value state() const = 0;
    virtual void loadState(const Value& state) = 0;
};
// GNOME's proxy settings (org.gnome.system.proxy under /system/proxy/ in dconf), written as the
// console user (setpriv) on the user's session bus (<root>/run/user/<uid>/bus) with
// HOME=<root><home>. No console user or no session bus: nothing to apply (logged at notice).
std::unique_ptr<DesktopProxies> makeGnomeDesktopProxies(
    DynamicStore& store, ToolRunner runner, std::function<void(const std::string&)> note);

class SetupApplier {
  public:
    struct Options {
        std::unique_ptr<ResolverBackend> resolver;
        std::unique_ptr<DesktopProxies> desktop;  // null: no desktop settings
        // The kernel's per-interface IPv6 settings (in the caller's network namespace).
        std::string ipv6ConfFolder = "/proc/sys/net/ipv6/conf";
        // Root-only file for what was there before (<root>/run/velt/applier.json).
        std::string stateFile;
        // Reports: `error` true for what could not be applied or put back.
        std::function<void(bool error, const std::string& text)> report;
    };

    // <root>/run/velt/applier.json.
    static std::string defaultStateFile();
    // The store keys whose changes call for update().
    static std::vector<std::string> watchedPatterns();

    SetupApplier(DynamicStore& store, Options options);
    ~SetupApplier();
    SetupApplier(const SetupApplier&) = delete;
    SetupApplier& operator=(const SetupApplier&) = delete;

    // Brings the system in line with the store's set-up entities.
    void update();

  private:
    void updateDNS(const std::optional<std::string>& primaryService,
                   const std::optional<std::string>& primaryInterface);
    void updateIPv6();
    void updateProxies(const std::optional<std::string>& primaryService);
    void saveState();
    void loadState();
    void report(bool error, const std::string& text);

    DynamicStore& store_;
    Options options_;
    std::optional<ResolverSettings> appliedDNS_;
    std::map<std::string, std::string> ipv6Originals_;  // interface → disable_ipv6 before
    std::vector<std::string> seededIPv6Keys_;
    std::optional<Value> appliedProxies_;
};

}  // namespace plat
