#pragma once
// The two remote-object protocols between the application and veltd, and the archive form in which
// certificate material crosses the link. Both sides link this module: one table per protocol gives
// each method's wire name, its argument types and whether the caller waits, and drives the served
// object (whitelist and dispatch) and the typed proxies alike. No privileged code lives here.
//
// VeltDaemon: the 22 methods veltd serves. The four that answer something (lockInterface,
// allowTrafficTo, stopAllowingTrafficTo, systemDiagnostics) wait for the reply; the others are
// one-way. Arguments cross as positional Values: strings, integers, data, arrays of strings, or
// null where the method takes "none"; setAgentDefaults and startOpenVPN pass an object by
// reference. A refused waiting call answers an error reply; a success answers true (the
// diagnostics: the report).
//
// VeltAgent: the three one-way callbacks the application serves (an error value, null, or none).
// AgentDefaults: the application's defaults object, read remotely by veltd ("boolForKey").
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plat/clock.h"
#include "plat/error.h"
#include "plat/result.h"
#include "plat/value.h"

namespace plat::rpc {
class Connection;
class Object;
class RemoteObject;
}  // namespace plat::rpc

namespace velt {

// The application's callback object handed with startOpenVPN.
class VeltAgent {
  public:
    virtual ~VeltAgent() = default;
    // OpenVPN could not be started; nullopt when the configuration file was missing.
    virtual void startVpnFailedWithError(const std::optional<plat::Error>& error) = 0;
    // The network's trust anchor did not verify (kVeltValidationErrorDomain, code 11).
    virtual void invalidAnchorProvided(const plat::Error& error) = 0;
    // The OpenVPN started for this agent has ended and veltd has handled its tunnel's down: the
    // exception routes and the tunnel's proxies are withdrawn, and the plug-in has put back the
    // routes and DNS servers it changed. Sent once per OpenVPN started, after its process has
    // exited, also when it ended without a down report or before its tunnel was up.
    virtual void tunnelUndone() = 0;
};

// The application's defaults as veltd reads them.
class AgentDefaults {
  public:
    virtual ~AgentDefaults() = default;
    // False when the key is absent, not a boolean, or the application does not answer.
    virtual bool boolForKey(const std::string& key) = 0;
};

// What veltd serves. Archives are those of archiveStrings.
class VeltDaemon {
  public:
    virtual ~VeltDaemon() = default;
    virtual void setLoggingUid(std::uint32_t uid) = 0;
    virtual void setAgentBundlePath(const std::optional<std::string>& path) = 0;
    virtual void setAgentDefaults(std::shared_ptr<AgentDefaults> defaults) = 0;
    virtual void setOpenvpnManagementSocket(const std::optional<std::string>& path) = 0;
    virtual std::optional<plat::Error> lockInterface(
        const std::optional<std::string>& interfaceName) = 0;
    virtual std::optional<plat::Error> allowTrafficTo(const std::vector<std::string>& hosts) = 0;
    virtual std::optional<plat::Error> stopAllowingTrafficTo(
        const std::vector<std::string>& hosts) = 0;
    virtual void setRoutingExceptions(const std::vector<std::string>& exceptions) = 0;
    virtual void setTargetFQDN(const std::optional<std::string>& fqdn, std::int32_t port,
                               const std::optional<std::string>& protocol,
                               const std::optional<std::string>& cipher,
                               const std::optional<std::string>& digest) = 0;
    virtual void setVPNPluginPath(const std::optional<std::string>& pluginPath,
                                  const std::optional<std::string>& managementPath) = 0;
    virtual void setLogLevel(std::int32_t level) = 0;
    virtual void setAnchors(const std::optional<plat::Value::Data>& archive) = 0;
    virtual void setCertificates(const std::optional<plat::Value::Data>& archive) = 0;
    virtual void setCertPrivateKey(const std::optional<plat::Value::Data>& archive) = 0;
    virtual void setExtras(const std::optional<plat::Value::Data>& archive) = 0;
    virtual void setCRLPath(const std::optional<std::string>& path) = 0;
    virtual void startOpenVPN(std::shared_ptr<VeltAgent> agent) = 0;
    virtual void resetConfigParameters() = 0;
    virtual void setAnchorVerification(const std::optional<plat::Value::Data>& anchor,
                                       const std::optional<std::string>& networkID) = 0;
    virtual plat::Result<plat::Value> systemDiagnostics() = 0;
    virtual void resetVPNLogs() = 0;
    virtual void terminate() = 0;
};

namespace protocol {

// The wire names of each protocol's methods, and of VeltDaemon those that wait for a reply.
const std::set<std::string>& veltDaemonMethods();
const std::set<std::string>& veltDaemonWaitingMethods();
const std::set<std::string>& veltAgentMethods();
const std::set<std::string>& agentDefaultsMethods();

// The objects that serve an implementation on a connection. Each answers exactly its protocol's
// methods, decodes the positional arguments into typed ones and refuses a wrong type with an
// error (a waiting caller receives it; a one-way call is logged by the link and dropped). The
// daemon object holds veltd weakly and answers errors once it is gone; the others keep their
// implementation alive as long as the connection exports them.
std::shared_ptr<plat::rpc::Object> makeVeltDaemonObject(std::weak_ptr<VeltDaemon> veltd);
std::shared_ptr<plat::rpc::Object> makeVeltAgentObject(std::shared_ptr<VeltAgent> agent);
std::shared_ptr<plat::rpc::Object> makeAgentDefaultsObject(std::shared_ptr<AgentDefaults> defaults);

// veltd's view of the application's objects received by reference. A callback that cannot be
// sent is logged and dropped. A defaults read waits at most `replyTimeout`: an application that
// does not answer in time reads as NO, so veltd's loop never waits on it for long.
std::shared_ptr<VeltAgent> remoteVeltAgent(plat::rpc::Connection& connection,
                                           std::shared_ptr<plat::rpc::RemoteObject> remote);
std::shared_ptr<AgentDefaults> remoteAgentDefaults(plat::rpc::Connection& connection,
                                                   std::shared_ptr<plat::rpc::RemoteObject> remote,
                                                   plat::Duration replyTimeout);

// The application's side of VeltDaemon: one typed call per method on the root object of a
// connection. One-way calls answer nullopt once the message is written, else why it was not;
// waiting calls answer veltd's answer, or its refusal or the link's error. The objects passed by
// reference are exported on the connection (the same object always as the same reference) and
// stay alive while it lives. Thread-safe as the connection is.
class VeltDaemonProxy {
  public:
    // `replyTimeout` bounds the waiting calls; nullopt waits as long as the connection lives.
    explicit VeltDaemonProxy(std::shared_ptr<plat::rpc::Connection> connection,
                             std::optional<plat::Duration> replyTimeout = std::nullopt);
    ~VeltDaemonProxy();
    VeltDaemonProxy(const VeltDaemonProxy&) = delete;
    VeltDaemonProxy& operator=(const VeltDaemonProxy&) = delete;

    bool isValid() const;
    void setReplyTimeout(std::optional<plat::Duration> replyTimeout);

    using Sent = std::optional<plat::Error>;
    Sent setLoggingUid(std::uint32_t uid);
    Sent setAgentBundlePath(const std::optional<std::string>& path);
    Sent setAgentDefaults(std::shared_ptr<AgentDefaults> defaults);
    Sent setOpenvpnManagementSocket(const std::optional<std::string>& path);
    std::optional<plat::Error> lockInterface(const std::optional<std::string>& interfaceName);
    std::optional<plat::Error> allowTrafficTo(const std::vector<std::string>& hosts);
    std::optional<plat::Error> stopAllowingTrafficTo(const std::vector<std::string>& hosts);
    Sent setRoutingExceptions(const std::vector<std::string>& exceptions);
    Sent setTargetFQDN(const std::optional<std::string>& fqdn, std::int32_t port,
                       const std::optional<std::string>& protocol,
                       const std::optional<std::string>& cipher,
                       const std::optional<std::string>& digest);
    Sent setVPNPluginPath(const std::optional<std::string>& pluginPath,
                          const std::optional<std::string>& managementPath);
    Sent setLogLevel(std::int32_t level);
    Sent setAnchors(const std::optional<plat::Value::Data>& archive);
    Sent setCertificates(const std::optional<plat::Value::Data>& archive);
    Sent setCertPrivateKey(const std::optional<plat::Value::Data>& archive);
    Sent setExtras(const std::optional<plat::Value::Data>& archive);
    Sent setCRLPath(const std::optional<std::string>& path);
    Sent startOpenVPN(std::shared_ptr<VeltAgent> agent);
    Sent resetConfigParameters();
    Sent setAnchorVerification(const std::optional<plat::Value::Data>& anchor,
                               const std::optional<std::string>& networkID);
    plat::Result<plat::Value> systemDiagnostics();
    Sent resetVPNLogs();
    Sent terminate();

    struct Link;

  private:
    std::unique_ptr<Link> link_;
};

// The archive of an array of strings (setAnchors, setCertificates, setCertPrivateKey, setExtras):
// the JSON text of the array, as bytes.
plat::Value::Data archiveStrings(const std::vector<std::string>& strings);
// nullopt when the bytes are not the archive of an array of strings.
std::optional<std::vector<std::string>> unarchiveStrings(const plat::Value::Data& archive);

}  // namespace protocol
}  // namespace velt
