#pragma once
// Diagnostics: the support report the user sends to the support desk or saves as a text file. A
// fixed, ordered set of 28 keyed items (versions, account, connection, network state, name and
// reachability tests, log messages, interfaces, routes, resolvers, packet-filter rules, crash
// reports), each a text read from a value, a file or a tool's output.
//
// The collection is split by privilege: the application collects its 22 user items
// (userItems), veltd its 6 system items (systemItems) and sends them over the daemon link as
// toValue() gives them; the application merges them (addItemsFromDiagnostics) and renders the
// text (report). Items are keyed by what was run, so where a slot can be filled by one tool or
// another (the resolver state from resolvectl or from the resolver file, the kernel log from the
// journal or the kernel ring buffer) its key says which; the key table lists every key of every
// slot in report order, and nothing outside it is ever rendered.
//
// Linux sources: the tunnel devices are the network interfaces the tun driver made (those with a
// tun_flags file, never the clone device /dev/net/tun); the kernel's lines are those naming
// velt (the lock's rules) or a tunnel device; a program's crash is the newest the system's crash
// collector holds for it (coredumpctl's account where it answers, else the newest core file of
// the program in the collector's folder); the captive-portal address is the probe's own
// (Theme::captivePortalRoot()).
//
// Tools run from argv (no shell), standard input from /dev/null, standard error inherited, each
// under a deadline (15 s by default): a tool that does not end in time is killed, and its item
// keeps what it printed followed by a line saying it was stopped. A tool that cannot be started,
// or prints text that is not UTF-8, leaves its item absent. Each item's text is bounded
// (kMaxItemBytes): a file keeps its newest part after a line saying what was left out, a tool's
// output its first part before a line saying it was cut.
//
// No secret is ever stored: every value passes redactSecrets (velt/secret_filter.h) with the
// sources' known secrets when it is collected and when it is merged from another object, so
// the report never holds a private key, token, password or an OpenVPN inline block whatever the
// logs it quotes contain.
//
// Threading: collection runs the tools synchronously on the calling thread and takes seconds
// (ping about 1 s, each curl up to 5 s): call it off the main thread. An object is used by one
// thread at a time.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plat/value.h"

namespace velt {

// Where the report's tools are on this machine (absolute paths). An empty path leaves the items
// of that tool absent.
struct DiagnosticsTools {
    std::string date;
    std::string uname;
    std::string nmcli;
    std::string host;
    std::string ping;
    std::string curl;
    std::string tail;
    std::string ip;
    std::string resolvectl;
    std::string lsmod;
    std::string journalctl;
    std::string dmesg;
    // systemd-coredump's reader; empty where the collector is not installed.
    std::string coredumpctl;
    // The packet filter's tool (velt-pfctl); veltd gives the one it drives the filter with.
    std::string pfctl;

    // Each system tool found in /usr/bin, /usr/sbin, /bin or /sbin (empty when in none); pfctl
    // empty.
    static DiagnosticsTools standard();
};

// Everything the report reads besides the caller's facts; standard() gives the system's.
struct DiagnosticsSources {
    DiagnosticsTools tools;
    std::chrono::milliseconds toolDeadline = std::chrono::seconds(15);

    // The four names of the name-resolution check, in order; the ping target is the VPN test
    // host, the curl items fetch the captive-portal test address (plain HTTP, path "/test/").
    // captivePortalTestHost may carry a port ("host:port"); the name check leaves it out.
    std::string legacyWebHost;
    std::string captivePortalTestHost;
    std::string vpnTestHost;
    std::string platformWebHost;
    // veltproxyd's listening address, through which the first curl item fetches.
    std::string localProxyAddress = "127.0.0.1:63074";

    // The machine's own files (never behind the root prefix: they describe the running system).
    std::string osReleasePath = "/etc/os-release";
    std::string resolverFile = "/etc/resolv.conf";
    std::string tunGlob = "/sys/class/net/*/tun_flags";
    // The system's files (behind the root prefix in standard()).
    std::string openvpnPIDFile;
    std::string openvpnLogPath;
    std::string agentLog;
    std::string veltdLog;
    std::string veltvpnLog;
    std::string veltproxydLog;
    // The crash collector's folder of core files ("core.<program>.<uid>.<boot>.<pid>.<time>"),
    // read when coredumpctl is absent or does not answer: the application's (item 26) and
    // veltd's (items 27, 28).
    std::string userCrashReports;
    std::string localCrashReports;

    // Values removed wherever they appear (the device's token); see redactSecrets.
    std::vector<std::string> knownSecrets;

    std::string captivePortalTestAddress() const;
    // The captive-portal test host without its port (the name check's name).
    std::string captivePortalTestName() const;

    // The installed system's: the standard tools, the test hosts (the captive-portal one from
    // the probe's root address), systemd-coredump's folder, and the log files where each
    // program writes its own (veltd and veltvpn under their own identities, not the
    // application's).
    static DiagnosticsSources standard();
};

// What only the application knows.
struct DiagnosticsUserFacts {
    bool connected = false;
    std::optional<std::string> transporterLocation;  // absent item when nullopt or empty
    std::optional<std::string> email;                // absent item when nullopt
    std::optional<std::string> networkProfile;  // the profile's description; absent when nullopt
    // Legacy logging mode: the application's log from the legacy store (last hour, at most 500),
    // and the daemons' items refer to it.
    bool legacyLogging = false;
    std::optional<std::vector<std::string>> legacyMessages;
};

class Diagnostics {
  public:
    static constexpr std::size_t kItemCount = 28;
    static constexpr std::size_t kMaxItemBytes = 512 * 1024;

    // Slot by slot in report order, the keys the slot may carry ("[product]" already replaced by
    // the brand name; the test hosts of `sources` in the keys that name them).
    static std::vector<std::vector<std::string>> keyTable(const DiagnosticsSources& sources);

    // An empty report: its text is the date line alone.
    explicit Diagnostics(DiagnosticsSources sources);

    // The application's 22 items.
    static Diagnostics userItems(const DiagnosticsUserFacts& facts, DiagnosticsSources sources);
    // veltd's 6 items.
    static Diagnostics systemItems(DiagnosticsSources sources);

    // Copies every item of `other` into this one (an existing key takes the other's value); each
    // value passes the secret filter again.
    void addItemsFromDiagnostics(const Diagnostics& other);
    // The report text: the date tool's "+%c %z" output and "\n", then for each key of the key
    // table whose item is present: "====== <key>\n\n<value>\n\n\n".
    std::string report() const;
    // The report text after the given date line (the part report() adds to the tool's output).
    std::string reportAfterDate(const std::string& dateOutput) const;

    const std::map<std::string, std::string>& items() const { return items_; }
    const DiagnosticsSources& sources() const { return sources_; }

    // The archive form that crosses the daemon link: {"items": {key: text}}.
    plat::Value toValue() const;
    // nullopt unless `value` is that form with only string values; the values pass the secret
    // filter of `sources`.
    static std::optional<Diagnostics> fromValue(const plat::Value& value,
                                                DiagnosticsSources sources);

    // What one tool run gave: its output as text, and whether the deadline stopped it.
    struct ToolOutput {
        std::string text;
        bool stopped = false;
        int status = -1;
    };
    // Runs `path` with `arguments` under `deadline`; nullopt when it cannot be started or its
    // output is not UTF-8. A stopped run's text ends with the line saying so.
    static std::optional<ToolOutput> outputOfExecutable(const std::string& path,
                                                        const std::vector<std::string>& arguments,
                                                        std::chrono::milliseconds deadline);
    // The text of the file whose name sorts last (case-insensitively) among those in `folder`
    // beginning with `prefix`; `fallback` when none or not UTF-8.
    static std::string contentsOfLastFileWithPrefix(const std::string& prefix,
                                                    const std::string& folder,
                                                    const std::string& fallback);

    // The newest crash of `program` (its process name) the crash collector holds: the output of
    // "coredumpctl --no-pager -1 info COREDUMP_COMM=<program>" when it succeeds; else the newest
    // core file of the program in `folder`, as its path, size and time (a core is no text); the
    // empty text when there is none.
    static std::string mostRecentCrash(const DiagnosticsSources& sources,
                                       const std::string& program, const std::string& folder);

  private:
    // Stores `value` (bounded, filtered) under `key`; nothing for nullopt.
    void setItem(const std::string& key, std::optional<std::string> value);
    bool setOutputOfExecutable(const std::string& path, const std::vector<std::string>& arguments,
                               const std::string& key);

    DiagnosticsSources sources_;
    std::map<std::string, std::string> items_;
};

}  // namespace velt
