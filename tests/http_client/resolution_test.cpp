// Name resolution of the second HTTP client: the resolver, and a connection that resolves first
// and announces the address it uses.
//
// The names come from a hosts file of the test's own: as root, main() moves the whole process
// into a mount namespace of its own (before any thread exists, so every thread follows) and binds
// that file over /etc/hosts, with a name-service switch that asks the file alone. The host's
// files are never touched; without root the tests skip.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "http_client_support.h"
#include "plat/notification_center.h"
#include "plat/paths.h"
#include "plat/run_loop.h"
#include "testsupport/wait.h"
#include "velt/HostResolver.h"
#include "velt/HttpConnection.h"
#include "velt/VeltErrors.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::RecordingDelegate;
using test::requestFor;

// Each name has a role. The v4 name has only an IPv4 address and the v6 name only ::1. The dual
// name has both, with ::1 listed first. The moving name is repointed by one test. SetUp writes
// this text back before every test, so a rewrite in one test never reaches the next.
constexpr const char* kHosts =
    "127.0.0.1 localhost\n"
    "127.0.0.1 v4.quillon.test\n"
    "::1 v6.quillon.test\n"
    "::1 dual.quillon.test\n"
    "127.0.0.1 dual.quillon.test\n"
    "127.0.0.1 moving.quillon.test\n";

// "/etc/hosts" once the private file is bound there (writes then reach that file alone);
// empty when the names are not in place.
std::string gHostsFile;

// Gives the process its own names in a fixed order: write both files into a fresh temporary
// folder, leave the host's mount namespace, mark every mount below / private, then bind each file
// over its /etc path. The && chain stops at the first failing step. On any failure the function
// returns false and gHostsFile stays empty, so every ResolutionTest skips.
bool privateNames() {
    // mkdtemp fills in the Xs inside this array, so it must be a writable buffer and not a string
    // literal.
    char folder[] = "/tmp/http-client-names-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        return false;
    }
    const std::string hosts = std::string(folder) + "/hosts";
    const std::string nsswitch = std::string(folder) + "/nsswitch.conf";
    // Each stream is a temporary that flushes and closes at the end of its statement, so both
    // files are complete before they are bound.
    std::ofstream(hosts) << kHosts;
    std::ofstream(nsswitch) << "hosts: files\n";
    // Making the tree private must come after unshare and before the binds. While / is still
    // shared, a bind made here could also appear in the host's namespace. A switch file naming
    // only files keeps every lookup inside the private hosts text.
    const bool placed =
        ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0 &&
        ::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0;
    // The mounts keep the files; nothing is left behind in /tmp, even if the tests crash.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (placed) {
        gHostsFile = "/etc/hosts";
    } else {
        std::fprintf(stderr, "private names not in place: %s\n", std::strerror(errno));
    }
    return placed;
}

// Rewrites the private hosts file in place (through its mount, in this process's namespace).
void rewriteHosts(const std::string& text) {
    // Only called once SetUp has checked that gHostsFile is set. std::ios::trunc empties the file
    // first, so the new text replaces every earlier line.
    std::ofstream(gHostsFile, std::ios::trunc) << text;
}

// Builds the raw bytes of a sockaddr_in, the form hostAddress() is compared in. The port is stored
// in network order and defaults to 0. The tests compare the announced address with port 0.
SocketAddress ipv4(const char* text, int port = 0) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, text, &in.sin_addr);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in);
    return SocketAddress(bytes, bytes + sizeof in);
}

// The IPv4 address text of socket-address bytes, or the family for others.
std::string describe(const SocketAddress& address) {
    // The bytes go into a zeroed sockaddr_storage, clamped to its size, so input too short for a
    // family reads as family 0. An IPv6 address yields its text ("::1" in the dual test). Any
    // other family leaves the zero-filled buffer as it is, and the result is an empty string.
    sockaddr_storage storage{};
    std::memcpy(&storage, address.data(), std::min(address.size(), sizeof storage));
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&storage)->sin_addr, text,
                    sizeof text);
    } else if (storage.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr, text,
                    sizeof text);
    }
    return text;
}

class ResolutionTest : public ::testing::Test {
  protected:
    // The skip comes first, so rewriteHosts() never runs with an empty path. RunLoop::main() is
    // called here, on the test thread, for its effect only. The resolver test later checks that
    // its blocks run on that loop.
    void SetUp() override {
        if (gHostsFile.empty()) {
            GTEST_SKIP() << "needs root for a private hosts file";
        }
        rewriteHosts(kHosts);
        plat::RunLoop::main();
        // No system proxies: a store folder of the test's own that does not exist.
        plat::Paths::setRoot("/nonexistent-http-client-root");
    }
    void TearDown() override { plat::Paths::setRoot(std::nullopt); }
};

// The first withAddresses() only queues its block: resolutionFinished() is still false right after
// the call, and runUntil() must pump the loop before the block runs. Once resolution has finished,
// a later block runs inside withAddresses() itself.
TEST_F(ResolutionTest, TheResolverAnswersOnItsRunLoopAndLaterCallersAtOnce) {
    auto resolver = HostResolver::resolverWithHostname("dual.quillon.test");
    ASSERT_NE(resolver, nullptr);
    std::vector<std::string> first;
    bool onMain = false;
    resolver->withAddresses([&](const auto& addresses, const auto& error) {
        onMain = plat::RunLoop::main().isCurrent();
        // ASSERT_FALSE here returns from the lambda only. On an error, first stays empty and the
        // comparison below fails instead.
        ASSERT_FALSE(error);
        for (const auto& a : *addresses) {
            first.push_back(describe(a));
        }
    });
    EXPECT_FALSE(resolver->resolutionFinished()) << "the answer comes on the loop, not at once";
    ASSERT_TRUE(testsupport::runUntil([&] { return resolver->resolutionFinished(); }));
    EXPECT_TRUE(onMain);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{"127.0.0.1", "::1"}));

    bool late = false;
    resolver->withAddresses(
        [&](const auto& addresses, const auto&) { late = addresses && addresses->size() == 2; });
    EXPECT_TRUE(late) << "a block given after the end runs before withAddresses returns";
}

// An unknown name ends with a NetDB-domain error carrying getaddrinfo's EAI_NONAME and a null
// address list. The resolver keeps no addresses afterwards.
TEST_F(ResolutionTest, AnUnknownNameIsANameLookupErrorAndAGoneResolverCallsNobody) {
    auto resolver = HostResolver::resolverWithHostname("absent.quillon.test");
    ASSERT_NE(resolver, nullptr);
    std::optional<plat::Error> error;
    bool called = false;
    resolver->withAddresses([&](const auto& addresses, const auto& e) {
        called = true;
        EXPECT_FALSE(addresses);
        error = e;
    });
    ASSERT_TRUE(testsupport::runUntil([&] { return called; }));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "kCFStreamErrorDomainNetDB");
    EXPECT_EQ(error->code(), EAI_NONAME);
    EXPECT_FALSE(resolver->addresses());

    auto gone = HostResolver::resolverWithHostname("v4.quillon.test");
    ASSERT_NE(gone, nullptr);
    bool goneCalled = false;
    gone->withAddresses([&](const auto&, const auto&) { goneCalled = true; });
    // The resolver is destroyed before its answer can arrive. Its block captures goneCalled, which
    // stays in scope, so a late call would still be seen.
    gone.reset();
    // A second resolution of the same name ends; the first, destroyed, must stay silent.
    auto witness = HostResolver::resolverWithHostname("v4.quillon.test");
    ASSERT_TRUE(testsupport::runUntil([&] { return witness->resolutionFinished(); }));
    // Pumps the loop for the full 100 ms with a predicate that never holds, giving any late block
    // time to run; the timed-out result is not checked.
    testsupport::runUntil([] { return false; }, 100ms);
    EXPECT_FALSE(goneCalled);
}

// Notifications about one connection, in order: "will <address>", "done <address>".
class AddressLog {
  public:
    // The tests build the log without a connection and still expect the events of the connection
    // they start, so a null object here receives these notifications from any sender.
    explicit AddressLog(const void* connection = nullptr) {
        auto& center = plat::NotificationCenter::defaultCenter();
        will_ = center.addObserver(kWillConnectToHostNotification, connection,
                                   [this](const plat::Notification& n) { note("will", n); });
        done_ = center.addObserver(kDoneWithHostNotification, connection,
                                   [this](const plat::Notification& n) { note("done", n); });
    }
    // Returns a copy under the lock, because the server handlers call add() from the server's own
    // threads.
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void add(const std::string& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    // Called after a will event has been logged, with that event's address bytes. The moving test
    // uses it to act between the announcement and the request.
    std::function<void(const SocketAddress&)> onWill;

  private:
    void note(const char* kind, const plat::Notification& n) {
        // userInfo.at() throws when the address key is missing. A value that is not data fails the
        // assertion, which returns from note() without logging.
        const auto* bytes = n.userInfo.at(kHostAddressKey).asData();
        ASSERT_NE(bytes, nullptr);
        add(std::string(kind) + " " + describe(*bytes));
        if (onWill && std::string(kind) == "will") {
            onWill(*bytes);
        }
    }
    std::mutex mutex_;
    std::vector<std::string> events_;
    plat::NotificationCenter::Token will_;
    plat::NotificationCenter::Token done_;
};

TEST_F(ResolutionTest, TheAddressIsAnnouncedBeforeEachRequestAndItsEndAtRedirectsAndCancel) {
    LoopbackServer server;
    AddressLog log;
    server.server.Get("/start", [&](const httplib::Request&, httplib::Response& res) {
        log.add("request /start");
        res.status = 302;
        res.set_header("Location", "/final");
    });
    server.server.Get("/final", [&](const httplib::Request&, httplib::Response& res) {
        log.add("request /final");
        res.set_content("done", "text/plain");
    });
    ASSERT_TRUE(server.start());
    auto delegate = std::make_shared<RecordingDelegate>();
    auto connection = std::make_unique<HttpConnection>(
        requestFor(server.url("/start", "dual.quillon.test")), delegate, false);
    connection->setPreresolve(true);
    connection->start();
    ASSERT_TRUE(testsupport::runUntil([&] { return delegate->done(); }));
    ASSERT_TRUE(delegate->response) << delegate->error->localizedDescription();
    EXPECT_EQ(delegate->response->bodyString(), "done");
    EXPECT_EQ(connection->hostname(), "dual.quillon.test");
    ASSERT_TRUE(connection->hostAddress());
    EXPECT_EQ(*connection->hostAddress(), ipv4("127.0.0.1"));
    ASSERT_EQ(delegate->resolvedSends.size(), 2u);
    EXPECT_EQ(delegate->resolvedSends[1].second, ipv4("127.0.0.1"));

    // The log is read only after cancel(). Once cancelled, the connection reports no host address.
    connection->cancel();
    EXPECT_EQ(log.events(),
              (std::vector<std::string>{"will 127.0.0.1", "request /start", "done 127.0.0.1",
                                        "will 127.0.0.1", "request /final", "done 127.0.0.1"}));
    EXPECT_FALSE(connection->hostAddress());
}

// With preresolve on, a name with only an IPv6 address ends in the Velt error with code 7 before
// any request is sent. With it off, the same request reaches the server over ::1. In both cases
// nothing is announced.
TEST_F(ResolutionTest, AnIPv6OnlyNameFailsWithCode7WhenPreresolvingAndIsFetchedOtherwise) {
    LoopbackServer server("::1");
    std::atomic<int> requests{0};
    server.server.Get("/v6", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content("over IPv6", "text/plain");
    });
    ASSERT_TRUE(server.start());
    const auto request = requestFor(server.url("/v6", "v6.quillon.test"));
    struct Case {
        bool preresolve;
        std::optional<std::int64_t> veltCode;
    };
    // The request counter is shared by both cases. The preresolving case runs first, so a zero
    // there means its attempt never reached the server.
    for (const Case c : {Case{true, 7}, Case{false, std::nullopt}}) {
        AddressLog log;
        auto delegate = std::make_shared<RecordingDelegate>();
        HttpConnection connection(request, delegate, false);
        connection.setPreresolve(c.preresolve);
        connection.start();
        ASSERT_TRUE(testsupport::runUntil([&] { return delegate->done(); }));
        if (c.veltCode) {
            ASSERT_TRUE(delegate->error);
            EXPECT_TRUE(isVeltErrorWithCode(*delegate->error, *c.veltCode));
            EXPECT_EQ(requests.load(), 0);
        } else {
            ASSERT_TRUE(delegate->response) << delegate->error->localizedDescription();
            EXPECT_EQ(delegate->response->bodyString(), "over IPv6");
        }
        EXPECT_TRUE(log.events().empty()) << "no IPv4 address, nothing announced";
    }

    // A name that does not exist at all fails with the resolver's error.
    auto delegate = std::make_shared<RecordingDelegate>();
    // With preresolve on, an unresolvable name fails with the resolver's own NetDB-domain error,
    // not with a Velt code.
    HttpConnection absent(requestFor("http://absent.quillon.test/"), delegate, false);
    absent.setPreresolve(true);
    absent.start();
    ASSERT_TRUE(testsupport::runUntil([&] { return delegate->done(); }));
    ASSERT_TRUE(delegate->error);
    EXPECT_EQ(delegate->error->domain(), "kCFStreamErrorDomainNetDB");
}

TEST_F(ResolutionTest, TheRequestGoesToTheAnnouncedAddressEvenWhenTheNameMovesMeanwhile) {
    LoopbackServer server;
    server.server.Get("/here", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("reached", "text/plain");
    });
    ASSERT_TRUE(server.start());
    const auto request = requestFor(server.url("/here", "moving.quillon.test"));
    AddressLog log;
    // While the address is announced the name moves to an address where nothing listens.
    log.onWill = [](const SocketAddress&) {
        rewriteHosts("127.0.0.1 localhost\n127.0.0.3 moving.quillon.test\n");
    };
    auto pinned = std::make_shared<RecordingDelegate>();
    HttpConnection connection(request, pinned, false);
    connection.setPreresolve(true);
    connection.start();
    ASSERT_TRUE(testsupport::runUntil([&] { return pinned->done(); }));
    ASSERT_TRUE(pinned->response) << pinned->error->localizedDescription();
    EXPECT_EQ(pinned->response->bodyString(), "reached");
    // Cleared so that no later will notification rewrites the file again.
    log.onWill = nullptr;

    // The name has moved: without the announced address the same request finds nobody there.
    auto unpinned = std::make_shared<RecordingDelegate>();
    HttpConnection plain(request, unpinned);
    ASSERT_TRUE(testsupport::runUntil([&] { return unpinned->done(); }));
    ASSERT_TRUE(unpinned->error);
    EXPECT_EQ(unpinned->error->domain(), "NSPOSIXErrorDomain");
    EXPECT_EQ(unpinned->error->code(), ECONNREFUSED);
}

}  // namespace
}  // namespace velt

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Only root may unshare and mount. The boolean result is not used: gHostsFile carries the
    // outcome to SetUp.
    if (::geteuid() == 0) {
        velt::privateNames();
    }
    return RUN_ALL_TESTS();
}
