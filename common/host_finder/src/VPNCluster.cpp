/*
 * Gives a cluster's first host and renders clusters as log text, with clusters joined by commas
 * inside parentheses.
 */
#include "velt/VPNCluster.h"

namespace velt {

std::optional<std::string> VPNCluster::firstHost() const {
    if (hosts_.empty()) {
        return std::nullopt;
    }
    return hosts_.front();
}

std::string VPNCluster::description() const {
    std::string shortName = name_;
    // A name with exactly one dash is cut to the part after it, e.g. "eu-paris" gives "paris"; a
    // name like "a-b-c" or one with no dash stays whole.
    if (const auto dash = name_.find('-');
        dash != std::string::npos && name_.find('-', dash + 1) == std::string::npos) {
        shortName = name_.substr(dash + 1);
    }
    std::string hosts;
    for (const auto& host : hosts_) {
        hosts += (hosts.empty() ? "" : " ") + host;
    }
    return "VPNCluster " + shortName + " (" + hosts + ")";
}

std::string describeClusters(const std::vector<VPNCluster>& clusters) {
    std::string text = "(";
    for (std::size_t i = 0; i < clusters.size(); ++i) {
        text += (i == 0 ? "" : ", ") + clusters[i].description();
    }
    return text + ")";
}

}  // namespace velt
