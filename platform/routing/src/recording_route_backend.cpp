#include "plat/recording_route_backend.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace plat {

namespace rw = route_wire;

RecordingRouteBackend::RecordingRouteBackend(int openError) : openError_(openError) {}

RecordingRouteBackend::~RecordingRouteBackend() = default;

// The timeout is ignored; every answer is immediate.
std::optional<RouteBackend::Bytes> RecordingRouteBackend::send(
    std::span<const std::uint8_t> message, std::chrono::milliseconds, int* error) {
    std::lock_guard lock(mutex_);
    auto fail = [&](int e) -> std::optional<Bytes> {
        if (error) {
            *error = e;
        }
        return std::nullopt;
    };
    if (openError_ != 0) {
        return fail(openError_);
    }
    // A failed send takes precedence over a refusal, is not recorded in sent_, and leaves
    // refuseNext_ pending for the following send.
    if (failNext_) {
        const int e = *failNext_;
        failNext_.reset();
        return fail(e);
    }
    sent_.emplace_back(message.begin(), message.end());

    int result = 0;
    // A refusal is recorded and echoed with the given errno, but the message is not decoded and
    // the table is not touched.
    if (refuseNext_) {
        result = *refuseNext_;
        refuseNext_.reset();
    } else {
        const auto decoded = rw::decodeRouteRequest(message);
        if (const int* e = std::get_if<int>(&decoded)) {
            result = *e;
        } else {
            const auto& req = std::get<rw::RouteRequest>(decoded);
            Route route{req.family, req.destination, req.prefixLength, req.gateway};
            // Routes are the same when family, destination and prefix length match; the gateway
            // does not count, so an add with a different gateway still gets EEXIST.
            auto same = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) {
                return r.family == route.family && r.destination == route.destination &&
                       r.prefixLength == route.prefixLength;
            });
            if (req.type == rw::kTypeAdd) {
                if (same != routes_.end()) {
                    result = EEXIST;
                } else {
                    routes_.push_back(std::move(route));
                }
            } else if (same == routes_.end() || (route.gateway && same->gateway != route.gateway)) {
                result = ESRCH;
            } else {
                routes_.erase(same);
            }
        }
    }
    Bytes echo(message.begin(), message.end());
    if (echo.size() >= rw::kHeaderLength) {
        rw::storeI32(echo, rw::kErrnoOffset, result);
    }
    return echo;
}

int RecordingRouteBackend::changesFd() {
    std::lock_guard lock(mutex_);
    if (!eventFd_) {
        // The eventfd is made on first use, starting at 1 if changes were posted before it
        // existed, so it is readable at once.
        eventFd_.reset(::eventfd(changes_.empty() ? 0 : 1, EFD_NONBLOCK | EFD_CLOEXEC));
    }
    return eventFd_.get();
}

std::vector<RouteBackend::Bytes> RecordingRouteBackend::readChanges() {
    std::lock_guard lock(mutex_);
    if (eventFd_) {
        std::uint64_t count;
        // Reading an eventfd resets its counter to 0, so the descriptor stops being readable until
        // the next postChange. The read fails harmlessly on a zero counter because the descriptor
        // is non-blocking.
        [[maybe_unused]] auto n = ::read(eventFd_.get(), &count, sizeof count);
    }
    std::vector<Bytes> out(std::make_move_iterator(changes_.begin()),
                           std::make_move_iterator(changes_.end()));
    changes_.clear();
    return out;
}

std::vector<RouteBackend::Bytes> RecordingRouteBackend::sentMessages() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::vector<RecordingRouteBackend::Route> RecordingRouteBackend::routes() const {
    std::lock_guard lock(mutex_);
    return routes_;
}

// No duplicate check is made, unlike an add through send().
void RecordingRouteBackend::addRoute(Route route) {
    std::lock_guard lock(mutex_);
    routes_.push_back(std::move(route));
}

void RecordingRouteBackend::failNextSend(int error) {
    std::lock_guard lock(mutex_);
    failNext_ = error;
}

void RecordingRouteBackend::refuseNext(int error) {
    std::lock_guard lock(mutex_);
    refuseNext_ = error;
}

void RecordingRouteBackend::postChange(Bytes message) {
    std::lock_guard lock(mutex_);
    changes_.push_back(std::move(message));
    // Before changesFd() is called there is no eventfd to signal; the queued change is still
    // counted when the eventfd is later made.
    if (eventFd_) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(eventFd_.get(), &one, sizeof one);
    }
}

}  // namespace plat
