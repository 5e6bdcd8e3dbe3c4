#pragma once
// Private state of a connection, shared by Connection, RemoteObject and Listener.

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "plat/rpc.h"
#include "plat/run_loop.h"
#include "plat/system_log.h"
#include "plat/unique_fd.h"

namespace plat::rpc {

Error makeError(ErrorCode code, const std::string& description);
Error posixError(int err, const std::string& what);

// Locks: `sendMutex_` orders whole frames on the wire and is taken before `mutex_` (never the
// other way round); `readMutex_` gives one thread at a time the reading role (the loop's thread,
// possibly nested in its own handlers, or a waiting caller on an unscheduled connection);
// `mutex_` guards the rest.
class Connection::Impl {
  public:
    explicit Impl(int fd);
    ~Impl();

    struct Pending {
        bool done = false;
        std::optional<Value> value;
        std::optional<Error> error;
    };

    bool isValid() const;
    void registerSource();  // loop thread
    void onReadable();      // loop thread
    enum class ReadResult { Read, WouldBlock, Failed };
    // Makes room for a read after the unhandled input (read role only).
    void reserveInput();
    // Reads what the socket holds (one chunk at most) and handles the complete frames.
    ReadResult readAndProcess();
    void processFrames();
    void handleMessage(Value message);
    void handleReply(std::int64_t id, std::optional<Value> value, std::optional<Error> error);
    void handleCall(std::int64_t id, std::int64_t objectId, const std::string& method,
                    Value::Array arguments, bool waits);
    // Writes the reply (or error reply) to waiting call `id`; any thread.
    void sendReply(std::int64_t id, const std::string& method, std::optional<Error> error,
                   Value result);
    bool writeMessage(const Value& message, Error* error);
    bool send(std::int64_t objectId, const std::string& method, Value::Array arguments,
              Error* error);
    Result<Value> call(std::int64_t objectId, const std::string& method, Value::Array arguments,
                       std::optional<Duration> timeout);
    // Closes the connection once: fails the waiting calls, logs `reason`, runs the died handlers.
    void fail(const std::string& reason, LogType type);
    void log(LogType type, const std::string& message) const;

    const UniqueFd fd_;
    std::weak_ptr<Connection> owner_;
    PeerCredentials peer_;
    std::atomic<RunLoop*> loop_{nullptr};
    std::unique_ptr<FdSource> source_;  // loop thread only

    std::recursive_mutex readMutex_;
    // Received bytes not yet handled are [inBegin_, inEnd_) of inbuf_ (inCap_ bytes); read role
    // only. The socket is read straight into it and frames are parsed where they lie. A buffer
    // grown for large frames is kept while they keep coming (smallInputFrames_ counts the frames
    // since the last large one), so a run of large calls does not allocate per frame.
    std::unique_ptr<char[]> inbuf_;
    std::size_t inCap_ = 0;
    std::size_t inBegin_ = 0;
    std::size_t inEnd_ = 0;
    int smallInputFrames_ = 0;

    // Guards outbuf_, which holds the frame being written (the length prefix, then the message
    // but for the long plain runs of its strings, listed in outSplices_ and sent from where they
    // lie), and outPieces_, the frame's pieces in order; all are reused for the next frame, and
    // outbuf_ is kept large on the same terms as inbuf_.
    std::mutex sendMutex_;
    std::string outbuf_;
    std::vector<JsonSplice> outSplices_;
    std::vector<iovec> outPieces_;
    int smallOutputFrames_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool valid_ = true;
    std::int64_t nextRequestId_ = 1;
    std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
    // Object id 0 is the root object; exported objects count up from 1.
    std::map<std::int64_t, std::shared_ptr<Object>> exports_;
    std::int64_t nextExportId_ = 1;
    std::vector<std::function<void()>> diedHandlers_;
    Duration sendTimeout_ = kSendTimeout;
    std::string logSubsystem_ = "plat.rpc";
    // Set before the connection serves; read by whichever thread handles calls.
    CallCheck callCheck_;
};

}  // namespace plat::rpc
