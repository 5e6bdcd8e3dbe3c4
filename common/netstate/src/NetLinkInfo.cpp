/*
 * Parses link-layer socket addresses into NetLinkInfo values and searches the interface list for
 * them. Every search goes through forEachLinkAddress, which pulls the list from a LinkSource once
 * and passes on only entries whose family byte is the link-layer family. forEachLinkInfo parses
 * each of those with linkInfoWithSockaddr and drops the malformed ones, and the finders stop the
 * walk at their first match. The system source takes the "en0" alias from an environment setting,
 * else from the default-route interface.
 */
#include "velt/NetLinkInfo.h"

#include <cstdlib>
#include <cstring>

#include "plat/value.h"
#include "velt/Logger.h"

namespace velt {

namespace {

// Fixed header before the variable data: byte 0 is the total length, 1 the family, 2-3 the index,
// 4 the type, and 5-7 the name, address and selector lengths, as read in linkInfoWithSockaddr.
constexpr std::size_t kHeaderLength = 8;

// Compares length first, so "en" does not match "en0" even though it is a prefix.
bool sameName(const std::string& name, const char* wanted, std::size_t length) {
    return name.size() == length && std::memcmp(name.data(), wanted, length) == 0;
}

}  // namespace

NetLinkInfo::LinkSource NetLinkInfo::LinkSource::system() {
    LinkSource source;
    source.addresses = [] { return plat::systemLinkLayerAddresses(); };
    source.en0Interface = []() -> std::optional<std::string> {
        if (const char* setting = std::getenv("VELT_EN0_INTERFACE"); setting && *setting) {
            return std::string(setting);
        }
        return plat::defaultRouteInterface();
    };
    return source;
}

std::optional<NetLinkInfo> NetLinkInfo::linkInfoWithSockaddr(const Sockaddr& bytes) {
    if (bytes.size() < kHeaderLength || bytes[1] != plat::kAFLink) {
        Logger::shared().warning("NetLinkInfo: not a link-layer address ({} bytes) skipped",
                                 bytes.size());
        return std::nullopt;
    }
    // For a 3-byte name, a 6-byte address and no selector, end is 8+3+6+0 = 17. The entry then
    // needs at least 17 bytes and a declared length byte of at least 17, since a declared length
    // below 8 only allows end to reach 8.
    std::size_t nameLength = bytes[5], addressLength = bytes[6], selectorLength = bytes[7];
    std::size_t end = kHeaderLength + nameLength + addressLength + selectorLength;
    std::size_t declared = bytes[0];
    if (end > bytes.size() || end > std::max(declared, kHeaderLength)) {
        Logger::shared().warning("NetLinkInfo: link-layer address lengths run past its end");
        return std::nullopt;
    }
    NetLinkInfo info;
    // The two index bytes are copied as they lie, so they are read in host byte order.
    std::memcpy(&info.index_, &bytes[2], sizeof info.index_);
    info.type_ = bytes[4];
    auto data = bytes.begin() + kHeaderLength;
    info.name_.assign(data, data + static_cast<long>(nameLength));
    data += static_cast<long>(nameLength);
    info.address_.assign(data, data + static_cast<long>(addressLength));
    data += static_cast<long>(addressLength);
    info.selector_.assign(data, data + static_cast<long>(selectorLength));
    return info;
}

void NetLinkInfo::forEachLinkAddress(const AddressBlock& block, const LinkSource& source) {
    if (!source.addresses)
        return;
    auto list = source.addresses();
    if (!list)
        return;
    bool stop = false;
    for (const auto& entry : *list) {
        // Entries shorter than two bytes or of another family are skipped without a report;
        // link-layer entries shorter than the header are reported later by linkInfoWithSockaddr.
        if (entry.size() < 2 || entry[1] != plat::kAFLink)
            continue;
        block(entry, stop);
        if (stop)
            break;
    }
}

void NetLinkInfo::forEachLinkInfo(const InfoBlock& block, const LinkSource& source) {
    forEachLinkAddress(
        [&](const Sockaddr& address, bool& stop) {
            if (auto info = linkInfoWithSockaddr(address))
                block(*info, stop);
        },
        source);
}

std::vector<NetLinkInfo> NetLinkInfo::allLinkInfos(const LinkSource& source) {
    std::vector<NetLinkInfo> all;
    // The block never sets stop, so every well-formed entry is collected in list order.
    forEachLinkInfo([&](const NetLinkInfo& info, bool&) { all.push_back(info); }, source);
    return all;
}

std::optional<NetLinkInfo> NetLinkInfo::linkInfoForInterface(const char* name,
                                                             const LinkSource& source) {
    if (!name)
        return std::nullopt;
    std::string wanted(name);
    std::optional<NetLinkInfo> found;
    auto find = [&](const std::string& target) {
        forEachLinkInfo(
            [&](const NetLinkInfo& info, bool& stop) {
                if (sameName(info.name(), target.data(), target.size())) {
                    found = info;
                    stop = true;
                }
            },
            source);
    };
    // For "en0" the alias is tried first. When the source knows no alias, or no entry bears the
    // alias's name, a second walk searches for the literal name "en0".
    if (wanted == "en0" && source.en0Interface) {
        if (auto alias = source.en0Interface())
            find(*alias);
    }
    if (!found)
        find(wanted);
    return found;
}

std::optional<NetLinkInfo> NetLinkInfo::firstEthernetLinkInfo(const LinkSource& source) {
    std::optional<NetLinkInfo> found;
    forEachLinkInfo(
        [&](const NetLinkInfo& info, bool& stop) {
            if (info.type() == plat::kLinkTypeEthernet) {
                found = info;
                stop = true;
            }
        },
        source);
    return found;
}

std::optional<NetLinkInfo> NetLinkInfo::primaryLinkInfo(const LinkSource& source) {
    if (auto info = linkInfoForInterface("en0", source))
        return info;
    return firstEthernetLinkInfo(source);
}

const std::string& NetLinkInfo::addressString() const {
    if (!addressString_) {
        std::string text;
        char pair[3];
        for (std::size_t i = 0; i < address_.size(); ++i) {
            if (i > 0)
                text += ':';
            // "%.2x" writes exactly two hex digits plus the terminator into pair; for example,
            // bytes 0x0a and 0x1b give "0a:1b".
            snprintf(pair, sizeof pair, "%.2x", address_[i]);
            text += pair;
        }
        addressString_ = std::move(text);
    }
    return *addressString_;
}

std::string NetLinkInfo::description() const {
    return fmt::format("NetLinkInfo: {}, 0x{:x}, {}, {}, {}", index_, type_, name_, addressString(),
                       plat::Value(selector_).description());
}

}  // namespace velt
