#pragma once
// The root object veltd vends on each connection: the protocol checker of VeltDaemon. It answers
// exactly the 22 methods of the protocol, turns their positional arguments into VeltD calls, and
// refuses arguments of the wrong type with an error (a waiting caller receives it; a one-way call
// is logged and dropped).
//
// And the gate of veltd's sockets: root, or a process whose executable carries a valid signature
// for the application's identifier. Everyone else is disconnected and logged.
//
// Threading: veltd's main thread.
#include <memory>
#include <set>
#include <string>

#include "plat/rpc.h"
#include "velt/BundleSecurity.h"

namespace velt {

class Logger;
class VeltD;

class VeltDaemonObject final : public plat::rpc::Object {
  public:
    // `veltd` is not owned; the object answers errors once it is gone.
    explicit VeltDaemonObject(std::weak_ptr<VeltD> veltd);
    const std::set<std::string>& methods() const override;
    plat::Value invoke(plat::rpc::Connection& connection, const std::string& method,
                       const plat::Value::Array& arguments) override;

  private:
    std::weak_ptr<VeltD> veltd_;
};

// The gate: true for uid 0, or when /proc/<pid>/exe of the peer names a file signed for
// Theme::agentBundleID(). Refusals are logged on `logger`.
std::function<bool(const plat::rpc::PeerCredentials&)> makeClientGate(
    Logger& logger,
    BundleSecurity::Environment signatures = BundleSecurity::Environment::standard());

}  // namespace velt
