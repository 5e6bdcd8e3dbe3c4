// The application's link to veltd over a real remote-object link: the calls that make it, the
// defaults veltd reads while the main thread waits, callbacks on the main thread, and the link
// remade after veltd has gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/ConfigHelper.h"
#include "engine/VeltdManager.h"
#include "plat/queues.h"
#include "plat/run_loop.h"
#include "plat/user_defaults.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"
#include "veltd_manager_test_support.h"

namespace {

using namespace veltd_manager_test;
using velt::VeltdManager;

class VeltdLinkTest : public testing::Test {
  protected:
    void SetUp() override { plat::RunLoop::main(); }

    VeltdManager::Settings settings() {
        VeltdManager::Settings s;
        s.socketPath = socket_;
        s.defaults = &defaults_;
        s.uid = 4242;
        s.bundlePath = "/opt/x/Quillon.app";
        return s;
    }
    // Serves the main loop until `done` holds (callbacks are posted to it).
    bool pumpUntil(const std::function<bool()>& done) {
        return testsupport::runUntil(plat::RunLoop::main(), done);
    }

    testsupport::TempDir dir_{"quillon-link"};
    std::string socket_ = dir_ / "veltd.socket";
    plat::UserDefaults defaults_{std::nullopt};
    std::shared_ptr<RecordingDaemon> daemon_ = std::make_shared<RecordingDaemon>();
};

const std::vector<std::string> kLinkCalls{
    "setLoggingUid 4242", "setAgentBundlePath /opt/x/Quillon.app", "setAgentDefaults object"};

TEST_F(VeltdLinkTest, MakingTheLinkSendsItsThreeCallsInOrderAndAnnouncesItOnTheMainThread) {
    DaemonServer server(socket_, daemon_);
    VeltdManager manager(settings());
    std::atomic<int> announced{0};
    std::thread::id announcedOn;
    manager.setLinkHandler([&] {
        announcedOn = std::this_thread::get_id();
        ++announced;
    });
    ASSERT_TRUE(manager.hasLiveLink());
    ASSERT_TRUE(testsupport::waitFor([&] { return daemon_->calls().size() >= 3; }));
    EXPECT_EQ(daemon_->calls(), kLinkCalls);
    // Set after the link was made, the handler still hears of it, on the main thread.
    ASSERT_TRUE(pumpUntil([&] { return announced == 1; }));
    EXPECT_EQ(announcedOn, std::this_thread::get_id());
}

TEST_F(VeltdLinkTest, VeltdReadsTheDefaultsWhileTheMainThreadWaitsForItsAnswer) {
    DaemonServer server(socket_, daemon_);
    defaults_.setObject(plat::Value(true), "UseHTTPProxy");
    defaults_.setObject(plat::Value(false), "Other");
    VeltdManager manager(settings());
    auto veltd = manager.veltd();
    ASSERT_TRUE(veltd);
    // The main thread blocks in the waiting call without serving its loop; veltd's read of the
    // defaults is answered by the link's own thread (a deadlock would read NO after veltd's bound).
    EXPECT_EQ(veltd->lockInterface("en0"), std::nullopt);
    daemon_->setKeyReadOnLock("Other");
    EXPECT_EQ(veltd->lockInterface(std::nullopt), std::nullopt);
    const auto calls = daemon_->calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[3], "lockInterface en0 read UseHTTPProxy=YES");
    EXPECT_EQ(calls[4], "lockInterface (nil) read Other=NO");
}

class RecordingController final : public velt::VeltAgent {
  public:
    void startVpnFailedWithError(const std::optional<plat::Error>& error) override {
        record("startVpnFailedWithError " + std::to_string(error ? error->code() : -1));
    }
    void invalidAnchorProvided(const plat::Error& error) override {
        record("invalidAnchorProvided " + std::to_string(error.code()));
    }
    void tunnelUndone() override { record("tunnelUndone"); }
    std::vector<std::pair<std::string, std::thread::id>> calls;

  private:
    void record(std::string call) {
        calls.emplace_back(std::move(call), std::this_thread::get_id());
    }
};

TEST_F(VeltdLinkTest, CallbacksFromVeltdRunOnTheMainThread) {
    DaemonServer server(socket_, daemon_);
    VeltdManager manager(settings());
    auto controller = std::make_shared<RecordingController>();
    ASSERT_EQ(manager.veltd()->startOpenVPN(velt::mainThreadVeltAgent(controller)), std::nullopt);
    // veltd calls back from its side at once; nothing reaches the controller until the main loop
    // runs, and then in order, on the main thread.
    ASSERT_TRUE(testsupport::waitFor([&] { return daemon_->count("startOpenVPN") == 1; }));
    EXPECT_TRUE(controller->calls.empty());
    ASSERT_TRUE(pumpUntil([&] { return controller->calls.size() == 2; }));
    EXPECT_EQ(controller->calls[0].first, "startVpnFailedWithError 7");
    EXPECT_EQ(controller->calls[1].first, "invalidAnchorProvided 11");
    for (const auto& call : controller->calls) {
        EXPECT_EQ(call.second, std::this_thread::get_id());
    }

    // A controller that is gone gets nothing (ASan would see a call into it). Callbacks keep their
    // order, so once a later live controller has heard both of its own, the others were handled.
    std::weak_ptr<RecordingController> gone = controller;
    auto orphan = velt::mainThreadVeltAgent(controller);
    controller.reset();
    auto live = std::make_shared<RecordingController>();
    ASSERT_EQ(manager.veltd()->startOpenVPN(orphan), std::nullopt);
    ASSERT_EQ(manager.veltd()->startOpenVPN(velt::mainThreadVeltAgent(live)), std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return live->calls.size() == 2; }));
    EXPECT_TRUE(gone.expired());
}

// The link counts each start of OpenVPN as running until veltd reports its end: the tunnel
// undone (which ends the starts before it too: veltd ends an earlier OpenVPN before it starts the
// next), a start failure, or veltd's own end.
TEST_F(VeltdLinkTest, AStartRunsUntilVeltdReportsItsEnd) {
    auto daemon = std::make_shared<testsupport::RecordingVeltDaemon>();
    auto server = std::make_unique<DaemonServer>(socket_, daemon);
    VeltdManager manager(settings());
    auto controller = std::make_shared<RecordingController>();
    int ends = 0;
    const auto token = manager.observeStartEnds([&] { ++ends; });
    EXPECT_TRUE(manager.startsEndedThrough(manager.lastStart()));
    auto start = [&] {
        const auto before = daemon->count("startOpenVPN");
        ASSERT_EQ(manager.veltd()->startOpenVPN(manager.agentForStart(controller)), std::nullopt);
        ASSERT_TRUE(testsupport::waitFor([&] { return daemon->count("startOpenVPN") > before; }));
    };
    auto heard = [&](const std::string& call) {
        return std::count_if(controller->calls.begin(), controller->calls.end(),
                             [&](const auto& c) { return c.first == call; });
    };

    start();
    const auto first = manager.lastStart();
    EXPECT_FALSE(manager.startsEndedThrough(first));
    daemon->agent()->tunnelUndone();
    ASSERT_TRUE(pumpUntil([&] { return heard("tunnelUndone") == 1; }));
    EXPECT_TRUE(manager.startsEndedThrough(first));
    EXPECT_EQ(ends, 1);

    // A start whose end never came is over once a later one's OpenVPN has ended.
    start();
    start();
    const auto third = manager.lastStart();
    EXPECT_FALSE(manager.startsEndedThrough(third - 1));
    daemon->agent()->tunnelUndone();
    ASSERT_TRUE(pumpUntil([&] { return heard("tunnelUndone") == 2; }));
    EXPECT_TRUE(manager.startsEndedThrough(third));

    // A start that failed never ran.
    start();
    daemon->agent()->startVpnFailedWithError(plat::Error("NSPOSIXErrorDomain", 8));
    ASSERT_TRUE(pumpUntil([&] { return heard("startVpnFailedWithError 8") == 1; }));
    EXPECT_TRUE(manager.startsEndedThrough(manager.lastStart()));

    // veltd's end takes its starts along.
    start();
    EXPECT_FALSE(manager.startsEndedThrough(manager.lastStart()));
    const int endsBefore = ends;
    server.reset();
    ASSERT_TRUE(pumpUntil([&] { return manager.startsEndedThrough(manager.lastStart()); }));
    EXPECT_EQ(ends, endsBefore + 1);
}

TEST_F(VeltdLinkTest, WithoutVeltdThereIsNoProxyUntilItCanBeReached) {
    VeltdManager manager(settings());
    int announced = 0;
    manager.setLinkHandler([&] { ++announced; });
    EXPECT_EQ(manager.veltd(), nullptr);
    EXPECT_FALSE(manager.hasLiveLink());
    bool remade = true;
    EXPECT_EQ(manager.reconnectIfNeeded(&remade), nullptr);
    EXPECT_FALSE(remade);

    DaemonServer server(socket_, daemon_);
    ASSERT_NE(manager.reconnectIfNeeded(&remade), nullptr);
    EXPECT_TRUE(remade);
    ASSERT_TRUE(testsupport::waitFor([&] { return daemon_->calls().size() >= 3; }));
    EXPECT_EQ(daemon_->calls(), kLinkCalls);
    ASSERT_TRUE(pumpUntil([&] { return announced == 1; }));
}

TEST_F(VeltdLinkTest, ALinkToAVeltdThatWentAwayIsRemadeOnceAndAnnounced) {
    int announced = 0;
    auto first = std::make_unique<DaemonServer>(socket_, daemon_);
    VeltdManager manager(settings());
    manager.setLinkHandler([&] { ++announced; });
    ASSERT_TRUE(pumpUntil([&] { return announced == 1; }));
    const auto before = manager.veltd();

    // veltd exits (idle) and its socket is activated anew.
    first.reset();
    ASSERT_TRUE(testsupport::waitFor([&] { return !manager.hasLiveLink(); }));
    auto fresh = std::make_shared<RecordingDaemon>();
    DaemonServer second(socket_, fresh);
    bool remade = false;
    const auto after = manager.reconnectIfNeeded(&remade);
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(remade);
    EXPECT_NE(after, before);
    // The old proxy fails instead of answering into nothing.
    EXPECT_NE(before->setLogLevel(1), std::nullopt);
    ASSERT_TRUE(testsupport::waitFor([&] { return fresh->calls().size() >= 3; }));
    EXPECT_EQ(fresh->calls(), kLinkCalls);
    ASSERT_TRUE(pumpUntil([&] { return announced == 2; }));

    // A live link is kept.
    EXPECT_EQ(manager.reconnectIfNeeded(&remade), after);
    EXPECT_FALSE(remade);
    manager.reset();
    EXPECT_EQ(manager.veltd(), nullptr);
}

// ---- revocation-list files ----

TEST(ConfigHelper, FindsExactlyTheListsOfASerialOrderedByIndex) {
    testsupport::TempDir dir{"quillon-crls"};
    for (const char* name :
         {"ab12-10.pem", "ab12-9.pem", "ab12-009.pem", "ab12-0.pem", "xab12-1.pem", "ab123-1.pem",
          "ab12-1.pem.tmp", "ab12-.pem", "ab12-1a.pem", "ab12.pem", "AB12-3.pem"}) {
        std::ofstream(dir / name) << "x";
    }
    std::filesystem::create_directory(dir / "ab12-4.pem.d");
    const std::vector<std::string> expected{dir / "ab12-0.pem", dir / "ab12-009.pem",
                                            dir / "ab12-9.pem", dir / "ab12-10.pem"};
    EXPECT_EQ(velt::ConfigHelper::fetchCRLsWithSerial("ab12", dir.path()), expected);
    // The serial is compared in the case the framework writes it in.
    EXPECT_EQ(velt::ConfigHelper::fetchCRLsWithSerial("AB12", dir.path()), expected);
    EXPECT_TRUE(velt::ConfigHelper::fetchCRLsWithSerial("", dir.path()).empty());
    EXPECT_TRUE(velt::ConfigHelper::fetchCRLsWithSerial("ab12", dir / "missing").empty());
}

}  // namespace
