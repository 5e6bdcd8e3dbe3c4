// The pinger and the host finder across links with real delays between network namespaces of the
// test's own (root only). The test thread moves into the client namespace before anything starts a
// thread, so the service emulator, the HTTP client and the pingers all live there; each test runs
// in a process of its own. Every case runs with both ICMP socket kinds: datagram sockets (the
// namespace's ping_group_range admits root's group) and raw sockets (it admits none).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "fixture/main_loop.h"
#include "fixture/ping_network.h"
#include "fixture/service_emulator.h"
#include "plat/run_loop.h"
#include "plat/unique_fd.h"
#include "testsupport/log_capture.h"
#include "testsupport/scoped_env.h"
#include "velt/VPNHostFinder.h"
#include "velt/icmp_echo.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using Hosts = std::vector<std::string>;
using Kind = SimplePing::SocketKind;

class RecordingPingDelegate : public SimplePingDelegate {
  public:
    void simplePingDidStartWithAddress(SimplePing&, const SockaddrData&) override { ++started; }
    void simplePingDidFailWithError(SimplePing&, const plat::Error& e) override { error = e; }
    void simplePingDidSendPacket(SimplePing&, const std::vector<std::uint8_t>&) override { ++sent; }
    void simplePingDidReceivePingResponsePacket(SimplePing&,
                                                const std::vector<std::uint8_t>& p) override {
        replies.push_back(p);
    }
    void simplePingDidReceiveUnexpectedPacket(SimplePing&,
                                              const std::vector<std::uint8_t>& p) override {
        unexpected.push_back(p);
    }
    int started = 0;
    int sent = 0;
    std::vector<std::vector<std::uint8_t>> replies;
    std::vector<std::vector<std::uint8_t>> unexpected;
    std::optional<plat::Error> error;
};

// Where the echo header starts in `packet` (after the IP header on a raw socket), or nullopt when
// the packet cannot hold one there. Every look into a packet goes through it: a short packet
// fails the test rather than reading past the end.
std::optional<std::size_t> echoAt(const std::vector<std::uint8_t>& packet, Kind kind) {
    const auto at =
        kind == Kind::Raw ? SimplePing::icmpInPacket(packet) : std::optional<std::size_t>(0);
    if (!at || packet.size() < *at + 8) {
        return std::nullopt;
    }
    return at;
}

class PingNetnsTest : public ::testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        if (const auto reason = fixture::PingNetwork::unusableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        net_ = std::make_unique<fixture::PingNetwork>();
        net_->allowDatagramPing(GetParam() == Kind::Datagram);
        ASSERT_TRUE(net_->enterClient());
        plat::RunLoop::main();
    }

    // The emulator in the client namespace, answering `clustersJson`.
    void serve(const std::string& clustersJson) {
        emulator_ = std::make_unique<fixture::ServiceEmulator>("{}");
        ASSERT_TRUE(emulator_->setVPNClusters(clustersJson));
        root_ = std::make_unique<testsupport::ScopedEnv>("VELT_SERVICE_ROOT", emulator_->rootURL());
        ca_ = std::make_unique<testsupport::ScopedEnv>("VELT_CA_FILE", emulator_->caFile());
    }

    // A finished search of `count` clusters; a fatal failure otherwise (ASSERT_NO_FATAL_FAILURE).
    void search(unsigned pingCount, double timeout, double replyTimeout, std::size_t count) {
        finder_ = VPNHostFinder::create();
        finder_->setPingCount(pingCount);
        finder_->setTimeout(timeout);
        finder_->setReplyTimeout(replyTimeout);
        finder_->startFindingHosts();
        ASSERT_TRUE(fixture::runMainLoopUntil([&] { return finder_->isFinished(); }, 20s));
        ASSERT_TRUE(finder_->clusters());
        ASSERT_EQ(finder_->clusters()->size(), count);
    }
    const std::vector<VPNCluster>& clusters() const { return *finder_->clusters(); }

    static std::string cluster(const std::string& name, const std::string& host) {
        return R"({"name": ")" + name + R"(", "hosts": [")" + host + R"(", ")" + name +
               R"(-2.example"]})";
    }

    std::unique_ptr<fixture::PingNetwork> net_;
    std::unique_ptr<fixture::ServiceEmulator> emulator_;
    std::unique_ptr<testsupport::ScopedEnv> root_;
    std::unique_ptr<testsupport::ScopedEnv> ca_;
    std::shared_ptr<VPNHostFinder> finder_;
};

TEST_P(PingNetnsTest, PingerExchangesEchoesOverItsSocketKindAndResolvesAgainAfterStop) {
    const std::string host = net_->addLink(4ms);
    auto delegate = std::make_shared<RecordingPingDelegate>();
    auto pinger = SimplePing::simplePingWithHostName(host);
    pinger->setDelegate(delegate);
    pinger->start();
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return delegate->started == 1; }));
    EXPECT_EQ(pinger->socketKind(), GetParam());
    ASSERT_TRUE(pinger->hostAddress());
    EXPECT_EQ(sockaddrAddrString(*pinger->hostAddress()), host);
    for (int i = 0; i < 3; ++i) {
        pinger->sendPingWithData();
        ASSERT_TRUE(fixture::runMainLoopUntil([&] { return delegate->replies.size() == i + 1u; }))
            << "reply " << i;
    }
    for (std::size_t i = 0; i < delegate->replies.size(); ++i) {
        const auto& packet = delegate->replies[i];
        const auto at = echoAt(packet, GetParam());
        ASSERT_TRUE(at) << "reply " << i << " of " << packet.size() << " bytes";
        EXPECT_EQ(packet[*at], icmp::kEchoReply);
        EXPECT_EQ((packet[*at + 4] << 8) | packet[*at + 5], pinger->identifier());
        EXPECT_EQ((packet[*at + 6] << 8) | packet[*at + 7], static_cast<int>(i));
    }
    EXPECT_FALSE(delegate->error);

    pinger->stop();
    EXPECT_FALSE(pinger->hostAddress());
    pinger->start();
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return delegate->started == 2; }));
    ASSERT_TRUE(pinger->hostAddress());
    EXPECT_EQ(sockaddrAddrString(*pinger->hostAddress()), host);
}

// Two pingers of one host: a raw socket sees the other's replies too and reports them as
// unexpected; a datagram socket gets only its own. Either way each counts only its own replies.
TEST_P(PingNetnsTest, PingersOfOneHostCountOnlyTheirOwnReplies) {
    const std::string host = net_->addLink(2ms);
    std::shared_ptr<SimplePing> pingers[2];
    std::shared_ptr<RecordingPingDelegate> delegates[2];
    for (int i = 0; i < 2; ++i) {
        delegates[i] = std::make_shared<RecordingPingDelegate>();
        const auto address = dataWithInet4SockaddrHost(host, 0);
        ASSERT_TRUE(address) << host;
        pingers[i] = SimplePing::simplePingWithHostAddress(*address);
        pingers[i]->setDelegate(delegates[i]);
        pingers[i]->start();
    }
    ASSERT_NE(pingers[0]->identifier(), pingers[1]->identifier());
    for (int round = 0; round < 3; ++round) {
        pingers[0]->sendPingWithData();
        pingers[1]->sendPingWithData();
        ASSERT_TRUE(fixture::runMainLoopUntil([&] {
            return delegates[0]->replies.size() == round + 1u &&
                   delegates[1]->replies.size() == round + 1u &&
                   (GetParam() == Kind::Datagram ||
                    (delegates[0]->unexpected.size() >= round + 1u &&
                     delegates[1]->unexpected.size() >= round + 1u));
        })) << "round "
            << round;
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(delegates[i]->replies.size(), 3u);
        for (const auto& packet : delegates[i]->replies) {
            const auto at = echoAt(packet, GetParam());
            ASSERT_TRUE(at) << "a reply of " << packet.size() << " bytes";
            EXPECT_EQ((packet[*at + 4] << 8) | packet[*at + 5], pingers[i]->identifier());
        }
        if (GetParam() == Kind::Datagram) {
            EXPECT_TRUE(delegates[i]->unexpected.empty());
        }
    }
}

// On a datagram socket the kernel writes the socket's port as the echo identifier and hands each
// reply to the socket of that port; it lets two sockets bind one port. A socket that holds the
// pinger's drawn identifier as its port must not get the pinger's replies.
TEST_P(PingNetnsTest, PingerNeverSharesItsSocketsPortWithAnotherSocket) {
    if (GetParam() != Kind::Datagram) {
        GTEST_SKIP() << "raw sockets send the identifier as given";
    }
    const std::string host = net_->addLink(2ms);
    auto delegate = std::make_shared<RecordingPingDelegate>();
    auto pinger = SimplePing::simplePingWithHostName(host);
    pinger->setDelegate(delegate);
    const std::uint16_t wanted = pinger->identifier();
    plat::UniqueFd holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
    ASSERT_TRUE(holder);
    struct ::sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(wanted);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const struct sockaddr*>(&local), sizeof local),
              0);

    pinger->start();
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return delegate->started == 1; }));
    EXPECT_NE(pinger->identifier(), wanted);
    pinger->sendPingWithData();
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return !delegate->replies.empty(); }));
    EXPECT_TRUE(delegate->unexpected.empty());
    std::uint8_t stolen[128];
    EXPECT_LT(::recv(holder.get(), stolen, sizeof stolen, MSG_DONTWAIT), 0);
}

// Replies whose ICMP checksum is wrong: the kernel drops them before a datagram socket, a raw
// socket hands them on and the pinger reports them as unexpected. Neither counts as a reply.
TEST_P(PingNetnsTest, PingerDoesNotCountDamagedReplies) {
    const std::string host = net_->addLink(2ms, fixture::DelayLink::Behaviour::DamageToFirst);
    auto delegate = std::make_shared<RecordingPingDelegate>();
    const auto address = dataWithInet4SockaddrHost(host, 0);
    ASSERT_TRUE(address) << host;
    auto pinger = SimplePing::simplePingWithHostAddress(*address);
    pinger->setDelegate(delegate);
    pinger->start();
    ASSERT_EQ(delegate->started, 1);
    pinger->sendPingWithData();
    if (GetParam() == Kind::Raw) {
        ASSERT_TRUE(fixture::runMainLoopUntil([&] { return !delegate->unexpected.empty(); }));
        const auto& packet = delegate->unexpected.front();
        const auto at = echoAt(packet, Kind::Raw);
        ASSERT_TRUE(at) << "a packet of " << packet.size() << " bytes";
        EXPECT_EQ(packet[*at], icmp::kEchoReply);
        EXPECT_EQ((packet[*at + 4] << 8) | packet[*at + 5], pinger->identifier());
    }
    // Nothing counts as a reply within many round trips.
    EXPECT_FALSE(fixture::runMainLoopUntil([&] { return !delegate->replies.empty(); }, 300ms));
    EXPECT_FALSE(delegate->error);
}

// The server refuses to forward to 10.251.0.0/24 and says so with ICMP host-unreachable: a raw
// socket sees that error as a packet that is not a reply; a datagram socket, connected to the
// host, learns it as a failed read.
TEST_P(PingNetnsTest, PingerTellsAnotherHostsErrorFromAReply) {
    net_->addLink(2ms);
    net_->addUnreachableBehind(1, "10.251.0.0/24");
    auto delegate = std::make_shared<RecordingPingDelegate>();
    auto pinger = SimplePing::simplePingWithHostName("10.251.0.9");
    pinger->setDelegate(delegate);
    pinger->start();
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return delegate->started == 1; }));
    pinger->sendPingWithData();
    ASSERT_TRUE(fixture::runMainLoopUntil(
        [&] { return delegate->error.has_value() || !delegate->unexpected.empty(); }));
    EXPECT_TRUE(delegate->replies.empty());
    if (GetParam() == Kind::Raw) {
        ASSERT_FALSE(delegate->unexpected.empty()) << "the error came as a failure";
        const auto& packet = delegate->unexpected.front();
        const auto at = SimplePing::icmpInPacket(packet);
        ASSERT_TRUE(at);
        ASSERT_GT(packet.size(), *at);
        EXPECT_EQ(packet[*at], 3);  // destination unreachable
        EXPECT_FALSE(delegate->error);
        EXPECT_TRUE(pinger->isRunning());
    } else {
        ASSERT_TRUE(delegate->error);
        EXPECT_EQ(delegate->error->domain(), plat::kPOSIXErrorDomain);
        EXPECT_EQ(delegate->error->code(), EHOSTUNREACH);
        EXPECT_FALSE(pinger->isRunning());
    }
}

TEST_P(PingNetnsTest, FinderAnswersTheThreeFastestClustersInOrder) {
    // Far enough apart that a busy machine's scheduling does not reorder them.
    const std::string slow = net_->addLink(120ms);
    const std::string fast = net_->addLink(5ms);
    const std::string mid = net_->addLink(45ms);
    const std::string quick = net_->addLink(20ms);
    ASSERT_NO_FATAL_FAILURE(serve("[" + cluster("eu-slow", slow) + "," + cluster("eu-fast", fast) +
                                  "," + cluster("eu-mid", mid) + "," + cluster("eu-quick", quick) +
                                  "]"));
    testsupport::ScopedLogCapture log;
    ASSERT_NO_FATAL_FAILURE(search(3, 10, kDefaultReplyTimeout, 4));

    EXPECT_EQ(finder_->orderedHosts(), (Hosts{fast, "eu-fast-2.example", quick,
                                              "eu-quick-2.example", mid, "eu-mid-2.example"}));
    const auto& clusters = this->clusters();
    // Each measured latency is at least its link's round trip; the search ended when three had
    // been measured, so the slowest keeps its placeholder.
    EXPECT_GE(clusters[1].latency(), 0.005);
    EXPECT_GE(clusters[3].latency(), 0.020);
    EXPECT_GE(clusters[2].latency(), 0.045);
    EXPECT_LT(clusters[1].latency(), clusters[3].latency());
    EXPECT_LT(clusters[3].latency(), clusters[2].latency());
    EXPECT_LT(clusters[2].latency(), 1.0);
    EXPECT_EQ(clusters[0].latency(), kUnmeasuredLatency);
    bool noted = false;
    for (const auto& record : log.sink().records()) {
        noted |= record.message.rfind("VPNHostFinder - VPNCluster fast (" + fast, 0) == 0 &&
                 record.message.find(" latency: 0.0") != std::string::npos;
    }
    EXPECT_TRUE(noted);
}

TEST_P(PingNetnsTest, SilentHostEndsAtTheReplyLimitWithoutADeadline) {
    const std::string silent = net_->addLink(1ms, fixture::DelayLink::Behaviour::Silent);
    const std::string fast = net_->addLink(3ms);
    ASSERT_NO_FATAL_FAILURE(
        serve("[" + cluster("eu-silent", silent) + "," + cluster("eu-fast", fast) + "]"));
    testsupport::ScopedLogCapture log(true);
    ASSERT_NO_FATAL_FAILURE(search(2, 0, 1.0, 2));
    EXPECT_EQ(finder_->orderedHosts(),
              (Hosts{fast, "eu-fast-2.example", silent, "eu-silent-2.example"}));
    EXPECT_EQ(clusters().front().latency(), kUnmeasuredLatency);
    EXPECT_TRUE(log.logged("VPNHostFinder - VPNCluster silent (" + silent +
                           " eu-silent-2.example) latency: failed"));
}

TEST_P(PingNetnsTest, SilentHostEndsAtTheDeadline) {
    const std::string silent = net_->addLink(1ms, fixture::DelayLink::Behaviour::Silent);
    const std::string fast = net_->addLink(3ms);
    ASSERT_NO_FATAL_FAILURE(
        serve("[" + cluster("eu-silent", silent) + "," + cluster("eu-fast", fast) + "]"));
    testsupport::ScopedLogCapture log;
    ASSERT_NO_FATAL_FAILURE(search(2, 2.0, 30, 2));
    EXPECT_TRUE(log.logged("VPNHostFinder - deadline exceeded"));
    EXPECT_EQ(finder_->orderedHosts(),
              (Hosts{fast, "eu-fast-2.example", silent, "eu-silent-2.example"}));
}

// One host's route is unreachable here (sending fails), another's is refused by the server: both
// keep their placeholders and the search goes on to measure the reachable one. On a datagram
// socket the server's refusal ends the host's pings at once; a raw socket ignores it and the host
// ends at the reply limit.
TEST_P(PingNetnsTest, HostsBehindUnreachableRoutesKeepTheirPlaceholders) {
    const std::string fast = net_->addLink(3ms);
    net_->addUnreachableBehind(1, "10.251.0.0/24");
    net_->addLocalUnreachable("10.250.0.0/24");
    ASSERT_NO_FATAL_FAILURE(serve("[" + cluster("eu-here", "10.250.0.1") + "," +
                                  cluster("eu-there", "10.251.0.1") + "," +
                                  cluster("eu-fast", fast) + "]"));
    testsupport::ScopedLogCapture log(true);
    ASSERT_NO_FATAL_FAILURE(search(2, 0, 2, 3));
    EXPECT_EQ(finder_->orderedHosts(),
              (Hosts{fast, "eu-fast-2.example", "10.250.0.1", "eu-here-2.example", "10.251.0.1",
                     "eu-there-2.example"}));
    EXPECT_LT(clusters()[2].latency(), 1.0);
    const std::string unreachable =
        "Error Domain=NSPOSIXErrorDomain Code=" + std::to_string(EHOSTUNREACH);
    int failed = 0;
    int failedToSend = 0;
    int unanswered = 0;
    for (const auto& record : log.sink().records()) {
        failed += record.message.rfind("VPNHostFinder - pings failed: " + unreachable, 0) == 0;
        failedToSend +=
            record.message.rfind("VPNHostFinder - ping failed to send: " + unreachable, 0) == 0;
        unanswered +=
            record.message == "VPNHostFinder - no ping response from 10.251.0.1 within 2.0s";
    }
    if (GetParam() == Kind::Raw) {
        // Sending to the local unreachable route fails; the server's error is not a reply.
        EXPECT_EQ(failedToSend, 1);
        EXPECT_EQ(unanswered, 1);
    } else {
        // The datagram socket cannot even connect to the local one; the server's error fails
        // the other before the reply limit.
        EXPECT_EQ(failed, 2);
        EXPECT_EQ(unanswered, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PingNetnsTest, ::testing::Values(Kind::Datagram, Kind::Raw),
                         [](const auto& info) {
                             return info.param == Kind::Datagram ? "Datagram" : "Raw";
                         });

// Drops CAP_NET_RAW from the calling thread's effective set for the life of the object.
class WithoutRawSockets {
  public:
    WithoutRawSockets() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        ok_ = ::syscall(SYS_capget, &header_, saved_) == 0;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
        ok_ = ok_ && ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutRawSockets() {
        if (ok_) {
            ::syscall(SYS_capset, &header_, saved_);
        }
    }
    bool ok() const { return ok_; }

  private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool ok_ = false;
};

TEST(PingNetnsSocketTest, WithNeitherSocketKindAllowedTheFailureSaysWhatIsMissing) {
    if (const auto reason = fixture::PingNetwork::unusableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    fixture::PingNetwork net;
    const std::string host = net.addLink(1ms);
    net.allowDatagramPing(false);
    ASSERT_TRUE(net.enterClient());
    plat::RunLoop::main();
    auto delegate = std::make_shared<RecordingPingDelegate>();
    const auto address = dataWithInet4SockaddrHost(host, 0);
    ASSERT_TRUE(address) << host;
    auto pinger = SimplePing::simplePingWithHostAddress(*address);
    pinger->setDelegate(delegate);
    {
        WithoutRawSockets drop;
        ASSERT_TRUE(drop.ok());
        pinger->start();
    }
    ASSERT_TRUE(delegate->error);
    EXPECT_EQ(delegate->error->domain(), plat::kPOSIXErrorDomain);
    EXPECT_EQ(delegate->error->code(), EPERM);
    EXPECT_NE(delegate->error->localizedDescription().find("net.ipv4.ping_group_range"),
              std::string::npos);
    EXPECT_NE(delegate->error->localizedDescription().find("CAP_NET_RAW"), std::string::npos);
    EXPECT_EQ(delegate->started, 0);
    EXPECT_FALSE(pinger->isRunning());

    // With the capability back, the same pinger starts on a raw socket.
    pinger->start();
    EXPECT_EQ(delegate->started, 1);
    EXPECT_EQ(pinger->socketKind(), Kind::Raw);
}

}  // namespace
}  // namespace velt
