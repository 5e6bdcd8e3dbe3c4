/*
 * Sends RouteMsg requests through a plat::RouteBackend and routes what comes back. stampAndSend
 * stamps each request with this process's pid and a fresh sequence number, and the backend answers
 * with an echo. sendMessage queues echoes under mutex_ and signals a run-loop source that drains
 * them. Changes arriving on the backend's descriptor are read on the same loop. handleMessage
 * sends messages carrying our pid to the reply handler registered for their sequence and posts all
 * other messages as notifications. Without a run loop nothing is queued or dispatched.
 */
#include "velt/RoutingSocket.h"

#include <unistd.h>

#include <cstring>

#include "plat/netlink_route_backend.h"
#include "plat/notification_center.h"
#include "plat/route_backend.h"
#include "plat/route_wire.h"
#include "plat/run_loop.h"
#include "velt/Logger.h"

namespace velt {

namespace rw = plat::route_wire;

RoutingSocket& RoutingSocket::sharedSocket() {
    // The function-local static is built once, on first call, with the netlink backend, the main
    // run loop and the shared logger.
    static RoutingSocket socket(std::make_unique<plat::NetlinkRouteBackend>(),
                                &plat::RunLoop::main(), plat::NotificationCenter::defaultCenter(),
                                Logger::shared());
    return socket;
}

RoutingSocket::RoutingSocket(std::unique_ptr<plat::RouteBackend> backend, plat::RunLoop* runLoop,
                             plat::NotificationCenter& center, Logger& logger)
    : backend_(std::move(backend)),
      center_(center),
      logger_(logger),
      pid_(static_cast<std::int32_t>(::getpid())) {
    // When the backend failed to open, no run-loop sources are added, and every later send fails
    // through hasSocket().
    if (!hasSocket()) {
        logger_.error("Failed to create routing socket");
        return;
    }
    // A null run loop leaves receives_ false, so sendMessage neither registers handlers nor queues
    // echoes.
    if (runLoop) {
        receives_ = true;
        echoSource_ = runLoop->addSignal([this] { drainEchoes(); }, plat::kCommonRunLoopModes);
        const int fd = backend_->changesFd();
        // The changes source is attached only when the backend exposes a descriptor.
        if (fd >= 0) {
            changesSource_ = runLoop->addFd(
                fd, plat::kReadable, [this](std::uint32_t) { readChanges(); },
                plat::kCommonRunLoopModes);
        }
    }
}

RoutingSocket::~RoutingSocket() = default;

bool RoutingSocket::hasSocket() const {
    return backend_ && backend_->isOpen();
}

// This only reports the number the next send would use and does not reserve it.
std::uint32_t RoutingSocket::nextSequence() const {
    return sequence_.load();
}

std::optional<std::int32_t> RoutingSocket::stampAndSend(const RouteMsg& message, Bytes* echo) {
    if (!hasSocket()) {
        return std::nullopt;
    }
    // fetch_add reserves the number atomically, so concurrent senders never share a sequence.
    const auto seq = static_cast<std::int32_t>(sequence_.fetch_add(1));
    const Bytes bytes = message.messageWithPid(pid_, seq);
    logger_.debug("Sending routing socket message {}", seq);
    int error = 0;
    auto answer = backend_->send(bytes, kSendTimeout, &error);
    if (!answer) {
        logger_.debug("Routing socket message {} not sent: {}", seq, std::strerror(error));
        return std::nullopt;
    }
    *echo = std::move(*answer);
    return seq;
}

bool RoutingSocket::sendMessage(const RouteMsg& message, ReplyHandler replyHandler) {
    Bytes echo;
    const auto seq = stampAndSend(message, &echo);
    if (!seq) {
        return false;
    }
    if (!receives_) {
        return true;
    }
    {
        std::lock_guard lock(mutex_);
        if (replyHandler) {
            // The handler is stored before the signal, so drainEchoes can find it by sequence. A
            // handler already stored under the same sequence is replaced.
            replyHandlers_[*seq] = std::move(replyHandler);
        }
        echoes_.push_back(std::move(echo));
        // The queue is capped at kMaxPendingEchoes, and the oldest echoes are dropped first.
        while (echoes_.size() > kMaxPendingEchoes) {
            echoes_.pop_front();
        }
    }
    // The signal makes the run loop call drainEchoes on its own thread.
    echoSource_->signal();
    return true;
}

// The echo goes straight back to the caller; no handler is run and nothing is queued.
std::optional<RoutingSocket::Bytes> RoutingSocket::sendMessageAndWait(const RouteMsg& message) {
    Bytes echo;
    const auto seq = stampAndSend(message, &echo);
    if (!seq) {
        return std::nullopt;
    }
    logger_.debug("Handling reply to routing socket message {}", *seq);
    return echo;
}

void RoutingSocket::addReplyHandler(ReplyHandler replyHandler, std::int32_t seq) {
    std::lock_guard lock(mutex_);
    replyHandlers_[seq] = std::move(replyHandler);
}

const RoutingSocket::Bytes* RoutingSocket::messageBytes(const plat::Notification& notification) {
    if (notification.name != RoutingSocketMessageNotification) {
        return nullptr;
    }
    return static_cast<const Bytes*>(notification.object);
}

void RoutingSocket::drainEchoes() {
    std::deque<Bytes> echoes;
    {
        std::lock_guard lock(mutex_);
        // The queue is swapped out under the lock and handled after it is released, so handlers
        // can send again without holding mutex_.
        echoes.swap(echoes_);
    }
    for (const Bytes& echo : echoes) {
        handleMessage(echo);
    }
}

void RoutingSocket::readChanges() {
    for (const Bytes& change : backend_->readChanges()) {
        handleMessage(change);
    }
}

void RoutingSocket::handleMessage(const Bytes& message) {
    // A message is rejected if it is shorter than a header or if its length field disagrees with
    // its actual size.
    if (message.size() < rw::kHeaderLength ||
        rw::loadU16(message, rw::kMsglenOffset) != message.size()) {
        logger_.warning("Skipping malformed routing socket message ({} bytes)", message.size());
        return;
    }
    const std::int32_t pid = rw::loadI32(message, rw::kPidOffset);
    const std::int32_t seq = rw::loadI32(message, rw::kSeqOffset);
    // A message carrying our pid is a reply. Its handler is removed under the lock and called
    // outside it, so each handler runs at most once, and a reply with no handler is dropped rather
    // than posted.
    if (pid == pid_) {
        logger_.debug("Handling reply to routing socket message {}", seq);
        ReplyHandler handler;
        {
            std::lock_guard lock(mutex_);
            auto it = replyHandlers_.find(seq);
            if (it != replyHandlers_.end()) {
                handler = std::move(it->second);
                replyHandlers_.erase(it);
            }
        }
        if (handler) {
            handler(*this, message);
        }
        return;
    }
    logger_.debug("Handling routing socket message {}/{}", pid, seq);
    // The notification's object points at the caller's bytes, which messageBytes hands back to
    // observers.
    center_.post(plat::Notification{RoutingSocketMessageNotification, &message, {}});
}

}  // namespace velt
