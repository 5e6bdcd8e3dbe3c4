// The set-up applier on a store folder of its own: the real resolver-file backend on a temporary
// file, the kernel's IPv6 settings as files in a temporary folder, and recording tool runners for
// systemd-resolved (busctl) and the desktop's dconf. The real resolver file inside a network
// namespace and a real dconf on a private session bus are covered end to end (tests/e2e).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "plat/dynamic_store.h"
#include "plat/paths.h"
#include "plat/setup_applier.h"
#include "testsupport/temp_dir.h"

namespace {

using plat::Value;

// Tests the set-up applier against a dynamic store kept in its own temporary folder, with the real
// resolver-file backend, IPv6 switches written as plain files, and recording runners standing in
// for busctl and dconf. The fixture seeds the store with primary service S1 on interface "lo", and
// gives S1 the device eth7 with IPv6 switched on. makeApplier wires these parts into a
// SetupApplier and keeps only the reported errors. Each test changes Setup: keys, calls update(),
// then checks files, store keys or recorded command lines. The applier's state file in the
// temporary folder is what lets a second applier put back what an earlier one changed.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the parent folders first, so a path such as conf/eth7/disable_ipv6 can be written into
// an empty temporary folder; the default std::ofstream mode truncates any existing file.
void writeText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

// One captured tool call: its argument vector, its environment, and the text fed to its standard
// input.
struct Recorded {
    std::vector<std::string> argv;
    std::map<std::string, std::string> environment;
    std::string input;
};

// Records every run; answers `output` for runs whose argv contains `when`.
struct RecordingRunner {
    // Runs are kept in call order, and the tests index them by position.
    std::vector<Recorded> runs;
    // Maps an argv word to the output returned for any run that contains it. If several keys
    // match, the last match in the map's sorted key order wins.
    std::map<std::string, std::string> outputs;
    // The lambda captures this, so the RecordingRunner must outlive whatever holds the returned
    // runner.
    plat::ToolRunner runner() {
        return [this](const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& environment,
                      const std::string& input) -> std::optional<plat::ToolRun> {
            runs.push_back({argv, environment, input});
            plat::ToolRun run;
            // Every recorded run reports status 0, whatever its arguments.
            run.status = 0;
            for (const auto& [when, output] : outputs) {
                if (std::find(argv.begin(), argv.end(), when) != argv.end()) {
                    run.output = output;
                }
            }
            return run;
        };
    }
    // Returns word number `word` of each run's argv, or "" where a run is shorter. For example,
    // commands(6)[2] is the seventh word of the third run.
    std::vector<std::string> commands(std::size_t word) const {
        std::vector<std::string> out;
        for (const auto& run : runs) {
            out.push_back(word < run.argv.size() ? run.argv[word] : "");
        }
        return out;
    }
};

class SetupApplierTest : public ::testing::Test {
  protected:
    SetupApplierTest() {
        // The store persists under dir_/store, the same folder for every applier a test creates.
        store_ = std::make_unique<plat::DynamicStore>(
            "test", nullptr, plat::DynamicStoreOptions{dir_ / "store", nullptr});
        // Seeds S1 as the primary service with "lo" as the primary interface; the resolved test
        // relies on "lo" for link index 1.
        store_->setValue("State:/Network/Global/IPv4",
                         Value(Value::Dict{{"PrimaryService", Value("S1")},
                                           {"PrimaryInterface", Value("lo")},
                                           {"Router", Value("192.168.1.1")}}));
        // S1's device is eth7, whose disable_ipv6 file is seeded at "0" on the next line.
        store_->setValue("Setup:/Network/Service/S1/Interface",
                         Value(Value::Dict{{"DeviceName", Value("eth7")},
                                           {"Hardware", Value("Ethernet")},
                                           {"Type", Value("Ethernet")}}));
        writeText(dir_ / "conf/eth7/disable_ipv6", "0\n");
        // The original resolver file gets a known text and mode 0640, so the tests can check that
        // both come back unchanged.
        writeText(resolvConf_, "nameserver 192.168.1.1\n");
        ::chmod(resolvConf_.c_str(), 0640);
    }

    // By default the resolver backend is the resolver file at resolvConf_; a test may pass another
    // backend instead. Reports with error false are dropped, so errors_ holds only failures. Each
    // applier shares the same state file, ipv6 folder and desktop runner.
    std::unique_ptr<plat::SetupApplier> makeApplier(
        std::unique_ptr<plat::ResolverBackend> resolver = nullptr) {
        plat::SetupApplier::Options options;
        options.resolver =
            resolver ? std::move(resolver) : plat::makeResolvConfBackend(resolvConf_);
        options.desktop = plat::makeGnomeDesktopProxies(*store_, desktop_.runner(), nullptr);
        options.ipv6ConfFolder = dir_ / "conf";
        options.stateFile = dir_ / "applier.json";
        options.report = [this](bool error, const std::string& text) {
            if (error) {
                errors_.push_back(text);
            }
        };
        return std::make_unique<plat::SetupApplier>(*store_, std::move(options));
    }

    // SearchDomains is written only when domains are given, so an empty list leaves the key out
    // rather than storing an empty array.
    void setDNS(Value::Array servers, Value::Array domains = {}) {
        Value::Dict dns{{"ServerAddresses", Value(std::move(servers))}};
        if (!domains.empty()) {
            dns["SearchDomains"] = Value(std::move(domains));
        }
        ASSERT_TRUE(store_->setValue("Setup:/Network/Service/S1/DNS", Value(std::move(dns))));
    }

    // Declared first because resolvConf_ is built from it, and members are initialized in
    // declaration order.
    testsupport::TempDir dir_{"q-applier"};
    std::string resolvConf_ = dir_ / "etc/resolv.conf";
    std::unique_ptr<plat::DynamicStore> store_;
    RecordingRunner desktop_;
    std::vector<std::string> errors_;
};

TEST_F(SetupApplierTest, TheTunnelsDNSReplacesTheResolverFileAndTheOriginalComesBackWhole) {
    auto applier = makeApplier();
    setDNS({Value("198.18.8.1"), Value("198.18.8.53")}, {Value("corp.example")});
    applier->update();
    const std::string applied = readText(resolvConf_);
    // Uses find, so other lines the backend writes around the servers and search domain do not
    // fail the check.
    EXPECT_NE(applied.find("nameserver 198.18.8.1\nnameserver 198.18.8.53\nsearch corp.example\n"),
              std::string::npos)
        << applied;

    // A server that is not an address never reaches the file.
    setDNS({Value("198.18.8.9"), Value("198.18.8.1\nnameserver 6.6.6.6")});
    // The second entry embeds a newline followed by a second nameserver line. The test expects the
    // valid first server to be written, the embedded text to be absent, and exactly one error to
    // be reported.
    applier->update();
    EXPECT_NE(readText(resolvConf_).find("nameserver 198.18.8.9\n"), std::string::npos);
    EXPECT_EQ(readText(resolvConf_).find("6.6.6.6"), std::string::npos) << readText(resolvConf_);
    EXPECT_EQ(errors_.size(), 1u);

    // Removing the DNS entity must restore the original text byte for byte.
    ASSERT_TRUE(store_->removeValue("Setup:/Network/Service/S1/DNS"));
    applier->update();
    EXPECT_EQ(readText(resolvConf_), "nameserver 192.168.1.1\n");
    struct stat st {};
    ASSERT_EQ(::stat(resolvConf_.c_str(), &st), 0);
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits, so 0640 must match
    // exactly.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Simulates a crash: the first applier applies its changes and is destroyed without restoring
// them. A second applier, reading the shared state file, must restore both the symlink and the
// IPv6 switch.
TEST_F(SetupApplierTest, ARestartedApplierStillPutsBackWhatTheCrashedOneChanged) {
    // The resolver file is a link, as on machines whose resolver is managed.
    writeText(dir_ / "managed/resolv.conf", "nameserver 10.0.0.1\n");
    std::filesystem::remove(resolvConf_);
    // Replaces the seeded file with a symlink to managed/resolv.conf.
    std::filesystem::create_symlink(dir_ / "managed/resolv.conf", resolvConf_);
    store_->setValue("Setup:/Network/Service/S1/IPv6",
                     Value(Value::Dict{{"ConfigMethod", Value("LinkLocal")}}));
    setDNS({Value("198.18.8.1")});
    // The temporary applier is destroyed at the end of this statement. By then it has replaced the
    // link with a regular file and written "1" because of LinkLocal.
    makeApplier()->update();  // and gone without putting anything back
    EXPECT_FALSE(std::filesystem::is_symlink(resolvConf_));
    EXPECT_EQ(readText(dir_ / "conf/eth7/disable_ipv6"), "1\n");

    ASSERT_TRUE(store_->removeValue("Setup:/Network/Service/S1/DNS"));
    store_->setValue("Setup:/Network/Service/S1/IPv6",
                     Value(Value::Dict{{"ConfigMethod", Value("Automatic")}}));
    // A fresh applier with no in-memory history; the expected link target and "0" can only come
    // from the state file.
    makeApplier()->update();
    EXPECT_TRUE(std::filesystem::is_symlink(resolvConf_));
    EXPECT_EQ(std::filesystem::read_symlink(resolvConf_), dir_ / "managed/resolv.conf");
    EXPECT_EQ(readText(dir_ / "conf/eth7/disable_ipv6"), "0\n");
    EXPECT_TRUE(errors_.empty());
}

// After the applier writes the file, a simulated DHCP client overwrites it. Removing the DNS
// entity must then leave the newer contents in place rather than restoring the old file.
TEST_F(SetupApplierTest, AResolverFileRewrittenByItsManagerMeanwhileIsLeftAsItIs) {
    auto applier = makeApplier();
    setDNS({Value("198.18.8.1")});
    applier->update();
    writeText(resolvConf_, "nameserver 192.168.7.7\n");  // a DHCP client renewed its lease
    ASSERT_TRUE(store_->removeValue("Setup:/Network/Service/S1/DNS"));
    applier->update();
    EXPECT_EQ(readText(resolvConf_), "nameserver 192.168.7.7\n");
}

// T1 has a device name but no Hardware or Type keys. The test expects an IPv6 entity with
// ConfigMethod Automatic only for S1.
TEST_F(SetupApplierTest, PhysicalServicesGetAnIPv6EntityThatGoesWithTheService) {
    auto applier = makeApplier();
    store_->setValue("Setup:/Network/Service/T1/Interface",
                     Value(Value::Dict{{"DeviceName", Value("tun0")}}));
    writeText(dir_ / "conf/tun0/disable_ipv6", "0\n");
    applier->update();
    EXPECT_EQ(store_->copyValue("Setup:/Network/Service/S1/IPv6"),
              Value(Value::Dict{{"ConfigMethod", Value("Automatic")}}));
    EXPECT_FALSE(store_->copyValue("Setup:/Network/Service/T1/IPv6"));

    // Off while "LinkLocal", and only that interface.
    store_->setValue("Setup:/Network/Service/S1/IPv6",
                     Value(Value::Dict{{"ConfigMethod", Value("LinkLocal")}}));
    // LinkLocal writes "1" to eth7's switch only; tun0's file keeps its "0".
    applier->update();
    EXPECT_EQ(readText(dir_ / "conf/eth7/disable_ipv6"), "1\n");
    EXPECT_EQ(readText(dir_ / "conf/tun0/disable_ipv6"), "0\n");
    store_->setValue("Setup:/Network/Service/S1/IPv6",
                     Value(Value::Dict{{"ConfigMethod", Value("Automatic")}}));
    applier->update();
    EXPECT_EQ(readText(dir_ / "conf/eth7/disable_ipv6"), "0\n");

    // Once S1's Interface entity is gone, its IPv6 entity is expected to go too.
    ASSERT_TRUE(store_->removeValue("Setup:/Network/Service/S1/Interface"));
    applier->update();
    EXPECT_FALSE(store_->copyValue("Setup:/Network/Service/S1/IPv6"));
}

// The console user's session bus must exist under the root prefix before update runs.
// Paths::setRoot is cleared after each update so it does not leak into other tests.
TEST_F(SetupApplierTest, ProxiesArePublishedAndWrittenToTheConsoleUsersDesktopThenPutBack) {
    // The console user (this process's user, seeded) with a session bus under the root prefix.
    const std::string runtime = dir_ / ("run/user/" + std::to_string(::getuid()));
    std::filesystem::create_directories(runtime);
    // Redirects path lookups to the temporary folder; the bus is looked for at run/user/<uid>/bus
    // below it.
    plat::Paths::setRoot(dir_.path());
    {
        // A socket file is all the applier looks for.
        const std::string bus = runtime + "/bus";
        // mknod with S_IFSOCK makes a socket inode without binding anything to it.
        ASSERT_EQ(::mknod(bus.c_str(), S_IFSOCK | 0600, 0), 0);
    }
    store_->setValue("State:/Users/ConsoleUser",
                     Value(Value::Dict{{"Name", Value("someone")},
                                       {"UID", Value(static_cast<std::int64_t>(::getuid()))},
                                       {"GID", Value(static_cast<std::int64_t>(::getgid()))}}));
    // Any run whose argv contains "dump" returns this text as the user's current proxy settings.
    // The test expects these settings to be written back at the end.
    desktop_.outputs["dump"] = "[http]\nhost='proxy.lan'\nport=8080\n";
    auto applier = makeApplier();
    const Value overlay(
        Value::Dict{{"HTTPEnable", Value(1)},
                    {"HTTPProxy", Value("127.0.0.1")},
                    {"HTTPPort", Value(63074)},
                    {"HTTPSEnable", Value(0)},
                    {"ExceptionsList",
                     Value(Value::Array{Value("*.local"), Value("localhost"), Value("127/8")})}});
    store_->setValue("Setup:/Network/Service/S1/Proxies", overlay);
    applier->update();
    plat::Paths::setRoot(std::nullopt);

    // The overlay is published as the global proxies exactly as it was set.
    EXPECT_EQ(store_->copyValue("State:/Network/Global/Proxies"), overlay);
    // Two desktop runs are expected: a dump of /system/proxy/, then a run whose standard input
    // carries the new key file.
    ASSERT_EQ(desktop_.runs.size(), 2u);
    EXPECT_EQ(desktop_.runs[0].argv.back(), "/system/proxy/");
    EXPECT_EQ(desktop_.runs[0].argv[desktop_.runs[0].argv.size() - 2], "dump");
    // The dump runs with the console user's uid, and its bus address points at the socket file
    // created above.
    EXPECT_EQ(desktop_.runs[0].argv[1], "--reuid=" + std::to_string(::getuid()));
    EXPECT_EQ(desktop_.runs[0].environment.at("DBUS_SESSION_BUS_ADDRESS"),
              "unix:path=" + runtime + "/bus");
    const std::string& keyFile = desktop_.runs[1].input;
    for (const char* expected :
         {"mode='manual'", "ignore-hosts=['*.local', 'localhost', '127.0.0.0/8']",
          "[http]\nhost='127.0.0.1'\nport=63074", "[https]\nhost=''\nport=0",
          "use-same-proxy=false"}) {
        EXPECT_NE(keyFile.find(expected), std::string::npos) << expected << "\n" << keyFile;
    }

    // Writing the same again runs nothing; removing the entity puts the user's own back.
    applier->update();
    // An update with an unchanged entity adds no desktop runs.
    EXPECT_EQ(desktop_.runs.size(), 2u);
    plat::Paths::setRoot(dir_.path());
    ASSERT_TRUE(store_->removeValue("Setup:/Network/Service/S1/Proxies"));
    applier->update();
    plat::Paths::setRoot(std::nullopt);
    EXPECT_FALSE(store_->copyValue("State:/Network/Global/Proxies"));
    // Removing the entity adds two runs. The third run has "reset" as word 6, and the fourth feeds
    // back exactly the text the first dump returned.
    ASSERT_EQ(desktop_.runs.size(), 4u);
    EXPECT_EQ(desktop_.commands(6)[2], "reset");
    EXPECT_EQ(desktop_.runs[3].input, "[http]\nhost='proxy.lan'\nport=8080\n");
    EXPECT_TRUE(errors_.empty());
}

TEST_F(SetupApplierTest, ResolvedGetsTheLinksServersAndARoutingDomainAndItsOwnBackAfter) {
    RecordingRunner busctl;
    busctl.outputs["DNS"] = R"js({"type":"a(iay)","data":[[2,[192,168,1,1]]]})js";
    busctl.outputs["Domains"] = R"js({"type":"a(sb)","data":[["lan",false]]})js";
    auto applier = makeApplier(plat::makeResolvedBackend(busctl.runner()));
    setDNS({Value("198.18.8.1")}, {Value("corp.example")});
    applier->update();
    // "lo" is the primary interface of the seeded store: index 1, object path "_31".
    ASSERT_EQ(busctl.runs.size(), 4u);
    EXPECT_EQ(busctl.runs[0].argv[4], "/org/freedesktop/resolve1/link/_31");
    // The arguments follow the signature ia(iay): interface index 1, one array entry, then 2 as
    // that entry's int, 4 as the byte count, and the four address bytes.
    EXPECT_EQ(busctl.runs[2].argv,
              (std::vector<std::string>{"busctl", "call", "org.freedesktop.resolve1",
                                        "/org/freedesktop/resolve1",
                                        "org.freedesktop.resolve1.Manager", "SetLinkDNS", "ia(iay)",
                                        "1", "1", "2", "4", "198", "18", "8", "1"}));
    // Sets two domains on link 1: corp.example with flag false, and "~." with flag true, the
    // catch-all routing domain.
    EXPECT_EQ(std::vector<std::string>(busctl.runs[3].argv.begin() + 5, busctl.runs[3].argv.end()),
              (std::vector<std::string>{"SetLinkDomains", "ia(sb)", "1", "2", "corp.example",
                                        "false", "~.", "true"}));

    ASSERT_TRUE(store_->removeValue("Setup:/Network/Service/S1/DNS"));
    applier->update();
    // Removal adds three runs: RevertLink (word 5 of the fifth run), then SetLinkDNS and
    // SetLinkDomains, which put back the server and domain read before the change.
    ASSERT_EQ(busctl.runs.size(), 7u);
    EXPECT_EQ(busctl.commands(5)[4], "RevertLink");
    EXPECT_EQ(std::vector<std::string>(busctl.runs[5].argv.begin() + 7, busctl.runs[5].argv.end()),
              (std::vector<std::string>{"1", "1", "2", "4", "192", "168", "1", "1"}));
    EXPECT_EQ(std::vector<std::string>(busctl.runs[6].argv.begin() + 7, busctl.runs[6].argv.end()),
              (std::vector<std::string>{"1", "1", "lan", "false"}));
    EXPECT_TRUE(errors_.empty());
}

}  // namespace
