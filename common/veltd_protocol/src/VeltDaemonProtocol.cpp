/*
 * Defines the method tables that serve and call each interface, the codecs for objects passed by
 * reference, and the archive of string arrays. A served object is a detail::Served over its
 * interface's table. It holds its implementation weakly for veltd and strongly for the
 * application's objects. A calling side is a CallSite holding the remote object, the connection
 * and a reply timeout, and call<> sends each method through it. RemoteVeltAgent,
 * RemoteAgentDefaults and VeltDaemonProxy each hold one such site.
 */
#include "velt/VeltDaemonProtocol.h"

#include <string_view>

#include "remote_call.h"
#include "velt/Logger.h"

namespace velt::protocol {

namespace detail {

// Each table is defined below the codecs of the objects its methods pass.
template <>
const std::vector<Method<VeltDaemon>>& table<VeltDaemon>();
template <>
const std::vector<Method<VeltAgent>>& table<VeltAgent>();
template <>
const std::vector<Method<AgentDefaults>>& table<AgentDefaults>();

// A callback that cannot be sent is logged and dropped: veltd goes on either way.
class RemoteVeltAgent final : public VeltAgent {
  public:
    // The site is owned by this agent alone. Its handle on the connection is weak, so the agent
    // does not extend the connection's life.
    explicit RemoteVeltAgent(std::unique_ptr<CallSite> site) : site_(std::move(site)) {}
    void startVpnFailedWithError(const std::optional<plat::Error>& error) override {
        // For a one-way call, call answers an error only when the message was not written; that
        // error is logged and otherwise dropped.
        if (call<&VeltAgent::startVpnFailedWithError>(*site_, {error})) {
            Logger::veltD().warning("The application did not receive startVpnFailedWithError");
        }
    }
    void invalidAnchorProvided(const plat::Error& error) override {
        if (call<&VeltAgent::invalidAnchorProvided>(*site_, {error})) {
            Logger::veltD().warning("The application did not receive invalidAnchorProvided");
        }
    }
    // Sent with an empty argument list.
    void tunnelUndone() override {
        if (call<&VeltAgent::tunnelUndone>(*site_, {})) {
            Logger::veltD().warning("The application did not receive tunnelUndone");
        }
    }

  private:
    std::unique_ptr<CallSite> site_;
};

class RemoteAgentDefaults final : public AgentDefaults {
  public:
    explicit RemoteAgentDefaults(std::unique_ptr<CallSite> site) : site_(std::move(site)) {}
    // call answers the decoded boolean. Per AgentDefaults, an absent key, a wrong type, or no
    // reply within the site's timeout reads as false.
    bool boolForKey(const std::string& key) override {
        return call<&AgentDefaults::boolForKey>(*site_, {key});
    }

  private:
    std::unique_ptr<CallSite> site_;
};

// weak_from_this needs the connection to be owned by a shared_ptr; otherwise the stored handle is
// empty.
std::unique_ptr<CallSite> callSite(plat::rpc::Connection& connection,
                                   std::shared_ptr<plat::rpc::RemoteObject> remote,
                                   std::optional<plat::Duration> replyTimeout) {
    auto site = std::make_unique<CallSite>();
    site->remote = std::move(remote);
    site->connection = connection.weak_from_this();
    site->replyTimeout = replyTimeout;
    return site;
}

template <>
struct Codec<std::shared_ptr<VeltAgent>> {
    // A null agent crosses as a null Value. Otherwise the agent is exported under the name
    // "VeltAgent", identified by its address, and the lambda wraps it in a served VeltAgent
    // object.
    static plat::Value encode(CallSite& site, const std::shared_ptr<VeltAgent>& agent) {
        return agent ? exportReplacing(site, "VeltAgent", agent.get(),
                                       [&] { return makeVeltAgentObject(agent); })
                     : plat::Value();
    }
    // A value the connection cannot turn into a remote object gives nullptr. The name and position
    // arguments are not used here.
    static std::shared_ptr<VeltAgent> decode(plat::rpc::Connection& connection, std::string_view,
                                             std::size_t, const plat::Value& v) {
        auto remote = connection.remoteObject(v);
        return remote ? remoteVeltAgent(connection, std::move(remote)) : nullptr;
    }
};

template <>
struct Codec<std::shared_ptr<AgentDefaults>> {
    // A null pointer crosses as a null Value. Unlike the agent, the defaults object is exported
    // with exportOn and gets no export name.
    static plat::Value encode(CallSite& site, const std::shared_ptr<AgentDefaults>& defaults) {
        return defaults ? exportOn(site, defaults.get(),
                                   [&] { return makeAgentDefaultsObject(defaults); })
                        : plat::Value();
    }
    // veltd's reads are bounded by the link's callback timeout, so an application that stops
    // answering reads as false instead of stalling veltd.
    static std::shared_ptr<AgentDefaults> decode(plat::rpc::Connection& connection,
                                                 std::string_view, std::size_t,
                                                 const plat::Value& v) {
        auto remote = connection.remoteObject(v);
        return remote ? remoteAgentDefaults(connection, std::move(remote),
                                            plat::rpc::kCallbackReplyTimeout)
                      : nullptr;
    }
};

// The three tables: wire names in the order the protocols list them.
template <>
const std::vector<Method<VeltDaemon>>& table<VeltDaemon>() {
    // The entries follow the order of VeltDaemon's declaration, and each binds a member pointer to
    // its wire name. Adding a method needs an entry here and a matching proxy method below, and
    // both sides must link the same table.
    static const std::vector<Method<VeltDaemon>> methods{
        method<&VeltDaemon::setLoggingUid>("setLoggingUid"),
        method<&VeltDaemon::setAgentBundlePath>("setAgentBundlePath"),
        method<&VeltDaemon::setAgentDefaults>("setAgentDefaults"),
        method<&VeltDaemon::setOpenvpnManagementSocket>("setOpenvpnManagementSocket"),
        method<&VeltDaemon::lockInterface>("lockInterface"),
        method<&VeltDaemon::allowTrafficTo>("allowTrafficTo"),
        method<&VeltDaemon::stopAllowingTrafficTo>("stopAllowingTrafficTo"),
        method<&VeltDaemon::setRoutingExceptions>("setRoutingExceptions"),
        method<&VeltDaemon::setTargetFQDN>("setTargetFQDN"),
        method<&VeltDaemon::setVPNPluginPath>("setVPNPluginPath"),
        method<&VeltDaemon::setLogLevel>("setLogLevel"),
        method<&VeltDaemon::setAnchors>("setAnchors"),
        method<&VeltDaemon::setCertificates>("setCertificates"),
        method<&VeltDaemon::setCertPrivateKey>("setCertPrivateKey"),
        method<&VeltDaemon::setExtras>("setExtras"),
        method<&VeltDaemon::setCRLPath>("setCRLPath"),
        method<&VeltDaemon::startOpenVPN>("startOpenVPN"),
        method<&VeltDaemon::resetConfigParameters>("resetConfigParameters"),
        method<&VeltDaemon::setAnchorVerification>("setAnchorVerification"),
        method<&VeltDaemon::systemDiagnostics>("systemDiagnostics"),
        method<&VeltDaemon::resetVPNLogs>("resetVPNLogs"),
        method<&VeltDaemon::terminate>("terminate"),
    };
    return methods;
}

template <>
const std::vector<Method<VeltAgent>>& table<VeltAgent>() {
    // Three callbacks, each returning void, so none of them makes its caller wait.
    static const std::vector<Method<VeltAgent>> methods{
        method<&VeltAgent::startVpnFailedWithError>("startVpnFailedWithError"),
        method<&VeltAgent::invalidAnchorProvided>("invalidAnchorProvided"),
        method<&VeltAgent::tunnelUndone>("tunnelUndone"),
    };
    return methods;
}

template <>
const std::vector<Method<AgentDefaults>>& table<AgentDefaults>() {
    // The only method of this table answers a value, so its caller waits for the reply.
    static const std::vector<Method<AgentDefaults>> methods{
        method<&AgentDefaults::boolForKey>("boolForKey"),
    };
    return methods;
}

}  // namespace detail

const std::set<std::string>& veltDaemonMethods() {
    // false selects every method name. veltDaemonWaitingMethods passes true to get only the
    // methods whose caller waits.
    return detail::names<VeltDaemon>(false);
}
const std::set<std::string>& veltDaemonWaitingMethods() {
    return detail::names<VeltDaemon>(true);
}
const std::set<std::string>& veltAgentMethods() {
    return detail::names<VeltAgent>(false);
}
const std::set<std::string>& agentDefaultsMethods() {
    return detail::names<AgentDefaults>(false);
}

// veltd is held only weakly and no strong reference is given, so the served object answers errors
// once veltd has been destroyed.
std::shared_ptr<plat::rpc::Object> makeVeltDaemonObject(std::weak_ptr<VeltDaemon> veltd) {
    return std::make_shared<detail::Served<VeltDaemon>>(std::move(veltd), nullptr);
}
// The agent is held strongly and the weak slot stays empty, so the agent lives as long as the
// connection exports the object.
std::shared_ptr<plat::rpc::Object> makeVeltAgentObject(std::shared_ptr<VeltAgent> agent) {
    return std::make_shared<detail::Served<VeltAgent>>(std::weak_ptr<VeltAgent>(),
                                                       std::move(agent));
}
std::shared_ptr<plat::rpc::Object> makeAgentDefaultsObject(
    std::shared_ptr<AgentDefaults> defaults) {
    return std::make_shared<detail::Served<AgentDefaults>>(std::weak_ptr<AgentDefaults>(),
                                                           std::move(defaults));
}

// No timeout is set, because the agent's callbacks are all one-way and nothing waits for their
// reply.
std::shared_ptr<VeltAgent> remoteVeltAgent(plat::rpc::Connection& connection,
                                           std::shared_ptr<plat::rpc::RemoteObject> remote) {
    return std::make_shared<detail::RemoteVeltAgent>(
        detail::callSite(connection, std::move(remote), std::nullopt));
}

// The timeout comes from the caller; the AgentDefaults codec passes kCallbackReplyTimeout.
std::shared_ptr<AgentDefaults> remoteAgentDefaults(plat::rpc::Connection& connection,
                                                   std::shared_ptr<plat::rpc::RemoteObject> remote,
                                                   plat::Duration replyTimeout) {
    return std::make_shared<detail::RemoteAgentDefaults>(
        detail::callSite(connection, std::move(remote), replyTimeout));
}

// The header declares Link only by name, so the header needs none of the detail types.
struct VeltDaemonProxy::Link : detail::CallSite {};

VeltDaemonProxy::VeltDaemonProxy(std::shared_ptr<plat::rpc::Connection> connection,
                                 std::optional<plat::Duration> replyTimeout)
    : link_(std::make_unique<Link>()) {
    // A null connection leaves remote empty, so isValid answers false.
    if (connection) {
        // The root proxy is the object that every VeltDaemon call targets.
        link_->remote = connection->rootProxy();
        link_->connection = connection;
    }
    link_->replyTimeout = replyTimeout;
}

VeltDaemonProxy::~VeltDaemonProxy() = default;

bool VeltDaemonProxy::isValid() const {
    // Both a root proxy and that proxy's own validity are required.
    return link_->remote && link_->remote->isValid();
}

void VeltDaemonProxy::setReplyTimeout(std::optional<plat::Duration> replyTimeout) {
    // Applies to calls made after it; a call already waiting keeps the timeout it started with.
    link_->replyTimeout = replyTimeout;
}

using detail::call;

VeltDaemonProxy::Sent VeltDaemonProxy::setLoggingUid(std::uint32_t uid) {
    // Each proxy method passes its arguments, in declaration order, to call for the matching table
    // entry; the braces build the positional argument list.
    return call<&VeltDaemon::setLoggingUid>(*link_, {uid});
}
VeltDaemonProxy::Sent VeltDaemonProxy::setAgentBundlePath(const std::optional<std::string>& path) {
    return call<&VeltDaemon::setAgentBundlePath>(*link_, {path});
}
VeltDaemonProxy::Sent VeltDaemonProxy::setAgentDefaults(std::shared_ptr<AgentDefaults> defaults) {
    // The AgentDefaults codec exports the defaults object on this connection, and veltd reads it
    // remotely through boolForKey.
    return call<&VeltDaemon::setAgentDefaults>(*link_, {std::move(defaults)});
}
VeltDaemonProxy::Sent VeltDaemonProxy::setOpenvpnManagementSocket(
    const std::optional<std::string>& path) {
    return call<&VeltDaemon::setOpenvpnManagementSocket>(*link_, {path});
}
std::optional<plat::Error> VeltDaemonProxy::lockInterface(
    const std::optional<std::string>& interfaceName) {
    // A waiting call. nullopt is veltd's success; an error is veltd's refusal, or the link's error
    // when no reply came.
    return call<&VeltDaemon::lockInterface>(*link_, {interfaceName});
}
std::optional<plat::Error> VeltDaemonProxy::allowTrafficTo(const std::vector<std::string>& hosts) {
    return call<&VeltDaemon::allowTrafficTo>(*link_, {hosts});
}
std::optional<plat::Error> VeltDaemonProxy::stopAllowingTrafficTo(
    const std::vector<std::string>& hosts) {
    return call<&VeltDaemon::stopAllowingTrafficTo>(*link_, {hosts});
}
VeltDaemonProxy::Sent VeltDaemonProxy::setRoutingExceptions(
    const std::vector<std::string>& exceptions) {
    return call<&VeltDaemon::setRoutingExceptions>(*link_, {exceptions});
}
VeltDaemonProxy::Sent VeltDaemonProxy::setTargetFQDN(const std::optional<std::string>& fqdn,
                                                     std::int32_t port,
                                                     const std::optional<std::string>& protocol,
                                                     const std::optional<std::string>& cipher,
                                                     const std::optional<std::string>& digest) {
    // port crosses as an integer among the optional strings; each nullopt crosses as null.
    return call<&VeltDaemon::setTargetFQDN>(*link_, {fqdn, port, protocol, cipher, digest});
}
VeltDaemonProxy::Sent VeltDaemonProxy::setVPNPluginPath(
    const std::optional<std::string>& pluginPath,
    const std::optional<std::string>& managementPath) {
    return call<&VeltDaemon::setVPNPluginPath>(*link_, {pluginPath, managementPath});
}
VeltDaemonProxy::Sent VeltDaemonProxy::setLogLevel(std::int32_t level) {
    return call<&VeltDaemon::setLogLevel>(*link_, {level});
}
VeltDaemonProxy::Sent VeltDaemonProxy::setAnchors(const std::optional<plat::Value::Data>& archive) {
    return call<&VeltDaemon::setAnchors>(*link_, {archive});
}
VeltDaemonProxy::Sent VeltDaemonProxy::setCertificates(
    const std::optional<plat::Value::Data>& archive) {
    return call<&VeltDaemon::setCertificates>(*link_, {archive});
}
VeltDaemonProxy::Sent VeltDaemonProxy::setCertPrivateKey(
    const std::optional<plat::Value::Data>& archive) {
    return call<&VeltDaemon::setCertPrivateKey>(*link_, {archive});
}
VeltDaemonProxy::Sent VeltDaemonProxy::setExtras(const std::optional<plat::Value::Data>& archive) {
    return call<&VeltDaemon::setExtras>(*link_, {archive});
}
VeltDaemonProxy::Sent VeltDaemonProxy::setCRLPath(const std::optional<std::string>& path) {
    return call<&VeltDaemon::setCRLPath>(*link_, {path});
}
VeltDaemonProxy::Sent VeltDaemonProxy::startOpenVPN(std::shared_ptr<VeltAgent> agent) {
    // The agent is exported by its codec, and veltd later sends tunnelUndone through it once per
    // OpenVPN started.
    return call<&VeltDaemon::startOpenVPN>(*link_, {std::move(agent)});
}
VeltDaemonProxy::Sent VeltDaemonProxy::resetConfigParameters() {
    return call<&VeltDaemon::resetConfigParameters>(*link_, {});
}
VeltDaemonProxy::Sent VeltDaemonProxy::setAnchorVerification(
    const std::optional<plat::Value::Data>& anchor, const std::optional<std::string>& networkID) {
    return call<&VeltDaemon::setAnchorVerification>(*link_, {anchor, networkID});
}
plat::Result<plat::Value> VeltDaemonProxy::systemDiagnostics() {
    // The only call that answers a value: veltd's report, or the refusal or link error.
    return call<&VeltDaemon::systemDiagnostics>(*link_, {});
}
VeltDaemonProxy::Sent VeltDaemonProxy::resetVPNLogs() {
    return call<&VeltDaemon::resetVPNLogs>(*link_, {});
}
VeltDaemonProxy::Sent VeltDaemonProxy::terminate() {
    // One-way, like the other calls that answer Sent.
    return call<&VeltDaemon::terminate>(*link_, {});
}

// Each string becomes a string Value, and the JSON text of the array is copied byte for byte; an
// empty list gives the text of an empty array.
plat::Value::Data archiveStrings(const std::vector<std::string>& strings) {
    plat::Value::Array array(strings.begin(), strings.end());
    const std::string text = plat::toJson(plat::Value(std::move(array)));
    return plat::Value::Data(text.begin(), text.end());
}

std::optional<std::vector<std::string>> unarchiveStrings(const plat::Value::Data& archive) {
    // The bytes are viewed as text in place, without a copy, so fromJson must not keep the view.
    const std::string_view text(reinterpret_cast<const char*>(archive.data()), archive.size());
    const auto value = plat::fromJson(text);
    // Text that does not parse, or JSON that is not an array, is refused.
    if (!value || value->asArray() == nullptr) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    out.reserve(value->asArray()->size());
    for (const auto& item : *value->asArray()) {
        // One element that is not a string refuses the whole archive. An empty array gives an
        // empty list.
        if (item.asString() == nullptr) {
            return std::nullopt;
        }
        out.push_back(*item.asString());
    }
    return out;
}

}  // namespace velt::protocol
