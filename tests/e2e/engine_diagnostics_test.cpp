// The support report end to end, as the application makes it: quillon-engine signed in to the
// service emulator asks the real veltd (socket-activated from the units the engine installed) for
// its items over the link, merges them with its own and writes the report with
// "diagnostics <file>". The report's keys come in the table's order, each present or absent by
// its rule (the tools this machine has decide some); veltd's items are the daemon's own (a crash
// report planted in its folder, its packet filter's state); secrets planted in the logs on both
// sides never reach the report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine_process.h"
#include "plat/file_io.h"
#include "report_text.h"
#include "velt/Diagnostics.h"
#include "velt/Theme.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::kEnginePassword;
using e2e::kEngineUser;

constexpr const char* kPrivateKey =
    "-----BEGIN PRIVATE KEY-----\\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcw\\n-----END PRIVATE "
    "KEY-----";
constexpr const char* kPrivateKeyBody = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcw";
constexpr const char* kToken = "tok-5e2f7a9c1b3d4e6f";
// A core of veltd where the crash collector keeps them (under the test root).
const std::string kVeltdCore =
    "/var/lib/systemd/coredump/core.veltd.0.b00t.77.1765782000000000.zst";
constexpr const char* kPassword = "pw-hunter2-e2e";
constexpr const char* kInlineBody = "6acef03f62675b4b1bbd03e53b187727";

std::string planted() {
    return std::string("2026-12-15 07:00:00 +0000 key ") + kPrivateKey +
           " loaded\n2026-12-15 07:00:01 +0000 request {\"authToken\":\"" + kToken +
           "\"}\n2026-12-15 07:00:02 +0000 proxy password=" + kPassword +
           "\n2026-12-15 07:00:03 +0000 config <tls-crypt>\\n" + kInlineBody + "\\n</tls-crypt>\n";
}

class EngineDiagnostics : public e2e::EngineTest {
  protected:
    EngineDiagnostics() : EngineTest("diagnostics") {}
};

TEST_F(EngineDiagnostics, TheReportMergesVeltdsItemsInOrderAndHoldsNoSecret) {
    e2e::ProxyUserCleanup proxyUser;
    // The account's e-mail as the account status leaves it in the application's defaults.
    const std::string defaults = home_ + "/config/" + velt::Theme::agentBundleID();
    fs::create_directories(defaults);
    std::ofstream(defaults + "/defaults.json")
        << "{\"VeltUserEmailKey\":\"" << kEngineUser << "\"}";
    // The report's name checks, ping and curls resolve through /etc/resolv.conf: the engine runs
    // in a mount namespace of its own whose resolver file names loopback, so no query leaves the
    // machine.
    const std::string resolver = folder_ / "resolv.conf";
    std::ofstream(resolver) << "nameserver 127.0.0.1\n";
    startEngine({"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                 "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", resolver});
    ASSERT_TRUE(awaitLine("^\\[engine\\] ready")) << diagnostics();
    ASSERT_TRUE(run(std::string("sign in ") + kEngineUser + " " + kEnginePassword, "sign in"))
        << diagnostics();
    ASSERT_TRUE(run("refresh", "refresh")) << diagnostics();

    // Secrets in the application's log and in veltd's; a crash report where veltd looks.
    const std::string root = session_->root();
    e2e::appendToFile(home_ + "/data/" + velt::Theme::agentBundleID() + "/Velt.log", planted());
    e2e::appendToFile(root + "/var/lib/" + velt::Theme::veltdBundleID() + "/veltd.log", planted());
    e2e::appendToFile(root + kVeltdCore, "veltd crashed here\n" + planted());

    const std::string file = folder_ / "report.txt";
    const std::string done = lastLine("diagnostics " + file, "diagnostics");
    ASSERT_EQ(done.rfind("done: diagnostics: ", 0), 0u) << done << "\n" << diagnostics();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the report is the user's alone";
    const std::string report = plat::readFile(file).value_or("");

    // The date line (the tool's line feed and the report's), then the items.
    const std::size_t firstLine = report.find('\n');
    ASSERT_NE(firstLine, std::string::npos);
    EXPECT_EQ(report.substr(firstLine, 2), "\n\n");

    // Every key is the table's, in the table's order, each once.
    const auto sources = velt::DiagnosticsSources::standard();
    const auto table = velt::Diagnostics::keyTable(sources);
    std::map<std::string, std::size_t> slotOf;
    for (std::size_t i = 0; i < table.size(); ++i) {
        for (const auto& key : table[i]) {
            slotOf[key] = i + 1;
        }
    }
    const auto keys = e2e::keysOf(report);
    std::size_t last = 0;
    std::set<std::size_t> slots;
    for (const auto& key : keys) {
        ASSERT_TRUE(slotOf.count(key)) << "not a key of the table: " << key;
        EXPECT_GT(slotOf[key], last) << key << " out of order";
        last = slotOf[key];
        slots.insert(last);
    }

    // Present whatever the machine: the application's facts, its log, the crash reports (empty
    // without one), and every item of veltd's that needs no tool.
    const std::string brand = velt::Theme::brandName();
    for (std::size_t slot : {1, 2, 3, 4, 12, 13, 16, 21, 26, 27, 28}) {
        EXPECT_TRUE(slots.count(slot)) << "slot " << slot << " missing:\n" << report;
    }
    // Present exactly when the machine has the tool.
    const auto& tools = sources.tools;
    const std::vector<std::pair<std::size_t, bool>> byTool{
        {8, !tools.host.empty()},
        {9, !tools.ping.empty()},
        {10, !tools.curl.empty()},
        {11, !tools.curl.empty()},
        {18, !tools.tail.empty()},
        {19, !tools.ip.empty()},
        {20, !tools.ip.empty()},
        {22, true},
        {23, !tools.ip.empty()},
        {24, !tools.lsmod.empty()},
        {25, !tools.journalctl.empty() || !tools.dmesg.empty()}};
    for (const auto& [slot, present] : byTool) {
        EXPECT_EQ(slots.count(slot) == 1, present) << "slot " << slot;
    }

    EXPECT_EQ(e2e::itemOf(report, brand + " Email"), kEngineUser);
    EXPECT_EQ(e2e::itemOf(report, brand + " connection status"), "connected: no");
    // Only tunnel devices (none without a connection), never the clone device.
    EXPECT_EQ(e2e::itemOf(report, "ls " + sources.tunGlob).find("/dev/net/tun"), std::string::npos);
    // veltd's own view: its crash folder under its root, its packet filter through velt-pfctl.
    // The collector's newest core of veltd (its file; a core is no text).
    EXPECT_EQ(e2e::itemOf(report, "Most recent veltd crash log").rfind(root + kVeltdCore + "\n", 0),
              0u);
    EXPECT_EQ(e2e::itemOf(report, "Our openvpn process"), "Not running");
    const std::string filter = e2e::itemOf(report, "Packet filter");
    EXPECT_EQ(filter.rfind("Rules:\n\n", 0), 0u) << filter;
    EXPECT_NE(filter.find("\n\n<permit_to>:\n\n"), std::string::npos) << filter;
    EXPECT_EQ(filter.find("(null)"), std::string::npos) << "veltd ran its filter tool: " << filter;

    for (const char* secret : {kPrivateKeyBody, kToken, kPassword, kInlineBody}) {
        EXPECT_EQ(report.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(e2e::itemOf(report, brand + " log messages").find(" loaded\n"), std::string::npos)
        << "the lines around a secret stay";
    // Without a file the report is printed; a file that cannot be written fails the command.
    const std::size_t before = engine_->output().size();
    ASSERT_TRUE(run("diagnostics", "diagnostics")) << diagnostics();
    const std::string printed = engine_->output().substr(before);
    EXPECT_NE(printed.find("\n====== Our openvpn process\n\nNot running\n"), std::string::npos)
        << printed;
    EXPECT_EQ(printed.find(kToken), std::string::npos);
    EXPECT_EQ(lastLine("diagnostics " + (folder_ / "missing/report.txt"), "diagnostics")
                  .rfind("failed: diagnostics: cannot write ", 0),
              0u);
}

}  // namespace
