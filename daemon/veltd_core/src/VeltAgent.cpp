/*
 * Forwards veltd's notices to the application, and its defaults queries to the application, over
 * an RPC remote object. The two notices are one-way sends that only log a warning when there is no
 * remote or the send fails. boolForKey makes a call that waits at most the stored timeout.
 */
#include "veltd/VeltAgent.h"

#include "plat/rpc.h"
#include "velt/Logger.h"
#include "veltd/VeltDaemonProtocol.h"

namespace velt {

RemoteVeltAgent::RemoteVeltAgent(std::shared_ptr<plat::rpc::RemoteObject> remote)
    : remote_(std::move(remote)) {}

void RemoteVeltAgent::startVpnFailedWithError(const std::optional<plat::Error>& error) {
    // A missing error is sent as an empty Value, so the message always carries exactly one
    // argument.
    if (!remote_ || !remote_->send(protocol::agent::startVpnFailedWithError,
                                   {error ? error->toValue() : plat::Value()})) {
        Logger::veltD().warning("The application did not receive startVpnFailedWithError");
    }
}

void RemoteVeltAgent::invalidAnchorProvided(const plat::Error& error) {
    if (!remote_ || !remote_->send(protocol::agent::invalidAnchorProvided, {error.toValue()})) {
        Logger::veltD().warning("The application did not receive invalidAnchorProvided");
    }
}

RemoteAgentDefaults::RemoteAgentDefaults(std::shared_ptr<plat::rpc::RemoteObject> remote,
                                         plat::Duration timeout)
    : remote_(std::move(remote)), timeout_(timeout) {}

bool RemoteAgentDefaults::boolForKey(const std::string& key) {
    // A missing remote, a failed or timed-out call, and a reply that is not a boolean all read as
    // false, so an application that does not answer counts as NO.
    if (!remote_) {
        return false;
    }
    const auto result = remote_->call(protocol::defaults::boolForKey, {plat::Value(key)}, timeout_);
    if (!result.ok()) {
        return false;
    }
    return result.value->boolValue().value_or(false);
}

}  // namespace velt
