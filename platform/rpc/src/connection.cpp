/*
 * Carries framed JSON messages over one Unix stream socket for Connection, RemoteObject and
 * DeferredReply. Input is read into a reusable buffer, cut into length-prefixed frames, parsed,
 * and dispatched either as calls to exported objects or as replies to calls waiting in the pending
 * table. Impl's mutex_ guards the shared state (validity, pending calls, exports, request ids,
 * died handlers, send time-out, log subsystem); sendMutex_ keeps one frame on the wire at a time
 * and owns the output buffer; readMutex_ lets one thread read at a time. fail() is the single
 * one-way switch to invalid. A Connection is made by adopt() (directly or through connect()), then
 * scheduled so its fd source feeds onReadable().
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>

#include "connection_impl.h"
#include "plat/run_loop.h"

namespace plat::rpc {

namespace {

// The input buffer's usual size; it grows to the size of a larger frame while one is arriving.
constexpr std::size_t kReadChunk = 64 * 1024;
// Free room below which the buffer is compacted or grown before the next read.
constexpr std::size_t kMinReadRoom = 16 * 1024;
// A buffer grown beyond kKeptCapacity goes back to the usual size after this many frames of at
// most kReadChunk bytes in a row.
constexpr std::size_t kKeptCapacity = 4 * kReadChunk;
constexpr int kSmallFramesBeforeShrinking = 16;

// Counts a frame of `size` bytes towards giving a large buffer back: true when it is time.
bool countTowardsShrinking(int& smallFrames, std::size_t size, std::size_t capacity) {
    // A frame larger than the usual buffer breaks the streak of small ones.
    if (size > kReadChunk) {
        smallFrames = 0;
        return false;
    }
    // The streak only advances while the buffer is grown past kKeptCapacity; for such a buffer,
    // the 16th small frame in a row returns true.
    return capacity > kKeptCapacity && ++smallFrames >= kSmallFramesBeforeShrinking;
}

// Needs four readable bytes; 00 00 01 00 reads as 256.
std::uint32_t frameLength(const char* frame) {
    const auto* p = reinterpret_cast<const unsigned char*>(frame);
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// The poll time-out for `deadline`: -1 waits without limit, 0 means the deadline has passed, and
// otherwise it is the milliseconds left (2.3 ms left polls for 3). The value is capped at
// 1,000,000 to fit an int; call() loops and recomputes it, so the cap only splits a long wait.
int pollMillis(std::optional<TimePoint> deadline) {
    if (!deadline) {
        return -1;
    }
    auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) {
        return 0;
    }
    // Rounded up, so a wait never ends before its deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

// Writes the frame's 4-byte big-endian length prefix.
void putFrameLength(char* frame, std::size_t bodySize) {
    // Only the low 32 bits are written; writeMessage has already refused any body over
    // kMaxFrameSize.
    const auto n = static_cast<std::uint32_t>(bodySize);
    for (int i = 0; i < 4; ++i) {
        frame[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
    }
}

// Built member by member: an initializer list would copy the arguments.
Value callMessage(std::int64_t id, std::int64_t objectId, const std::string& method,
                  Value::Array arguments, bool waits) {
    // The keys k, id, obj, m, a and w are the ones handleMessage requires of a call; w set to
    // false marks a one-way call.
    Value::Dict message;
    message.emplace("k", Value("call"));
    message.emplace("id", Value(id));
    message.emplace("obj", Value(objectId));
    message.emplace("m", Value(method));
    message.emplace("a", Value(std::move(arguments)));
    message.emplace("w", Value(waits));
    return Value(std::move(message));
}

// Gives nullptr when the key is absent, and otherwise the member's asString(), which callers also
// treat as absent when null; intMember does the same for integers.
const std::string* stringMember(const Value::Dict& d, const char* key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : it->second.asString();
}

const std::int64_t* intMember(const Value::Dict& d, const char* key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : it->second.asInt();
}

}  // namespace

// Errors of the connection's own domain carry just a localized description.
Error makeError(ErrorCode code, const std::string& description) {
    return Error(kErrorDomain, code, Value::Dict{{kLocalizedDescriptionKey, Value(description)}});
}

Error posixError(int err, const std::string& what) {
    return Error(plat::kPOSIXErrorDomain, err,
                 Value::Dict{{kLocalizedDescriptionKey, Value(what + ": " + std::strerror(err))}});
}

// ---- Connection::Impl ----

Connection::Impl::Impl(int fd) : fd_(fd) {}

Connection::Impl::~Impl() {
    // Handles must go on the loop's thread; ~Connection sees to that.
    source_.reset();
}

// The subsystem is copied under the lock so that the log call runs without holding mutex_.
void Connection::Impl::log(LogType type, const std::string& message) const {
    std::string subsystem;
    {
        std::lock_guard lock(mutex_);
        subsystem = logSubsystem_;
    }
    SystemLog::Handle(subsystem, "rpc").log(type, message);
}

bool Connection::Impl::isValid() const {
    std::lock_guard lock(mutex_);
    return valid_;
}

// Runs only on the loop's thread. An existing source or an already failed connection returns
// early, so a posted registration that arrives after fail() adds nothing.
void Connection::Impl::registerSource() {
    RunLoop* loop = loop_.load();
    assert(loop != nullptr && loop->isCurrent());
    if (source_ || !isValid()) {
        return;
    }
    // The source holds the connection only weakly, so a scheduled connection is not kept alive by
    // its own loop.
    std::weak_ptr<Connection> weak = owner_;
    source_ = loop->addFd(
        fd_.get(), kReadable | kHangUp,
        [weak](std::uint32_t) {
            // Held for the whole handling: a handler may drop the owner's last reference.
            if (auto self = weak.lock()) {
                self->impl_->onReadable();
            }
        },
        kCommonRunLoopModes);
}

void Connection::Impl::onReadable() {
    // With try_lock, if another thread holds the reader lock for a waiting call, this event is
    // left to that thread instead of blocking the loop.
    std::unique_lock reader(readMutex_, std::try_to_lock);
    if (!reader.owns_lock()) {
        return;  // a thread waiting on an unscheduled connection is reading it
    }
    readAndProcess();
}

// Keeps inBegin_ <= inEnd_ <= inCap_, with the unhandled bytes being [inBegin_, inEnd_). Example:
// a 64 KiB buffer holds 10 bytes of a frame whose prefix says 100000. The frame is 100004 bytes,
// so needed becomes 100004, and the buffer grows to max(100004, min(131072, kMaxFrameSize + 4)) =
// 131072. processFrames refuses any length above kMaxFrameSize before this runs again, so a
// frame's own length never asks for more than kMaxFrameSize + 4.
void Connection::Impl::reserveInput() {
    const std::size_t unhandled = inEnd_ - inBegin_;
    // An empty buffer restarts at offset 0. This is also the only point where a grown buffer is
    // given back, so no unhandled bytes can be lost.
    if (unhandled == 0) {
        inBegin_ = inEnd_ = 0;
        if (inCap_ > kKeptCapacity && smallInputFrames_ >= kSmallFramesBeforeShrinking) {
            inbuf_.reset();  // large frames stopped coming: back to the usual size
            inCap_ = 0;
            smallInputFrames_ = 0;
        }
    }
    if (!inbuf_) {
        inbuf_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
        inCap_ = kReadChunk;
    }
    // Room for the whole frame that has begun to arrive (its length is known), else for a read
    // of a useful size.
    std::size_t needed = unhandled + kMinReadRoom;
    if (unhandled >= 4) {
        const std::size_t frame = 4 + std::size_t{frameLength(inbuf_.get() + inBegin_)};
        if (frame > unhandled) {
            needed = std::max(frame, std::min(needed, inCap_));
        }
    }
    // With enough room after inBegin_ and a tail that is not full, the next read goes straight
    // into the free space.
    if (inCap_ - inBegin_ >= needed && inCap_ > inEnd_) {
        return;
    }
    // The capacity suffices but the unhandled bytes sit too far in, so they are moved to the
    // front.
    if (inCap_ >= needed) {
        std::memmove(inbuf_.get(), inbuf_.get() + inBegin_, unhandled);
    } else {
        // Grown once to what the frame needs, not by doubling: a large frame is copied at most
        // once on its way in.
        const std::size_t capacity = std::max(needed, std::min(2 * inCap_, kMaxFrameSize + 4));
        auto grown = std::make_unique_for_overwrite<char[]>(capacity);
        std::memcpy(grown.get(), inbuf_.get() + inBegin_, unhandled);
        inbuf_ = std::move(grown);
        inCap_ = capacity;
    }
    inBegin_ = 0;
    inEnd_ = unhandled;
}

// Does one non-blocking recv, then handles every whole frame that has arrived. Read means bytes
// arrived, WouldBlock means none were ready, and Failed means the connection is or became invalid.
// On a peer close or a socket error, what had arrived is still processed before fail().
Connection::Impl::ReadResult Connection::Impl::readAndProcess() {
    if (!isValid()) {
        return ReadResult::Failed;
    }
    reserveInput();
    ssize_t n;
    do {
        n = ::recv(fd_.get(), inbuf_.get() + inEnd_, inCap_ - inEnd_, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // errno is saved before processFrames, whose handlers may change it.
    int err = errno;
    if (n > 0) {
        inEnd_ += static_cast<std::size_t>(n);
    } else if (n < 0 && err != EAGAIN && err != EWOULDBLOCK) {
        processFrames();
        fail("connection failed: " + std::string(std::strerror(err)), LogType::Error);
        return ReadResult::Failed;
    }
    processFrames();
    if (n == 0) {
        fail("connection closed by peer", LogType::Info);
        return ReadResult::Failed;
    }
    if (!isValid()) {
        return ReadResult::Failed;
    }
    return n > 0 ? ReadResult::Read : ReadResult::WouldBlock;
}

// Stops at an incomplete frame, leaving its bytes for the next read, or as soon as a handler
// invalidates the connection. A zero length, or one above kMaxFrameSize, fails the connection
// before any of its body is waited for.
void Connection::Impl::processFrames() {
    while (isValid()) {
        std::size_t avail = inEnd_ - inBegin_;
        if (avail < 4) {
            break;
        }
        const char* frame = inbuf_.get() + inBegin_;
        const std::uint32_t len = frameLength(frame);
        if (len == 0 || len > kMaxFrameSize) {
            fail("refused frame of " + std::to_string(len) + " bytes", LogType::Error);
            return;
        }
        if (avail < 4 + std::size_t{len}) {
            break;
        }
        std::string parseError;
        auto message = fromJson(std::string_view(frame + 4, len), &parseError,
                                JsonLimits{kMaxMessageValues, kMaxMessageDepth});
        // Taken out before it is handled: a nested wait inside the handler goes on with the next.
        inBegin_ += 4 + std::size_t{len};
        // Only the shrink counter is updated here; reserveInput acts on it once the buffer is
        // empty.
        countTowardsShrinking(smallInputFrames_, 4 + std::size_t{len}, inCap_);
        if (!message || message->asDict() == nullptr) {
            fail("malformed frame" + (parseError.empty() ? std::string() : ": " + parseError),
                 LogType::Error);
            return;
        }
        handleMessage(std::move(*message));
    }
}

// Every message needs a string k and an integer id. A call also needs obj, m, an array a and a
// boolean w; a reply needs r; an error needs an e that Error::fromValue accepts. Any gap fails the
// connection.
void Connection::Impl::handleMessage(Value message) {
    Value::Dict* d = message.asDict();
    assert(d != nullptr);
    const std::string* kind = stringMember(*d, "k");
    const std::int64_t* id = intMember(*d, "id");
    if (kind == nullptr || id == nullptr) {
        fail("malformed message: no kind or request id", LogType::Error);
        return;
    }
    if (*kind == "call") {
        const std::int64_t* object = intMember(*d, "obj");
        const std::string* method = stringMember(*d, "m");
        auto a = d->find("a");
        auto w = d->find("w");
        if (object == nullptr || method == nullptr || a == d->end() ||
            a->second.asArray() == nullptr || w == d->end() || w->second.asBool() == nullptr) {
            fail("malformed call message", LogType::Error);
            return;
        }
        // The arguments are moved out of the parsed message, which is not used after dispatch.
        handleCall(*id, *object, *method, std::move(*a->second.asArray()), *w->second.asBool());
    } else if (*kind == "reply") {
        auto r = d->find("r");
        if (r == d->end()) {
            fail("malformed reply message", LogType::Error);
            return;
        }
        handleReply(*id, std::move(r->second), std::nullopt);
    } else if (*kind == "error") {
        auto e = d->find("e");
        std::optional<Error> error = e == d->end() ? std::nullopt : Error::fromValue(e->second);
        if (!error) {
            fail("malformed error message", LogType::Error);
            return;
        }
        handleReply(*id, std::nullopt, std::move(error));
    } else {
        fail("unknown message kind \"" + *kind + "\"", LogType::Error);
    }
}

// Completes the pending call under mutex_ and wakes every waiter, each of which checks its own
// entry. A reply to an id that was handed out but is not pending, as for a one-way send or an
// abandoned wait, is dropped quietly. Only ids outside the range ever issued fail the connection.
void Connection::Impl::handleReply(std::int64_t id, std::optional<Value> value,
                                   std::optional<Error> error) {
    bool unknown = false;
    {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(id);
        if (it != pending_.end()) {
            it->second->value = std::move(value);
            it->second->error = std::move(error);
            it->second->done = true;
        } else {
            // A late reply to a call whose caller stopped waiting is dropped; a reply to a request
            // never made means the peer is confused, and nothing more it says is trusted.
            unknown = id <= 0 || id >= nextRequestId_;
        }
    }
    if (unknown) {
        fail("reply to unknown request " + std::to_string(id), LogType::Error);
        return;
    }
    cv_.notify_all();
}

// The call being handled on this thread (nested handlers stack their own).
struct CallContext {
    std::weak_ptr<Connection> connection;
    std::int64_t id = 0;
    std::string method;
    bool waits = false;
    bool deferred = false;
};
thread_local CallContext* tCurrentCall = nullptr;

// Holds what sendReply needs to answer later. The connection is held weakly, so a deferred reply
// never keeps it alive.
class DeferredReply::Impl {
  public:
    Impl(std::weak_ptr<Connection> connection, std::int64_t id, std::string method, bool waits)
        : connection_(std::move(connection)), id_(id), method_(std::move(method)), waits_(waits) {}

    void answer(Result<Value> result) {
        // exchange makes the first answer win across threads; every later one, the destructor's
        // included, returns here.
        if (answered_.exchange(true)) {
            return;
        }
        auto connection = connection_.lock();
        // A one-way call, or a connection already gone, sends nothing, though the answer still
        // counts as given.
        if (!waits_ || !connection) {
            return;
        }
        connection->impl_->sendReply(
            id_, method_,
            result.ok() ? std::optional<Error>() : std::optional<Error>(result.error()),
            result.ok() ? std::move(result).value() : Value());
    }

  private:
    std::weak_ptr<Connection> connection_;
    std::int64_t id_;
    std::string method_;
    bool waits_;
    std::atomic<bool> answered_{false};
};

DeferredReply::DeferredReply(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// An unanswered reply answers an error when destroyed; after a real answer this does nothing.
DeferredReply::~DeferredReply() {
    impl_->answer(Result<Value>(makeError(kErrorRemoteException, "The call was not answered.")));
}

void DeferredReply::answer(Result<Value> result) {
    impl_->answer(std::move(result));
}

std::unique_ptr<DeferredReply> deferReply() {
    CallContext* call = tCurrentCall;
    // Outside a handled call, or once this call's reply was taken, there is nothing to hand out.
    if (call == nullptr || call->deferred) {
        return nullptr;
    }
    // Marks the call so that handleCall drops invoke()'s return value instead of replying with it.
    call->deferred = true;
    return std::make_unique<DeferredReply>(std::make_shared<DeferredReply::Impl>(
        call->connection, call->id, call->method, call->waits));
}

// The order is: resolve the target, run the call check, check the object and its method list,
// invoke, and reply only for a waiting call that was not deferred. The call check runs before the
// object is looked at, so a refusal closes the connection even for an unknown object. An unknown
// object or method only gets an error reply and keeps the link.
void Connection::Impl::handleCall(std::int64_t id, std::int64_t objectId, const std::string& method,
                                  Value::Array arguments, bool waits) {
    // The strong reference keeps the connection alive while a handler may drop its last outside
    // holder.
    auto self = owner_.lock();
    if (!self) {
        return;
    }
    std::shared_ptr<Object> object;
    {
        std::lock_guard lock(mutex_);
        auto it = exports_.find(objectId);
        if (it != exports_.end()) {
            // The object is copied out under the lock, so a releaseObject during invoke() does not
            // destroy it mid-call.
            object = it->second;
        }
    }
    std::optional<Error> error;
    Value result;
    if (callCheck_) {
        if (auto refusal = callCheck_()) {
            const std::string why = "refused call of " + method + ": " + *refusal;
            if (waits) {
                // The refusal reply is written before fail() marks the connection invalid, because
                // writeMessage refuses once it is.
                sendReply(id, method, makeError(kErrorNotAuthorized, why), Value());
            }
            fail(why, LogType::Error);
            return;
        }
    }
    if (!object) {
        log(LogType::Error, "call of " + method + " on unknown object " + std::to_string(objectId));
        error = makeError(kErrorUnknownObject, "No such object.");
    } else if (object->methods().count(method) == 0) {
        log(LogType::Error, "refused call of " + method + ": not a method of the object");
        error = makeError(kErrorMethodNotAllowed, "Method " + method + " is not allowed.");
    } else {
        CallContext context{self, id, method, waits};
        CallContext* const outer = tCurrentCall;
        tCurrentCall = &context;
        // Restores the outer call on every way out of this block, the deferred return included.
        struct Restore {
            CallContext* outer;
            ~Restore() { tCurrentCall = outer; }
        } restore{outer};
        try {
            result = object->invoke(*self, method, std::move(arguments));
        } catch (const std::exception& e) {
            log(LogType::Error, "call of " + method + " failed: " + e.what());
            error = makeError(kErrorRemoteException, e.what());
        } catch (...) {
            // Nothing thrown by a handler may unwind into the run loop.
            log(LogType::Error, "call of " + method + " failed");
            error = makeError(kErrorRemoteException, "The call failed.");
        }
        if (context.deferred) {
            if (error) {
                // A handler that threw after taking its reply answered nothing it meant.
                log(LogType::Error, "call of " + method + " failed after deferring its reply");
            }
            // The DeferredReply now owns the answer; a reply sent here as well would answer twice.
            return;
        }
    }
    // A one-way call gets no reply, so its errors are only logged above.
    if (!waits) {
        return;
    }
    sendReply(id, method, std::move(error), std::move(result));
}

// Writes a reply or error message for request `id`; `method` only names the call in logs.
void Connection::Impl::sendReply(std::int64_t id, const std::string& method,
                                 std::optional<Error> error, Value result) {
    Value::Dict reply{{"id", Value(id)}};
    if (error) {
        reply.emplace("k", Value("error"));
        reply.emplace("e", error->toValue());
    } else {
        reply.emplace("k", Value("reply"));
        reply.emplace("r", std::move(result));
    }
    Error sendError(kErrorDomain, 0);
    if (writeMessage(Value(std::move(reply)), &sendError)) {
        return;
    }
    // A result too large for a frame is replaced by a small error reply. That second reply carries
    // an error, so this branch cannot recurse again.
    if (!error && sendError.code() == kErrorMessageTooLarge) {
        // An answer too large for a message: the caller is told so, and the link stays.
        log(LogType::Error, "reply to " + method + " is too large for a message");
        sendReply(id, method, makeError(kErrorMessageTooLarge, "The reply is too large."), Value());
        return;
    }
    if (isValid()) {
        // The caller waits for this reply; one that cannot be sent leaves it waiting forever.
        fail("reply to " + method + " not sent: " + sendError.localizedDescription(),
             LogType::Error);
    }
}

// Builds the frame in outbuf_, splits it into an iovec list and sends it, all under sendMutex_.
// Frames from different threads therefore never interleave, and outbuf_, outSplices_ and
// outPieces_ have one writer at a time.
bool Connection::Impl::writeMessage(const Value& message, Error* error) {
    // The frame is made in place behind its length prefix, in the buffer of the last one; the
    // long plain runs of its strings are sent from the value.
    std::lock_guard sendLock(sendMutex_);
    // Four placeholder bytes for the length prefix, filled in once the body's size is known.
    outbuf_.assign(4, '\0');
    outSplices_.clear();
    appendJson(outbuf_, message, outSplices_);
    outPieces_.clear();
    std::size_t frameSize = outbuf_.size();
    std::size_t at = 0;
    // Each splice names bytes to send at its offset in outbuf_ without copying them into it. The
    // pieces alternate buffer runs and splice bytes, so offsets must not decrease. A 30-byte
    // buffer with one 1000-byte splice at offset 20 gives pieces [0, 20), the 1000 bytes and [20,
    // 30), and a frameSize of 1030.
    for (const JsonSplice& splice : outSplices_) {
        outPieces_.push_back({outbuf_.data() + at, splice.offset - at});
        outPieces_.push_back({const_cast<char*>(splice.bytes.data()), splice.bytes.size()});
        frameSize += splice.bytes.size();
        at = splice.offset;
    }
    // The pieces point into outbuf_, so nothing may be appended to it from here on.
    outPieces_.push_back({outbuf_.data() + at, outbuf_.size() - at});
    // Counts the frame towards shrinking outbuf_ on every return, failed sends included.
    struct Release {
        Impl& impl;
        std::size_t frameSize;
        ~Release() {
            if (countTowardsShrinking(impl.smallOutputFrames_, frameSize,
                                      impl.outbuf_.capacity())) {
                std::string().swap(impl.outbuf_);
                impl.smallOutputFrames_ = 0;
            }
        }
    } release{*this, frameSize};
    // Checked before the prefix is written, so only lengths that fit are ever put in it.
    if (frameSize - 4 > kMaxFrameSize) {
        if (error) {
            *error = makeError(kErrorMessageTooLarge, "The message is too large.");
        }
        return false;
    }
    putFrameLength(outbuf_.data(), frameSize - 4);
    Duration timeout;
    {
        // Validity and the time-out are read once; a connection that fails during the send shows
        // up as a send error.
        std::lock_guard lock(mutex_);
        if (!valid_) {
            if (error) {
                *error = makeError(kErrorConnectionInvalid, "The connection is invalid.");
            }
            return false;
        }
        timeout = sendTimeout_;
    }
    const TimePoint deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t written = 0;
    std::size_t firstPiece = 0;  // the first piece not wholly written
    // First without waiting; what the socket does not take at once is sent with a blocking send
    // bounded by the time left (SO_SNDTIMEO), which sleeps in the kernel until the whole rest is
    // out instead of coming back once per buffer of room.
    int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
    // Loops until every byte is out; each pass sends from the first unfinished piece.
    while (written < frameSize) {
        if (flags == MSG_NOSIGNAL) {
            const auto left = std::chrono::ceil<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            // Splits the remaining microseconds: 2,500,000 becomes 2 seconds and 500,000
            // microseconds.
            const timeval wait{static_cast<time_t>(left.count() / 1000000),
                               static_cast<suseconds_t>(left.count() % 1000000)};
            // A zero time-out would mean no limit.
            if (left.count() <= 0 ||
                ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) {
                // A blocking send that runs into SO_SNDTIMEO returns EAGAIN, and the next pass
                // lands here with no time left.
                if (error) {
                    *error = makeError(kErrorSendTimedOut, "The send timed out.");
                }
                if (written > 0) {
                    // Half a frame is on the wire: the stream cannot carry another message.
                    fail("send timed out in the middle of a message", LogType::Error);
                } else {
                    log(LogType::Error, "send timed out");
                }
                return false;
            }
        }
        msghdr gathered{};
        gathered.msg_iov = outPieces_.data() + firstPiece;
        // At most IOV_MAX pieces go in one send; the rest go on later passes.
        gathered.msg_iovlen = std::min<std::size_t>(outPieces_.size() - firstPiece, IOV_MAX);
        const ssize_t n = ::sendmsg(fd_.get(), &gathered, flags);
        const int err = errno;
        // Wait from the second send on (a timed-out wait finds no time left above).
        flags = MSG_NOSIGNAL;
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            // Advances the pieces past the bytes taken, trimming a partly sent piece in place.
            for (auto left = static_cast<std::size_t>(n); left > 0;) {
                iovec& piece = outPieces_[firstPiece];
                const std::size_t taken = std::min(left, piece.iov_len);
                piece.iov_base = static_cast<char*>(piece.iov_base) + taken;
                piece.iov_len -= taken;
                left -= taken;
                if (piece.iov_len == 0) {
                    ++firstPiece;
                }
            }
            continue;
        }
        // Interrupted or full: the send is tried again, now blocking and bounded by the deadline.
        if (n < 0 && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)) {
            continue;
        }
        if (error) {
            *error = makeError(kErrorConnectionInvalid, "The connection is invalid.");
        }
        // Any other error breaks the stream and fails the connection.
        fail("send failed: " + std::string(std::strerror(err)), LogType::Info);
        return false;
    }
    return true;
}

// A one-way call still takes a request id, but it is never pending, so handleReply would drop a
// reply to it.
bool Connection::Impl::send(std::int64_t objectId, const std::string& method,
                            Value::Array arguments, Error* error) {
    std::int64_t id;
    {
        std::lock_guard lock(mutex_);
        id = nextRequestId_++;
    }
    return writeMessage(callMessage(id, objectId, method, std::move(arguments), false), error);
}

// Registers the pending entry before writing, so a reply that comes back before the wait starts is
// still found. A thread allowed to read (the connection is unscheduled, or this is the loop's own
// thread) drives the socket itself. Any other thread sleeps on cv_, which handleReply and fail()
// signal.
Result<Value> Connection::Impl::call(std::int64_t objectId, const std::string& method,
                                     Value::Array arguments, std::optional<Duration> timeout) {
    auto pending = std::make_shared<Pending>();
    std::int64_t id;
    {
        std::lock_guard lock(mutex_);
        if (!valid_) {
            return makeError(kErrorConnectionInvalid, "The connection is invalid.");
        }
        id = nextRequestId_++;
        pending_.emplace(id, pending);
    }
    auto forget = [&] {
        std::lock_guard lock(mutex_);
        pending_.erase(id);
    };
    Error sendError(kErrorDomain, 0);
    // On a failed write, the entry is removed and the send error becomes the call's result.
    if (!writeMessage(callMessage(id, objectId, method, std::move(arguments), true), &sendError)) {
        forget();
        return sendError;
    }

    std::optional<TimePoint> deadline;
    if (timeout) {
        deadline = std::chrono::steady_clock::now() + *timeout;
    }
    RunLoop* loop = loop_.load();
    // For a scheduled connection, off the loop's thread it is the loop that reads, so this thread
    // must not.
    const bool mayRead = loop == nullptr || loop->isCurrent();
    auto isDone = [this](const Pending& p) {
        std::lock_guard lock(mutex_);
        return p.done;
    };
    std::unique_lock lock(mutex_);
    // pending->done is read under mutex_; handleReply and fail() set it under the same lock.
    while (!pending->done) {
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            break;
        }
        if (mayRead) {
            lock.unlock();
            std::unique_lock reader(readMutex_, std::try_to_lock);
            if (reader.owns_lock()) {
                // Serve this connection alone until something arrives: incoming calls are handled
                // here (the far side may be waiting on us) and the reply is collected. What has
                // arrived already is read at once; the socket is polled only once it is empty.
                if (readAndProcess() == ReadResult::WouldBlock && !isDone(*pending)) {
                    pollfd pfd{fd_.get(), POLLIN, 0};
                    if (::poll(&pfd, 1, pollMillis(deadline)) > 0) {
                        readAndProcess();
                    }
                }
                reader.unlock();
                cv_.notify_all();  // another waiting thread may take over reading
                lock.lock();
            } else {
                lock.lock();
                // Another thread reads; look again soon in case it stops reading first.
                auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
                cv_.wait_until(lock, deadline ? std::min(*deadline, slice) : slice);
            }
        } else if (deadline) {
            cv_.wait_until(lock, *deadline);
        } else {
            cv_.wait(lock);
        }
    }
    // The entry is removed in every case, so a late reply after a time-out is dropped as one whose
    // caller stopped waiting.
    pending_.erase(id);
    if (pending->done) {
        if (pending->error) {
            return std::move(*pending->error);
        }
        // A reply without a value reads as a default Value.
        return std::move(pending->value).value_or(Value());
    }
    return makeError(kErrorReplyTimedOut, "No reply within the time-out.");
}

// Its body runs at most once. The first caller flips valid_, finishes every pending call with
// kErrorConnectionInvalid and takes the died handlers, which run outside the lock. Without a loop
// they run at once on this thread. With a loop, the fd source is invalidated on the loop's thread
// (directly or posted) and the handlers are posted there.
void Connection::Impl::fail(const std::string& reason, LogType type) {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lock(mutex_);
        if (!valid_) {
            return;
        }
        valid_ = false;
        for (auto& [id, p] : pending_) {
            if (!p->done) {
                p->error = makeError(kErrorConnectionInvalid, "The connection is invalid.");
                p->done = true;
            }
        }
        handlers.swap(diedHandlers_);
    }
    // Logged before the far side can see the close, so the log orders with what it sees.
    log(type, reason);
    cv_.notify_all();
    // Wakes a thread polling the descriptor and tells the far side at once.
    ::shutdown(fd_.get(), SHUT_RDWR);
    RunLoop* loop = loop_.load();
    if (loop == nullptr) {
        for (auto& h : handlers) {
            h();
        }
        return;
    }
    std::weak_ptr<Connection> weak = owner_;
    // Weak, so a posted stop does not keep a destroyed connection alive.
    auto stopSource = [weak] {
        if (auto self = weak.lock(); self && self->impl_->source_) {
            self->impl_->source_->invalidate();
        }
    };
    if (loop->isCurrent()) {
        if (source_) {
            source_->invalidate();
        }
    } else {
        loop->post(stopSource);
    }
    if (!handlers.empty()) {
        loop->post([handlers = std::move(handlers)] {
            for (const auto& h : handlers) {
                h();
            }
        });
    }
}

// ---- Connection ----

Connection::Connection(Key) {}

// Marks the connection invalid and drops the died handlers, so they never run for it. Off the
// loop's thread, the socket is shut down now and Impl is handed to the loop to be destroyed there,
// together with its fd source. Otherwise Impl goes with this object.
Connection::~Connection() {
    if (!impl_) {
        return;
    }
    {
        std::lock_guard lock(impl_->mutex_);
        impl_->valid_ = false;
        impl_->diedHandlers_.clear();
    }
    RunLoop* loop = impl_->loop_.load();
    if (loop != nullptr && !loop->isCurrent()) {
        // The fd source belongs to the loop's thread; the descriptor stays open until it is gone.
        ::shutdown(impl_->fd_.get(), SHUT_RDWR);
        loop->post([impl = std::move(impl_)]() mutable { impl.reset(); });
    }
}

std::shared_ptr<Connection> Connection::connect(const std::string& socketPath, Error* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must be non-empty and leave room for the terminating zero in sun_path, which addr{}
    // already holds.
    if (socketPath.empty() || socketPath.size() >= sizeof(addr.sun_path)) {
        if (error) {
            *error = posixError(ENAMETOOLONG, "bad socket path \"" + socketPath + "\"");
        }
        return nullptr;
    }
    std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        if (error) {
            *error = posixError(errno, "socket");
        }
        return nullptr;
    }
    int r;
    do {
        r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        if (error) {
            *error = posixError(errno, "connect to " + socketPath);
        }
        return nullptr;
    }
    // The descriptor is released to adopt, which owns it from then on.
    return adopt(fd.release());
}

// Impl keeps a weak owner_ so its callbacks can reach the Connection without keeping it alive.
// When SO_PEERCRED fails, the credentials stay at their -1 defaults.
std::shared_ptr<Connection> Connection::adopt(int fd) {
    // Blocking, so that a send can sleep in the kernel for its bounded time (see writeMessage);
    // every read asks not to wait.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    auto connection = std::make_shared<Connection>(Key{});
    connection->impl_ = std::make_shared<Impl>(fd);
    connection->impl_->owner_ = connection;
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        connection->impl_->peer_ = PeerCredentials{cred.pid, cred.uid, cred.gid};
    }
    return connection;
}

// The first loop given wins through compare_exchange. Scheduling again on the same loop returns
// quietly; scheduling on another loop asserts. From a foreign thread the registration is posted
// and holds the connection weakly.
void Connection::schedule(RunLoop* loop) {
    if (loop == nullptr) {
        loop = &RunLoop::current();
    }
    RunLoop* expected = nullptr;
    if (!impl_->loop_.compare_exchange_strong(expected, loop)) {
        assert(expected == loop && "rpc: connection scheduled on two loops");
        return;
    }
    if (loop->isCurrent()) {
        impl_->registerSource();
        return;
    }
    std::weak_ptr<Connection> weak = weak_from_this();
    loop->post([weak] {
        if (auto self = weak.lock()) {
            self->impl_->registerSource();
        }
    });
}

// The root is export id 0. A null root removes it, after which the far side's calls on object 0
// get kErrorUnknownObject.
void Connection::setRootObject(std::shared_ptr<Object> root) {
    std::lock_guard lock(impl_->mutex_);
    if (root) {
        impl_->exports_[0] = std::move(root);
    } else {
        impl_->exports_.erase(0);
    }
}

bool Connection::hasRootObject() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->exports_.count(0) != 0;
}

std::shared_ptr<RemoteObject> Connection::rootProxy() {
    if (!isValid()) {
        return nullptr;
    }
    // Id 0 names the far side's root, whether or not it has set one.
    return std::make_shared<RemoteObject>(RemoteObject::Key{}, weak_from_this(), 0);
}

// Looks the object up by pointer among the non-root exports first, so exporting it again reuses
// its id. The root is skipped, so exporting the root object this way gives it a second id of its
// own. The scan is linear in the number of exports.
Value Connection::exportObject(std::shared_ptr<Object> object) {
    assert(object);
    std::lock_guard lock(impl_->mutex_);
    for (const auto& [id, exported] : impl_->exports_) {
        if (id != 0 && exported == object) {
            return Value(Value::Dict{{"$ref", Value(id)}});
        }
    }
    std::int64_t id = impl_->nextExportId_++;
    impl_->exports_.emplace(id, std::move(object));
    return Value(Value::Dict{{"$ref", Value(id)}});
}

void Connection::releaseObject(const Value& reference) {
    const Value::Dict* d = reference.asDict();
    // Only a dict whose single member is an integer $ref counts; id 0, the root, is never
    // released.
    const std::int64_t* id = d != nullptr && d->size() == 1 ? intMember(*d, "$ref") : nullptr;
    if (id == nullptr || *id == 0) {
        return;
    }
    std::shared_ptr<Object> released;
    {
        std::lock_guard lock(impl_->mutex_);
        const auto it = impl_->exports_.find(*id);
        if (it == impl_->exports_.end()) {
            return;
        }
        released = std::move(it->second);
        impl_->exports_.erase(it);
    }
    // `released` ends here, outside the lock: its destructor may call into this connection.
}

std::size_t Connection::exportedObjectCount() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->exports_.size();
}

std::shared_ptr<RemoteObject> Connection::remoteObject(const Value& value) {
    const Value::Dict* d = value.asDict();
    if (d == nullptr || d->size() != 1) {
        return nullptr;
    }
    const std::int64_t* id = intMember(*d, "$ref");
    // Negative ids are refused, and 0 gives the far side's root. The id is not checked against
    // what the far side exports.
    if (id == nullptr || *id < 0) {
        return nullptr;
    }
    return std::make_shared<RemoteObject>(RemoteObject::Key{}, weak_from_this(), *id);
}

// A handler added after the connection died still runs once: posted to the loop, or at once when
// the connection was never scheduled.
void Connection::onDied(std::function<void()> handler) {
    {
        std::lock_guard lock(impl_->mutex_);
        if (impl_->valid_) {
            impl_->diedHandlers_.push_back(std::move(handler));
            return;
        }
    }
    if (RunLoop* loop = impl_->loop_.load()) {
        loop->post(std::move(handler));
    } else {
        handler();
    }
}

bool Connection::isValid() const {
    return impl_->isValid();
}

void Connection::invalidate() {
    impl_->fail("connection invalidated", LogType::Info);
}

PeerCredentials Connection::peerCredentials() const {
    return impl_->peer_;
}

void Connection::setSendTimeout(Duration timeout) {
    std::lock_guard lock(impl_->mutex_);
    // Takes effect from the next message written.
    impl_->sendTimeout_ = timeout;
}

void Connection::setCallCheck(CallCheck check) {
    // Stored without a lock while handleCall reads it on the loop's thread, hence the header's
    // rule to set it before schedule().
    impl_->callCheck_ = std::move(check);
}

void Connection::setLogSubsystem(const std::string& subsystem) {
    std::lock_guard lock(impl_->mutex_);
    impl_->logSubsystem_ = subsystem;
}

// ---- RemoteObject ----

bool RemoteObject::send(const std::string& method, Value::Array arguments, Error* error) {
    // The strong reference keeps the connection alive for the whole send.
    auto connection = connection_.lock();
    if (!connection) {
        if (error) {
            *error = makeError(kErrorConnectionInvalid, "The connection is invalid.");
        }
        return false;
    }
    return connection->impl_->send(id_, method, std::move(arguments), error);
}

Result<Value> RemoteObject::call(const std::string& method, Value::Array arguments,
                                 std::optional<Duration> timeout) {
    auto connection = connection_.lock();
    if (!connection) {
        return makeError(kErrorConnectionInvalid, "The connection is invalid.");
    }
    return connection->impl_->call(id_, method, std::move(arguments), timeout);
}

bool RemoteObject::isValid() const {
    auto connection = connection_.lock();
    return connection && connection->isValid();
}

}  // namespace plat::rpc
