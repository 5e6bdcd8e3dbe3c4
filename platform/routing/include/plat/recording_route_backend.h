#pragma once
// A RouteBackend for tests: records every message it is sent and keeps a route table in memory,
// answering as a kernel would (EEXIST for an add of a route that exists, ESRCH for a delete of one
// that does not, and the decoding errors of route_wire::decodeRouteRequest). Tests can make the
// next send fail or be refused, and inject route changes "made by others", which make changesFd()
// readable. Thread-safe.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "plat/route_backend.h"
#include "plat/route_wire.h"
#include "plat/unique_fd.h"

namespace plat {

class RecordingRouteBackend final : public RouteBackend {
  public:
    struct Route {
        std::uint8_t family = route_wire::kFamilyInet;
        Bytes destination;  // address bytes, masked
        int prefixLength = 0;
        std::optional<Bytes> gateway;
        bool operator==(const Route&) const = default;
    };

    // `openError` non-zero makes a backend whose socket "could not be opened".
    explicit RecordingRouteBackend(int openError = 0);
    ~RecordingRouteBackend() override;

    bool isOpen() const override { return openError_ == 0; }
    int openError() const override { return openError_; }
    std::optional<Bytes> send(std::span<const std::uint8_t> message,
                              std::chrono::milliseconds timeout, int* error) override;
    int changesFd() override;
    std::vector<Bytes> readChanges() override;

    // Every message handed to send(), in order, as given.
    std::vector<Bytes> sentMessages() const;
    std::vector<Route> routes() const;
    void addRoute(Route route);
    // The next send does not reach the kernel: send() answers nullopt with `error`.
    void failNextSend(int error);
    // The next message reaches the kernel and is refused with `error` (the table is unchanged).
    void refuseNext(int error);
    // Queues a change made by someone else; changesFd() turns readable.
    void postChange(Bytes message);

  private:
    const int openError_;
    mutable std::mutex mutex_;
    std::vector<Bytes> sent_;
    std::vector<Route> routes_;
    std::optional<int> failNext_;
    std::optional<int> refuseNext_;
    std::deque<Bytes> changes_;
    UniqueFd eventFd_;
};

}  // namespace plat
