// The kernel-fed network state inside network namespaces the tests create (root only).

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plat/dynamic_store.h"
#include "plat/network_state_feeder.h"
#include "plat/run_loop.h"
#include "plat/wifi.h"
#include "testsupport/netns.h"
#include "testsupport/store_folder.h"
#include "testsupport/wait.h"
#include "velt/NetLinkInfo.h"
#include "velt/NetworkProfile.h"

// posix_spawnp takes an explicit environment array, so spawn copies this process's entries into
// it.
extern char** environ;

namespace {

using testsupport::StoreFolder;

using namespace std::chrono_literals;
using plat::Value;

// Starts argv[0] (searched in PATH) with `extraEnv` added; -1 on failure.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    // The argv pointers point into `args`' strings, which outlive the call. The const_cast is
    // there only because posix_spawnp takes non-const char pointers.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The extra entries are placed ahead of all inherited ones in the new environment.
    std::vector<std::string> envStrings = extraEnv;
    for (char** e = environ; *e; ++e)
        envStrings.emplace_back(*e);
    // envp holds pointers into envStrings, so envStrings must not grow after this loop, or those
    // pointers would dangle.
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp reports failure through its return value. Any nonzero result becomes -1.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    return pid;
}

// Waits at most `limit` for the process; its exit status, or -1 (killed) after the limit.
int waitFor(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        std::this_thread::sleep_for(10ms);  // polling a child's exit; bounded by `limit`
    }
    // Once the deadline passes, the child is killed and reaped with a blocking wait, so it does
    // not linger as a zombie.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// Runs a command with the inherited environment and a ten-second limit. A result of -1 means
// either the spawn failed or the command timed out.
int run(const std::vector<std::string>& args) {
    pid_t pid = spawn(args);
    return pid < 0 ? -1 : waitFor(pid, 10s);
}

class NetnsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without root, the test is skipped rather than failed, since creating a namespace needs
        // root.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for network namespaces";
        // Putting the pid in the name keeps test processes running at the same time from sharing
        // one namespace.
        ns_ = "qlnetstate" + std::to_string(getpid());
        ASSERT_EQ(run({"ip", "netns", "add", ns_}), 0);
        // created_ is set only after the add succeeds, so TearDown deletes only a namespace this
        // fixture made, including when a later setup command fails.
        created_ = true;
        for (const auto& command : testsupport::twoNetworkSetup())
            ASSERT_EQ(ip(command), 0);
    }
    void TearDown() override {
        if (created_) {
            EXPECT_EQ(run({"ip", "netns", "del", ns_}), 0);
        }
    }

    // Prefixes "ip -n <namespace>" so every command acts inside the test namespace.
    int ip(std::vector<std::string> args) {
        args.insert(args.begin(), {"ip", "-n", ns_});
        return run(args);
    }
    void moveDefaultRoute() {
        ASSERT_EQ(ip({"route", "replace", "default", "via", "10.88.0.1", "dev", "v1"}), 0);
    }

    // Runs `body` on a thread that has entered the namespace.
    void inNamespace(const std::function<void()>& body) {
        // setns changes the network namespace of the calling thread only. The work therefore runs
        // on a new thread, and the test thread stays where it was. A failed assertion here returns
        // from the lambda and skips `body`.
        std::thread worker([&] {
            int fd = open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
            close(fd);
            body();
        });
        // Joining before returning keeps everything `body` captured by reference alive for as long
        // as it runs.
        worker.join();
    }

    // Points profile reads at the test's store folder, so they see what the feeder or the daemon
    // wrote there.
    velt::NetworkProfile::Environment environment() const {
        velt::NetworkProfile::Environment environment;
        environment.storeOptions = folder_.options();
        return environment;
    }

    std::string ns_;
    bool created_ = false;
    StoreFolder folder_;
};

TEST_F(NetnsTest, ProfileReportsTheKernelsNetworkAndFollowsTheDefaultRoute) {
    inNamespace([&] {
        // The feeder's refresh runs on this thread, which has entered the namespace. The first
        // refresh must fill the store before any profile is read.
        plat::DynamicStore store("feeder", {}, folder_.options());
        plat::NetworkStateFeeder feeder(store);
        std::string error;
        ASSERT_TRUE(feeder.refresh(&error)) << error;

        auto first = velt::NetworkProfile::currentProfile(environment());
        EXPECT_EQ(first->ifname(), "v0");
        EXPECT_EQ(first->router(), "10.77.1.1");
        // The subnet keeps only the octets its prefix covers, so a /24 prints three octets.
        EXPECT_EQ(first->ipv4Subnets(), std::vector<std::string>{"10.77.1/24"});
        EXPECT_TRUE(first->isConnected());
        EXPECT_TRUE(first->isEthernet());
        EXPECT_FALSE(first->isVPN());
        auto interfaces = store.copyValue("State:/Network/Interface");
        ASSERT_TRUE(interfaces);
        EXPECT_EQ(interfaces->find("Interfaces")->asArray()->size(), 5u);  // lo, v0, v0p, v1, v1p
        EXPECT_EQ(
            store.copyValue("Setup:/Network/Global/IPv4")->find("ServiceOrder")->asArray()->front(),
            Value(plat::NetworkStateFeeder::serviceIDForInterface("v0")));

        // "en0" is the default route's interface here.
        auto primary = velt::NetLinkInfo::primaryLinkInfo();
        ASSERT_TRUE(primary);
        EXPECT_EQ(primary->name(), "v0");
        EXPECT_EQ(primary->addressString().size(), 17u);

        moveDefaultRoute();
        // refresh returns the keys it wrote. The route move must appear as a write to the global
        // IPv4 key.
        auto changed = feeder.refresh(&error);
        ASSERT_TRUE(changed) << error;
        EXPECT_NE(std::find(changed->begin(), changed->end(), "State:/Network/Global/IPv4"),
                  changed->end());
        auto second = velt::NetworkProfile::currentProfile(environment());
        EXPECT_EQ(second->ifname(), "v1");
        EXPECT_EQ(second->router(), "10.88.0.1");
        EXPECT_EQ(second->ipv4Subnets(), std::vector<std::string>{"10.88/16"});
        EXPECT_FALSE(*first == *second);
        EXPECT_EQ(velt::NetLinkInfo::primaryLinkInfo()->name(), "v1");

        // A refresh without kernel changes writes nothing.
        EXPECT_TRUE(feeder.refresh()->empty());

        // Without a default route the global entity goes away.
        ASSERT_EQ(ip({"route", "del", "default"}), 0);
        // With no default route, the refresh removes the global key. A new profile then has no
        // router and is not connected.
        ASSERT_TRUE(feeder.refresh());
        EXPECT_FALSE(store.copyValue("State:/Network/Global/IPv4"));
        EXPECT_FALSE(velt::NetworkProfile::currentProfile(environment())->isConnected());
    });
}

TEST_F(NetnsTest, DaemonPublishesKernelChangesToWatchers) {
    // The daemon is started inside the namespace by "ip netns exec". VELT_ROOT points it at this
    // test's store folder, the same one the watcher below opens.
    std::string daemon = std::string(QUILLON_BINARY_DIR) + "/platform/tools/scstored/velt-scstored";
    pid_t pid = spawn({"ip", "netns", "exec", ns_, daemon}, {"VELT_ROOT=" + folder_.root()});
    ASSERT_GT(pid, 0);
    // The destructor sends SIGTERM and expects a clean exit within five seconds. This runs even
    // when an assertion below returns early.
    struct Stopper {
        pid_t pid;
        ~Stopper() {
            kill(pid, SIGTERM);
            EXPECT_EQ(waitFor(pid, 5s), 0);
        }
    } stopper{pid};

    plat::RunLoop& loop = plat::RunLoop::current();
    const std::string key = "State:/Network/Global/IPv4";
    int reports = 0;
    plat::DynamicStore watcher(
        "NetworkManager", [&](plat::DynamicStore&, const auto&) { ++reports; }, folder_.options());
    ASSERT_TRUE(watcher.setNotificationKeys({key}, {}));
    auto source = watcher.createRunLoopSource();
    ASSERT_TRUE(source->schedule(loop));
    auto router = [&]() -> std::string {
        auto value = watcher.copyValue(key);
        const Value* r = value ? value->find("Router") : nullptr;
        return r && r->asString() ? *r->asString() : "";
    };
    // The loop runs until the daemon's first publication shows router 10.77.1.1. `before` is taken
    // afterwards, so the next wait needs a new report.
    ASSERT_TRUE(testsupport::runUntil(loop, [&] { return router() == "10.77.1.1"; }));
    int before = reports;

    moveDefaultRoute();
    ASSERT_TRUE(
        testsupport::runUntil(loop, [&] { return reports > before && router() == "10.88.0.1"; }));
    auto profile = velt::NetworkProfile::currentProfile(environment());
    EXPECT_EQ(profile->ifname(), "v1");
    EXPECT_EQ(profile->router(), "10.88.0.1");

    // The Wi-Fi simulation's interface list turns v1 into a Wi-Fi service.
    plat::DynamicStore simStore("sim", {}, folder_.options());
    plat::WiFiSimulator sim(simStore);
    // Listing v1 as a Wi-Fi interface and associating it turns the v1 service into an AirPort
    // profile. A security value of 0 reads as open, as in the profile table's open case.
    ASSERT_TRUE(sim.setInterfaceNames({"v1"}));
    ASSERT_TRUE(sim.associate("v1", {"Lab", "02:00:00:00:00:01", 0}));
    ASSERT_TRUE(testsupport::runUntil(
        loop, [&] { return velt::NetworkProfile::currentProfile(environment())->isAirport(); }));
    auto wifi = velt::NetworkProfile::currentProfile(environment());
    EXPECT_EQ(wifi->ssid(), "Lab");
    EXPECT_TRUE(wifi->isOpen());
}

}  // namespace
