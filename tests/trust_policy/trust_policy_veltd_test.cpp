// The trust policy's interface lock through the real veltd (root): the end-to-end tunnel setting's
// client namespace, whose state velt-scstored publishes, watched by the network monitor; the
// policy's lock requests go to a socket-activated veltd, which locks with velt-pfctl on nftables.
// A lock veltd refuses is not shown as engaged and is asked again at the next change; after veltd
// was restarted (which gives the lock back) the lock is sent again once the link is made anew.

#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/NetworkManager.h"
#include "engine/TrustPolicy.h"
#include "fixture/child_process.h"
#include "fixture/network_namespaces.h"
#include "plat/dynamic_store.h"
#include "plat/run_loop.h"
#include "plat/user_defaults.h"
#include "recording_host.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"
#include "veltd_session.h"

namespace {

using namespace std::chrono_literals;
using e2e::VeltdSession;
using fixture::NetworkNamespaces;

// A Linux interface name that veltd's interface-name rule refuses.
constexpr const char* kOddInterface = "wl+q";

// Records like the test host and asks the session's veltd for the lock.
class VeltdHost : public testsupport::RecordingHost {
  public:
    explicit VeltdHost(VeltdSession& session) : session_(session) {}
    std::optional<plat::Error> lockInterface(const std::optional<std::string>& ifname) override {
        RecordingHost::lockInterface(ifname);
        if (!session_.daemon())
            return plat::Error("VeltTestDomain", 1, {});
        return session_.daemon()->lockInterface(ifname);
    }

  private:
    VeltdSession& session_;
};

class TrustPolicyVeltd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto reason = VeltdSession::unusableReason(); !reason.empty())
            GTEST_SKIP() << reason;
        if (!fixture::runCommand({"nft", "--version"}, 5s).ok())
            GTEST_SKIP() << "needs nft";
        userCleanup_ = std::make_unique<e2e::ProxyUserCleanup>();
        e2e::SessionOptions options;
        options.dnsServers = false;
        options.veltdEnvironment = {std::string("VELT_TOOL_PFCTL=") + VELT_PFCTL_PATH,
                                    std::string("VELT_TOOL_DSCL=") + VELT_DSCL_PATH};
        session_ = std::make_unique<VeltdSession>(options);
        client_ = session_->namespaces().client();
        outer_ = session_->namespaces().clientInterface();
        store_ = std::make_unique<plat::DynamicStore>(
            "TrustPolicyVeltd", plat::DynamicStore::Callout{}, storeOptions());
        session_->connect();
        host_ = std::make_unique<VeltdHost>(*session_);
        policy_ = std::make_shared<velt::TrustPolicy>(*host_, defaults_, [] { return true; });
        testsupport::apply(defaults_, {.autoconnect = false, .overvelt = true});
    }
    void TearDown() override {
        manager_.reset();
        policy_.reset();
        host_.reset();
        store_.reset();
        session_.reset();
        userCleanup_.reset();
    }

    plat::DynamicStoreOptions storeOptions() const {
        return plat::DynamicStoreOptions{session_->root() + "/run/velt/scstore", nullptr};
    }
    std::string primary() const {
        auto value = store_->copyValue("State:/Network/Global/IPv4");
        const plat::Value* name = value ? value->find("PrimaryInterface") : nullptr;
        return name && name->asString() ? *name->asString() : "";
    }
    void ip(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"ip", "-n", client_};
        argv.insert(argv.end(), args.begin(), args.end());
        auto result = fixture::runCommand(argv, 10s);
        ASSERT_TRUE(result.ok()) << result.output;
    }
    // The lock's rules as the packet-filter stand-in lists them.
    std::string lockRules() const {
        auto argv = NetworkNamespaces::exec(client_);
        argv.insert(argv.end(), {"env", "VELT_ROOT=" + session_->root(), VELT_PFCTL_PATH, "-a",
                                 "com.veltguard", "-s", "rules"});
        return fixture::runCommand(argv, 10s).output;
    }
    void startMonitor() {
        velt::NetworkManager::Options options;
        options.storeOptions = storeOptions();
        options.profileEnvironment.storeOptions = storeOptions();
        manager_ = std::make_unique<velt::NetworkManager>(policy_, options);
    }

    testsupport::TempDir logs_{"trust-veltd-logs"};
    testsupport::ScopedEnv data_{"XDG_DATA_HOME", logs_.path()};
    std::unique_ptr<e2e::ProxyUserCleanup> userCleanup_;
    std::unique_ptr<VeltdSession> session_;
    std::string client_, outer_;
    std::unique_ptr<plat::DynamicStore> store_;
    plat::UserDefaults defaults_{std::nullopt};
    std::unique_ptr<VeltdHost> host_;
    std::shared_ptr<velt::TrustPolicy> policy_;
    std::unique_ptr<velt::NetworkManager> manager_;
};

TEST_F(TrustPolicyVeltd, RefusedLockIsNotEngagedAndTheLockReturnsAfterADaemonRestart) {
    // The primary network goes through an interface whose name veltd refuses.
    ip({"link", "add", kOddInterface, "type", "veth", "peer", "name", "wlq-p"});
    ip({"link", "set", kOddInterface, "up"});
    ip({"link", "set", "wlq-p", "up"});
    ip({"addr", "add", "10.123.0.2/24", "dev", kOddInterface});
    ip({"route", "replace", "default", "via", "10.123.0.1", "dev", kOddInterface});
    ASSERT_TRUE(testsupport::waitFor([&] { return primary() == kOddInterface; }))
        << session_->diagnostics();

    // The first snapshot is untrusted: the lock is asked for (when detected and when settled),
    // refused, and not shown.
    startMonitor();
    const std::string oddLock = std::string("lock ") + kOddInterface;
    EXPECT_EQ(host_->actions(), (std::vector<std::string>{oddLock, oddLock}));
    EXPECT_FALSE(policy_->lockedProfile());
    EXPECT_EQ(lockRules().find(kOddInterface), std::string::npos);

    // Back on the outer interface: locked at once, by veltd, and shown.
    host_->log.clear();
    ip({"route", "replace", "default", "via", NetworkNamespaces::kServerAddress, "dev", outer_});
    ASSERT_TRUE(testsupport::runUntil(
        plat::RunLoop::current(),
        [&] { return policy_->lockedProfile() && policy_->lockedProfile()->ifname() == outer_; },
        15s))
        << "primary " << primary() << ", asked " << testing::PrintToString(host_->actions()) << "\n"
        << session_->diagnostics();
    EXPECT_EQ(host_->actions(), std::vector<std::string>{"lock " + outer_});
    EXPECT_NE(lockRules().find(outer_), std::string::npos) << lockRules();

    // veltd ends (giving the lock back) and a new one is started: once the link is made anew the
    // lock is sent again and holds again.
    const auto engaged = policy_->lockedProfile();
    session_->restartVeltd();
    ASSERT_TRUE(testsupport::waitFor([&] { return lockRules().find(outer_) == std::string::npos; }))
        << lockRules();
    session_->connect();
    host_->log.clear();
    policy_->daemonLinkRestored();
    EXPECT_EQ(host_->actions(), std::vector<std::string>{"lock " + outer_});
    EXPECT_EQ(policy_->lockedProfile(), engaged);
    EXPECT_NE(lockRules().find(outer_), std::string::npos) << lockRules();

    // Unlocked at the end, as at quit.
    policy_->setLockedProfile(nullptr);
    EXPECT_FALSE(policy_->lockedProfile());
    EXPECT_EQ(lockRules().find(outer_), std::string::npos) << lockRules();
}

}  // namespace
