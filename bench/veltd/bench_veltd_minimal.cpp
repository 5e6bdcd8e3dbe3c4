// The baseline of veltd's cold start: the smallest socket-activated program that answers veltd's
// link. It links what veltd links (the build gives it veltd's libraries), checks in, serves its
// "MasterSocket" with the same link, and answers the first call, systemDiagnostics, as veltd does
// (an error reply with veltd's text); every other call is refused. Nothing else: no logger, no
// store, no packet filter, no client check.

#include <stdexcept>
#include <vector>

#include "plat/launchd.h"
#include "plat/rpc.h"
#include "plat/run_loop.h"
#include "veltd/VeltDaemonProtocol.h"

namespace {

class Answer final : public plat::rpc::Object {
  public:
    const std::set<std::string>& methods() const override {
        return velt::protocol::veltDaemonMethods();
    }
    plat::Value invoke(plat::rpc::Connection&, const std::string&,
                       const plat::Value::Array&) override {
        throw std::runtime_error(
            "The privileged diagnostics is not available in this veltd: systemDiagnostics was "
            "not carried out.");
    }
};

}  // namespace

int main() {
    plat::RunLoop& loop = plat::RunLoop::main();
    const auto checkIn = plat::launchd::checkIn();
    const plat::Value* sockets = checkIn ? checkIn->find(plat::launchd::kSocketsKey) : nullptr;
    const plat::Value* master = sockets ? sockets->find("MasterSocket") : nullptr;
    if (master == nullptr || master->asArray() == nullptr) {
        return 1;
    }
    std::vector<std::unique_ptr<plat::rpc::Listener>> listeners;
    for (const auto& fd : *master->asArray()) {
        if (const auto* n = fd.asInt()) {
            listeners.push_back(std::make_unique<plat::rpc::Listener>(
                static_cast<int>(*n), [] { return std::make_shared<Answer>(); }, nullptr, &loop));
        }
    }
    loop.run();
    return 0;
}
