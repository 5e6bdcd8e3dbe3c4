#pragma once
// The Linux RouteBackend: BSD add and delete messages become rtnetlink RTM_NEWROUTE and
// RTM_DELROUTE requests on the main table (static protocol; a new route is created exclusively, as
// a BSD kernel refuses an add of an existing route with EEXIST). The kernel's acknowledgement
// becomes the echo's rtm_errno.
//
// Route changes of others are read from a second netlink socket subscribed to the IPv4 and IPv6
// route groups, opened on the first changesFd() call so that a process that never reads changes
// (the OpenVPN plug-in) does not subscribe. Changes of the main table's unicast routes are turned
// into BSD messages (type 1 add, 2 delete, 3 replace; rtm_pid and rtm_seq from the netlink
// header); changes this backend made itself are dropped, since their echo was already given.
//
// The sockets live in the network namespace of the thread that constructs the backend (tests make
// one inside a namespace). Needs CAP_NET_ADMIN for changes; without it the kernel refuses with
// EPERM in the echo.

#include <mutex>

#include "plat/route_backend.h"
#include "plat/unique_fd.h"

namespace plat {

class NetlinkRouteBackend final : public RouteBackend {
  public:
    NetlinkRouteBackend();
    ~NetlinkRouteBackend() override;
    NetlinkRouteBackend(const NetlinkRouteBackend&) = delete;
    NetlinkRouteBackend& operator=(const NetlinkRouteBackend&) = delete;

    bool isOpen() const override { return static_cast<bool>(requestFd_); }
    int openError() const override { return openError_; }
    std::optional<Bytes> send(std::span<const std::uint8_t> message,
                              std::chrono::milliseconds timeout, int* error) override;
    int changesFd() override;
    std::vector<Bytes> readChanges() override;

  private:
    std::mutex sendMutex_;
    UniqueFd requestFd_;
    std::uint32_t requestPort_ = 0;
    int openError_ = 0;
    UniqueFd changesFd_;
    bool changesTried_ = false;
};

}  // namespace plat
