#pragma once
// The application's side as veltd sees it: the callback object handed with startOpenVPN and the
// application's defaults object. Both live in the application and are reached through the link;
// the Remote* classes adapt the link's proxies, tests implement the interfaces directly.
//
// Threading: called on veltd's main thread. Ownership: veltd keeps the objects only as long as the
// call (the agent) or the link (the defaults) needs them.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "plat/clock.h"
#include "plat/error.h"

namespace plat::rpc {
class RemoteObject;
}

namespace velt {

class VeltAgent {
  public:
    virtual ~VeltAgent() = default;
    // OpenVPN could not be started; nullopt when the configuration file was missing.
    virtual void startVpnFailedWithError(const std::optional<plat::Error>& error) = 0;
    // The network's trust anchor did not verify (kVeltValidationErrorDomain, code 11).
    virtual void invalidAnchorProvided(const plat::Error& error) = 0;
};

class AgentDefaults {
  public:
    virtual ~AgentDefaults() = default;
    // False when the key is absent, not a boolean, or the application does not answer.
    virtual bool boolForKey(const std::string& key) = 0;
};

// One-way calls on the application's callback object; a failed send is logged and dropped.
class RemoteVeltAgent final : public VeltAgent {
  public:
    explicit RemoteVeltAgent(std::shared_ptr<plat::rpc::RemoteObject> remote);
    void startVpnFailedWithError(const std::optional<plat::Error>& error) override;
    void invalidAnchorProvided(const plat::Error& error) override;

  private:
    std::shared_ptr<plat::rpc::RemoteObject> remote_;
};

// Reads the application's defaults with a bounded wait: an application that does not answer in
// time reads as NO, so veltd's loop never waits on it for long.
class RemoteAgentDefaults final : public AgentDefaults {
  public:
    static constexpr plat::Duration kReplyTimeout = std::chrono::seconds(5);
    explicit RemoteAgentDefaults(std::shared_ptr<plat::rpc::RemoteObject> remote,
                                 plat::Duration timeout = kReplyTimeout);
    bool boolForKey(const std::string& key) override;

  private:
    std::shared_ptr<plat::rpc::RemoteObject> remote_;
    plat::Duration timeout_;
};

}  // namespace velt
