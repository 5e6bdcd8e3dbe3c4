/*
 * Exercises RoutingSocket on top of a RecordingRouteBackend, which records each sent message,
 * keeps a route table, and can be made to fail to open, fail a send, refuse an add or inject a
 * change as if it came from the kernel. Tests build the socket through make(). make() keeps a raw
 * pointer to the backend after ownership moves into the socket, so that pointer is valid only
 * while socket_ lives. Echoes reach their handlers on the current run loop, which runUntil drives,
 * unless the socket was made without a loop. Log lines are checked through a capture that lasts as
 * long as the fixture.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>

#include "plat/notification_center.h"
#include "plat/recording_route_backend.h"
#include "plat/route_wire.h"
#include "plat/run_loop.h"
#include "plat/system_log.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"
#include "velt/Logger.h"
#include "velt/RoutingSocket.h"
#include "velt/sockaddr_blob.h"

namespace {

using testsupport::runUntil;

using namespace std::chrono_literals;
using velt::RouteMsg;
using velt::RoutingSocket;
using Bytes = std::vector<std::uint8_t>;
namespace rw = plat::route_wire;

Bytes v4(const char* host) {
    return *velt::dataWithInet4SockaddrHost(host, 0);
}

// The arguments are in destination, mask, gateway order, unlike the factory, which takes
// destination, gateway, mask.
RouteMsg addNetwork(const char* dst, const char* mask, const char* gw) {
    return RouteMsg::addRouteForDestination(v4(dst), v4(gw), v4(mask));
}

class RoutingSocketTest : public testing::Test {
  protected:
    void SetUp() override {
        logger_ = std::make_unique<velt::Logger>("com.orvale.velt.test", (dir_ / "t.log").string());
    }
    void TearDown() override {
        socket_.reset();
        logger_.reset();
    }

    // A non-zero openError makes the backend fail to open. withLoop false passes no run loop, as
    // the synchronous test needs.
    RoutingSocket& make(int openError = 0, bool withLoop = true) {
        auto backend = std::make_unique<plat::RecordingRouteBackend>(openError);
        // Kept for inspection after ownership moves into the socket; it is valid until socket_ is
        // reset.
        backend_ = backend.get();
        socket_ = std::make_unique<RoutingSocket>(
            std::move(backend), withLoop ? &plat::RunLoop::current() : nullptr, center_, *logger_);
        return *socket_;
    }

    bool logged(const std::string& text) const { return log_.logged(text); }

    // dir_ is initialized from tmp_ and must stay declared after it, because members are
    // initialized in declaration order.
    testsupport::TempDir tmp_{"q-rt-sock", 0755};
    std::filesystem::path dir_ = tmp_.path();
    testsupport::ScopedLogCapture log_{/*debugEnabled=*/true};
    std::shared_ptr<plat::CaptureSink> capture_ = log_.shared();
    std::unique_ptr<velt::Logger> logger_;
    plat::NotificationCenter center_;
    plat::RecordingRouteBackend* backend_ = nullptr;
    std::unique_ptr<RoutingSocket> socket_;
};

TEST_F(RoutingSocketTest, StampsPidAndSequenceFromZeroAndHandsTheEchoToItsHandler) {
    RoutingSocket& socket = make();
    std::vector<std::pair<int, Bytes>> replies;
    auto handler = [&](int tag) {
        return
            [&replies, tag](RoutingSocket&, const Bytes& echo) { replies.emplace_back(tag, echo); };
    };
    ASSERT_TRUE(socket.sendMessage(addNetwork("10.0.0.0", "255.0.0.0", "192.168.1.1"), handler(0)));
    ASSERT_TRUE(
        socket.sendMessage(addNetwork("172.16.0.0", "255.240.0.0", "192.168.1.1"), handler(1)));

    const auto sent = backend_->sentMessages();
    ASSERT_EQ(sent.size(), 2u);
    // Each sent message carries this process's pid and the socket's sequence, which starts at 0
    // and rises by one for each send.
    EXPECT_EQ(rw::loadI32(sent[0], rw::kPidOffset), ::getpid());
    EXPECT_EQ(rw::loadI32(sent[0], rw::kSeqOffset), 0);
    EXPECT_EQ(rw::loadI32(sent[1], rw::kSeqOffset), 1);
    EXPECT_TRUE(logged("Sending routing socket message 0"));
    EXPECT_TRUE(replies.empty()) << "echoes are handled on the run loop, not inside send";

    // Handlers run in send order, each one with the echo of its own message.
    ASSERT_TRUE(runUntil([&] { return replies.size() == 2; }));
    EXPECT_EQ(replies[0].first, 0);
    EXPECT_EQ(replies[1].first, 1);
    EXPECT_EQ(RouteMsg(replies[0].second).rtm_errno(), 0);
    // The echo is the full message, the same length as the bytes sent.
    EXPECT_EQ(replies[0].second.size(), sent[0].size());
    EXPECT_TRUE(logged("Handling reply to routing socket message 1"));
    // Both distinct networks ended up in the backend's table.
    EXPECT_EQ(backend_->routes().size(), 2u);
}

TEST_F(RoutingSocketTest, RefusedRouteIsSentButCarriesTheKernelErrorInItsEcho) {
    RoutingSocket& socket = make();
    std::vector<int> errors;
    auto record = [&](RoutingSocket&, const Bytes& echo) {
        errors.push_back(RouteMsg(echo).rtm_errno());
    };
    const RouteMsg add = addNetwork("10.0.0.0", "255.0.0.0", "192.168.1.1");
    EXPECT_TRUE(socket.sendMessage(add, record));
    EXPECT_TRUE(socket.sendMessage(add, record));               // exists already
    EXPECT_TRUE(socket.sendMessage(*add.deleteMsg(), record));  // removes it
    EXPECT_TRUE(socket.sendMessage(*add.deleteMsg(), record));  // gone
    ASSERT_TRUE(runUntil([&] { return errors.size() == 4; }));
    // Refusals still count as sent: sendMessage returns true, and the kernel error reaches the
    // handler through rtm_errno.
    EXPECT_EQ(errors, (std::vector<int>{0, EEXIST, 0, ESRCH}));
    EXPECT_TRUE(backend_->routes().empty());
}

TEST_F(RoutingSocketTest, FailedSendAnswersFalseUsesUpItsSequenceAndKeepsNoHandler) {
    RoutingSocket& socket = make();
    int calls = 0;
    // Only the next send fails; later ones go through.
    backend_->failNextSend(ENOBUFS);
    EXPECT_FALSE(socket.sendMessage(addNetwork("10.0.0.0", "255.0.0.0", "192.168.1.1"),
                                    [&](RoutingSocket&, const Bytes&) { ++calls; }));
    // The failed send used up sequence 0, so the next send gets 1.
    EXPECT_EQ(socket.nextSequence(), 1u);
    // An echo carrying sequence 0 from our pid finds no handler.
    RouteMsg fake = addNetwork("10.0.0.0", "255.0.0.0", "192.168.1.1");
    // A change stamped with our pid and sequence 0 imitates a late echo of the failed send; no
    // handler was kept for it, so calls must stay 0.
    backend_->postChange(fake.messageWithPid(::getpid(), 0));
    ASSERT_TRUE(socket.sendMessage(addNetwork("10.9.0.0", "255.255.0.0", "192.168.1.1")));
    EXPECT_EQ(rw::loadI32(backend_->sentMessages().back(), rw::kSeqOffset), 1);
    // This log line shows the fake echo was handled as a reply before calls is checked.
    ASSERT_TRUE(runUntil([&] { return logged("Handling reply to routing socket message 0"); }));
    EXPECT_EQ(calls, 0);
}

TEST_F(RoutingSocketTest, WithoutASocketLogsOnceAndEverySendAnswersFalse) {
    // The open fails with EACCES: the socket logs this at construction, then refuses every send
    // without using a sequence.
    RoutingSocket& socket = make(EACCES);
    EXPECT_TRUE(logged("Failed to create routing socket"));
    EXPECT_FALSE(socket.hasSocket());
    EXPECT_FALSE(socket.sendMessage(addNetwork("10.0.0.0", "255.0.0.0", "192.168.1.1")));
    EXPECT_FALSE(socket.sendMessageAndWait(addNetwork("10.0.0.0", "255.0.0.0", "192.168.1.1")));
    EXPECT_EQ(socket.nextSequence(), 0u);
    EXPECT_TRUE(backend_->sentMessages().empty());
}

TEST_F(RoutingSocketTest, ForeignMessagesArePostedAndMalformedOnesSkipped) {
    RoutingSocket& socket = make();
    std::vector<Bytes> posted;
    auto token = center_.addObserver(velt::RoutingSocketMessageNotification, nullptr,
                                     [&](const plat::Notification& n) {
                                         const Bytes* bytes = RoutingSocket::messageBytes(n);
                                         // Each posted notification carries the message bytes and
                                         // an empty userInfo.
                                         ASSERT_NE(bytes, nullptr);
                                         EXPECT_TRUE(n.userInfo.empty());
                                         posted.push_back(*bytes);
                                     });
    // A reply from us with a handler registered by hand.
    Bytes replied;
    // Registers a handler for sequence 77 without sending anything, so the injected message
    // stamped with our pid and 77 is taken as a reply.
    socket.addReplyHandler([&](RoutingSocket&, const Bytes& b) { replied = b; }, 77);
    const Bytes ours =
        addNetwork("10.0.0.0", "255.0.0.0", "192.168.1.1").messageWithPid(::getpid(), 77);

    const Bytes foreign =
        addNetwork("172.16.0.0", "255.240.0.0", "10.0.0.1").messageWithPid(4242, 9);
    backend_->postChange(Bytes(10, 0xff));  // too short to be a message
    Bytes badLength = foreign;
    // msglen claims 500 while the buffer holds 140 bytes, so the message is skipped and its real
    // size, 140, is logged.
    rw::storeU16(badLength, rw::kMsglenOffset, 500);
    backend_->postChange(badLength);
    backend_->postChange(ours);
    backend_->postChange(foreign);

    // Only foreign reaches the observers: ours goes to its handler, and both malformed messages
    // are dropped.
    ASSERT_TRUE(runUntil([&] { return posted.size() == 1 && !replied.empty(); }));
    EXPECT_EQ(posted[0], foreign);
    EXPECT_EQ(replied, ours);
    // Foreign messages are logged as pid/sequence.
    EXPECT_TRUE(logged("Handling routing socket message 4242/9"));
    EXPECT_TRUE(logged("Skipping malformed routing socket message (10 bytes)"));
    EXPECT_TRUE(logged("Skipping malformed routing socket message (140 bytes)"));
    const RouteMsg parsed(posted[0]);
    EXPECT_EQ(parsed.description(), "[RouteMsg: 0x1 172.16/12 -> 10.0.0.1]");
}

TEST_F(RoutingSocketTest, SynchronousSendReturnsTheEchoWithoutARunLoop) {
    RoutingSocket& socket = make(0, /*withLoop=*/false);
    const RouteMsg add = addNetwork("10.0.0.0", "255.0.0.0", "192.168.1.1");
    auto echo = socket.sendMessageAndWait(add);
    ASSERT_TRUE(echo);
    EXPECT_EQ(RouteMsg(*echo).rtm_errno(), 0);
    // The synchronous form also starts its sequences at 0.
    EXPECT_EQ(rw::loadI32(*echo, rw::kSeqOffset), 0);
    echo = socket.sendMessageAndWait(add);
    ASSERT_TRUE(echo);
    // The backend's table refuses a duplicate add with EEXIST.
    EXPECT_EQ(RouteMsg(*echo).rtm_errno(), EEXIST);
    // The asynchronous form still sends; with no loop to read it, its echo is dropped.
    EXPECT_TRUE(socket.sendMessage(*add.deleteMsg()));
    EXPECT_TRUE(backend_->routes().empty());
    // Three sends, synchronous or not, used sequences 0, 1 and 2.
    EXPECT_EQ(socket.nextSequence(), 3u);
}

TEST_F(RoutingSocketTest, EchoesWaitingForALoopThatDoesNotRunAreBounded) {
    RoutingSocket& socket = make();
    int handled = 0;
    // Ten more echoes than the limit are queued before the loop gets to run.
    const std::size_t total = RoutingSocket::kMaxPendingEchoes + 10;
    for (std::size_t i = 0; i < total; ++i) {
        backend_->refuseNext(EINVAL);  // keep the table empty; only the echoes matter here
        ASSERT_TRUE(socket.sendMessage(addNetwork("10.0.0.0", "255.0.0.0", "192.168.1.1"),
                                       [&](RoutingSocket&, const Bytes&) { ++handled; }));
    }
    // Only kMaxPendingEchoes handlers ever run, one for each echo kept.
    ASSERT_TRUE(
        runUntil([&] { return handled == static_cast<int>(RoutingSocket::kMaxPendingEchoes); }));
    // The ten oldest were dropped; their handlers stay stored, as handlers of lost replies do.
    plat::RunLoop::current().runOnce(plat::kDefaultRunLoopMode, 0ms);
    // After one more pass of the loop with a zero timeout, the count has still not moved, so no
    // later echo was left waiting.
    EXPECT_EQ(handled, static_cast<int>(RoutingSocket::kMaxPendingEchoes));
}

}  // namespace
