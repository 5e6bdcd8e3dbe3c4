#pragma once
// Remote objects over a Unix stream socket: the link between the application and veltd.
//
// Wire: length-prefixed frames (4-byte big-endian length, then the message as JSON in the Value
// codec); a frame larger than kMaxFrameSize, a message of more than kMaxMessageValues values or
// nested deeper than kMaxMessageDepth, a malformed frame or an unknown message kind closes the
// connection (logged). Messages: call (request id, target object id, method, arguments, and
// whether the caller waits), reply (request id, result) and error reply (request id, error).
//
// Objects cross by reference: an exported object is sent as a reference value ({"$ref": id}), and
// the far side gets a RemoteObject proxy whose calls travel back over the same connection. Every
// other value crosses by copy. Each exported object answers only the methods it lists (a
// whitelist); a call of any other method gets an error reply and is logged. Exported objects stay
// alive (and callable) as long as the connection lives or until they are released; only local
// objects can be exported.
//
// One-way calls are delivered in order and return once written. Waiting calls block the caller
// until the far side has handled the call; while a call waits, incoming calls on the same
// connection are served (so neither side deadlocks when both call each other). Writing a message
// must finish within the send time-out (5.0 s); there is no reply time-out unless the caller gives
// one (veltd's callbacks to the application give up after a bounded wait and read as NO).
//
// Threading: a Connection is a source on the run loop it is scheduled on (in the common modes),
// and owns no thread. Incoming calls are served on that loop's thread. Calls may be made from any
// thread; one lock orders the writes, so calls made one after another arrive in that order. A
// waiting call made on the loop's thread reads the connection itself (a private poll on its
// descriptor; no other source of the loop runs meanwhile); one made off the loop's thread blocks
// on a condition while the loop's thread reads the reply. A connection that was never scheduled
// is read by whichever thread waits for a reply. A Connection must be invalidated or destroyed
// before the thread of its loop ends.

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include "plat/clock.h"
#include "plat/error.h"
#include "plat/result.h"
#include "plat/value.h"

namespace plat {
class RunLoop;
}

namespace plat::rpc {

// What one message may make the receiver hold. The largest real message is veltd's diagnostics
// report (tool outputs and log tails, some hundred KiB); every other one is a few KiB (the
// certificate archives). The limits leave ample headroom above those, while a peer can no longer
// make the receiver buffer or build much more than a few MiB for a message.
inline constexpr std::size_t kMaxFrameSize = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxMessageValues = 64 * 1024;
inline constexpr int kMaxMessageDepth = 32;
// Connections a listener holds at once for one peer uid (being checked or served); more are closed
// at once, logged. The application needs one.
inline constexpr std::size_t kMaxConnectionsPerUid = 16;
inline constexpr Duration kSendTimeout = std::chrono::seconds(5);
// The bound a daemon puts on its own waiting calls back to a client, so a stalled client cannot
// stall the daemon: on expiry the call fails and its answer reads as NO.
inline constexpr Duration kCallbackReplyTimeout = std::chrono::seconds(5);

// Transport and dispatch errors (domain kErrorDomain).
inline constexpr const char* kErrorDomain = "plat.rpc";
enum ErrorCode : std::int64_t {
    kErrorConnectionInvalid = 1,  // closed, died, or never connected
    kErrorSendTimedOut = 2,       // the far side did not take the message within the send time-out
    kErrorReplyTimedOut = 3,      // no reply within the caller's time-out
    kErrorUnknownObject = 4,      // the target object is not exported on that connection
    kErrorMethodNotAllowed = 5,   // the target object does not list the method
    kErrorRemoteException = 6,    // the far side's handler threw
    kErrorMessageTooLarge = 7,    // the message exceeds kMaxFrameSize
    kErrorNotAuthorized = 8,      // the caller no longer passes its connection's call check
};

class Connection;
class RemoteObject;

// Runs on the connection's loop thread before each call the far side makes is dispatched: why the
// call is refused, nullopt to serve it. A refused call is not handled: a waiting one gets an error
// reply (kErrorNotAuthorized), and the connection is closed.
using CallCheck = std::function<std::optional<std::string>()>;

// Credentials of the peer process of a Unix socket (SO_PEERCRED), taken when the connection is
// made.
struct PeerCredentials {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

// An object served to the far side.
class Object {
  public:
    virtual ~Object() = default;
    // The methods the far side may call.
    virtual const std::set<std::string>& methods() const = 0;
    // Handles one call on the connection's run loop. A thrown std::exception becomes an error reply
    // (kErrorRemoteException; for a one-way call it is only logged). `connection` lets the object
    // resolve by-reference arguments (they arrive as RemoteObject proxies through
    // remoteObject(arg)). The arguments are the object's to keep or move from.
    virtual Value invoke(Connection& connection, const std::string& method,
                         Value::Array arguments) = 0;
};

// The reply to a waiting call, given later and from any thread: an object whose answer takes long
// (a report that runs tools) takes its call's reply with deferReply() during invoke(), returns at
// once (what it returns is then dropped) and answers when it has the result, so the connection's
// loop goes on serving meanwhile. The caller waits as for any reply. Answering twice, or after the
// connection is gone, does nothing; one destroyed unanswered answers an error
// (kErrorRemoteException), so a caller never waits for a reply that will not come. For a one-way
// call answer() does nothing. Thread-safe.
class DeferredReply {
  public:
    class Impl;
    explicit DeferredReply(std::shared_ptr<Impl> impl);
    ~DeferredReply();
    DeferredReply(const DeferredReply&) = delete;
    DeferredReply& operator=(const DeferredReply&) = delete;

    void answer(Result<Value> result);

  private:
    std::shared_ptr<Impl> impl_;
};

// The reply of the call being handled on this thread, taken away from invoke()'s return value;
// nullptr outside a handled call (a direct call of the same code), where the code answers by
// returning. At most once per call: a second request answers nullptr.
std::unique_ptr<DeferredReply> deferReply();

// A proxy for an object exported by the far side. Holds its connection weakly: once the connection
// is gone every call fails with kErrorConnectionInvalid. Thread-safe.
class RemoteObject {
  public:
    // Made only by Connection.
    class Key {
        Key() = default;
        friend class Connection;
    };
    RemoteObject(Key, std::weak_ptr<Connection> connection, std::int64_t id)
        : connection_(std::move(connection)), id_(id) {}

    // A one-way call. False when the connection is gone, the message is too large or the send
    // timed out (`error`, optional, says which).
    bool send(const std::string& method, Value::Array arguments = {}, Error* error = nullptr);
    // A waiting call: the far side's result, or an error (a transport error of kErrorDomain, or the
    // error reply the far side sent). `timeout` nullopt waits as long as the connection lives.
    Result<Value> call(const std::string& method, Value::Array arguments = {},
                       std::optional<Duration> timeout = std::nullopt);
    bool isValid() const;
    std::int64_t objectId() const { return id_; }

  private:
    std::weak_ptr<Connection> connection_;
    std::int64_t id_;
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    class Key {
        Key() = default;
        friend class Connection;
    };
    explicit Connection(Key);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects to a Unix stream socket path; nullptr (and `error`, optional, set) when it cannot.
    static std::shared_ptr<Connection> connect(const std::string& socketPath,
                                               Error* error = nullptr);
    // Wraps a connected Unix stream socket (taken over; made close-on-exec). Reads never wait;
    // a send waits at most the send time-out.
    static std::shared_ptr<Connection> adopt(int fd);

    // Makes the connection serve on `loop` (default: the calling thread's loop), in the common
    // modes. Call once, before the first waiting call; from another thread the registration is
    // posted to `loop`.
    void schedule(RunLoop* loop = nullptr);

    // The object the far side gets from rootProxy().
    void setRootObject(std::shared_ptr<Object> root);
    bool hasRootObject() const;
    // The far side's root object; nullptr when the connection is no longer valid.
    std::shared_ptr<RemoteObject> rootProxy();

    // A value that crosses as a reference to `object` (kept alive while the connection lives;
    // exporting the same object again gives the same reference).
    Value exportObject(std::shared_ptr<Object> object);
    // Drops the connection's hold on the object `reference` (a value exportObject gave) names: a
    // later call of it from the far side gets kErrorUnknownObject. For an object the far side no
    // longer uses, so that a long-lived connection does not keep every object it ever carried.
    // Nothing happens for the root object or a value that is no reference of this connection.
    void releaseObject(const Value& reference);
    // How many objects the connection keeps exported, the root object included.
    std::size_t exportedObjectCount() const;
    // The proxy for a reference value received from the far side; nullptr when `value` is not one.
    std::shared_ptr<RemoteObject> remoteObject(const Value& value);

    // Connection-died event: runs once on the loop's thread (at once when never scheduled) after
    // the connection was closed by the far side, failed, or was invalidated. Destroying the
    // connection does not run it.
    void onDied(std::function<void()> handler);
    bool isValid() const;
    // Closes the connection: waiting calls fail with kErrorConnectionInvalid, died handlers run.
    void invalidate();
    PeerCredentials peerCredentials() const;
    // Every call from the far side passes `check` first (see CallCheck). Set before schedule().
    void setCallCheck(CallCheck check);

    // Time allowed for writing one message (default kSendTimeout). Thread-safe.
    void setSendTimeout(Duration timeout);
    // The unified-log subsystem the connection logs under (category "rpc"; default "plat.rpc").
    void setLogSubsystem(const std::string& subsystem);

    class Impl;

  private:
    friend class RemoteObject;
    friend class DeferredReply::Impl;
    std::shared_ptr<Impl> impl_;
};

// Serves a listening socket on a run loop (its fd source is in the common modes): each accepted
// connection is counted against its peer's uid (beyond kMaxConnectionsPerUid it is closed at once,
// logged once until the uid is below the limit again), then passes the gate, which may take its
// time: until its verdict the connection is held and nothing it sends is read, while the loop goes
// on serving everyone else. A refused connection is closed (the gate logs why); an admitted one
// gets a fresh root object from `rootFactory`, is scheduled on the same loop, and is announced
// through onConnection (the connection-initialised event); a gate that admits with a call check
// has it run before each of the connection's calls (Connection::setCallCheck). The listener keeps
// each admitted connection alive until it dies; destroying the listener closes the listening socket
// and the connections still waiting for a verdict, and lets go of the others (they live on while
// others hold them). Loop thread only.
class Listener {
  public:
    // The gate's decision: refused (false), admitted (true), or admitted with a check each of its
    // calls must pass first (admit(check)). Copyable; from a callable taking (bool) or
    // (bool, CallCheck).
    class Verdict {
      public:
        Verdict() = default;  // empty: not to be called
        template <typename F,
                  std::enable_if_t<!std::is_same_v<std::decay_t<F>, Verdict> &&
                                       std::is_invocable_v<std::decay_t<F>&, bool, CallCheck>,
                                   int> = 0>
        Verdict(F decide)  // NOLINT(google-explicit-constructor)
            : decide_(std::move(decide)) {}
        template <typename F,
                  std::enable_if_t<!std::is_same_v<std::decay_t<F>, Verdict> &&
                                       !std::is_invocable_v<std::decay_t<F>&, bool, CallCheck> &&
                                       std::is_invocable_v<std::decay_t<F>&, bool>,
                                   int> = 0>
        Verdict(F decide)  // NOLINT(google-explicit-constructor)
            : decide_([decide = std::move(decide)](bool admit, const CallCheck&) mutable {
                  decide(admit);
              }) {}

        void operator()(bool admit) const { decide_(admit, nullptr); }
        void admit(CallCheck check) const { decide_(true, std::move(check)); }

      private:
        std::function<void(bool, CallCheck)> decide_;
    };
    // Decides whether a peer is served: calls `verdict` exactly once, on the listener's loop
    // thread, during the call or later (a verdict for a listener that is gone is ignored).
    // `pidfd` refers to the peer process as it was when it connected (-1 when the kernel cannot
    // say), so that a check can tell whether a process it looked at by pid is still that peer; it
    // is valid during the call only.
    using Gate = std::function<void(const PeerCredentials& peer, int pidfd, Verdict verdict)>;
    // `fd` is a listening Unix stream socket (taken over). A null gate lets every peer in.
    Listener(int fd, std::function<std::shared_ptr<Object>()> rootFactory, Gate gate,
             RunLoop* loop = nullptr);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void onConnection(std::function<void(std::shared_ptr<Connection>)> handler);
    // Subsystem for the listener's own log lines and those of the connections it accepts.
    void setLogSubsystem(const std::string& subsystem);

    class Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace plat::rpc
