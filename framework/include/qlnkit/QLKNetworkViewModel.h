#pragma once
// The region menu's model of one network: the network whose targets the menu groups.
//
// Main thread only.

#include <memory>

#include "qlnkit/QLKClientModel.h"

namespace velt {

class QLKNetworkViewModel {
  public:
    // The network may be nullptr (a device without networks).
    explicit QLKNetworkViewModel(std::shared_ptr<ClientNetwork> network)
        : network_(std::move(network)) {}

    const std::shared_ptr<ClientNetwork>& network() const { return network_; }

  private:
    std::shared_ptr<ClientNetwork> network_;
};

}  // namespace velt
