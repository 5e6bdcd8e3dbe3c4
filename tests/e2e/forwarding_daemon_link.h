#pragma once
// A decorator of the application's daemon link for end-to-end tests: every call goes to the
// production link; a test's subclass overrides what it watches.

#include <memory>
#include <optional>
#include <string>

#include "engine/ConnectionPorts.h"

namespace e2e {

// The production daemon link passed through: a test's decorator overrides what it watches.
class ForwardingDaemonLink : public velt::DaemonLink {
  public:
    explicit ForwardingDaemonLink(std::shared_ptr<velt::DaemonLink> inner)
        : inner_(std::move(inner)) {}
    void readParametersAhead() override { inner_->readParametersAhead(); }
    std::optional<velt::PushFailure> setVeltDParameters() override {
        return inner_->setVeltDParameters();
    }
    void startOpenVPN(const std::shared_ptr<velt::VeltAgent>& agent) override {
        inner_->startOpenVPN(agent);
    }
    std::optional<plat::Error> lockInterface(const std::optional<std::string>& ifname) override {
        return inner_->lockInterface(ifname);
    }
    void allowEndpointTraffic(AllowCompletion completion) override {
        inner_->allowEndpointTraffic(std::move(completion));
    }
    void stopAllowingEndpointTraffic() override { inner_->stopAllowingEndpointTraffic(); }
    void resetConfigParameters() override { inner_->resetConfigParameters(); }
    void resetVPNLogs() override { inner_->resetVPNLogs(); }

  private:
    std::shared_ptr<velt::DaemonLink> inner_;
};

}  // namespace e2e
