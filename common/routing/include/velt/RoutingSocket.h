#pragma once
// RoutingSocket: the process's routing socket.
//
// It stamps every outgoing RouteMsg with the process id and the next sequence number and hands it
// to the kernel (through a plat::RouteBackend). The kernel's echo of a message goes to the reply
// handler registered under its sequence number; every other routing message (a route change made
// by someone else) is posted as RoutingSocketMessageNotification.
//
// Threading: receiving happens on the run loop given at construction, in its common modes: echoes
// and changes are handled, and handlers and observers called, on that loop's thread only.
// sendMessage(), sendMessageAndWait() and addReplyHandler() may be called from any thread. A socket
// made without a run loop (the OpenVPN plug-in, which runs none) never receives: echoes of
// sendMessage() are dropped, and the kernel's answer is had only through sendMessageAndWait().
//
// Echoes of sendMessage() wait for the loop in a bounded queue; when the loop does not run, the
// oldest beyond the bound are dropped, as a full socket buffer would drop them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "velt/RouteMsg.h"

namespace plat {
class RouteBackend;
class RunLoop;
class FdSource;
class Signal;
class NotificationCenter;
struct Notification;
}  // namespace plat

namespace velt {

class Logger;

// Name of the notification that carries a routing message not sent by this process. Its object
// is the message's raw bytes (a const std::vector<std::uint8_t>*, valid during delivery only; see
// RoutingSocket::messageBytes()); it has no user information.
inline constexpr const char* RoutingSocketMessageNotification = "RoutingSocketMessageNotification";

class RoutingSocket {
  public:
    using Bytes = std::vector<std::uint8_t>;
    // Called on the run loop's thread with the socket and the raw bytes of the kernel's echo.
    using ReplyHandler = std::function<void(RoutingSocket&, const Bytes&)>;

    // How long a send may take, the kernel's answer included.
    static constexpr std::chrono::milliseconds kSendTimeout{1000};
    // Echoes kept for a run loop that has not handled them yet.
    static constexpr std::size_t kMaxPendingEchoes = 256;

    // The process's socket, made on the first call (which must not race another): the netlink
    // backend, the main run loop, the default notification centre and Logger::shared(). It lives
    // until the process ends.
    static RoutingSocket& sharedSocket();

    // `runLoop` may be null: see the class comment. When the backend is not open, this logs "Failed
    // to create routing socket" and every send answers false.
    RoutingSocket(std::unique_ptr<plat::RouteBackend> backend, plat::RunLoop* runLoop,
                  plat::NotificationCenter& center, Logger& logger);
    // Must run on the run loop's thread (it removes the loop's sources).
    ~RoutingSocket();
    RoutingSocket(const RoutingSocket&) = delete;
    RoutingSocket& operator=(const RoutingSocket&) = delete;

    // Sends `message` stamped with pid and the next sequence number. True when the kernel took
    // the message; a route the kernel refused is still true, the refusal being in the echo's
    // rtm_errno. With a handler and on success, the handler is stored for the echo. A failed send
    // uses up its sequence number all the same.
    bool sendMessage(const RouteMsg& message, ReplyHandler replyHandler = {});

    // The synchronous form for callers without a run loop: sends like sendMessage() and returns
    // the kernel's echo (its rtm_errno is the kernel's answer) instead of queueing it; nullopt
    // when the message was not sent.
    std::optional<Bytes> sendMessageAndWait(const RouteMsg& message);

    // Stores `replyHandler` under `seq` (replacing one stored there).
    void addReplyHandler(ReplyHandler replyHandler, std::int32_t seq);

    std::int32_t pid() const { return pid_; }
    bool hasSocket() const;
    // The sequence number the next send takes.
    std::uint32_t nextSequence() const;

    // The raw bytes a RoutingSocketMessageNotification carries.
    static const Bytes* messageBytes(const plat::Notification& notification);

  private:
    std::optional<std::int32_t> stampAndSend(const RouteMsg& message, Bytes* echo);
    void handleMessage(const Bytes& message);
    void drainEchoes();
    void readChanges();

    std::unique_ptr<plat::RouteBackend> backend_;
    plat::NotificationCenter& center_;
    Logger& logger_;
    const std::int32_t pid_;
    std::atomic<std::uint32_t> sequence_{0};

    mutable std::mutex mutex_;  // guards replyHandlers_ and echoes_
    std::map<std::int32_t, ReplyHandler> replyHandlers_;
    std::deque<Bytes> echoes_;

    bool receives_ = false;
    std::unique_ptr<plat::Signal> echoSource_;
    std::unique_ptr<plat::FdSource> changesSource_;
};

}  // namespace velt
