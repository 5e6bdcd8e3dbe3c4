// velt-pfctl changes a table that exists in place, and what it leaves in nftables is what loading
// its state whole gives. Each step runs in one network namespace; after it, the saved state is
// loaded whole in a second, fresh namespace and the two tables are compared. Needs root and nft;
// the namespaces and the temporary roots are removed at the end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "plat/task.h"

namespace {

const std::string kTable = "velt_pf_com_2eveltguard";

const std::string kLock =
    "block return out on en0 proto {tcp, udp} all\n"
    "pass out proto {tcp, udp} from self to any port {domain, ssh, https}\n"
    "pass out proto {tcp, udp} from self to <permit_to>\n";

class PfTableE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0 || !std::filesystem::exists("/usr/sbin/nft")) {
            GTEST_SKIP() << "needs root and nft";
        }
        const std::string id = std::to_string(::getpid());
        for (auto* side : {&changed_, &whole_}) {
            side->ns = "veltpft" + std::string(side == &changed_ ? "a" : "b") + id;
            side->root = std::filesystem::temp_directory_path() / ("pf_table_e2e." + side->ns);
            std::filesystem::create_directories(side->root / "etc");
            ASSERT_EQ(run({"/usr/sbin/ip", "netns", "add", side->ns}).status, 0);
        }
        std::ofstream(changed_.root / "etc/pf.conf")
            << "anchor \"com.apple/*\"\nanchor \"com.veltguard\"\n";
    }
    void TearDown() override {
        for (auto* side : {&changed_, &whole_}) {
            if (!side->ns.empty()) {
                run({"/usr/sbin/ip", "netns", "del", side->ns});
                std::filesystem::remove_all(side->root);
            }
        }
    }

    struct Side {
        std::string ns;
        std::filesystem::path root;
    };

    static plat::Task::Result run(const std::vector<std::string>& args,
                                  const std::string& input = {}) {
        const auto r = plat::Task::run(args.front(), {args.begin() + 1, args.end()}, input);
        return r ? *r : plat::Task::Result{-1, "", "not started"};
    }
    static plat::Task::Result pfctl(const Side& side, std::vector<std::string> args,
                                    const std::string& input = {}) {
        std::vector<std::string> all{"/usr/sbin/ip",   "netns",
                                     "exec",           side.ns,
                                     "/usr/bin/env",   "VELT_ROOT=" + side.root.string(),
                                     VELT_PFCTL_BINARY};
        all.insert(all.end(), args.begin(), args.end());
        return run(all, input);
    }
    static std::string table(const Side& side, bool handles = false) {
        std::vector<std::string> args{"/usr/sbin/ip", "netns", "exec", side.ns, "/usr/sbin/nft"};
        if (handles) {
            args.push_back("-a");
        }
        args.insert(args.end(), {"list", "table", "inet", kTable});
        return run(args).out;
    }
    // A table listing with its sets in name order (nftables lists them in the order they were
    // made).
    static std::string canonical(const std::string& listing) {
        std::istringstream in(listing);
        std::set<std::string> sets;
        std::string rest;
        std::string set;
        for (std::string line; std::getline(in, line);) {
            if (!set.empty() || line.rfind("\tset ", 0) == 0) {
                set += line + "\n";
                if (line == "\t}") {
                    sets.insert(std::exchange(set, ""));
                }
            } else {
                rest += line + "\n";
            }
        }
        std::string out;
        for (const auto& s : sets) {
            out += s;
        }
        return out + rest;
    }
    // The handle nftables gave the table: it changes only when the table is made anew.
    static std::string tableHandle(const Side& side) {
        std::smatch m;
        const std::string text = table(side, true);
        return std::regex_search(text, m, std::regex("table inet \\S+ \\{ # handle (\\d+)"))
                   ? m[1].str()
                   : "";
    }
    // The table the saved state gives when it is loaded whole into the fresh namespace.
    std::string loadedWhole() {
        std::ifstream in(changed_.root / "var/lib/velt-pfctl/state.json");
        nlohmann::json state = nlohmann::json::parse(in);
        state["applied"] = nlohmann::json::array();
        state["references"] = nlohmann::json::array();
        std::filesystem::remove_all(whole_.root / "var");
        std::filesystem::create_directories(whole_.root / "var/lib/velt-pfctl");
        std::ofstream(whole_.root / "var/lib/velt-pfctl/state.json") << state.dump();
        run({"/usr/sbin/ip", "netns", "exec", whole_.ns, "/usr/sbin/nft", "flush", "ruleset"});
        EXPECT_EQ(pfctl(whole_, {"-E"}).status, 0);
        return table(whole_);
    }

    Side changed_;
    Side whole_;
};

TEST_F(PfTableE2ETest, ChangesInPlaceLeaveWhatLoadingTheStateWholeGives) {
    ASSERT_EQ(pfctl(changed_, {"-f", "/etc/pf.conf"}).status, 0);
    ASSERT_EQ(pfctl(changed_, {"-E"}).status, 0);
    ASSERT_EQ(pfctl(changed_, {"-a", "com.veltguard", "-f", "-"}, kLock).status, 0);
    const std::string handle = tableHandle(changed_);
    ASSERT_FALSE(handle.empty()) << table(changed_);

    auto permit = [](const char* command, std::vector<std::string> entries) {
        std::vector<std::string> args{"-a", "com.veltguard", "-t", "permit_to", "-T", command};
        args.insert(args.end(), entries.begin(), entries.end());
        return args;
    };
    struct Step {
        const char* name;
        std::vector<std::string> args;
        std::string input;
    };
    const std::vector<Step> steps = {
        {"entries that overlap and touch",
         permit("add", {"10.0.0.0/8", "10.1.2.3", "192.0.2.0/25", "192.0.2.128/25", "198.51.100.7",
                        "2001:db8::/32", "2001:db8::1", "203.0.113.1"})},
        {"an entry alone", permit("delete", {"198.51.100.7"})},
        {"an entry inside another", permit("delete", {"10.1.2.3"})},
        {"an entry touching another", permit("delete", {"192.0.2.0/25"})},
        {"an entry next to one", permit("add", {"203.0.113.2"})},
        {"the first of two merged entries", permit("delete", {"203.0.113.1"})},
        {"an address inside a range", permit("delete", {"2001:db8::1"})},
        {"other rules naming another table",
         {"-a", "com.veltguard", "-f", "-"},
         kLock + "pass out proto tcp from self to <other> port 8080\n"},
        {"an entry of the other table",
         {"-a", "com.veltguard", "-t", "other", "-T", "add", "198.51.100.0/24"}},
        {"the rules again", {"-a", "com.veltguard", "-f", "-"}, kLock},
        {"a flush", permit("flush", {})},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const auto r = pfctl(changed_, step.args, step.input);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(canonical(table(changed_)), canonical(loadedWhole()));
        EXPECT_EQ(tableHandle(changed_), handle) << "the table was made anew";
    }

    // Giving back the last reference removes the table.
    const auto refs = pfctl(changed_, {"-s", "References"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(refs.out, m, std::regex("velt-pfctl\\s+(\\d+)")));
    ASSERT_EQ(pfctl(changed_, {"-X", m[1].str()}).status, 0);
    EXPECT_EQ(table(changed_), "");
}

// A table of ours that a run which died before saving its state left in nftables is replaced,
// not merged into: the lock gives the table its state gives, without what the old one held.
TEST_F(PfTableE2ETest, ATableLeftBehindIsReplacedByTheOneTheStateGives) {
    ASSERT_EQ(pfctl(changed_, {"-f", "/etc/pf.conf"}).status, 0);
    ASSERT_EQ(
        pfctl(changed_, {"-a", "com.veltguard", "-t", "permit_to", "-T", "add", "10.0.0.1"}).status,
        0);
    ASSERT_EQ(pfctl(changed_, {"-E"}).status, 0);
    const auto left =
        run({"/usr/sbin/ip", "netns", "exec", changed_.ns, "/usr/sbin/nft", "-f", "-"},
            "table inet " + kTable +
                " {\n  set permit_5fto_v4 { type ipv4_addr; flags interval; auto-merge; "
                "elements = { 192.0.2.9 }; }\n  chain output { type filter hook output priority "
                "0; policy accept; meta l4proto tcp th dport 9 drop; }\n}\n");
    ASSERT_EQ(left.status, 0) << left.err;

    const auto r = pfctl(changed_, {"-a", "com.veltguard", "-f", "-"}, kLock);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string listing = table(changed_);
    EXPECT_EQ(listing.find("192.0.2.9"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("dport 9 drop"), std::string::npos) << listing;
    EXPECT_EQ(canonical(listing), canonical(loadedWhole()));
}

// A change nftables refuses (here: the run lacks the right to change the filter) exits with 1 and
// nftables' own reason, and changes neither nftables nor the saved state.
TEST_F(PfTableE2ETest, AChangeNftablesRefusesFailsWithItsReasonAndChangesNothing) {
    ASSERT_EQ(pfctl(changed_, {"-f", "/etc/pf.conf"}).status, 0);
    ASSERT_EQ(
        pfctl(changed_, {"-a", "com.veltguard", "-t", "permit_to", "-T", "add", "10.0.0.1"}).status,
        0);
    ASSERT_EQ(pfctl(changed_, {"-E"}).status, 0);
    const std::filesystem::path state = changed_.root / "var/lib/velt-pfctl/state.json";
    const auto saved = [&] {
        std::ifstream in(state);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string before = saved();

    const auto r =
        run({"/usr/sbin/ip", "netns", "exec", changed_.ns, "/usr/bin/setpriv",
             "--bounding-set=-net_admin", "/usr/bin/env", "VELT_ROOT=" + changed_.root.string(),
             VELT_PFCTL_BINARY, "-a", "com.veltguard", "-f", "-"},
            kLock);
    EXPECT_EQ(r.status, 1);
    // The reason is nftables' own, on the tool's message line.
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("pfctl: nft refused the rules: [^\n]*Operation not permitted")))
        << r.err;
    EXPECT_EQ(table(changed_), "");
    EXPECT_EQ(saved(), before);

    // With the right, the same change goes through.
    ASSERT_EQ(pfctl(changed_, {"-a", "com.veltguard", "-f", "-"}, kLock).status, 0);
    EXPECT_NE(table(changed_).find("10.0.0.1"), std::string::npos) << table(changed_);
}

}  // namespace
