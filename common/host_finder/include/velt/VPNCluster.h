#pragma once
// One cluster of VPN hosts as the hosts API lists it. A plain value.

#include <optional>
#include <string>
#include <vector>

namespace velt {

class VPNCluster {
  public:
    VPNCluster() = default;
    VPNCluster(std::string name, std::vector<std::string> hosts)
        : name_(std::move(name)), hosts_(std::move(hosts)) {}

    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }
    const std::vector<std::string>& hosts() const { return hosts_; }
    void setHosts(std::vector<std::string> hosts) { hosts_ = std::move(hosts); }
    // Seconds.
    double latency() const { return latency_; }
    void setLatency(double latency) { latency_ = latency; }

    // The host to ping; nullopt when the cluster has none.
    std::optional<std::string> firstHost() const;
    // "VPNCluster <name> (<hosts joined by one blank>)", the name shortened to the part after "-"
    // when it splits at "-" into exactly two parts.
    std::string description() const;

  private:
    std::string name_;
    std::vector<std::string> hosts_;
    double latency_ = 0;
};

// "(<description>, <description>, ...)", as the logs show a list of clusters.
std::string describeClusters(const std::vector<VPNCluster>& clusters);

}  // namespace velt
