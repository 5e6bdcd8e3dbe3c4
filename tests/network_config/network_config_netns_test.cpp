// The network preferences applied to a machine: a network namespace of the test's own, with a
// velt-scstored started for it over a temporary root, whose resolver file and interface IPv6
// setting follow the committed and applied set, and go back when the earlier set is applied.
// Root only.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "plat/dynamic_store.h"
#include "plat/file_io.h"
#include "plat/network_state_feeder.h"
#include "plat/paths.h"
#include "testsupport/netns.h"
#include "testsupport/private_bus.h"
#include "testsupport/store_folder.h"
#include "testsupport/wait.h"
#include "velt/SCNetworkInterface.h"
#include "velt/SCNetworkService.h"
#include "velt/SCNetworkSet.h"
#include "velt/SCPreferences.h"

namespace {

using namespace std::chrono_literals;
using plat::Value;
using velt::SCNetworkInterface;
using velt::SCNetworkService;
using velt::SCNetworkSet;
using velt::SCPreferences;

// Written to the temporary root's etc/resolv.conf before the daemon starts; the last test expects
// the file to be exactly this again once the earlier set is applied.
const std::string kOriginalResolver = "nameserver 192.0.2.1\n";

class NetworkConfigNetnsTest : public ::testing::Test {
  protected:
    // The order matters: the links exist in the namespace, the resolver file is written and the
    // root is set before the daemon starts and before the wait for its first publication.
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for network namespaces";
        ASSERT_TRUE(netns_.created());
        // Each command runs through netns_.ip; InterfacesAreTheNamespacesLinks expects them to
        // leave v0p, v0, v1p and v1 in the namespace.
        for (const auto& command : testsupport::twoNetworkSetup())
            ASSERT_TRUE(netns_.ip(command));
        ASSERT_TRUE(plat::Paths::createDirectories(folder_.root() + "/etc"));
        ASSERT_TRUE(plat::writeFileAtomically(resolver(), kOriginalResolver, 0644));
        // From here on the process-wide path root is the temporary folder, and TearDown clears it.
        plat::Paths::setRoot(folder_.root());

        const std::string daemon =
            std::string(QUILLON_BINARY_DIR) + "/platform/tools/scstored/velt-scstored";
        // The daemon runs inside the namespace through ip netns exec, with VELT_ROOT aimed at the
        // same temporary root; setpriv's death signal kills it if the test process dies.
        daemon_ = testsupport::spawnQuiet(
            {"/usr/bin/setpriv", "--pdeathsig", "KILL", "/usr/sbin/ip", "netns", "exec",
             netns_.name(), daemon},
            {"VELT_ROOT=" + folder_.root(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
        ASSERT_GT(daemon_, 0);
        // Running once it has published the namespace's primary network.
        plat::DynamicStore store("test", {}, folder_.options());
        // The daemon counts as started only once State:/Network/Global/IPv4 can be read from the
        // store folder, and waitFor bounds the wait.
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return store.copyValue("State:/Network/Global/IPv4").has_value(); }));
    }
    void TearDown() override {
        // The root is cleared even when SetUp skipped or failed partway.
        plat::Paths::setRoot(std::nullopt);
        // daemon_ is still -1 when SetUp stopped before the spawn, so nothing is signalled;
        // otherwise SIGTERM is sent, and a non-blocking waitpid polled for up to 5s both reaps the
        // daemon and checks that it exited.
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            int status = 0;
            EXPECT_TRUE(testsupport::waitFor(
                [&] { return ::waitpid(daemon_, &status, WNOHANG) == daemon_; }, 5s));
        }
    }

    std::string resolver() const { return folder_.root() + "/etc/resolv.conf"; }
    // A missing file reads as empty, which fails the text comparisons instead of throwing.
    std::string resolverText() const { return plat::readFile(resolver()).value_or(""); }

    // Runs `body` on a thread inside the namespace.
    void inNamespace(const std::function<void()>& body) const {
        // setns on a separate thread moves only that thread into the namespace, leaving the test
        // thread where it was; join returns only after body has run, so body and the locals it
        // captures by reference are still alive.
        std::thread worker([&] {
            plat::UniqueFd fd(
                ::open(("/run/netns/" + netns_.name()).c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(fd);
            // Joins only the network namespace named under /run/netns; if an ASSERT fails here it
            // returns from this lambda only, and body is not run.
            ASSERT_EQ(::setns(fd.get(), CLONE_NEWNET), 0);
            body();
        });
        worker.join();
    }
    std::string ipv6Disabled(const std::string& ifname) const {
        std::string text;
        inNamespace([&] {
            // The sysctl is read on the worker so that it reflects v0 in the namespace; "?" marks
            // a file that could not be read.
            text =
                plat::readFile("/proc/sys/net/ipv6/conf/" + ifname + "/disable_ipv6").value_or("?");
        });
        return text;
    }

    // The pid in the name keeps concurrent test runs from colliding.
    testsupport::ScopedNetns netns_{"qlnetprefs" + std::to_string(::getpid())};
    testsupport::StoreFolder folder_{"netprefs-netns"};
    pid_t daemon_ = -1;
};

TEST_F(NetworkConfigNetnsTest, InterfacesAreTheNamespacesLinks) {
    // Enumeration runs inside the namespace, so it sees the namespace's links and not the host's.
    inNamespace([] {
        std::vector<std::string> names;
        for (const auto& interface : SCNetworkInterface::allInterfaces())
            names.push_back(interface.bsdName());
        // Both ends of each pair live in the namespace; loopback is no service's.
        EXPECT_EQ(names, (std::vector<std::string>{"v0p", "v0", "v1p", "v1"}));
        // Names must match exactly: "v1" finds one interface, and the prefix "v" finds none.
        EXPECT_EQ(SCNetworkInterface::interfacesWithBSDName("v1").size(), 1u);
        EXPECT_TRUE(SCNetworkInterface::interfacesWithBSDName("v").empty());
        auto v0 = SCNetworkInterface::interfaceWithBSDName("v0");
        ASSERT_TRUE(v0);
        EXPECT_TRUE(v0->forceConfigurationRefresh());
        EXPECT_FALSE(SCNetworkInterface::interfaceWithBSDName("eth9"));
    });
}

TEST_F(NetworkConfigNetnsTest, CommitAndApplyChangeTheResolverAndTheEarlierSetUndoesIt) {
    std::optional<SCNetworkInterface> v0;
    // v0 exists only in the namespace, so it is looked up there and kept in the optional for use
    // on the test thread.
    inNamespace([&] { v0 = SCNetworkInterface::interfaceWithBSDName("v0"); });
    ASSERT_TRUE(v0);
    const std::string ipv6Before = ipv6Disabled("v0");
    // "0\n" means IPv6 is enabled on v0 before anything is applied.
    ASSERT_EQ(ipv6Before, "0\n");

    auto preferences = SCPreferences::preferencesWithName("netns-test", std::nullopt);
    ASSERT_TRUE(preferences);
    auto& handle = *preferences->preferencesRef();
    SCNetworkSet home(handle.createSet("Home")), lab(handle.createSet("Lab"));
    auto homeService = SCNetworkService::createWithInterface(*v0, preferences);
    auto labService = SCNetworkService::createWithInterface(*v0, preferences);
    ASSERT_TRUE(homeService && labService);
    // homeService gets the default entities, while labService gets DNS and an IPv6 LinkLocal
    // entity instead.
    ASSERT_TRUE(homeService->establishDefaultConfiguration());
    ASSERT_TRUE(handle.setServiceEntity(
        labService->serviceID(), "DNS",
        Value::Dict{{"ServerAddresses", Value(Value::Array{Value("10.77.1.53")})},
                    {"SearchDomains", Value(Value::Array{Value("lab.example")})}}));
    ASSERT_TRUE(handle.setServiceEntity(labService->serviceID(), "IPv6",
                                        Value::Dict{{"ConfigMethod", Value("LinkLocal")}}));
    // Each service joins one set, and Home is current at the first commit and apply.
    ASSERT_TRUE(home.addService(*homeService) && lab.addService(*labService));
    ASSERT_TRUE(home.setCurrent());
    ASSERT_TRUE(preferences->commit());
    ASSERT_TRUE(preferences->apply());

    // Applied but not committed: the machine stays as it was.
    ASSERT_TRUE(lab.setCurrent());
    // apply takes the committed file, in which Home is still current, so Lab's DNS must not appear
    // under the store's service for v0.
    ASSERT_TRUE(preferences->apply());
    plat::DynamicStore store("test", {}, folder_.options());
    EXPECT_FALSE(store.copyValue("Setup:/Network/Service/" +
                                 plat::NetworkStateFeeder::serviceIDForInterface("v0") + "/DNS"));

    // Once Lab is committed, apply hands it to the daemon, which rewrites the resolver and the
    // sysctl asynchronously; that is why the checks poll.
    ASSERT_TRUE(preferences->commit());
    ASSERT_TRUE(preferences->apply());
    // Lab's server and search domain must appear as consecutive lines, starting after a newline.
    EXPECT_TRUE(testsupport::waitFor([&] {
        return resolverText().find("\nnameserver 10.77.1.53\nsearch lab.example\n") !=
               std::string::npos;
    })) << resolverText();
    // With Lab applied, v0's disable_ipv6 is expected to read 1.
    EXPECT_TRUE(testsupport::waitFor([&] { return ipv6Disabled("v0") == "1\n"; }));

    // Another program applies the earlier set: what was there comes back.
    auto later = SCPreferences::preferencesWithName("netns-test-2", std::nullopt);
    // A second handle reads the committed file afresh, as another program would.
    ASSERT_TRUE(later);
    bool switched = false;
    // The sets are matched by name because this handle has objects of its own; switched records
    // whether Home was found and made current.
    for (const auto& set : later->preferencesRef()->sets()) {
        SCNetworkSet candidate(set);
        if (candidate.name() == "Home")
            switched = candidate.setCurrent();
    }
    ASSERT_TRUE(switched);
    ASSERT_TRUE(later->commit());
    ASSERT_TRUE(later->apply());
    // The resolver must be exactly what SetUp wrote, not merely free of Lab's lines.
    EXPECT_TRUE(testsupport::waitFor([&] { return resolverText() == kOriginalResolver; }))
        << resolverText();
    // IPv6 returns to the value read before anything was applied.
    EXPECT_TRUE(testsupport::waitFor([&] { return ipv6Disabled("v0") == ipv6Before; }));
}

}  // namespace
