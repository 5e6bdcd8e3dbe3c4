// The baseline of veltd's cold start: the smallest socket-activated program that answers veltd's
// link. It links what veltd links (the build gives it veltd's libraries), checks in, serves its
// "MasterSocket" with the same link, and answers the first call, stopAllowingTrafficTo with an
// empty list, as veltd does: once veltd's packet-filter set-up (begun at start, through the same
// tool, with veltd's log) is over, true. Every waiting call the application makes touches the
// packet filter, so a first answer waits for that set-up in veltd too. Every other call is
// refused. Nothing else: no store, no journal, no proxy settings, no client check.
//
// Built a second time as bench_veltd_checking, the baseline of a client's first connection: the
// same program admitting a non-root peer only after the cheapest form of veltd's check of it, in
// this process (its executable opened through /proc, the signature file beside it, hashed and
// verified against the application's requirement with the crypto library linked in). It does
// not remember verdicts, so every start pays the check.

#include <stdexcept>
#include <vector>

#ifdef BENCH_BASELINE_CHECKS_CLIENT
#include <fcntl.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include "plat/code_signing.h"
#include "plat/unique_fd.h"
#include "veltd/ClientCheck.h"
#endif
#include "plat/launchd.h"
#include "plat/rpc.h"
#include "plat/run_loop.h"
#include "velt/Logger.h"
#include "velt/VeltDaemonProtocol.h"
#include "veltd/PfManagerImpl.h"
#include "veltd/PfctlTask.h"

namespace {

// Served on the loop's thread, as `pf` is.
class Answer final : public plat::rpc::Object {
  public:
    explicit Answer(velt::PfManagerImpl& pf) : pf_(&pf) {}
    const std::set<std::string>& methods() const override {
        return velt::protocol::veltDaemonMethods();
    }
    plat::Value invoke(plat::rpc::Connection&, const std::string& method,
                       plat::Value::Array arguments) override {
        const plat::Value::Array* hosts =
            arguments.size() == 1 ? arguments.front().asArray() : nullptr;
        if (method == "stopAllowingTrafficTo" && hosts != nullptr && hosts->empty()) {
            if (const auto error = pf_->table().removeHosts({})) {
                throw std::runtime_error(error->localizedDescription());
            }
            return plat::Value(true);
        }
        throw std::runtime_error("Not served by this program: " + method);
    }

  private:
    velt::PfManagerImpl* pf_;
};

#ifdef BENCH_BASELINE_CHECKS_CLIENT
bool signedApplication(pid_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    plat::UniqueFd executable(::open(link.c_str(), O_RDONLY | O_CLOEXEC));
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (!executable || length <= 0) {
        return false;
    }
    const std::string signaturePath =
        std::string(target, static_cast<std::size_t>(length)) + ".sig";
    plat::UniqueFd signature(::open(signaturePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    const auto requirement = plat::CodeRequirement::create(velt::ClientCheck::agentRequirement());
    return signature && requirement &&
           plat::InProcessVerifier().verify(executable.get(), signature.get(), *requirement,
                                            plat::TrustSettings::standard()) ==
               plat::CodeSignStatus::Ok;
}

void admitChecked(const plat::rpc::PeerCredentials& peer, int,
                  plat::rpc::Listener::Verdict verdict) {
    verdict(peer.uid == 0 || signedApplication(peer.pid));
}
#endif

}  // namespace

int main() {
    plat::RunLoop& loop = plat::RunLoop::main();
    const auto checkIn = plat::launchd::checkIn();
    const plat::Value* sockets = checkIn ? checkIn->find(plat::launchd::kSocketsKey) : nullptr;
    const plat::Value* master = sockets ? sockets->find("MasterSocket") : nullptr;
    if (master == nullptr || master->asArray() == nullptr) {
        return 1;
    }
    velt::PfManagerImpl pf(velt::makePfctlTaskRunner(), velt::Logger::veltD(), &loop);
    pf.beginPacketFilterSetUp();
    plat::rpc::Listener::Gate gate;  // everyone admitted
#ifdef BENCH_BASELINE_CHECKS_CLIENT
    // Set up as the verifier program sets up the library.
    OPENSSL_init_crypto(
        OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ATEXIT,
        nullptr);
    gate = admitChecked;
#endif
    std::vector<std::unique_ptr<plat::rpc::Listener>> listeners;
    for (const auto& fd : *master->asArray()) {
        if (const auto* n = fd.asInt()) {
            listeners.push_back(std::make_unique<plat::rpc::Listener>(
                static_cast<int>(*n), [&pf] { return std::make_shared<Answer>(pf); }, gate, &loop));
        }
    }
    loop.run();
    return 0;
}
