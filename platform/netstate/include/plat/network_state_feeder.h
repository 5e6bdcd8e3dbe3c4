#pragma once
// The kernel's network state, read through rtnetlink, and its projection into the configuration
// store's State:/Network keys.
//
// NetworkStateFeeder::refresh() reads links, IPv4 addresses and IPv4 main-table routes once and
// writes, only where they differ from what the store holds:
//   "State:/Network/Interface"                    {"Interfaces": [every link, by index]}
//   "State:/Network/Interface/<if>/IPv4"          {"Addresses": [...], "SubnetMasks": [...]}
//   "State:/Network/Global/IPv4"                  {"PrimaryInterface", "PrimaryService", "Router"}
//   "Setup:/Network/Service/<id>/Interface"       {"DeviceName", "Hardware", "Type"}
//   "Setup:/Network/Global/IPv4"                  {"ServiceOrder": [primary first, then by index]}
// The primary interface is the one of the IPv4 default route with the lowest metric. Every
// non-loopback link has a service whose id is derived from the interface name alone, so it is the
// same in every process and across restarts. Hardware is "AirPort" for Wi-Fi links (listed by the
// Wi-Fi simulation or having /sys/class/net/<if>/wireless), else "Ethernet" for Ethernet links.
// Keys of interfaces that went away, and the global IPv4 entity without a default route, are
// removed. Nothing else in the store is touched. The global IPv4 entity is written after every
// other key of the same refresh (and removed before them), so a watcher that reads the primary
// interface's entities when it changes finds them up to date.
//
// The feeder reads the network namespace of the calling thread. It starts no threads; the state
// daemon calls refresh() whenever a KernelChangeMonitor reports a change.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/unique_fd.h"
#include "plat/value.h"

namespace plat {

class DynamicStore;

struct KernelLink {
    int index = 0;
    std::string name;
    unsigned short hardwareType = 0;  // ARPHRD_*
    unsigned flags = 0;               // IFF_*
};

struct KernelAddress {
    int index = 0;
    std::string address;  // dotted IPv4
    int prefixLength = 0;
};

struct KernelRoute {
    int outputIndex = 0;
    std::optional<std::string> gateway;  // dotted IPv4
    std::uint32_t metric = 0;
};

struct KernelNetworkState {
    std::vector<KernelLink> links;             // by index
    std::vector<KernelAddress> ipv4Addresses;  // in the kernel's order
    std::vector<KernelRoute> defaultRoutes;    // IPv4 default routes of the main table

    // The default route with the lowest metric (the first of equals); nullopt without one.
    std::optional<KernelRoute> primaryRoute() const;
    const KernelLink* link(int index) const;
};

// One dump of the calling thread's network namespace; nullopt (with `error`) when rtnetlink fails.
std::optional<KernelNetworkState> readKernelNetworkState(std::string* error = nullptr);

// Dotted mask of a prefix length 0-32 ("255.255.255.0" for 24).
std::string ipv4MaskForPrefix(int prefixLength);

class NetworkStateFeeder {
  public:
    // `isWireless` decides Hardware "AirPort"; by default the Wi-Fi simulation's interface list in
    // `store`, then /sys/class/net/<if>/wireless.
    explicit NetworkStateFeeder(DynamicStore& store,
                                std::function<bool(const std::string& ifname)> isWireless = {});

    // Reads the kernel and writes the keys; answers the keys written or removed, or nullopt when
    // the kernel could not be read (reported through the store's problem reporter is not
    // available here, so `error` tells why).
    std::optional<std::vector<std::string>> refresh(std::string* error = nullptr);
    // Writes the keys for a given state.
    std::vector<std::string> apply(const KernelNetworkState& state);

    // The stable service id of an interface: an upper-case UUID text derived from the name.
    static std::string serviceIDForInterface(std::string_view ifname);

  private:
    DynamicStore& store_;
    std::function<bool(const std::string&)> isWireless_;
};

// A netlink socket subscribed to link, IPv4 address and IPv4 route changes of the calling thread's
// namespace. descriptor() becomes readable on a change; drain() empties it and answers whether
// anything arrived (true also after an overrun, when the kernel dropped messages).
class KernelChangeMonitor {
  public:
    KernelChangeMonitor();

    bool isOpen() const { return static_cast<bool>(fd_); }
    int descriptor() const { return fd_.get(); }
    bool drain();

  private:
    UniqueFd fd_;
};

}  // namespace plat
