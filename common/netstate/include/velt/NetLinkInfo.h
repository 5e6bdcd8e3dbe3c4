#pragma once
// NetLinkInfo: one link-layer entry of the interface address list (interface index, type, name,
// hardware address), made from the link-layer socket-address bytes of plat/link_layer.h.
//
// The class operations walk the list of a LinkSource: by default the system's (getifaddrs), with
// the name "en0" standing for the machine's primary link: the interface named by the environment
// setting VELT_EN0_INTERFACE, else the interface of the default route, else an interface that is
// really called "en0". Tests pass a source with a fixed list.
//
// Values; any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plat/link_layer.h"

namespace velt {

class NetLinkInfo {
  public:
    using Sockaddr = plat::LinkLayerAddress;
    using Data = std::vector<std::uint8_t>;

    struct LinkSource {
        // The link-layer entries in list order; nullopt when the list cannot be had.
        std::function<std::optional<std::vector<Sockaddr>>()> addresses;
        // The interface that "en0" stands for; nullopt when none is known.
        std::function<std::optional<std::string>()> en0Interface;
        static LinkSource system();
    };

    using AddressBlock = std::function<void(const Sockaddr& address, bool& stop)>;
    using InfoBlock = std::function<void(const NetLinkInfo& info, bool& stop)>;

    // Walks the list once, in order, until the block sets `stop`. Entries that are not well-formed
    // link-layer addresses are reported and skipped; no list, no calls.
    static void forEachLinkAddress(const AddressBlock& block,
                                   const LinkSource& source = LinkSource::system());
    static void forEachLinkInfo(const InfoBlock& block,
                                const LinkSource& source = LinkSource::system());
    static std::vector<NetLinkInfo> allLinkInfos(const LinkSource& source = LinkSource::system());
    // The first entry whose name has exactly that length and those bytes ("en0": see above).
    static std::optional<NetLinkInfo> linkInfoForInterface(
        const char* name, const LinkSource& source = LinkSource::system());
    // The first entry of type 6 (Ethernet).
    static std::optional<NetLinkInfo> firstEthernetLinkInfo(
        const LinkSource& source = LinkSource::system());
    // linkInfoForInterface("en0"), else firstEthernetLinkInfo().
    static std::optional<NetLinkInfo> primaryLinkInfo(
        const LinkSource& source = LinkSource::system());
    // An entry made from one socket address; nullopt (reported) when it is not a link-layer
    // address or its lengths run past its end.
    static std::optional<NetLinkInfo> linkInfoWithSockaddr(const Sockaddr& address);

    std::uint16_t index() const { return index_; }
    std::uint8_t type() const { return type_; }
    const std::string& name() const { return name_; }
    const Data& address() const { return address_; }
    const Data& selector() const { return selector_; }
    // The address bytes as lower-case hex pairs joined by ":"; "" for no address. Computed once.
    const std::string& addressString() const;
    // "NetLinkInfo: <index>, 0x<type>, <name>, <addressString>, <selector bytes>"
    std::string description() const;

  private:
    NetLinkInfo() = default;
    std::uint16_t index_ = 0;
    std::uint8_t type_ = 0;
    std::string name_;
    Data address_;
    Data selector_;
    mutable std::optional<std::string> addressString_;
};

}  // namespace velt
