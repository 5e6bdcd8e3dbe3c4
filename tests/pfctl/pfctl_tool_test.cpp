// velt-pfctl's argument forms and their outputs, run as a real process on a temporary root. The
// filter is never enabled here, so no nftables state is touched (pf_lock_e2e_test covers that).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "plat/task.h"

namespace {

class PfctlToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The root is per process id; VELT_ROOT is set in this process's environment for the tool
        // processes started from it.
        root_ = std::filesystem::temp_directory_path() /
                ("pfctl_tool_test." + std::to_string(::getpid()));
        std::filesystem::create_directories(root_ / "etc");
        ::setenv("VELT_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("VELT_ROOT");
        std::filesystem::remove_all(root_);
    }
    // Runs the tool directly, not in a namespace, with all three streams piped; input is written
    // through communicate before waiting, and the result is {exit status, stdout, stderr}. A
    // launch failure is reported but the call still goes on.
    plat::Task::Result pfctl(std::vector<std::string> args, const std::string& input = {}) {
        plat::Task task(VELT_PFCTL_BINARY, std::move(args));
        task.setStandardInput(plat::Task::Stream::Pipe);
        task.setStandardOutput(plat::Task::Stream::Pipe);
        task.setStandardError(plat::Task::Stream::Pipe);
        EXPECT_TRUE(task.launch());
        task.communicate(input);
        return {task.waitUntilExit(), task.standardOutput(), task.standardError()};
    }
    std::filesystem::path root_;
};

// Four rules whose last one names a user; the -s rules row expects them echoed back, indented
// inside the anchor block.
const std::string kLock =
    "block return out on en0 proto {tcp, udp} all\n"
    "pass out proto {tcp, udp} from self to any port {domain, ssh, https}\n"
    "pass out proto {tcp, udp} from self to <permit_to>\n"
    "pass out proto tcp from self to any user root\n";

TEST_F(PfctlToolTest, ArgumentFormsPrintWhatTheDaemonAndTheDiagnosticsRead) {
    std::ofstream(root_ / "etc/pf.conf") << "# main\nscrub-anchor \"com.apple/*\"\nanchor "
                                            "\"com.apple/*\"\nanchor \"com.veltguard\"\n";
    struct Row {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Row> rows = {
        {{"-s", "Anchors"}, "", 0, "", ""},
        {{"-f", "/etc/pf.conf"}, "", 0, "", ""},
        {{"-s", "Anchors"}, "", 0, "  com.apple\n  com.veltguard\n", ""},
        {{"-s", "Anchors", "-v"}, "", 0, "  com.apple\n  com.veltguard\n", ""},
        {{"-a", "com.veltguard", "-f", "-"}, kLock, 0, "", ""},
        {{"-a", "com.veltguard", "-t", "permit_to", "-T", "add", "10.1.2.3/8", "192.0.2.1",
          "2001:db8::1"},
         "",
         0,
         "",
         "1 table created.\n3/3 addresses added.\n"},
        {{"-a", "com.veltguard", "-t", "permit_to", "-T", "add", "192.0.2.1"},
         "",
         0,
         "",
         "0/1 addresses added.\n"},
        {{"-a", "com.veltguard", "-t", "permit_to", "-T", "show"},
         "",
         0,
         "   10.0.0.0/8\n   192.0.2.1\n   2001:db8::1\n",
         ""},
        {{"-a", "com.veltguard", "-t", "permit_to", "-T", "delete", "192.0.2.1", "198.51.100.1"},
         "",
         0,
         "",
         "1/2 addresses deleted.\n"},
        {{"-a", "*", "-s", "rules"},
         "",
         0,
         "anchor \"com.veltguard\" all {\n"
         "  block return out on en0 proto {tcp, udp} all\n"
         "  pass out proto {tcp, udp} from self to any port {domain, ssh, https}\n"
         "  pass out proto {tcp, udp} from self to <permit_to>\n"
         "  pass out proto tcp from self to any user root\n}\n",
         ""},
        {{"-a", "com.veltguard", "-t", "permit_to", "-T", "flush"},
         "",
         0,
         "",
         "2 addresses deleted.\n"},
        {{"-a", "com.veltguard", "-t", "other", "-T", "show"},
         "",
         1,
         "",
         "pfctl: Table does not exist.\n"},
        {{"-s", "References"},
         "",
         0,
         "TOKENS:\nPID      Process Name                TOKEN                 TIMESTAMP\n",
         ""},
        {{"-X", "12345"}, "", 1, "", "pfctl: DIOCSTOPREF: No such token\n"},
        {{"-a", "com.veltguard", "-f", "-"}, "", 0, "", ""},
        {{"-a", "com.veltguard", "-s", "rules"}, "", 0, "", ""},
    };
    // The joined arguments, such as "-s Anchors ", label each row in failure messages.
    for (const Row& row : rows) {
        std::string joined;
        for (const auto& a : row.args) {
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        const auto r = pfctl(row.args, row.input);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
    }
    // The state folder the tool made must carry owner read, write and search bits and nothing for
    // group or others.
    EXPECT_EQ(std::filesystem::status(root_ / "var/lib/velt-pfctl").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

// One rule is loaded first so the closing checks can show that no refused row replaced the
// anchor's rules or made table t.
TEST_F(PfctlToolTest, RulesAndEntriesItCannotApplyAreRefusedAndChangeNothing) {
    ASSERT_EQ(pfctl({"-a", "x", "-f", "-"}, "pass out proto tcp to any port 80\n").status, 0);
    struct Row {
        std::vector<std::string> args;
        std::string input;
        std::string message;
    };
    // The first row has a valid first line and a bad second one, so the expected "stdin:2" and the
    // unchanged rules afterwards show a file is refused whole, not applied up to the bad line.
    const std::vector<Row> rows = {
        {{"-a", "x", "-f", "-"},
         "pass out proto tcp to any port 443\npass out log all\n",
         "stdin:2: unsupported option: log"},
        {{"-a", "x", "-f", "-"},
         "rdr pass on en0 proto tcp to any port 80 -> 127.0.0.1\n",
         "stdin:1: unsupported rule: rdr"},
        {{"-a", "x", "-f", "-"}, "block out from ! 10.0.0.1 to any\n", "negation"},
        {{"-a", "x", "-f", "-"}, "pass out proto icmp to any port 80\n", "need proto tcp or udp"},
        {{"-a", "x", "-f", "-"}, "pass in proto tcp all user root\n", "outbound rules only"},
        {{"-a", "x", "-f", "-"}, "pass out proto tcp all user nosuchuser-velt\n", "unknown user"},
        {{"-a", "x", "-f", "-"}, "block out on \"en0\nx\" all\n", "unterminated string"},
        {{"-a", "x", "-f", "-"}, "block out on en0;x all\n", "invalid interface name"},
        {{"-a", "bad name", "-f", "-"}, "", "invalid anchor name"},
        {{"-a", "x", "-t", "t", "-T", "add", "-F"}, "", "invalid entry: -F"},
        {{"-a", "x", "-t", "t", "-T", "add", "10.0.0.1", "10.0.0.0/33"}, "", "invalid entry"},
        {{"-a", "x", "-t", "t;x", "-T", "add", "10.0.0.1"}, "", "invalid table name"},
        {{"-a", "x", "-f", "/etc/missing.conf"}, "", "cannot open the file"},
        {{"-Z"}, "", "usage"},
    };
    // Every row must exit with 1 and its message need only appear somewhere in stderr.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        const auto r = pfctl(row.args, row.input);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    }
    // Still the single port 80 rule loaded before the rows.
    EXPECT_EQ(pfctl({"-a", "x", "-s", "rules"}).out, "pass out proto tcp to any port 80\n");
    // Table t does not exist, since every add into it was refused.
    EXPECT_EQ(pfctl({"-a", "x", "-t", "t", "-T", "show"}).status, 1);
}

}  // namespace
