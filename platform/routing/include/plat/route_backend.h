#pragma once
// RouteBackend: what the kernel's routing socket does for one process.
//
// It carries out BSD routing messages (plat/route_wire.h) and answers each with the kernel's echo,
// and it reports route changes made by others as BSD routing messages. The Linux backend
// (NetlinkRouteBackend) translates to rtnetlink; RecordingRouteBackend keeps a route table in
// memory for unit tests. Programs pick one and inject it into velt::RoutingSocket.
//
// Threading: send() may be called from any thread; calls are serialised inside the backend.
// changesFd() and readChanges() belong to the one thread that reads changes (the run loop's).

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace plat {

class RouteBackend {
  public:
    using Bytes = std::vector<std::uint8_t>;

    virtual ~RouteBackend() = default;

    // False when the kernel socket could not be opened; every send then fails with openError().
    virtual bool isOpen() const = 0;
    virtual int openError() const = 0;

    // Hands one message (pid and sequence already stamped) to the kernel and waits at most
    // `timeout` for its answer. Returns the echo: the message's bytes with rtm_errno set to the
    // error the kernel gave (0 when it carried the message out). nullopt when the message never
    // reached the kernel or no answer came in time; `error` (optional) then receives the errno.
    virtual std::optional<Bytes> send(std::span<const std::uint8_t> message,
                                      std::chrono::milliseconds timeout, int* error) = 0;

    // A descriptor that turns readable while route changes made by others wait to be read; -1
    // when the backend cannot report changes. The first call may open it.
    virtual int changesFd() = 0;
    // Every waiting change, oldest first, as BSD routing messages; never blocks.
    virtual std::vector<Bytes> readChanges() = 0;

  protected:
    RouteBackend() = default;
};

}  // namespace plat
