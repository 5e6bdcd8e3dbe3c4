/*
 * Exercises the plat::rpc link, in which two Connection objects joined by a socket exchange
 * length-prefixed JSON frames. The frames carry one-way calls, waiting calls, replies and errors,
 * and pass exported objects by reference as {"$ref": id} values. LinkTest puts the application
 * side on the test thread, whose loop is run by runUntil or by a waiting call, and the daemon side
 * on a LoopThread reached through sync. ScopedCapture swaps in a log sink so tests can check what
 * was logged. ListenerTest drives a Listener on a real Unix socket, whose gate admits, refuses or
 * defers each peer, and raw sockets feed it hand-built frames to test framing, limits and
 * malformed input.
 */
#include "plat/rpc.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "plat/system_log.h"
#include "rpc_test_support.h"
#include "testsupport/loopback.h"

namespace plat::rpc::test {
namespace {

// Captures the link's log lines for the life of a test.
class ScopedCapture {
  public:
    // Installs the capture sink and keeps whatever sink was active; the destructor puts that sink
    // back, so the records cover exactly this object's lifetime.
    ScopedCapture() : sink_(std::make_shared<CaptureSink>()) { old_ = SystemLog::setSink(sink_); }
    ~ScopedCapture() { SystemLog::setSink(old_); }
    std::vector<LogRecord> records() const { return sink_->records(); }
    // True when a record of the given type, Error by default, contains the text anywhere in its
    // message.
    bool contains(const std::string& text, LogType type = LogType::Error) const {
        for (const auto& r : sink_->records()) {
            if (r.type == type && r.message.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

  private:
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<SystemLogSink> old_;
};

// The application side on the test thread (its loop driven by runUntil), the daemon side on a
// thread of its own, joined by a socket pair.
class LinkTest : public ::testing::Test {
  protected:
    // pair.b is adopted, given the root object and scheduled on the server thread, so that
    // connection lives on that thread's loop. The test thread adopts pair.a and asks for a proxy
    // of the far side's root object.
    void SetUp() override {
        SocketPair pair;
        ASSERT_GE(pair.a, 0);
        daemonRoot = std::make_shared<TableObject>();
        server.sync([&] {
            serverConnection = Connection::adopt(pair.b);
            serverConnection->setRootObject(daemonRoot);
            serverConnection->schedule();
            return 0;
        });
        client = Connection::adopt(pair.a);
        client->schedule();
        daemon = client->rootProxy();
        ASSERT_NE(daemon, nullptr);
    }
    // Releases in reverse order: the proxy, then the client connection, then the server connection
    // on its own thread, the only thread that touches it.
    void TearDown() override {
        daemon.reset();
        client.reset();
        server.sync([&] {
            serverConnection.reset();
            return 0;
        });
    }

    // Declared first, so it is built before and destroyed after every other member, and it catches
    // log lines from setup and teardown as well.
    ScopedCapture capture;
    LoopThread server;
    std::shared_ptr<TableObject> daemonRoot;
    std::shared_ptr<Connection> serverConnection;  // server thread only
    std::shared_ptr<Connection> client;
    std::shared_ptr<RemoteObject> daemon;
};

TEST_F(LinkTest, OneWayCallsArriveInTheOrderTheyWereSent) {
    // allow admits the method without a handler; the TableObject still records each call of it.
    daemonRoot->allow("note:");
    constexpr int kCount = 300;
    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE(daemon->send("note:", {Value(i)}));
    }
    // send returns once the frame is written, so the test waits on the server's record rather than
    // assuming delivery.
    ASSERT_TRUE(daemonRoot->waitForCalls(kCount));
    auto calls = daemonRoot->calls();
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(calls[static_cast<std::size_t>(i)].second, Value::Array{Value(i)}) << i;
    }
}

TEST_F(LinkTest, WaitingCallReturnsTheResultAfterEarlierOneWayCallsWereHandled) {
    std::atomic<int> noted{0};
    // on registers a handler and also admits the method; lockInterface: in a later test is served
    // after only an on.
    daemonRoot->on("note:", [&](Connection&, const Value::Array&) {
        ++noted;
        return Value();
    });
    daemonRoot->on("describe:", [&](Connection&, const Value::Array& args) {
        Value::Dict d{{"noted", Value(noted.load())},
                      {"echo", args.at(0)},
                      {"data", Value(Value::Data{0, 1, 0xff})}};
        return Value(std::move(d));
    });
    for (int i = 0; i < 5; ++i) {
        daemon->send("note:", {Value(i)});
    }
    // The waiting call's reply reads noted as 5, so the five earlier one-way calls on the same
    // link were handled before it.
    plat::Result<plat::Value> r =
        daemon->call("describe:", {Value(Value::Array{Value("en0"), Value(2.5)})});
    ASSERT_TRUE(r.ok()) << (!r.ok() ? r.error().localizedDescription() : "");
    EXPECT_EQ(*r->find("noted"), Value(5));
    EXPECT_EQ(*r->find("echo"), Value(Value::Array{Value("en0"), Value(2.5)}));
    // Binary data, including a 0xff byte, crosses the link unchanged.
    EXPECT_EQ(*r->find("data"), Value(Value::Data{0, 1, 0xff}));
}

TEST_F(LinkTest, CallsOutsideTheWhitelistGetAnErrorReplyAndTheLinkStays) {
    daemonRoot->on("lockInterface:", [](Connection&, const Value::Array&) { return Value(true); });
    // rmrf: was neither allowed nor given a handler. The daemon answers a typed error without
    // running anything and logs the method name.
    plat::Result<plat::Value> r = daemon->call("rmrf:", {Value("/")});
    ASSERT_FALSE(r.ok());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().domain(), kErrorDomain);
    EXPECT_EQ(r.error().code(), kErrorMethodNotAllowed);
    EXPECT_EQ(daemonRoot->callCount(), 0u);
    EXPECT_TRUE(capture.contains("rmrf:"));

    // A one-way call outside the list is dropped the same way, without a reply.
    EXPECT_TRUE(daemon->send("rmrf:", {}));
    plat::Result<plat::Value> ok = daemon->call("lockInterface:", {Value("utun3")});
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value(), Value(true));
    EXPECT_EQ(daemonRoot->callCount(), 1u);
    EXPECT_TRUE(client->isValid());
}

TEST_F(LinkTest, CallErrorsAreTypedReplies) {
    // An exception thrown by a handler becomes a kErrorRemoteException reply whose description is
    // the exception's message.
    daemonRoot->on(
        "setAnchorVerification:networkID:", [](Connection&, const Value::Array&) -> Value {
            throw std::logic_error("Anchor set is nil");
        });
    plat::Result<plat::Value> thrown =
        daemon->call("setAnchorVerification:networkID:", {Value(), Value("n")});
    ASSERT_FALSE(thrown.ok());
    EXPECT_EQ(thrown.error().code(), kErrorRemoteException);
    EXPECT_EQ(thrown.error().localizedDescription(), "Anchor set is nil");

    // remoteObject accepts a well-formed reference without asking the far side; the unknown id
    // surfaces only when the proxy is called.
    auto stranger = client->remoteObject(Value(Value::Dict{{"$ref", Value(42)}}));
    ASSERT_NE(stranger, nullptr);
    plat::Result<plat::Value> unknown = stranger->call("anything", {});
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().code(), kErrorUnknownObject);

    // A reference whose id is a string, or a value that is not a reference dictionary at all,
    // gives no proxy.
    EXPECT_EQ(client->remoteObject(Value(Value::Dict{{"$ref", Value("1")}})), nullptr);
    EXPECT_EQ(client->remoteObject(Value(7)), nullptr);
    EXPECT_TRUE(client->isValid());
}

TEST_F(LinkTest, ObjectsPassedByReferenceAreCalledBackOnlyWithTheirOwnMethods) {
    // The agent admits two methods, and terminate is not among them.
    auto agent = std::make_shared<TableObject>();
    agent->allow("startVpnFailedWithError:");
    agent->allow("invalidAnchorProvided:");
    std::atomic<bool> refusedExtra{false};
    daemonRoot->on("startOpenVPN:", [&](Connection& c, const Value::Array& args) {
        auto callback = c.remoteObject(args.at(0));
        EXPECT_NE(callback, nullptr);
        if (callback) {
            Error e("kVeltValidationErrorDomain", 11);
            callback->send("invalidAnchorProvided:", {e.toValue()});
            // This call waits on the daemon thread while the test thread, inside runUntil, serves
            // the agent; kCallbackReplyTimeout bounds the wait.
            plat::Result<plat::Value> extra =
                callback->call("terminate", {}, kCallbackReplyTimeout);
            refusedExtra = !extra.ok() && extra.error().code() == kErrorMethodNotAllowed;
        }
        return Value();
    });
    Value ref = client->exportObject(agent);
    // Exporting the same object again yields the same reference rather than a new id.
    EXPECT_EQ(client->exportObject(agent), ref);
    ASSERT_TRUE(daemon->send("startOpenVPN:", {ref}));

    // runUntil runs this thread's loop, so incoming calls to the agent are served here until both
    // conditions hold.
    ASSERT_TRUE(runUntil([&] { return agent->callCount() >= 1 && refusedExtra; }));
    auto calls = agent->calls();
    // Only the allowed method was recorded; the refused terminate never reached the agent.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "invalidAnchorProvided:");
    // Error::fromValue rebuilds the domain and code that toValue sent.
    auto error = Error::fromValue(calls[0].second.at(0));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "kVeltValidationErrorDomain");
    EXPECT_EQ(error->code(), 11);
}

// A released object is no longer kept or reachable: the far side's call of it gets an error
// reply and the link stays; the root object and values that name nothing are not released.
TEST_F(LinkTest, AReleasedObjectIsFreedAndItsLateCallsAreRefused) {
    // The export happens in an inner scope, so the connection's table holds the only strong
    // reference, which the weak pointer then watches.
    std::weak_ptr<TableObject> weakAgent;
    Value ref;
    {
        auto agent = std::make_shared<TableObject>();
        agent->allow("startVpnFailedWithError:");
        weakAgent = agent;
        ref = client->exportObject(agent);
    }
    // Releasing id 0, an id never handed out and a plain string changes nothing, so the count and
    // the agent survive.
    const std::size_t kept = client->exportedObjectCount();
    client->releaseObject(Value(Value::Dict{{"$ref", Value(std::int64_t{0})}}));
    client->releaseObject(Value(Value::Dict{{"$ref", Value(std::int64_t{99})}}));
    client->releaseObject(Value("not a reference"));
    EXPECT_EQ(client->exportedObjectCount(), kept);
    EXPECT_FALSE(weakAgent.expired());

    client->releaseObject(ref);
    // Releasing the real reference removes one entry and frees the agent at once.
    EXPECT_EQ(client->exportedObjectCount(), kept - 1);
    EXPECT_TRUE(weakAgent.expired());

    std::atomic<bool> refused{false};
    // The daemon still holds the stale reference; its call must come back kErrorUnknownObject
    // without closing the link.
    daemonRoot->on("startOpenVPN:", [&](Connection& c, const Value::Array& args) {
        auto callback = c.remoteObject(args.at(0));
        if (callback) {
            const auto answer =
                callback->call("startVpnFailedWithError:", {Value()}, kCallbackReplyTimeout);
            refused = !answer.ok() && answer.error().code() == kErrorUnknownObject;
        }
        return Value();
    });
    ASSERT_TRUE(daemon->send("startOpenVPN:", {ref}));
    ASSERT_TRUE(runUntil([&] { return refused.load(); }));
    EXPECT_TRUE(client->isValid());
}

// The application waits in lockInterface: while the daemon, handling it, reads the application's
// defaults through the link, and the daemon's read in turn waits on a second call the application
// makes while serving: every level must be served by the side that waits.
TEST_F(LinkTest, BothSidesServeIncomingCallsWhileTheyWait) {
    auto defaults = std::make_shared<TableObject>();
    // This handler answers true only if the key matches and the nested depth call came back 2, so
    // a final true proves every level was served.
    defaults->on("boolForKey:", [&](Connection&, const Value::Array& args) {
        // Re-enters the daemon while the daemon waits on us, and we wait on it.
        plat::Result<plat::Value> depth = daemon->call("depth", {});
        return Value(args.at(0) == Value("UseHTTPProxy") && depth.ok() &&
                     depth.value() == Value(2));
    });
    Value defaultsRef = client->exportObject(defaults);
    std::shared_ptr<RemoteObject> agentDefaults;
    daemonRoot->on("setAgentDefaults:", [&](Connection& c, const Value::Array& args) {
        // This handler runs on the server thread, so the proxy it stores belongs to the server's
        // connection.
        agentDefaults = c.remoteObject(args.at(0));
        return Value();
    });
    daemonRoot->on("depth", [](Connection&, const Value::Array&) { return Value(2); });
    daemonRoot->on("lockInterface:", [&](Connection&, const Value::Array&) {
        plat::Result<plat::Value> r =
            agentDefaults->call("boolForKey:", {Value("UseHTTPProxy")}, kCallbackReplyTimeout);
        return Value(r.ok() && r->boolValue().value_or(false));
    });
    daemon->send("setAgentDefaults:", {defaultsRef});
    // Three waits nest here: this call, the daemon's boolForKey: and the application's depth; 10s
    // bounds the outermost one.
    plat::Result<plat::Value> r = daemon->call("lockInterface:", {Value("en0")}, 10s);
    ASSERT_TRUE(r.ok()) << (!r.ok() ? r.error().localizedDescription() : "");
    EXPECT_EQ(r.value(), Value(true));
    // The stored proxy is dropped on the server thread, where it was made, before teardown resets
    // the connection.
    server.sync([&] {
        agentDefaults.reset();
        return 0;
    });
}

TEST_F(LinkTest, AStalledFarSideReadsAsNoAfterTheBoundedWaitAndALateReplyIsDropped) {
    std::mutex gate;
    // The test thread holds the gate, so the handler blocks on the server thread until the unlock
    // below.
    std::unique_lock held(gate);
    daemonRoot->on("boolForKey:", [&](Connection&, const Value::Array&) {
        std::lock_guard wait(gate);  // stalls until the test lets go
        return Value(true);
    });
    daemonRoot->on("ping", [](Connection&, const Value::Array&) { return Value("pong"); });
    auto start = std::chrono::steady_clock::now();
    plat::Result<plat::Value> r = daemon->call("boolForKey:", {Value("UseHTTPProxy")}, 150ms);
    // The call gives up no earlier than its 150ms bound, with kErrorReplyTimedOut.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), kErrorReplyTimedOut);
    // A caller that reads a missing result as false sees no.
    EXPECT_FALSE(r.ok() && r->boolValue().value_or(false));

    held.unlock();  // the late reply arrives now and must not disturb the next call
    // The stale reply to boolForKey: arrives first; matching replies by request id keeps it from
    // answering ping.
    plat::Result<plat::Value> next = daemon->call("ping", {}, 5s);
    ASSERT_TRUE(next.ok()) << (!next.ok() ? next.error().localizedDescription() : "");
    EXPECT_EQ(next.value(), Value("pong"));
    EXPECT_TRUE(client->isValid());
}

TEST_F(LinkTest, WaitingCallsFromBackgroundThreadsAreAnsweredWhileTheLoopThreadServes) {
    daemonRoot->on("square:", [](Connection&, const Value::Array& args) {
        return Value(*args.at(0).asInt() * *args.at(0).asInt());
    });
    auto agent = std::make_shared<TableObject>();
    agent->allow("startVpnFailedWithError:");
    // Each thread ends by asking the daemon to call the agent back one-way; those callbacks need
    // this thread's loop to be served.
    daemonRoot->on("startOpenVPN:", [](Connection& c, const Value::Array& args) {
        c.remoteObject(args.at(0))->send("startVpnFailedWithError:", {Value()});
        return Value();
    });
    Value agentRef = client->exportObject(agent);

    constexpr int kThreads = 4;
    constexpr int kCalls = 40;
    std::atomic<int> correct{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                // n = t × 1000 + i keeps each thread's numbers distinct. For example, thread 3's
                // call 39 sends 3039 and expects 9235521, compared as a 64-bit value.
                int n = t * 1000 + i;
                plat::Result<plat::Value> r = daemon->call("square:", {Value(n)}, 10s);
                if (r.ok() && r.value() == Value(static_cast<std::int64_t>(n) * n)) {
                    ++correct;
                }
            }
            daemon->send("startOpenVPN:", {agentRef});
            ++finished;
        });
    }
    // Incoming callbacks are served on this (the loop's) thread meanwhile.
    bool done =
        runUntil([&] { return finished == kThreads && agent->callCount() == kThreads; }, 20s);
    // The threads are joined before the assertion, so a failure cannot destroy a joinable
    // std::thread, which would terminate the program.
    for (auto& th : threads) {
        th.join();
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(correct, kThreads * kCalls);
}

TEST_F(LinkTest, PeerCloseFiresDiedAndFailsAWaitingCall) {
    // onDied handlers run from the loop, so the flag is checked through runUntil.
    std::atomic<bool> died{false};
    client->onDied([&] { died = true; });
    daemonRoot->on("lockInterface:", [&](Connection& c, const Value::Array&) {
        c.invalidate();  // the daemon goes away while the caller waits
        return Value(true);
    });
    // The reply is never sent, so the waiting call fails with kErrorConnectionInvalid.
    plat::Result<plat::Value> r = daemon->call("lockInterface:", {Value()});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), kErrorConnectionInvalid);
    ASSERT_TRUE(runUntil([&] { return died.load(); }));
    // After death, the connection and its proxy report invalid, send fails and rootProxy gives
    // nothing.
    EXPECT_FALSE(client->isValid());
    EXPECT_FALSE(daemon->isValid());
    EXPECT_FALSE(daemon->send("terminate"));
    EXPECT_EQ(client->rootProxy(), nullptr);

    // A handler added after the death still runs, once.
    std::atomic<int> late{0};
    client->onDied([&] { ++late; });
    ASSERT_TRUE(runUntil([&] { return late == 1; }));
}

TEST_F(LinkTest, SendTimesOutWhenTheFarSideNeverReads) {
    // The default is five seconds, so the under-4s check below shows that the 200ms override, not
    // the default, bounded this send.
    EXPECT_EQ(kSendTimeout, std::chrono::seconds(5));
    // The far side's loop is held up, so nothing is read from the socket.
    std::promise<void> release;
    auto released = release.get_future().share();
    // The posted task parks the server's loop on the shared future until release is set.
    server.loop().post([released] { released.wait(); });

    client->setSendTimeout(200ms);
    // Two MiB of payload exceeds what the socket pair buffers, so the write stalls partway.
    Value::Data big(2 * 1024 * 1024, 0x5a);
    Error error(kErrorDomain, 0);
    auto start = std::chrono::steady_clock::now();
    bool sent = daemon->send("setAnchors:", {Value(big)}, &error);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Released right after the send and before any assertion, so the server thread is free again
    // for TearDown's sync.
    release.set_value();
    EXPECT_FALSE(sent);
    EXPECT_EQ(error.code(), kErrorSendTimedOut);
    EXPECT_GE(elapsed, 200ms);
    EXPECT_LT(elapsed, 4s);
    // Half a frame went out: the stream is unusable, so the link is closed.
    EXPECT_FALSE(client->isValid());
}

// The buffers of both sides grow for large messages, are kept while they come and given back
// after a run of small ones; every size in any order crosses whole.
TEST_F(LinkTest, LargeAndSmallMessagesFollowEachOtherInBothDirections) {
    daemonRoot->on("echo:", [](Connection&, const Value::Array& a) { return a.at(0); });
    // Large sizes come first and grow the buffers, twenty 10-byte messages form the run of small
    // ones, then large and small sizes alternate again.
    std::vector<std::size_t> sizes = {1 << 20, 300 * 1024, 3 << 20, 70000};
    sizes.insert(sizes.end(), 20, 10);
    sizes.insert(sizes.end(), {2 << 20, 5, 64 * 1024 - 40});
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Bytes that vary along the text, so that a part sent twice or skipped shows.
        std::string text(sizes[i], 'a');
        for (std::size_t at = 0; at < text.size(); ++at) {
            // The 23-letter cycle shifts with i, so each message differs and a duplicated or
            // skipped chunk breaks the pattern.
            text[at] = static_cast<char>('a' + (at + i) % 23);
        }
        // Bytes the codec must escape or check, inside long plain runs.
        for (std::size_t at = 0; at < text.size(); at += 40000) {
            // A quote and a newline alternate every 40000 bytes: offset 0 gets a quote, 40000 a
            // newline and 80000 a quote.
            text[at] = at % 80000 == 0 ? '"' : '\n';
        }
        // The text ends with two bytes above 0x7f, so non-ASCII bytes must cross whole as well.
        text += "\xc3\xa9";
        plat::Result<plat::Value> r = daemon->call("echo:", {Value(text)});
        ASSERT_TRUE(r.ok()) << sizes[i];
        ASSERT_EQ(r.value(), Value(text)) << sizes[i];
    }
}

TEST_F(LinkTest, AMessageOverTheFrameLimitIsRefusedBeforeSending) {
    daemonRoot->on("ping", [](Connection&, const Value::Array&) { return Value("pong"); });
    Error error(kErrorDomain, 0);
    // The string alone is kMaxFrameSize bytes, so with the message around it the frame is over the
    // limit and is refused locally with kErrorMessageTooLarge.
    EXPECT_FALSE(daemon->send("setAnchors:", {Value(std::string(kMaxFrameSize, 'a'))}, &error));
    EXPECT_EQ(error.code(), kErrorMessageTooLarge);
    // Nothing was written, so the stream stays in step and the next call works.
    plat::Result<plat::Value> r = daemon->call("ping");
    ASSERT_TRUE(r.ok());
}

TEST_F(LinkTest, AReplyOverTheFrameLimitAnswersAnErrorAndTheLinkStays) {
    daemonRoot->on("huge", [](Connection&, const Value::Array&) {
        // This reply would exceed the frame limit, so the daemon answers an error in its place and
        // the caller sees kErrorMessageTooLarge.
        return Value(std::string(kMaxFrameSize, 'a'));
    });
    daemonRoot->on("ping", [](Connection&, const Value::Array&) { return Value("pong"); });
    const plat::Result<plat::Value> huge = daemon->call("huge", {}, 10s);
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().code(), kErrorMessageTooLarge);
    const plat::Result<plat::Value> after = daemon->call("ping", {}, 10s);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after.value(), Value("pong"));
}

// The client is adopted on a plain thread and never scheduled, so no loop reads for it; its
// waiting call must read its own reply from the socket.
TEST(RpcConnection, AWaitingCallOnAnUnscheduledConnectionReadsItself) {
    LoopThread server;
    SocketPair pair;
    auto root = std::make_shared<TableObject>();
    root->on("systemDiagnostics", [](Connection&, const Value::Array&) {
        return Value(Value::Array{Value("uname"), Value("Linux")});
    });
    std::shared_ptr<Connection> serverSide;
    server.sync([&] {
        serverSide = Connection::adopt(pair.b);
        serverSide->setRootObject(root);
        serverSide->schedule();
        return 0;
    });
    std::shared_ptr<Connection> client;
    std::thread([&] {
        client = Connection::adopt(pair.a);
        // Both ends are in this process, so the peer's credentials are this process's pid and uid.
        EXPECT_EQ(client->peerCredentials().pid, ::getpid());
        EXPECT_EQ(client->peerCredentials().uid, ::getuid());
        plat::Result<plat::Value> r = client->rootProxy()->call("systemDiagnostics", {}, 5s);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value(), Value(Value::Array{Value("uname"), Value("Linux")}));
        // The connection is released on the thread that made it, before that thread ends.
        client.reset();
    }).join();
    server.sync([&] {
        serverSide.reset();
        return 0;
    });
}

// Raw frames: more small ones than the reader's usual buffer holds, queued before it starts (so a
// read ends inside a frame); then, in pieces that split headers and bodies anywhere, a frame
// several times larger than that buffer, more small ones and a waiting call whose reply is read
// back raw.
TEST(RpcConnection, FramesAreReassembledWhateverTheirSplitsAndSizes) {
    LoopThread server;
    SocketPair pair;
    auto root = std::make_shared<TableObject>();
    root->allow("note:");
    root->on("ping", [](Connection&, const Value::Array&) { return Value("pong"); });
    // Builds a raw call frame: a 4-byte big-endian body length, then the JSON message with its
    // kind, request id, target object 0 (the root), method, arguments and whether a reply is
    // wanted.
    auto callFrame = [](std::int64_t id, const char* method, Value argument, bool waits) {
        Value::Dict message{{"k", Value("call")},
                            {"id", Value(id)},
                            {"obj", Value(0)},
                            {"m", Value(method)},
                            {"a", Value(Value::Array{std::move(argument)})},
                            {"w", Value(waits)}};
        std::string body = toJson(Value(std::move(message)));
        // For example, a 300-byte body gives header bytes 0, 0, 1, 44.
        auto n = static_cast<std::uint32_t>(body.size());
        std::string f{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                      static_cast<char>(n >> 8), static_cast<char>(n)};
        return f + body;
    };
    std::string large(300 * 1024, 'x');
    // A letter every 997 bytes marks positions, so a misplaced piece changes the body.
    for (std::size_t i = 0; i < large.size(); i += 997) {
        large[i] = static_cast<char>('a' + i % 26);
    }
    constexpr int kQueued = 1500;  // about 100 KiB
    constexpr int kSmall = 40;
    std::string queued;
    for (int i = 0; i < kQueued; ++i) {
        queued += callFrame(1 + i, "note:", Value(i), false);
    }
    // All queued frames are written before the server adopts pair.b, so its first read meets a
    // backlog it cannot take whole.
    ASSERT_EQ(::send(pair.a, queued.data(), queued.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(queued.size()));
    std::shared_ptr<Connection> serverSide;
    server.sync([&] {
        serverSide = Connection::adopt(pair.b);
        serverSide->setRootObject(root);
        serverSide->schedule();
        return 0;
    });
    // Frame ids continue after the queued ones; the large frame and the 40 small ones are one-way.
    std::string bytes = callFrame(kQueued + 1, "note:", Value(large), false);
    for (int i = 0; i < kSmall; ++i) {
        bytes += callFrame(kQueued + 2 + i, "note:", Value(i), false);
    }
    bytes += callFrame(10000, "ping", Value(), true);
    // Pieces of 1, 2 and 5 bytes split the 4-byte headers, and 4093 and 70001 cut bodies at uneven
    // places. The cycle repeats until the bytes run out, with the last piece trimmed to what is
    // left.
    const std::size_t pieces[] = {1, 2, 5, 4093, 70001, 3};
    for (std::size_t at = 0, k = 0; at < bytes.size(); ++k) {
        std::size_t n = std::min(pieces[k % std::size(pieces)], bytes.size() - at);
        ASSERT_EQ(::send(pair.a, bytes.data() + at, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
        at += n;
    }

    char head[4];
    ASSERT_EQ(::recv(pair.a, head, 4, MSG_WAITALL), 4);
    // Each byte is widened through unsigned char, so a byte of 0x80 or above does not sign-extend
    // into the upper bits.
    std::uint32_t len = (std::uint32_t{static_cast<unsigned char>(head[0])} << 24) |
                        (std::uint32_t{static_cast<unsigned char>(head[1])} << 16) |
                        (std::uint32_t{static_cast<unsigned char>(head[2])} << 8) |
                        std::uint32_t{static_cast<unsigned char>(head[3])};
    // A pong reply is small, and the bound keeps a corrupt header from sizing a huge buffer.
    ASSERT_LT(len, 4096u);
    std::string body(len, '\0');
    ASSERT_EQ(::recv(pair.a, body.data(), len, MSG_WAITALL), static_cast<ssize_t>(len));
    // Only the ping wanted an answer, so its reply is the first frame read back.
    auto reply = fromJson(body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, Value(Value::Dict{
                          {"k", Value("reply")}, {"id", Value(10000)}, {"r", Value("pong")}}));

    auto calls = root->calls();
    // 1500 queued notes, the large note, 40 small notes and the ping make 1542 records in arrival
    // order.
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(kQueued + kSmall + 2));
    for (int i = 0; i < kQueued; ++i) {
        ASSERT_EQ(calls[static_cast<std::size_t>(i)].second, Value::Array{Value(i)}) << i;
    }
    EXPECT_EQ(calls[kQueued].second, Value::Array{Value(large)});
    for (int i = 0; i < kSmall; ++i) {
        ASSERT_EQ(calls[static_cast<std::size_t>(kQueued + 1 + i)].second, Value::Array{Value(i)})
            << i;
    }
    EXPECT_EQ(calls.back().first, "ping");
    server.sync([&] {
        serverSide.reset();
        return 0;
    });
    ::close(pair.a);
}

TEST(RpcConnection, ConnectingToAMissingSocketGivesAnError) {
    Error error(kErrorDomain, 0);
    // A missing socket file reports ENOENT in the POSIX error domain.
    EXPECT_EQ(Connection::connect("/nonexistent/velt.socket", &error), nullptr);
    EXPECT_EQ(error.domain(), "NSPOSIXErrorDomain");
    EXPECT_EQ(error.code(), ENOENT);
    // 200 bytes cannot fit the Unix path field, so connect fails as well.
    EXPECT_EQ(Connection::connect(std::string(200, 'x'), &error), nullptr);
}

// ---- listener ----

class TempSocketPath {
  public:
    // mkdtemp fills in the X run in place; if it fails, dir_ stays empty.
    TempSocketPath() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillon-rpc-XXXXXX");
        dir_ = ::mkdtemp(pattern.data()) ? pattern : "";
        path_ = dir_ + "/veltd.socket";
    }
    ~TempSocketPath() {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& path() const { return path_; }

  private:
    std::string dir_;
    std::string path_;
};

// Connects without a Connection, so a test can send raw bytes or nothing at all; it returns -1
// when connect fails.
int rawConnect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most one byte less than the field into the zeroed structure leaves a terminating
    // NUL.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Uses the same 4-byte big-endian length header as callFrame.
std::string frame(const std::string& body) {
    auto n = static_cast<std::uint32_t>(body.size());
    std::string f{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
    return f + body;
}

// True when the far side closed `fd` within `timeout` (everything it sent is discarded).
bool closedByPeer(int fd, Duration timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    // Polls in 50ms slices until the deadline. Data read is thrown away; only end of stream or a
    // reset counts as closed.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 50) > 0) {
            ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                return true;
            }
        }
    }
    return false;
}

// A daemon serving a real listening socket on its own thread.
class ListenerTest : public ::testing::Test {
  protected:
    // The listener is built and configured on the server thread. The first callback makes a root
    // object answering ping. The second is the gate: it sees the peer's credentials and pidfd and
    // holds a verdict to give now or later.
    void SetUp() override {
        ASSERT_FALSE(socketPath.path().empty());
        int fd = testsupport::listenUnix(socketPath.path());
        ASSERT_GE(fd, 0);
        server.sync([&] {
            listener = std::make_unique<Listener>(
                fd,
                [this] {
                    auto root = std::make_shared<TableObject>();
                    root->on("ping",
                             [](Connection&, const Value::Array&) { return Value("pong"); });
                    return root;
                },
                [this](const PeerCredentials& peer, int pidfd, Listener::Verdict verdict) {
                    gateSawPid = peer.pid;
                    gateHadPidfd = pidfd >= 0;
                    // When deferring, the verdict is kept for decide, and the peer stays unread
                    // until then.
                    if (deferVerdicts) {
                        deferred.push_back(std::move(verdict));
                        return;
                    }
                    // Otherwise the verdict follows the admit flag at once.
                    verdict(admit.load());
                });
            listener->setLogSubsystem("com.orvale.velt.veltd");
            // Counts announced connections and, through onDied, their deaths.
            listener->onConnection([this](std::shared_ptr<Connection> c) {
                ++initialised;
                c->onDied([this] { ++died; });
            });
            return 0;
        });
    }
    void TearDown() override {
        server.sync([&] {
            listener.reset();
            return 0;
        });
    }

    ScopedCapture capture;
    TempSocketPath socketPath;
    LoopThread server;
    std::unique_ptr<Listener> listener;
    // The verdicts the gate kept when deferring (server thread only).
    std::size_t deferredCount() {
        return server.sync([&] { return static_cast<int>(deferred.size()); });
    }
    // Runs the stored verdict at index on the server thread. The entry stays in the vector, so
    // deferredCount does not drop.
    void decide(std::size_t index, bool admitted) {
        server.sync([&] {
            deferred.at(index)(admitted);
            return 0;
        });
    }

    // These are atomic because the gate and connection callbacks run on the server thread while
    // the test thread reads them.
    std::atomic<bool> admit{true};
    std::atomic<bool> deferVerdicts{false};
    std::vector<Listener::Verdict> deferred;
    std::atomic<pid_t> gateSawPid{-1};
    std::atomic<bool> gateHadPidfd{false};
    std::atomic<int> initialised{0};
    std::atomic<int> died{0};
};

TEST_F(ListenerTest, ClientsAreAnnouncedServedAndTheirDeathIsSeen) {
    auto a = Connection::connect(socketPath.path());
    auto b = Connection::connect(socketPath.path());
    ASSERT_TRUE(a && b);
    plat::Result<plat::Value> ra = a->rootProxy()->call("ping", {}, 5s);
    plat::Result<plat::Value> rb = b->rootProxy()->call("ping", {}, 5s);
    ASSERT_TRUE(ra.ok() && rb.ok());
    EXPECT_EQ(ra.value(), Value("pong"));
    // Each connection passed the gate and was announced; the gate saw this process's pid and a
    // valid pidfd.
    EXPECT_EQ(initialised, 2);
    EXPECT_EQ(gateSawPid, ::getpid());
    EXPECT_TRUE(gateHadPidfd);

    // Dropping a closes its link; only its death is counted, and b is still served.
    a.reset();
    ASSERT_TRUE(runUntil([&] { return died == 1; }));
    EXPECT_TRUE(b->rootProxy()->call("ping", {}, 5s).ok());
    b.reset();
    ASSERT_TRUE(runUntil([&] { return died == 2; }));
}

TEST_F(ListenerTest, ARefusedPeerIsClosedAndNeverAnnounced) {
    // The gate refuses at once, so the raw peer is closed and never announced.
    admit = false;
    int fd = rawConnect(socketPath.path());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);
    EXPECT_EQ(initialised, 0);
}

TEST_F(ListenerTest, APeerWaitsUnreadForItsVerdictWhileOthersAreServed) {
    deferVerdicts = true;
    auto waiting = Connection::connect(socketPath.path());
    ASSERT_TRUE(waiting);
    // The first peer is accepted at the socket but held at the gate; its frames are not read, so
    // its ping times out.
    ASSERT_TRUE(runUntil([&] { return deferredCount() == 1; }));
    const plat::Result<plat::Value> unanswered = waiting->rootProxy()->call("ping", {}, 300ms);
    ASSERT_FALSE(unanswered.ok());
    EXPECT_EQ(unanswered.error().code(), kErrorReplyTimedOut);

    auto admitted = Connection::connect(socketPath.path());
    ASSERT_TRUE(admitted);
    ASSERT_TRUE(runUntil([&] { return deferredCount() == 2; }));
    // Index 1 is the second peer. Admitting it while index 0 still waits shows that a pending peer
    // holds up no other.
    decide(1, true);
    const plat::Result<plat::Value> served = admitted->rootProxy()->call("ping", {}, 5s);
    ASSERT_TRUE(served.ok());
    EXPECT_EQ(initialised, 1);

    // The refusal closes the waiting peer, and its next call fails with kErrorConnectionInvalid.
    decide(0, false);
    const plat::Result<plat::Value> refused = waiting->rootProxy()->call("ping", {}, 5s);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), kErrorConnectionInvalid);
    EXPECT_EQ(initialised, 1);
}

// A connection admitted with a call check: each call passes it first; the first call it refuses
// is not handled, is answered kErrorNotAuthorized, and ends the connection.
TEST_F(ListenerTest, ACallTheConnectionsCheckRefusesIsNotHandledAndClosesTheConnection) {
    deferVerdicts = true;
    std::atomic<int> checks{0};
    std::atomic<bool> trusted{true};
    auto client = Connection::connect(socketPath.path());
    ASSERT_TRUE(client);
    ASSERT_TRUE(runUntil([&] { return deferredCount() == 1; }));
    server.sync([&] {
        // admit with a check runs the check before each call: nullopt lets the call through, and a
        // string refuses it with that reason.
        deferred.at(0).admit([&]() -> std::optional<std::string> {
            ++checks;
            if (trusted) {
                return std::nullopt;
            }
            return "it changed";
        });
        return 0;
    });
    const plat::Result<plat::Value> served = client->rootProxy()->call("ping", {}, 5s);
    ASSERT_TRUE(served.ok());
    EXPECT_EQ(served.value(), Value("pong"));
    // One call, one check.
    EXPECT_EQ(checks, 1);

    trusted = false;
    // The check now refuses, so the call is answered kErrorNotAuthorized with the reason in its
    // description, and the connection is closed.
    const plat::Result<plat::Value> refused = client->rootProxy()->call("ping", {}, 5s);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().domain(), kErrorDomain);
    EXPECT_EQ(refused.error().code(), kErrorNotAuthorized);
    EXPECT_NE(refused.error().localizedDescription().find("it changed"), std::string::npos);
    EXPECT_EQ(checks, 2);
    ASSERT_TRUE(runUntil([&] { return died == 1; }));
    // After the close no call gets through, and the check count stays 2, so no later call reached
    // the check.
    EXPECT_FALSE(client->rootProxy() && client->rootProxy()->call("ping", {}, 5s).ok());
    EXPECT_EQ(checks, 2);
}

TEST_F(ListenerTest, AUidBeyondItsConnectionLimitIsClosedAndLoggedOnce) {
    // Deferring keeps every held peer pending at the gate, and each one counts toward its uid's
    // limit.
    deferVerdicts = true;
    std::vector<int> held;
    for (std::size_t i = 0; i < kMaxConnectionsPerUid; ++i) {
        held.push_back(rawConnect(socketPath.path()));
        ASSERT_GE(held.back(), 0);
    }
    ASSERT_TRUE(runUntil([&] { return deferredCount() == kMaxConnectionsPerUid; }));
    // Both extra peers of the same uid are closed at once, yet the refusal is logged only once.
    for (int extra = 0; extra < 2; ++extra) {
        const int fd = rawConnect(socketPath.path());
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(closedByPeer(fd));
        ::close(fd);
    }
    int logged = 0;
    for (const auto& record : capture.records()) {
        logged += record.message.find("refusing connections of uid") != std::string::npos;
    }
    EXPECT_EQ(logged, 1);

    // A refusal frees the place: the next connection is taken to the gate.
    decide(0, false);
    held.push_back(rawConnect(socketPath.path()));
    // The decided entry stays in the vector, so the newcomer reaching the gate brings the count to
    // the limit plus one.
    EXPECT_TRUE(runUntil([&] { return deferredCount() == kMaxConnectionsPerUid + 1; }));
    for (int fd : held) {
        ::close(fd);
    }
}

// A malformed input for a raw peer, with the log text its refusal must produce.
struct BadFrame {
    const char* name;
    std::string bytes;
    const char* logged;
};

// Names the row in test listings (the default prints the bytes, which differ from run to run).
void PrintTo(const BadFrame& row, std::ostream* os) {
    *os << row.name;
}

class BadFrameTest : public ListenerTest, public ::testing::WithParamInterface<BadFrame> {};

// A good connection made first must keep being served after the bad peer is closed.
TEST_P(BadFrameTest, ClosesThatConnectionOnlyAndIsLogged) {
    auto good = Connection::connect(socketPath.path());
    ASSERT_TRUE(good);
    int bad = rawConnect(socketPath.path());
    ASSERT_GE(bad, 0);
    const std::string& bytes = GetParam().bytes;
    ASSERT_EQ(::send(bad, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    EXPECT_TRUE(closedByPeer(bad));
    ::close(bad);
    EXPECT_TRUE(capture.contains(GetParam().logged)) << GetParam().logged;
    plat::Result<plat::Value> r = good->rootProxy()->call("ping", {}, 5s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), Value("pong"));
}

// Returns text joined times over; zero times gives an empty string.
std::string repeated(const std::string& text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// A header announcing kMaxFrameSize + 1 bytes, sent without a body, so the length alone must get
// it refused.
std::string oversizedHeader() {
    auto n = static_cast<std::uint32_t>(kMaxFrameSize + 1);
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
}

// The rows cover bodies that are not JSON or not a dictionary, a header over the limit and a zero
// length. They also cover an array of kMaxMessageValues + 1 numbers and brackets nested
// kMaxMessageDepth + 1 deep. The last rows are an unknown kind, a call without its a field, a
// reply to an id never sent, and an error whose code is a string.
INSTANTIATE_TEST_SUITE_P(
    Frames, BadFrameTest,
    ::testing::Values(
        BadFrame{"NotJson", frame("hello"), "malformed frame"},
        BadFrame{"NotADictionary", frame("[1,2]"), "malformed frame"},
        BadFrame{"Oversized", oversizedHeader(), "refused frame"},
        BadFrame{"Empty", std::string(4, '\0'), "refused frame"},
        BadFrame{"TooManyValues",
                 frame(std::string("[") + repeated("0,", kMaxMessageValues) + "0]"),
                 "more than 65536 values"},
        BadFrame{"NestedTooDeep",
                 frame(repeated("[", kMaxMessageDepth + 1) + repeated("]", kMaxMessageDepth + 1)),
                 "nested deeper than 32 levels"},
        BadFrame{"UnknownKind", frame(R"({"k":"bogus","id":1})"), "unknown message kind"},
        BadFrame{"CallWithoutArguments",
                 frame(R"({"k":"call","id":1,"obj":0,"m":"ping","w":true})"), "malformed call"},
        BadFrame{"ReplyToNothing", frame(R"({"k":"reply","id":99,"r":null})"),
                 "reply to unknown request"},
        BadFrame{"BadError", frame(R"({"k":"error","id":1,"e":{"code":"x"}})"), "malformed error"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plat::rpc::test

namespace plat::rpc::test {
namespace {

// A handler that takes its reply away answers later from another thread; meanwhile the server's
// loop serves other calls on the same connection. An unanswered reply that goes away answers an
// error, so the caller is never left waiting; outside a handled call there is no reply to take.
TEST_F(LinkTest, ADeferredReplyIsAnsweredLaterWhileTheLinkServesOtherCalls) {
    std::mutex mutex;
    // Guarded by mutex: filled on the server thread, counted by the test thread and answered from
    // a further thread.
    std::vector<std::unique_ptr<DeferredReply>> held;
    daemonRoot->on("slow", [&](Connection&, const Value::Array&) {
        // Inside a handled call, deferReply takes over that call's reply. A second take in the
        // same call gives nothing, and the handler's return value is then not sent.
        auto reply = deferReply();
        EXPECT_NE(reply, nullptr);
        EXPECT_EQ(deferReply(), nullptr) << "once per call";
        std::lock_guard lock(mutex);
        held.push_back(std::move(reply));
        return Value("dropped");
    });
    daemonRoot->on("quick", [](Connection&, const Value::Array&) { return Value("quick"); });
    const auto heldCount = [&] {
        std::lock_guard lock(mutex);
        return held.size();
    };

    std::optional<plat::Result<plat::Value>> answered;
    std::optional<plat::Result<plat::Value>> abandoned;
    std::atomic<int> finished{0};
    // The slow calls wait on their own threads because this thread must run its loop through
    // runUntil.
    std::thread first([&] {
        answered = daemon->call("slow", {}, 10s);
        ++finished;
    });
    ASSERT_TRUE(runUntil([&] { return heldCount() == 1; }));
    std::thread second([&] {
        abandoned = daemon->call("slow", {}, 10s);
        ++finished;
    });
    ASSERT_TRUE(runUntil([&] { return heldCount() == 2; }));
    // Both wait; the link still answers.
    std::optional<plat::Result<plat::Value>> quick;
    std::atomic<bool> quickDone{false};
    // A third call is answered while both slow ones wait, which shows the server's loop is not
    // held by them.
    std::thread quickCall([&] {
        quick = daemon->call("quick", {}, 10s);
        quickDone = true;
    });
    const bool quickAnswered = runUntil([&] { return quickDone.load(); });
    quickCall.join();
    ASSERT_TRUE(quickAnswered);
    ASSERT_TRUE(quick && quick->ok());
    EXPECT_EQ(quick->value(), Value("quick"));
    EXPECT_EQ(finished, 0);

    std::thread([&] {
        std::lock_guard lock(mutex);
        // The first answer is delivered; the second one on the same reply changes nothing, as the
        // result reads report.
        held[0]->answer(plat::Result<plat::Value>(Value("report")));
        held[0]->answer(plat::Result<plat::Value>(Value("again")));
        // Destroying the unanswered reply sends a kErrorRemoteException reply, so the second
        // caller stops waiting.
        held[1].reset();
    }).join();
    ASSERT_TRUE(runUntil([&] { return finished == 2; }));
    first.join();
    second.join();
    ASSERT_TRUE(answered && answered->ok());
    EXPECT_EQ(answered->value(), Value("report"));
    ASSERT_TRUE(abandoned && !abandoned->ok());
    EXPECT_EQ(abandoned->error().code(), kErrorRemoteException);
    EXPECT_EQ(deferReply(), nullptr);
}

}  // namespace
}  // namespace plat::rpc::test
