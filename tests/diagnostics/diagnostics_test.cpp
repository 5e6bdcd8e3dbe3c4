// The support report: its key table and rendering, merging, the archive that crosses the daemon
// link, collection with real and stand-in tools (the tool table points at scripts in a temporary
// folder), the deadline on tool runs, and the secret filter on quoted logs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "fixture/portal_stand_in.h"
#include "plat/bundle.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "velt/Diagnostics.h"
#include "velt/Theme.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// The temporary stream is flushed and closed at the end of its full expression, before chmod runs,
// so the mode lands on a complete file. If the parent folder is missing, both the write and chmod
// fail without any report.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// A stand-in tool: a shell script with `body`.
std::string tool(const TempDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir / name;
    // The shebang line lets the script be run directly through /bin/sh, and mode 0755 makes it
    // executable.
    writeFile(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
}

// Sources that read only the folder's files and run no system tool unless a test sets one.
DiagnosticsSources isolatedSources(const TempDir& dir) {
    DiagnosticsSources s;
    // Five seconds gives the scripts room; the deadline tests shorten it.
    s.toolDeadline = 5s;
    s.legacyWebHost = "legacy.test";
    s.captivePortalTestHost = "captive.test";
    s.vpnTestHost = "vpn.test";
    s.platformWebHost = "vendor.test";
    s.osReleasePath = dir / "os-release";
    s.resolverFile = dir / "resolv.conf";
    // The pattern mirrors the sysfs layout under the folder, so a test can make a tunnel device
    // appear by creating tun0/tun_flags.
    s.tunGlob = dir / "sys/class/net/*/tun_flags";
    s.openvpnPIDFile = dir / "velt-openvpn.pid";
    s.openvpnLogPath = dir / "velt.log";
    s.agentLog = dir / "Velt.log";
    s.veltdLog = dir / "veltd.log";
    s.veltvpnLog = dir / "veltvpn.log";
    s.veltproxydLog = dir / "veltproxyd.log";
    s.userCrashReports = dir / "user-crash";
    s.localCrashReports = dir / "local-crash";
    return s;
}

// The items' keys are the commands they name. The doubled backslashes leave a single \b word
// boundary in the key text.
const std::string kJournalKey = "journalctl -k -b | grep -iE 'velt|\\btun[0-9]*\\b'";
const std::string kDmesgKey = "dmesg | grep -iE 'velt|\\btun[0-9]*\\b'";

// Goes through the same {"items": {...}} archive that fromValue reads from the daemon link. On
// refusal the EXPECT records the failure, and the function returns an empty report so the test can
// go on.
Diagnostics fromItems(const std::map<std::string, std::string>& items,
                      DiagnosticsSources sources = {}) {
    plat::Value::Dict dict;
    for (const auto& [k, v] : items) {
        dict.emplace(k, plat::Value(v));
    }
    auto d = Diagnostics::fromValue(plat::Value(plat::Value::Dict{{"items", plat::Value(dict)}}),
                                    std::move(sources));
    EXPECT_TRUE(d.has_value());
    return d ? *d : Diagnostics(DiagnosticsSources{});
}

// The keys in the order the report shows them.
std::vector<std::string> renderedKeys(const std::string& report) {
    std::vector<std::string> keys;
    std::size_t at = 0;
    // Each header is "====== " followed by the key up to the line feed; 7 is the length of that
    // marker.
    while ((at = report.find("====== ", at)) != std::string::npos) {
        const std::size_t end = report.find('\n', at);
        keys.push_back(report.substr(at + 7, end - at - 7));
        at = end;
    }
    return keys;
}

std::vector<std::string> firstKeys(const DiagnosticsSources& sources) {
    std::vector<std::string> keys;
    // Slots can hold more than one key, so the first of each is taken as the name an item is
    // stored under.
    for (const auto& slot : Diagnostics::keyTable(sources)) {
        keys.push_back(slot.front());
    }
    return keys;
}

// ---- key table, rendering, merging, archive ----

TEST(DiagnosticsReport, KeyTableHasTwentyEightSlotsWithTheBrandAndTheTestHosts) {
    TempDir dir("diag");
    const auto sources = isolatedSources(dir);
    const auto table = Diagnostics::keyTable(sources);
    // kItemCount must equal the table's slot count, so the two cannot drift apart.
    ASSERT_EQ(table.size(), Diagnostics::kItemCount);
    EXPECT_EQ(table[0].front(), Theme::brandName() + " Version");
    EXPECT_EQ(table[8].front(), "ping -i 0.1 -c 10 -w 5 vpn.test");
    EXPECT_EQ(table[9].front(),
              "curl -is -x 127.0.0.1:63074 -A 'Velt Portal Agent' -m 5 http://captive.test/test/");
    EXPECT_EQ(table[10].front(), "curl -is -m 5 http://captive.test/test/");
    EXPECT_EQ(table[20].front(), "Packet filter");
    // The resolver slot holds two alternative keys: the resolvectl command and a cat of the
    // resolver file.
    EXPECT_EQ(table[21],
              (std::vector<std::string>{"resolvectl status", "cat " + sources.resolverFile}));
    std::set<std::string> all;
    for (const auto& slot : table) {
        all.insert(slot.begin(), slot.end());
    }
    // 30 distinct keys across the 28 slots means two keys beyond each slot's first. A key repeated
    // in two slots would shrink the set and fail this check.
    EXPECT_EQ(all.size(), 30u) << "every key names one slot";
}

TEST(DiagnosticsReport, RendersPresentItemsInTableOrderAfterTheDateLine) {
    TempDir dir("diag");
    const auto sources = isolatedSources(dir);
    const auto keys = firstKeys(sources);
    // Stored in reverse, one absent, one empty, one key outside the table.
    const Diagnostics d = fromItems({{keys[27], "veltproxyd crash"},
                                     {keys[15], "Running"},
                                     {keys[3], "connected: no"},
                                     {keys[25], ""},
                                     {"Something else", "never shown"}},
                                    sources);
    // The date line is followed by a blank line, then each present table key in table order as
    // "====== key", a blank line, the value and three line feeds. An empty value still gets its
    // header, giving five line feeds in a row. A key outside the table is never rendered.
    EXPECT_EQ(d.reportAfterDate("Tue Dec 15 07:00:00 2026 +0000\n"),
              "Tue Dec 15 07:00:00 2026 +0000\n\n"
              "====== " +
                  keys[3] +
                  "\n\nconnected: no\n\n\n"
                  "====== Our openvpn process\n\nRunning\n\n\n"
                  "====== Most recent agent crash log\n\n\n\n\n"
                  "====== Most recent veltproxyd crash log\n\nveltproxyd crash\n\n\n");
}

TEST(DiagnosticsReport, WithoutItemsTheReportIsTheDateLineAlone) {
    TempDir dir("diag");
    auto sources = isolatedSources(dir);
    sources.tools.date = "/usr/bin/date";
    // With no items, the report is the real date tool's single line plus the report's own line
    // feed. That is why the first line feed sits two characters from the end.
    const std::string text = Diagnostics(sources).report();
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << "the tool's line feed and the report's";
    EXPECT_EQ(text.find('\n'), text.size() - 2) << text;
    EXPECT_NE(text.find(" +"), std::string::npos) << "the zone offset of \"+%c %z\": " << text;
}

TEST(DiagnosticsReport, MergingTakesTheOthersValuesAndRendersOnlyTableKeys) {
    TempDir dir("diag");
    const auto sources = isolatedSources(dir);
    const auto keys = firstKeys(sources);
    Diagnostics user = fromItems({{keys[0], "1"}, {keys[15], "Not running"}}, sources);
    const Diagnostics system =
        fromItems({{keys[15], "Running"}, {keys[17], "log"}, {"Extra key", "x"}}, sources);
    // On a shared key the other report's value wins, so "Not running" becomes "Running".
    user.addItemsFromDiagnostics(system);
    EXPECT_EQ(user.items().at(keys[15]), "Running");
    // Only table keys reach the rendered report, so the extra key from the other report does not
    // show.
    EXPECT_EQ(renderedKeys(user.reportAfterDate("")),
              (std::vector<std::string>{keys[0], keys[15], keys[17]}));
}

TEST(DiagnosticsReport, ArchiveCrossesWholeAndRefusesAnythingButTexts) {
    TempDir dir("diag");
    const auto sources = isolatedSources(dir);
    const Diagnostics d = fromItems({{"Openvpn log", "a\nb"}, {"Packet filter", ""}}, sources);
    // toValue followed by fromValue must give back exactly the same items, with line feeds and
    // empty values intact.
    const auto back = Diagnostics::fromValue(d.toValue(), sources);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->items(), d.items());

    // Each of these malformed archives must be refused as a whole rather than partly read.
    const std::vector<std::pair<std::string, plat::Value>> refused{
        {"not a dictionary", plat::Value("items")},
        {"no items", plat::Value(plat::Value::Dict{{"other", plat::Value(plat::Value::Dict{})}})},
        {"items not a dictionary", plat::Value(plat::Value::Dict{{"items", plat::Value(1)}})},
        {"a value not a text",
         plat::Value(plat::Value::Dict{
             {"items", plat::Value(plat::Value::Dict{{"Openvpn log", plat::Value(true)}})}})},
    };
    for (const auto& [name, value] : refused) {
        EXPECT_FALSE(Diagnostics::fromValue(value, sources)) << name;
    }
}

// ---- tool runs ----

struct ToolCase {
    std::string name;
    // The script's body is written to a file; an empty body leaves the path pointing at no file.
    std::string body;  // the script; empty: no such tool
    // The text; "PATH" stands for the script's path.
    std::optional<std::string> text;
    // Expected value of the result's stopped flag, set when the deadline ended the run.
    bool stopped = false;
};

class DiagnosticsToolRun : public testing::TestWithParam<ToolCase> {};

TEST_P(DiagnosticsToolRun, GivesTheOutputOrNothing) {
    const ToolCase& c = GetParam();
    TempDir dir("diag");
    const std::string path = c.body.empty() ? dir / "missing" : tool(dir, "t", c.body);
    const auto started = std::chrono::steady_clock::now();
    // "one two" is a single argument; the first case proves it arrives unsplit.
    const auto out = Diagnostics::outputOfExecutable(path, {"one two"}, 1s);
    const auto took = std::chrono::steady_clock::now() - started;
    // With a 1 s deadline, four seconds bounds the run even if the kill and reaping are slow.
    EXPECT_LT(took, 4s) << "a tool run never outlasts its deadline by much";
    ASSERT_EQ(out.has_value(), c.text.has_value());
    if (out) {
        std::string expected = *c.text;
        // Only the first PATH is replaced, and each expected text holds at most one.
        if (const auto at = expected.find("PATH"); at != std::string::npos) {
            expected.replace(at, 4, path);
        }
        EXPECT_EQ(out->text, expected);
        EXPECT_EQ(out->stopped, c.stopped);
    }
}

// Only standard output makes the text, and a non-zero exit still keeps what was printed. Output
// that is not UTF-8, or a missing executable, gives no result at all. A hang gives what came
// before it plus a bracketed note and stopped set. The last case shows the deadline still applies
// after the tool closes its output, so end-of-output alone does not end the wait.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnosticsToolRun,
    testing::Values(
        ToolCase{"ArgumentsAsGiven", "printf '%s|' \"$@\"", std::string("one two|")},
        ToolCase{"StandardErrorNotInTheText", "echo out; echo err >&2", std::string("out\n")},
        ToolCase{"FailingToolStillGivesItsOutput", "echo partial; exit 3",
                 std::string("partial\n")},
        ToolCase{"NotUtf8", "printf 'a\\377\\376b'", std::nullopt},
        ToolCase{"Missing", "", std::nullopt},
        ToolCase{"HangsAfterPrinting", "echo started; exec sleep 30",
                 std::string("started\n[PATH did not finish within 1 s and was stopped]"), true},
        ToolCase{"HangsWithItsOutputClosed", "exec >&-; exec sleep 30",
                 std::string("[PATH did not finish within 1 s and was stopped]"), true}),
    [](const auto& info) { return info.param.name; });

TEST(DiagnosticsToolDeadline, AHangingToolInTheTableLeavesItsItemSayingSo) {
    TempDir dir("diag");
    auto sources = isolatedSources(dir);
    sources.toolDeadline = 500ms;
    // The ip script prints its arguments and then hangs, so every ip item runs into the deadline.
    sources.tools.ip = tool(dir, "ip", "echo \"ip $*\"; exec sleep 30");
    sources.tools.lsmod = tool(dir, "lsmod", "echo 'Module Size Used by'");
    const auto started = std::chrono::steady_clock::now();
    const Diagnostics d = Diagnostics::userItems({}, sources);
    // Both ip items wait out their deadline, so ten seconds still bounds the run, with lsmod's
    // quick run after them.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    const std::string stopped =
        "[" + sources.tools.ip + " did not finish within 500 ms and was stopped]";
    EXPECT_EQ(d.items().at("ip addr"), "ip addr\n" + stopped);
    EXPECT_EQ(d.items().at("ip route show table all"), "ip route show table all\n" + stopped);
    // A stopped tool does not hold up the next one in the table.
    EXPECT_EQ(d.items().at("lsmod"), "Module Size Used by\n") << "the next tool runs as usual";
}

// ---- collection ----

TEST(DiagnosticsCollection, UserItemsFromStandInToolsAndFiles) {
    TempDir dir("diag");
    auto sources = isolatedSources(dir);
    auto& t = sources.tools;
    // The script echoes its arguments, so the expected OS Version shows that uname ran with -srvm
    // after the os-release text.
    t.uname = tool(dir, "uname", "echo \"Linux 6.1.0 #1 SMP x86_64 ($*)\"");
    t.host = tool(dir, "host", "echo \"$1 has address 192.0.2.1\"");
    t.ping = tool(dir, "ping", "echo \"ping $*\"");
    t.curl = tool(dir, "curl", "echo \"curl $*\"");
    t.ip = tool(dir, "ip", "echo \"ip $*\"");
    t.lsmod = tool(dir, "lsmod", "echo tun");
    // resolvectl writes only to standard error and fails, which leaves its item absent below,
    // while the resolver file's item remains.
    t.resolvectl = tool(dir, "resolvectl", "echo 'Failed to get global data' >&2; exit 1");
    // nmcli prints and then exits non-zero, and its item is dropped. The next test shows a
    // successful run is kept, so this item needs success, not just output.
    t.nmcli = tool(dir, "nmcli", "echo 'Error: NetworkManager is not running.'; exit 8");
    writeFile(dir / "os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    writeFile(dir / "resolv.conf", "nameserver 192.0.2.53\n");
    writeFile(dir / "Velt.log", "2026-12-15 07:00:00 +0000 started\n");
    writeFile(dir / "veltd.log", "veltd line\n");
    // The tunnel device, beside an interface of another kind; the clone device is no match.
    std::filesystem::create_directories(dir / "sys/class/net/tun0");
    std::filesystem::create_directories(dir / "sys/class/net/eth0");
    std::filesystem::create_directories(dir / "dev/net");
    writeFile(dir / "sys/class/net/tun0/tun_flags", "0x1001\n");
    writeFile(dir / "sys/class/net/eth0/address", "02:00:00:00:00:01\n");
    writeFile(dir / "dev/net/tun", "");

    DiagnosticsUserFacts facts;
    facts.connected = true;
    facts.transporterLocation = "Frankfurt";
    facts.email = "user@example.com";
    facts.networkProfile = "<NetworkProfile en0>";
    const Diagnostics d = Diagnostics::userItems(facts, sources);
    const auto& items = d.items();
    const std::string brand = Theme::brandName();

    EXPECT_EQ(items.at(brand + " Version"), plat::Bundle::main().version);
    EXPECT_EQ(
        items.at("OS Version"),
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nLinux 6.1.0 #1 SMP x86_64 (-srvm)\n");
    EXPECT_EQ(items.at(brand + " Email"), "user@example.com");
    EXPECT_EQ(items.at(brand + " connection status"), "connected: yes");
    EXPECT_EQ(items.at(brand + " transporter location"), "Frankfurt");
    EXPECT_EQ(items.at("Network profile"), "<NetworkProfile en0>");
    EXPECT_FALSE(items.count("nmcli -t -f active,ssid,signal dev wifi")) << "no NetworkManager";
    // host runs once per host, in the order legacy, captive-portal, VPN and platform, and the
    // outputs are joined.
    EXPECT_EQ(items.at("DNS Check"),
              "legacy.test has address 192.0.2.1\ncaptive.test has address 192.0.2.1\n"
              "vpn.test has address 192.0.2.1\nvendor.test has address 192.0.2.1\n");
    EXPECT_EQ(items.at("ping -i 0.1 -c 10 -w 5 vpn.test"), "ping -i 0.1 -c 10 -w 5 vpn.test\n");
    // The key spells -is while the script receives -si, so an item's key is a fixed label and not
    // the exact command line run.
    EXPECT_EQ(
        items.at("curl -is -x 127.0.0.1:63074 -A 'Velt Portal Agent' -m 5 "
                 "http://captive.test/test/"),
        "curl -si -x 127.0.0.1:63074 -A 'Velt Portal Agent' -m 5 http://captive.test/test/\n");
    EXPECT_EQ(items.at("curl -is -m 5 http://captive.test/test/"),
              "curl -si -m 5 http://captive.test/test/\n");
    EXPECT_EQ(items.at(brand + " log messages"), "2026-12-15 07:00:00 +0000 started\n");
    EXPECT_EQ(items.at("veltd log messages"), "veltd line\n");
    EXPECT_FALSE(items.count("veltvpn log messages")) << "a missing log file leaves it absent";
    // The listing item is the matching paths alone, here one with no line feed after it.
    EXPECT_EQ(items.at("ls " + sources.tunGlob), dir / "sys/class/net/tun0/tun_flags");
    EXPECT_EQ(items.at("ip addr"), "ip addr\n");
    EXPECT_EQ(items.at("ip route show table all"), "ip route show table all\n");
    EXPECT_FALSE(items.count("resolvectl status"));
    EXPECT_EQ(items.at("cat " + sources.resolverFile), "nameserver 192.0.2.53\n");
    EXPECT_EQ(items.at("ip -d -s link show"), "ip -d -s link show\n");
    EXPECT_EQ(items.at("lsmod"), "tun\n");
    // With no crash report found, the item is still present, holding an empty text.
    EXPECT_EQ(items.at("Most recent agent crash log"), "") << "no crash collected";
    // Only user-side keys, and every one of them in the table.
    const auto table = Diagnostics::keyTable(sources);
    // Slot numbers here count from one, hence i + 1 below.
    const std::set<std::size_t> systemSlots{16, 18, 21, 25, 27, 28};
    for (const auto& [key, value] : items) {
        bool found = false;
        for (std::size_t i = 0; i < table.size(); ++i) {
            for (const auto& k : table[i]) {
                if (k == key) {
                    found = true;
                    EXPECT_FALSE(systemSlots.count(i + 1)) << key;
                }
            }
        }
        EXPECT_TRUE(found) << key;
    }
}

// An item whose source is absent is left out, except the connection status (which reads
// "connected: no") and the empty crash item. A missing tool, a missing file and a glob with no
// match all count as absent.
TEST(DiagnosticsCollection, AbsentSourcesFollowTheirRules) {
    TempDir dir("diag");
    auto sources = isolatedSources(dir);
    sources.tools.nmcli = tool(dir, "nmcli", "echo 'yes:Cafe:70'");
    const Diagnostics d = Diagnostics::userItems({}, sources);
    const auto& items = d.items();
    const std::string brand = Theme::brandName();
    EXPECT_EQ(items.at("nmcli -t -f active,ssid,signal dev wifi"), "yes:Cafe:70\n");
    EXPECT_EQ(items.at(brand + " connection status"), "connected: no");
    EXPECT_EQ(items.at("Most recent agent crash log"), "") << "present, empty, without a report";
    for (const std::string& absent :
         {brand + " Email", brand + " transporter location", std::string("Network profile"),
          std::string("OS Version"), std::string("DNS Check"), std::string("ls ") + sources.tunGlob,
          std::string("ip addr"), std::string("lsmod"),
          std::string("cat ") + sources.resolverFile}) {
        EXPECT_FALSE(items.count(absent)) << absent;
    }
}

TEST(DiagnosticsCollection, LegacyLoggingRefersToTheApplicationsMessages) {
    TempDir dir("diag");
    DiagnosticsUserFacts facts;
    facts.legacyLogging = true;
    facts.legacyMessages = std::vector<std::string>{"first", "second"};
    const Diagnostics d = Diagnostics::userItems(facts, isolatedSources(dir));
    const std::string brand = Theme::brandName();
    // The application's messages are joined with line feeds and no trailing one, and the three
    // daemons' log items point to them instead of reading files.
    EXPECT_EQ(d.items().at(brand + " log messages"), "first\nsecond");
    for (const char* key :
         {"veltd log messages", "veltvpn log messages", "veltproxyd log messages"}) {
        EXPECT_EQ(d.items().at(key), "Refer to " + brand + " log messages");
    }
}

TEST(DiagnosticsCollection, SystemItemsWithTheRealTailAndAStandInFilter) {
    TempDir dir("diag");
    auto sources = isolatedSources(dir);
    sources.tools.tail = "/usr/bin/tail";
    sources.tools.pfctl = tool(dir, "pfctl",
                               "case \"$*\" in\n"
                               "'-a * -s rules') echo 'block drop all';;\n"
                               "'-a com.veltguard -t permit_to -T show') echo '   192.0.2.7';;\n"
                               "esac");
    // The lines about the lock and the tunnel devices stay; others go, "tunnel" and "stun"
    // included.
    sources.tools.journalctl =
        tool(dir, "journalctl",
             "echo 'kernel: eth0 up'; echo 'kernel: VELT lock set'; "
             "echo 'tun: Universal TUN/TAP device driver, 1.6'; "
             "echo 'IPv6: ADDRCONF(NETDEV_CHANGE): tun12: link becomes ready'; "
             "echo 'gre: GRE over IPv4 tunnel driver'; "
             "echo 'stun0: up'; echo \"args $*\" >&2");
    std::string log;
    for (int i = 1; i <= 600; ++i) {
        log += "line " + std::to_string(i) + "\n";
    }
    writeFile(dir / "velt.log", log);

    const Diagnostics d = Diagnostics::systemItems(sources);
    const auto& items = d.items();
    // Six system items: the OpenVPN log and process, the packet filter, the kernel lines and two
    // crash logs.
    EXPECT_EQ(items.size(), 6u);
    EXPECT_EQ(items.at("Openvpn log").substr(0, 9), "line 101\n");
    EXPECT_EQ(items.at("Openvpn log").size(), log.size() - log.find("line 101\n"));
    EXPECT_EQ(items.at("Our openvpn process"), "Not running") << "no pid file";
    // Two pfctl queries, the rules and the permit_to table, are each rendered under their own
    // heading.
    EXPECT_EQ(items.at("Packet filter"),
              "Rules:\n\nblock drop all\n\n\n<permit_to>:\n\n   192.0.2.7\n");
    // The filter is case-insensitive, which keeps the line that spells VELT in capitals. Since tun
    // must stand as a whole word, optionally with digits, "tun:" and "tun12" stay while "tunnel"
    // and "stun0" go. What journalctl writes to standard error is left out.
    EXPECT_EQ(items.at(kJournalKey),
              "kernel: VELT lock set\ntun: Universal TUN/TAP device driver, 1.6\n"
              "IPv6: ADDRCONF(NETDEV_CHANGE): tun12: link becomes ready\n");
    EXPECT_EQ(items.at("Most recent veltd crash log"), "");
    EXPECT_EQ(items.at("Most recent veltproxyd crash log"), "");

    // Without the filter's tool both halves read (null); without a journal to read, the ring
    // buffer.
    sources.tools.pfctl.clear();
    sources.tools.dmesg = tool(dir, "dmesg", "echo '[1.0] velt: hello'");
    for (const std::string& journalctl :
         {std::string(),
          tool(dir, "journalctl", "echo 'No journal files were found.' >&2; exit 1")}) {
        sources.tools.journalctl = journalctl;
        const Diagnostics bare = Diagnostics::systemItems(sources);
        // Without pfctl, each half reads (null), and the last half has no line feed after it.
        EXPECT_EQ(bare.items().at("Packet filter"), "Rules:\n\n(null)\n\n<permit_to>:\n\n(null)");
        EXPECT_EQ(bare.items().at(kDmesgKey), "[1.0] velt: hello\n") << journalctl;
        // Both an empty journalctl path and a failing journalctl fall back to dmesg, whose item
        // replaces the journal one.
        EXPECT_FALSE(bare.items().count(kJournalKey));
    }
}

// The crash items come from the system's crash collector: coredumpctl's account of the program's
// newest crash where it answers, else the program's newest core file in the collector's folder.
// A stand-in coredumpctl (the collector is not installed on the test machine, and installing it
// would change the machine's core pattern) prints its arguments or fails as with no journal.
TEST(DiagnosticsCollection, CrashesComeFromTheCrashCollector) {
    TempDir dir("diag");
    auto sources = isolatedSources(dir);
    const std::string folder = dir / "coredump";
    sources.userCrashReports = sources.localCrashReports = folder;
    std::filesystem::create_directories(folder);
    // Writes a 100-byte core and sets both of its times to when; the newest core is chosen by
    // modification time, not by name.
    const auto core = [&](const std::string& name, std::time_t when) {
        writeFile(folder + "/" + name, std::string(100, '\x7f'));
        const timespec times[2] = {{when, 0}, {when, 0}};
        ::utimensat(AT_FDCWD, (folder + "/" + name).c_str(), times, 0);
    };
    // The newest veltd core by time, whatever the names' order; another program's newer one
    // and a program whose name begins the same do not count.
    core("core.veltd.0.b00t.900.1765000000000000.zst", 1765000000);
    core("core.veltd.0.b00t.100.1765800000000000.zst", 1765800000);
    // A program name that merely begins like veltd must not match.
    core("core.veltdx.0.b00t.200.1765900000000000.zst", 1765900000);
    core("core.veltproxyd.0.b00t.300.1765990000000000.zst", 1765990000);

    struct Case {
        const char* name;
        std::string coredumpctl;  // the stand-in's body; empty: no tool
        std::string veltd;
        std::string agent;
    };
    const std::string newest = folder +
                               "/core.veltd.0.b00t.100.1765800000000000.zst\n100 "
                               "bytes, written 2025-12-15 12:00:00 UTC\n";
    // When coredumpctl answers, its output is the item; its arguments show that the query filters
    // on the program's name. When the tool fails or is missing, the newest matching core in the
    // folder is described by its path, size and time, and the agent, which has no core there, gets
    // an empty item.
    for (const Case& c : {
             Case{"the journal answers", "echo \"info $*\"",
                  "info --no-pager -1 info COREDUMP_COMM=veltd\n",
                  "info --no-pager -1 info COREDUMP_COMM=Quillon\n"},
             Case{"no journal", "echo 'No coredumps found.' >&2; exit 1", newest, ""},
             Case{"no collector tool", "", newest, ""},
         }) {
        SCOPED_TRACE(c.name);
        sources.tools.coredumpctl =
            c.coredumpctl.empty() ? "" : tool(dir, "coredumpctl", c.coredumpctl);
        const Diagnostics system = Diagnostics::systemItems(sources);
        EXPECT_EQ(system.items().at("Most recent veltd crash log"), c.veltd);
        // This holds only in the failing-tool case; there the veltproxyd item must also come from
        // its own core file.
        if (!c.coredumpctl.empty() && c.agent.empty()) {
            EXPECT_EQ(system.items()
                          .at("Most recent veltproxyd crash log")
                          .rfind(folder + "/core.veltproxyd.", 0),
                      0u);
        }
        const Diagnostics user = Diagnostics::userItems({}, sources);
        EXPECT_EQ(user.items().at("Most recent agent crash log"), c.agent);
    }
}

// The report tests the captive-portal address the probe uses (its root setting), with the real
// curl against a captive portal on loopback; the name check asks for the host alone.
TEST(DiagnosticsCollection, TheCurlItemsTestTheProbesAddress) {
    if (::access("/usr/bin/curl", X_OK) != 0) {
        GTEST_SKIP() << "no curl";
    }
    fixture::PortalStandIn portal("", "127.0.0.1", 0, "token");
    // The root variable moves the probe's address onto the loopback portal, and standard() picks
    // it up.
    testsupport::ScopedEnv root("VELT_CAPTIVE_PORTAL_ROOT", portal.origin());
    TempDir dir("diag");
    DiagnosticsSources sources = DiagnosticsSources::standard();
    EXPECT_EQ(sources.captivePortalTestAddress(), portal.origin() + "/test/");
    EXPECT_EQ(sources.captivePortalTestName(), "127.0.0.1");
    auto isolated = isolatedSources(dir);
    // Only the host is copied over, so every other source stays inside the temporary folder.
    isolated.captivePortalTestHost = sources.captivePortalTestHost;
    isolated.tools.curl = "/usr/bin/curl";
    isolated.tools.host = tool(dir, "host", "echo \"host $*\"");
    const Diagnostics d = Diagnostics::userItems({}, isolated);
    const std::string curl = d.items().at("curl -is -m 5 " + portal.origin() + "/test/");
    // The portal holds the network: its redirect to the login form.
    EXPECT_EQ(curl.rfind("HTTP/1.1 302", 0), 0u) << curl;
    EXPECT_NE(curl.find("/login"), std::string::npos) << curl;
    // The unproxied curl reached the portal exactly once.
    EXPECT_EQ(portal.requestCount("/test/"), 1u);
    // The DNS check asks for the host alone, without the port or path.
    EXPECT_NE(d.items().at("DNS Check").find("host 127.0.0.1\n"), std::string::npos);
}

// The machine's own tunnel devices item never lists the tun driver's clone device, which exists
// whether or not a tunnel does.
TEST(DiagnosticsCollection, TheTunnelDevicesAreInterfacesNotTheCloneDevice) {
    TempDir dir("diag");
    auto sources = isolatedSources(dir);
    sources.tunGlob = DiagnosticsSources::standard().tunGlob;
    const Diagnostics d = Diagnostics::userItems({}, sources);
    const auto item = d.items().find("ls " + sources.tunGlob);
    // The test reads the real machine's devices, so having no tunnel device is accepted.
    if (item == d.items().end()) {
        return;  // no tunnel device now: nothing listed
    }
    std::istringstream lines(item->second);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line, "/dev/net/tun");
        // Every listed path's folder must hold an ifindex, as a network interface's folder in
        // sysfs does.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(line).parent_path() / "ifindex"))
            << line << " is no network interface's";
    }
}

TEST(DiagnosticsCollection, OpenVPNProcessStateFromThePidFile) {
    TempDir dir("diag");
    auto sources = isolatedSources(dir);
    // The child exits at once, and waitpid reaps it, so its pid names no running process
    // afterwards.
    const pid_t ended = ::fork();
    if (ended == 0) {
        ::_exit(0);
    }
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    // The test's own pid (with a line feed) reads as running. A reaped pid, an empty file, 0 and
    // text that is not a number all read as not running.
    const std::vector<std::pair<std::string, std::string>> cases{
        {std::to_string(::getpid()) + "\n", "Running"},
        {std::to_string(ended), "Not running"},
        {"", "Not running"},
        {"0", "Not running"},
        {"garbage", "Not running"},
    };
    for (const auto& [content, expected] : cases) {
        writeFile(sources.openvpnPIDFile, content);
        EXPECT_EQ(Diagnostics::systemItems(sources).items().at("Our openvpn process"), expected)
            << "pid file \"" << content << "\"";
    }
}

TEST(DiagnosticsCollection, ItemsAreBoundedAndLogsKeepTheirNewestLines) {
    TempDir dir("diag");
    auto sources = isolatedSources(dir);
    std::string log;
    // The log is built longer than the item limit by more than a thousand bytes, so it must be
    // cut.
    while (log.size() <= Diagnostics::kMaxItemBytes + 1000) {
        log += "an older line of the application's log\n";
    }
    log += "the newest line\n";
    writeFile(sources.agentLog, log);
    const Diagnostics d = Diagnostics::userItems({}, sources);
    const std::string& item = d.items().at(Theme::brandName() + " log messages");
    // A cut item may exceed the limit only by the short note that says lines were dropped.
    EXPECT_LE(item.size(), Diagnostics::kMaxItemBytes + 200);
    // 16 is the length of "the newest line\n", so the newest line ends the item.
    EXPECT_EQ(item.rfind("the newest line\n"), item.size() - 16);
    EXPECT_EQ(item.find("[the first "), 0u) << "says that lines were left out";
}

}  // namespace
}  // namespace velt
