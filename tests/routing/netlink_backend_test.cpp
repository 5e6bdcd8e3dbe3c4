// The Linux backend against the kernel, inside a network namespace made for each test:
// "q-rt-<pid>" with a veth pair v0/v1 (10.77.0.1/24 and fd00:77::1/64 on v0) and a default route
// via 10.77.0.2. Needs root; skipped otherwise. The namespace is deleted after each test.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "plat/netlink_route_backend.h"
#include "plat/notification_center.h"
#include "plat/route_wire.h"
#include "plat/run_loop.h"
#include "plat/task.h"
#include "testsupport/netns.h"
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

// Every address handed to RouteMsg is a sockaddr blob; port 0 is passed because a route carries no
// port.
Bytes v4(const char* host) {
    return *velt::dataWithInet4SockaddrHost(host, 0);
}
Bytes v6(const char* host) {
    return *velt::dataWithInet6SockaddrHost(host, 0);
}

// The namespace name includes the process id, so two test processes running at once don't collide.
// The backend is opened inside the namespace and later handed to a RoutingSocket by makeSocket.
class NetlinkRouting : public testing::Test {
  protected:
    void SetUp() override {
        // Skipping leaves netns_ and logDir_ empty, so TearDown has nothing to remove.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for a network namespace";
        }
        netns_.emplace("q-rt-" + std::to_string(::getpid()));
        ASSERT_TRUE(netns_->created());
        ns_ = netns_->name();
        // With ip -n, each command runs inside the namespace. Both ends of the veth pair stay
        // there, so v0 has a peer and can come up.
        ip({"-n", ns_, "link", "add", "v0", "type", "veth", "peer", "name", "v1"});
        ip({"-n", ns_, "addr", "add", "10.77.0.1/24", "dev", "v0"});
        // nodad makes the IPv6 address usable at once, instead of tentative while duplicate
        // address detection runs.
        ip({"-n", ns_, "-6", "addr", "add", "fd00:77::1/64", "dev", "v0", "nodad"});
        ip({"-n", ns_, "link", "set", "v0", "up"});
        ip({"-n", ns_, "link", "set", "v1", "up"});
        // The default route is accepted once the link is up; wait for that, bounded.
        testsupport::waitFor(
            [&] {
                // check is false because early attempts fail while the link is still coming up,
                // and those failures must not count against the test; waitFor retries every 50ms
                // for up to 5s.
                return ip({"-n", ns_, "route", "add", "default", "via", "10.77.0.2"}, false);
            },
            5s, 50ms);
        // Confirms that the retries succeeded rather than timed out, since the result of waitFor
        // is not checked.
        ASSERT_NE(routes("-4").find("default via 10.77.0.2"), std::string::npos);

        // Sockets belong to the namespace of the thread that opens them: open both in a thread
        // that joined the namespace. They stay there when used from this thread.
        std::thread([this] {
            // Named namespaces live under /run/netns, and setns needs an open descriptor to one.
            const int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) {
                auto backend = std::make_unique<plat::NetlinkRouteBackend>();
                // The result is discarded; the call is made so that the changes descriptor is
                // opened now, while this thread is inside the namespace.
                backend->changesFd();
                // backend_ is set only after setns succeeded, so the assertion below also catches
                // a failed open or setns.
                backend_ = std::move(backend);
            }
            if (fd >= 0) {
                ::close(fd);
            }
        }).join();
        ASSERT_TRUE(backend_ && backend_->isOpen());

        // The directory is named after the namespace, so it is unique for each process too.
        logDir_ = std::filesystem::temp_directory_path() / ns_;
        std::filesystem::create_directories(logDir_);
        logger_ =
            std::make_unique<velt::Logger>("com.orvale.velt.test", (logDir_ / "t.log").string());
    }

    // Order matters: the socket holds a reference to *logger_ and owns the backend, so it is
    // destroyed first, and the namespace is removed only after every socket into it is closed.
    void TearDown() override {
        socket_.reset();
        backend_.reset();
        logger_.reset();
        if (netns_) {
            netns_->remove();
            EXPECT_FALSE(std::filesystem::exists("/run/netns/" + ns_));
        }
        if (!logDir_.empty()) {
            std::filesystem::remove_all(logDir_);
        }
    }

    // Success means the ip tool exited with status 0. A failed launch gives no result, counts as a
    // failure and prints no error text.
    bool ip(std::vector<std::string> args, bool check = true) {
        const auto r = plat::Task::run("/usr/sbin/ip", args);
        const bool ok = r && r->status == 0;
        if (check) {
            EXPECT_TRUE(ok) << "ip " << testing::PrintToString(args) << ": " << (r ? r->err : "");
        }
        return ok;
    }

    // If ip cannot be run, this returns an empty string: every find() on it then misses, so
    // presence checks fail and absence checks pass.
    std::string routes(const std::string& family) {
        const auto r = plat::Task::run("/usr/sbin/ip", {"-n", ns_, family, "route", "show"});
        return r ? r->out : std::string();
    }

    // Moves backend_ into the socket and leaves it null, so only one socket can be made per test.
    // Without a loop, only sendMessageAndWait delivers echoes.
    RoutingSocket& makeSocket(bool withLoop = true) {
        socket_ = std::make_unique<RoutingSocket>(
            std::move(backend_), withLoop ? &plat::RunLoop::current() : nullptr, center_, *logger_);
        return *socket_;
    }

    std::optional<testsupport::ScopedNetns> netns_;
    std::string ns_;
    std::filesystem::path logDir_;
    std::unique_ptr<plat::NetlinkRouteBackend> backend_;
    std::unique_ptr<velt::Logger> logger_;
    plat::NotificationCenter center_;
    std::unique_ptr<RoutingSocket> socket_;
};

// The echoes come through the current run loop, so runUntil must spin it before the kernel table
// is read.
TEST_F(NetlinkRouting, RoutesSentThroughTheSocketAppearInAndVanishFromTheKernelTable) {
    RoutingSocket& socket = makeSocket();
    std::vector<int> errors;
    auto record = [&](RoutingSocket&, const Bytes& echo) {
        errors.push_back(RouteMsg(echo).rtm_errno());
    };
    const RouteMsg net =
        RouteMsg::addRouteForDestination(v4("192.0.2.0"), v4("10.77.0.2"), v4("255.255.255.0"));
    // With no netmask, the kernel table shows a host route with no prefix length.
    const RouteMsg host =
        RouteMsg::addRouteForDestination(v4("198.51.100.7"), v4("10.77.0.2"), std::nullopt);
    // A destination with host bits set is masked, as the BSD kernel does.
    const RouteMsg wide =
        RouteMsg::addRouteForDestination(v4("128.1.2.3"), v4("10.77.0.2"), v4("128.0.0.0"));
    ASSERT_TRUE(socket.sendMessage(net, record));
    ASSERT_TRUE(socket.sendMessage(host, record));
    ASSERT_TRUE(socket.sendMessage(wide, record));
    // All three echoes arrive, each with errno 0, in the order the messages were sent.
    ASSERT_TRUE(runUntil([&] { return errors.size() == 3; }));
    EXPECT_EQ(errors, (std::vector<int>{0, 0, 0}));
    // ip shows proto static on the routes the backend added; the lines are matched as whole
    // substrings.
    std::string table = routes("-4");
    EXPECT_NE(table.find("192.0.2.0/24 via 10.77.0.2 dev v0 proto static"), std::string::npos)
        << table;
    EXPECT_NE(table.find("198.51.100.7 via 10.77.0.2 dev v0 proto static"), std::string::npos)
        << table;
    EXPECT_NE(table.find("128.0.0.0/1 via 10.77.0.2 dev v0 proto static"), std::string::npos)
        << table;

    errors.clear();
    ASSERT_TRUE(socket.sendMessage(*net.deleteMsg(), record));
    ASSERT_TRUE(socket.sendMessage(*host.deleteMsg(), record));
    ASSERT_TRUE(socket.sendMessage(*wide.deleteMsg(), record));
    ASSERT_TRUE(runUntil([&] { return errors.size() == 3; }));
    EXPECT_EQ(errors, (std::vector<int>{0, 0, 0}));
    table = routes("-4");
    EXPECT_EQ(table.find("192.0.2.0/24"), std::string::npos) << table;
    EXPECT_EQ(table.find("198.51.100.7"), std::string::npos) << table;
    EXPECT_EQ(table.find("128.0.0.0/1"), std::string::npos) << table;
    // The default route from SetUp must survive, because each delete removes only its own route.
    EXPECT_NE(table.find("default via 10.77.0.2"), std::string::npos) << table;
}

TEST_F(NetlinkRouting, IPv6RouteIsAddedAndDeleted) {
    // With no run loop, sendMessageAndWait reads the echo itself.
    RoutingSocket& socket = makeSocket(false);
    // Four ffff groups form a 64-bit mask, so the kernel shows the route as /64.
    RouteMsg add = RouteMsg::addRouteForDestination(v6("2001:db8:5::"), v6("fd00:77::2"),
                                                    v6("ffff:ffff:ffff:ffff::"));
    auto echo = socket.sendMessageAndWait(add);
    ASSERT_TRUE(echo);
    EXPECT_EQ(RouteMsg(*echo).rtm_errno(), 0);
    EXPECT_NE(routes("-6").find("2001:db8:5::/64 via fd00:77::2"), std::string::npos)
        << routes("-6");
    echo = socket.sendMessageAndWait(*add.deleteMsg());
    ASSERT_TRUE(echo);
    EXPECT_EQ(RouteMsg(*echo).rtm_errno(), 0);
    EXPECT_EQ(routes("-6").find("2001:db8:5::/64"), std::string::npos);
}

// One refusal case: a factory for the message and the errno its echo must carry. A factory lets a
// case edit the message, as UnsupportedType does.
struct Refusal {
    const char* name;
    std::function<RouteMsg()> message;
    int expected;
};

TEST_F(NetlinkRouting, RefusedRoutesComeBackInTheEchoWithTheKernelError) {
    RoutingSocket& socket = makeSocket(false);
    const RouteMsg existing =
        RouteMsg::addRouteForDestination(v4("192.0.2.0"), v4("10.77.0.2"), v4("255.255.255.0"));
    ASSERT_EQ(RouteMsg(*socket.sendMessageAndWait(existing)).rtm_errno(), 0);

    const std::vector<Refusal> cases = {
        {"GatewayNotOnLink",
         [] {
             return RouteMsg::addRouteForDestination(v4("203.0.113.0"), v4("203.0.113.1"),
                                                     v4("255.255.255.0"));
         },
         ENETUNREACH},
        {"RouteExists", [&] { return existing; }, EEXIST},
        {"DeleteOfMissingRoute",
         [] {
             return RouteMsg::deleteRouteForDestination(v4("203.0.113.0"), std::nullopt,
                                                        v4("255.255.255.0"));
         },
         ESRCH},
        {"NonContiguousNetmask",
         [] {
             return RouteMsg::addRouteForDestination(v4("10.0.0.0"), v4("10.77.0.2"),
                                                     v4("255.0.255.0"));
         },
         EINVAL},
        {"MixedFamilies",
         [] {
             // An IPv4 gateway is given for an IPv6 destination.
             return RouteMsg::addRouteForDestination(v6("2001:db8::"), v4("10.77.0.2"),
                                                     v6("ffff::"));
         },
         EINVAL},
        {"UnsupportedType",
         [] {
             RouteMsg m = RouteMsg::addRouteForDestination(v4("192.0.2.0"), v4("10.77.0.2"),
                                                           v4("255.255.255.0"));
             // Changes the type of an otherwise valid add to one that the backend does not handle.
             m.setRtm_type(4);
             return m;
         },
         EOPNOTSUPP},
    };
    for (const Refusal& c : cases) {
        const auto echo = socket.sendMessageAndWait(c.message());
        ASSERT_TRUE(echo) << c.name;
        const RouteMsg answer(*echo);
        EXPECT_EQ(answer.rtm_errno(), c.expected) << c.name << ": " << answer.description();
    }
    // No refused message left a 203.0.113 route behind in the table.
    EXPECT_EQ(routes("-4").find("203.0.113"), std::string::npos);
}

// The socket's own changes carry its pid and go only to their handler. Changes made by ip in the
// same namespace carry another pid, so they are posted to the notification center.
TEST_F(NetlinkRouting, RouteChangesOfOthersArePostedButOwnChangesOnlyEchoed) {
    RoutingSocket& socket = makeSocket();
    std::vector<RouteMsg> posted;
    auto token = center_.addObserver(
        velt::RoutingSocketMessageNotification, nullptr,
        [&](const plat::Notification& n) { posted.emplace_back(*RoutingSocket::messageBytes(n)); });
    bool echoed = false;
    ASSERT_TRUE(socket.sendMessage(
        RouteMsg::addRouteForDestination(v4("192.0.2.0"), v4("10.77.0.2"), v4("255.255.255.0")),
        [&](RoutingSocket&, const Bytes&) { echoed = true; }));
    // Waiting for the echo makes sure the socket's own add was handled before the outside changes
    // start.
    ASSERT_TRUE(runUntil([&] { return echoed; }));

    // The add and delete run by ip produce two kernel notifications, which arrive here as route
    // messages.
    ip({"-n", ns_, "route", "add", "172.31.5.0/24", "via", "10.77.0.2"});
    ip({"-n", ns_, "route", "del", "172.31.5.0/24", "via", "10.77.0.2"});
    auto isOther = [](const RouteMsg& m) { return m.destination() == v4("172.31.5.0"); };
    ASSERT_TRUE(
        runUntil([&] { return std::count_if(posted.begin(), posted.end(), isOther) == 2; }));
    for (const RouteMsg& m : posted) {
        EXPECT_NE(m.destination(), v4("192.0.2.0")) << "own change posted: " << m.description();
    }
    const auto first = std::find_if(posted.begin(), posted.end(), isOther);
    EXPECT_EQ(first->rtm_type(), 1);
    EXPECT_EQ(first->description(), "[RouteMsg: 0x1 172.31.5/24 -> 10.77.0.2]");
    EXPECT_EQ(first->rtm_flags(), 0x803);  // up, gateway, static
    // The interface index is taken from the kernel message, so it is non-zero for v0.
    EXPECT_NE(first->rtm_index(), 0);
    // The delete is posted after the add.
    const auto second = std::find_if(std::next(first), posted.end(), isOther);
    EXPECT_EQ(second->rtm_type(), 2);
}

}  // namespace
