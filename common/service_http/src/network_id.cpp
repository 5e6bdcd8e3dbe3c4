// The network id's form on its own: veltd checks ids without linking the URL code around it.
#include "velt/LegacyVeltURL.h"

namespace velt {

bool isServiceNetworkID(std::string_view networkID) {
    if (networkID.empty() || networkID.size() > 64) {
        return false;
    }
    for (unsigned char c : networkID) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace velt
