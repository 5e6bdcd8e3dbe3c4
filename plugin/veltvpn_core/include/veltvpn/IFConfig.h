#pragma once
// IFConfig: the IPv4 configuration of one network interface (address with peer and netmask, MTU,
// flags).
//
// Linux has no alias-address ioctls: addresses are set and deleted with rtnetlink, MTU and flags
// with interface ioctls on an IPv4 datagram socket. Each operation answers 0, or -1 with errno
// set. The object owns its socket. Synchronous, one thread; needs CAP_NET_ADMIN.
//
// The operations are virtual so the plug-in's tests can record them in place of a real interface.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "plat/unique_fd.h"

namespace velt {

class IFConfig {
  public:
    // Keeps the first 15 bytes of `interfaceName` and opens the ioctl socket; null when the
    // socket cannot be opened.
    static std::unique_ptr<IFConfig> initWithInterfaceName(const std::string& interfaceName);
    virtual ~IFConfig();
    IFConfig(const IFConfig&) = delete;
    IFConfig& operator=(const IFConfig&) = delete;

    const std::string& ifname() const { return ifname_; }

    // Deletes the interface's IPv4 addresses; -1 (EADDRNOTAVAIL) when it had none.
    virtual int deleteAddress();
    // Adds `address` with the peer `destination` (when given) and `netmask` (when given; default
    // 255.255.255.255). Each is dotted IPv4 text; text that is not, or a netmask that is not a
    // run of leading one bits, answers -1 (EINVAL) and changes nothing.
    virtual int setAddress(const std::string& address,
                           const std::optional<std::string>& destination,
                           const std::optional<std::string>& netmask);
    virtual int setMTU(std::int32_t mtu);
    // Reads the flags, then writes (old & ~mask) | (value & mask); a failing read answers -1
    // without writing.
    virtual int setFlags(std::int16_t flags, std::int16_t mask);

  protected:
    // `sock` (may be -1 for a stand-in) is owned from here on.
    IFConfig(const std::string& interfaceName, int sock);

  private:
    std::string ifname_;
    plat::UniqueFd sock_;
};

}  // namespace velt
