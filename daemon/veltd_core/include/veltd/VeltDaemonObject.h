#pragma once
// The root object veltd vends on each connection: the protocol checker of VeltDaemon. It answers
// exactly the 22 methods of the protocol, turns their positional arguments into VeltD calls, and
// refuses arguments of the wrong type with an error (a waiting caller receives it; a one-way call
// is logged and dropped).
//
// Threading: veltd's main thread.
#include <memory>
#include <set>
#include <string>

#include "plat/rpc.h"

namespace velt {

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

}  // namespace velt
