// The protocol tables on both sides of a real link: every VeltDaemon method sent through the typed
// proxy arrives typed and unchanged at a served implementation, the wire keeps the positional
// shapes a peer relies on, and the application's callback and defaults objects cross by reference.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>

#include "daemon_test_support.h"
#include "plat/rpc.h"
#include "testsupport/recording_veltd.h"
#include "velt/VeltDaemonProtocol.h"

namespace {

using daemon_test::onAnotherThread;
using daemon_test::runUntil;
using Data = plat::Value::Data;

using testsupport::RecordingVeltDaemon;

// Answers true only for "UseHTTPProxy", so a remote read can show which key reached it.
class Defaults final : public velt::AgentDefaults {
  public:
    bool boolForKey(const std::string& key) override { return key == "UseHTTPProxy"; }
};

// Both ends of one socket pair live in this process and are served by the same run loop, with the
// recording daemon as the server's root object.
class VeltDaemonProtocolTest : public testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        server_ = plat::rpc::Connection::adopt(fds[0]);
        client_ = plat::rpc::Connection::adopt(fds[1]);
        // The root object is put in place before either end is scheduled on the loop.
        server_->setRootObject(velt::protocol::makeVeltDaemonObject(daemon_));
        server_->schedule(&loop_);
        client_->schedule(&loop_);
        // Calls through the proxy that wait for an answer give up after 10 seconds.
        proxy_ =
            std::make_unique<velt::protocol::VeltDaemonProxy>(client_, std::chrono::seconds(10));
    }
    // The proxy is dropped before the ends are invalidated; invalidating closes the link for any
    // object still held.
    void TearDown() override {
        proxy_.reset();
        client_->invalidate();
        server_->invalidate();
    }

    // The current thread's loop; one-way calls are only delivered while it runs, through runUntil
    // or onAnotherThread.
    plat::RunLoop& loop_ = plat::RunLoop::current();
    // Records each call it receives as one line of text, in arrival order.
    std::shared_ptr<RecordingVeltDaemon> daemon_ = std::make_shared<RecordingVeltDaemon>();
    std::shared_ptr<plat::rpc::Connection> server_, client_;
    std::unique_ptr<velt::protocol::VeltDaemonProxy> proxy_;
};

TEST_F(VeltDaemonProtocolTest, TheTableNamesTwentyTwoMethodsOfWhichTheAnsweringOnesWait) {
    // 22 = the 18 one-way methods plus the 4 waiting ones sent in the next test.
    EXPECT_EQ(velt::protocol::veltDaemonMethods().size(), 22u);
    EXPECT_EQ(velt::protocol::veltDaemonWaitingMethods(),
              (std::set<std::string>{"lockInterface", "allowTrafficTo", "stopAllowingTrafficTo",
                                     "systemDiagnostics"}));
    EXPECT_EQ(velt::protocol::veltAgentMethods(),
              (std::set<std::string>{"startVpnFailedWithError", "invalidAnchorProvided",
                                     "tunnelUndone"}));
    EXPECT_EQ(velt::protocol::agentDefaultsMethods(), std::set<std::string>{"boolForKey"});
}

TEST_F(VeltDaemonProtocolTest, EveryMethodArrivesTypedAndInOrder) {
    auto& p = *proxy_;
    const Data three{1, 2, 3};
    const auto archive = [](std::vector<std::string> strings) {
        return velt::protocol::archiveStrings(strings);
    };
    daemon_->setDiagnostics(plat::Value(plat::Value::Dict{{"uname", plat::Value("Linux")}}));
    // The 18 one-way calls: each result is an error only if sending failed. 4000000000 is above
    // the signed 32-bit range and must still arrive unchanged.
    const std::vector<std::optional<plat::Error>> sent{
        p.setLoggingUid(4000000000u),
        p.setAgentBundlePath("/Applications/Quillon.app"),
        p.setAgentDefaults(std::make_shared<Defaults>()),
        p.setOpenvpnManagementSocket(std::nullopt),
        p.setRoutingExceptions({"17.0.0.0/8", "10.0.0.0/8"}),
        p.setTargetFQDN("vpn.example.net", -1, "udp", std::nullopt, "SHA256"),
        p.setVPNPluginPath("/p/veltvpn.so", "/run/m unix"),
        p.setLogLevel(3),
        p.setAnchors(archive({"a1", "a2"})),
        p.setCertificates(std::nullopt),
        p.setCertPrivateKey(archive({})),
        p.setExtras(archive({"x"})),
        p.setCRLPath("/var/crl.pem"),
        p.startOpenVPN(nullptr),
        p.resetConfigParameters(),
        p.setAnchorVerification(three, "net-1"),
        p.resetVPNLogs(),
        p.terminate(),
    };
    for (const auto& error : sent) {
        EXPECT_FALSE(error) << error->localizedDescription();
    }
    // The waiting calls run on another thread while loop_ keeps serving both ends; made on the
    // loop's own thread, the wait would stop the loop that has to deliver the call and its answer.
    EXPECT_FALSE(onAnotherThread(loop_, [&] { return p.lockInterface(std::nullopt); }));
    EXPECT_FALSE(onAnotherThread(loop_, [&] { return p.allowTrafficTo({"198.18.0.1"}); }));
    EXPECT_FALSE(onAnotherThread(loop_, [&] { return p.stopAllowingTrafficTo({}); }));
    const auto report = onAnotherThread(loop_, [&] { return p.systemDiagnostics(); });
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(*report->find("uname"), plat::Value("Linux"));

    // The recorded form shows each argument's decoding: nullopt as "(nil)", an array as its count
    // and items, archived strings joined by "|", an empty archive as an empty string, and data as
    // hex (1,2,3 becomes "010203").
    EXPECT_EQ(daemon_->calls(), (std::vector<std::string>{
                                    "setLoggingUid 4000000000",
                                    "setAgentBundlePath /Applications/Quillon.app",
                                    "setAgentDefaults object",
                                    "setOpenvpnManagementSocket (nil)",
                                    "setRoutingExceptions 2 [17.0.0.0/8;10.0.0.0/8;]",
                                    "setTargetFQDN vpn.example.net -1 udp (nil) SHA256",
                                    "setVPNPluginPath /p/veltvpn.so /run/m unix",
                                    "setLogLevel 3",
                                    "setAnchors a1|a2",
                                    "setCertificates (nil)",
                                    "setCertPrivateKey ",
                                    "setExtras x",
                                    "setCRLPath /var/crl.pem",
                                    "startOpenVPN (nil)",
                                    "resetConfigParameters",
                                    "setAnchorVerification 010203 net-1",
                                    "resetVPNLogs",
                                    "terminate",
                                    "lockInterface (nil)",
                                    "allowTrafficTo 1 [198.18.0.1;]",
                                    "stopAllowingTrafficTo 0 []",
                                    "systemDiagnostics",
                                }));
}

TEST_F(VeltDaemonProtocolTest, ARefusalReachesTheCallerAsAnError) {
    // The refusal the recording daemon gives to lockInterface, with its own domain, code and
    // description.
    daemon_->setLockRefusal(
        plat::Error("test", 7, {{plat::kLocalizedDescriptionKey, plat::Value("no")}}));
    const auto refused = onAnotherThread(loop_, [&] { return proxy_->lockInterface("refuse"); });
    ASSERT_TRUE(refused);
    // The caller gets the RPC layer's remote-exception domain and code instead of "test" and 7;
    // only the description "no" comes through.
    EXPECT_EQ(refused->domain(), plat::rpc::kErrorDomain);
    EXPECT_EQ(refused->code(), plat::rpc::kErrorRemoteException);
    EXPECT_EQ(refused->localizedDescription(), "no");
}

// The positional shapes a peer that does not use the proxy sends, and the ones it gets wrong.
TEST_F(VeltDaemonProtocolTest, RawPositionalCallsDecodeAndWrongTypesAreRefused) {
    // The untyped root proxy sends the positional argument arrays directly, as a peer without the
    // typed proxy would.
    auto root = client_->rootProxy();
    // A null Value in an optional position decodes as none.
    ASSERT_TRUE(root->send("setTargetFQDN", {"h", 443, "tcp", plat::Value(), plat::Value()}));
    ASSERT_TRUE(root->send("setAnchorVerification", {plat::Value(Data{9}), "n"}));
    // Missing trailing arguments read as none.
    ASSERT_TRUE(root->send("setVPNPluginPath", {"/p"}));
    // Runs the loop until the three one-way calls have been recorded.
    ASSERT_TRUE(runUntil(loop_, [&] { return daemon_->calls().size() == 3; }));
    const auto raw = daemon_->calls();
    EXPECT_EQ(raw[0], "setTargetFQDN h 443 tcp (nil) (nil)");
    EXPECT_EQ(raw[1], "setAnchorVerification 09 n");
    EXPECT_EQ(raw[2], "setVPNPluginPath /p (nil)");

    struct Row {
        const char* method;
        plat::Value::Array arguments;
        const char* refusal;
    };
    // Waiting calls with a wrongly typed argument are answered with an error naming the method and
    // the 1-based argument; an array holding one non-string is refused like a non-array.
    const std::vector<Row> rows{
        {"allowTrafficTo", {42}, "allowTrafficTo: argument 1 is not an array of strings"},
        {"allowTrafficTo",
         {plat::Value(plat::Value::Array{"a", 1})},
         "allowTrafficTo: argument 1 is not an array of strings"},
        {"lockInterface", {plat::Value(Data{1})}, "lockInterface: argument 1 is not a string"},
        {"stopAllowingTrafficTo",
         {"a"},
         "stopAllowingTrafficTo: argument 1 is not an array of strings"},
    };
    for (const auto& row : rows) {
        const auto result = onAnotherThread(
            loop_, [&] { return root->call(row.method, row.arguments, std::chrono::seconds(10)); });
        ASSERT_FALSE(result.ok()) << row.method;
        EXPECT_EQ(result.error().localizedDescription(), row.refusal);
    }
    // A one-way call of the wrong type is dropped: the method never runs.
    ASSERT_TRUE(root->send("setLoggingUid", {-1}));
    // A negative user id and a level of 2^40 are both out of range for their methods.
    ASSERT_TRUE(root->send("setLogLevel", {plat::Value(std::int64_t{1} << 40)}));
    ASSERT_TRUE(root->send("resetVPNLogs"));
    // Calls arrive in order, so the fourth record being resetVPNLogs shows that neither
    // out-of-range call ran.
    ASSERT_TRUE(runUntil(loop_, [&] { return daemon_->calls().size() == 4; }));
    EXPECT_EQ(daemon_->calls().back(), "resetVPNLogs");
}

TEST_F(VeltDaemonProtocolTest, CallbackAndDefaultsObjectsCrossByReference) {
    // Records on the application's side the callbacks veltd makes on the agent it was given.
    auto agent = std::make_shared<daemon_test::RecordingAgent>();
    ASSERT_FALSE(proxy_->setAgentDefaults(std::make_shared<Defaults>()));
    ASSERT_FALSE(proxy_->startOpenVPN(agent));
    // The daemon side holds proxies for the agent and the defaults, not the local objects.
    ASSERT_TRUE(runUntil(loop_, [&] { return daemon_->agent() && daemon_->defaults(); }));

    // veltd's side reads the defaults with a bounded wait, from another thread as veltd would not
    // serve the link while it waits here.
    auto defaults = daemon_->defaults();
    EXPECT_TRUE(onAnotherThread(loop_, [&] { return defaults->boolForKey("UseHTTPProxy"); }));
    EXPECT_FALSE(onAnotherThread(loop_, [&] { return defaults->boolForKey("Other"); }));

    // Calls made through the daemon's proxy travel back over the link to the local RecordingAgent.
    daemon_->agent()->startVpnFailedWithError(std::nullopt);
    daemon_->agent()->startVpnFailedWithError(plat::Error("NSPOSIXErrorDomain", 22));
    daemon_->agent()->invalidAnchorProvided(plat::Error("kVeltValidationErrorDomain", 11));
    daemon_->agent()->tunnelUndone();
    // callbacks() reaches 3 from the two failure reports and the invalid-anchor report;
    // tunnelUndone is counted apart in undone.
    ASSERT_TRUE(runUntil(loop_, [&] { return agent->callbacks() == 3 && agent->undone == 1; }));
    // A nullopt error arrives as no error, not as an empty one.
    EXPECT_FALSE(agent->failures[0]);
    ASSERT_TRUE(agent->failures[1]);
    EXPECT_EQ(agent->failures[1]->code(), 22);
    EXPECT_EQ(agent->invalidAnchors[0].domain(), "kVeltValidationErrorDomain");
    EXPECT_EQ(agent->undone, 1u);

    // Once the application is gone, a defaults read answers NO at once.
    client_->invalidate();
    // Called on the loop's own thread without onAnotherThread: with the link invalid the read
    // returns false at once instead of waiting.
    EXPECT_FALSE(defaults->boolForKey("UseHTTPProxy"));
}

}  // namespace

namespace {

// The application gives veltd a new agent at every start; veltd keeps the last one only. A link
// that lives through many connection attempts holds the defaults and that last agent, not every
// agent it ever carried.
TEST_F(VeltDaemonProtocolTest, TheLinkKeepsOnlyTheAgentOfTheLastStart) {
    // The defaults stay exported for the whole test, as one of the two objects counted at the end.
    ASSERT_FALSE(proxy_->setAgentDefaults(std::make_shared<Defaults>()));
    std::vector<std::weak_ptr<daemon_test::RecordingAgent>> given;
    std::shared_ptr<velt::VeltAgent> firstRemote;
    // Fifty starts, each with a new agent, all on the one link.
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto agent = std::make_shared<daemon_test::RecordingAgent>();
        given.push_back(agent);
        // The same agent given twice crosses as one object.
        ASSERT_FALSE(proxy_->startOpenVPN(agent));
        ASSERT_FALSE(proxy_->startOpenVPN(agent));
        ASSERT_TRUE(runUntil(loop_, [&] {
            // Every attempt adds two startOpenVPN records: after attempt 0 the count is 2, after
            // attempt 49 it is 100.
            return daemon_->count("startOpenVPN") == 2u * static_cast<std::size_t>(attempt + 1);
        })) << attempt;
        if (attempt == 0) {
            // Kept so that after the first agent is released the test can still report through
            // veltd's proxy for it.
            firstRemote = daemon_->agent();
        }
    }
    // The defaults and the last agent.
    EXPECT_EQ(client_->exportedObjectCount(), 2u);
    for (std::size_t i = 0; i + 1 < given.size(); ++i) {
        // The test holds only weak references, so an agent that is not expired is still being kept
        // by the link.
        EXPECT_TRUE(given[i].expired()) << "agent " << i << " is still kept";
    }
    const auto last = given.back().lock();
    ASSERT_TRUE(last);

    // The last agent still hears veltd; a late report on a released one reaches nobody and the
    // link stays.
    firstRemote->startVpnFailedWithError(plat::Error("NSPOSIXErrorDomain", 5));
    daemon_->agent()->startVpnFailedWithError(plat::Error("NSPOSIXErrorDomain", 22));
    // Only the code-22 report reaches the last agent; the code-5 report for the first one reaches
    // nobody.
    ASSERT_TRUE(runUntil(loop_, [&] { return last->callbacks() == 1; }));
    ASSERT_TRUE(last->failures[0]);
    EXPECT_EQ(last->failures[0]->code(), 22);
    EXPECT_TRUE(client_->isValid());
}

}  // namespace
