// The application's side of veltd's link as bench_veltd needs it, signed at build time as the
// application ("com.orvale.velt.agent") so that veltd admits it when it runs as an ordinary user.
//
//   bench_veltd_client <socket> first-answer
//       connects (starting a socket-activated daemon), makes one waiting call that veltd answers at
//       once without changing anything (stopAllowingTrafficTo with an empty list) and prints
//       "<microseconds from connect to answer> <the reply>", then exits.
//   bench_veltd_client <socket> stay <bundle path>
//       connects, sends what the application sends when its link is made (setLoggingUid,
//       setAgentBundlePath), waits for an answer (so veltd has admitted and served it), prints
//       "ready" and stays connected and quiet until it is ended (SIGTERM) or the link closes.
// Exit status 1 when the link cannot be made or answered.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "plat/process.h"
#include "plat/rpc.h"
#include "plat/run_loop.h"
#include "velt/VeltDaemonProtocol.h"

namespace {

std::string describe(const plat::Result<plat::Value>& result) {
    if (!result.ok()) {
        return result.error().domain() + " " + std::to_string(result.error().code()) + " " +
               result.error().localizedDescription();
    }
    return result->description();
}

}  // namespace

int main(int argc, char** argv) {
    // As the application: veltd serves no other user's process that its user could trace.
    if (!plat::makeNonDumpable()) {
        return 1;
    }
    plat::RunLoop::main();
    const std::string mode = argc >= 3 ? argv[2] : "";
    if (argc < 3 || (mode != "first-answer" && !(mode == "stay" && argc == 4))) {
        std::fprintf(stderr, "usage: %s <socket> first-answer | stay <bundle path>\n", argv[0]);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    auto connection = plat::rpc::Connection::connect(argv[1]);
    if (!connection) {
        return 1;
    }
    if (mode == "first-answer") {
        // Called by its wire name so that the reply itself is printed (the typed proxy keeps only
        // whether it was an error): the bench compares it with the baseline's.
        const auto result = connection->rootProxy()->call(
            "stopAllowingTrafficTo", {plat::Value(plat::Value::Array{})}, std::chrono::seconds(10));
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        // Only a transport failure means no answer; an error reply is an answer the bench compares.
        if (!result.ok() && result.error().domain() == plat::rpc::kErrorDomain &&
            result.error().code() < plat::rpc::kErrorUnknownObject) {
            return 1;
        }
        std::printf("%lld %s\n", static_cast<long long>(us), describe(result).c_str());
        return 0;
    }
    velt::protocol::VeltDaemonProxy veltd(connection, std::chrono::seconds(10));
    connection->schedule(&plat::RunLoop::current());
    veltd.setLoggingUid(::getuid());
    veltd.setAgentBundlePath(std::string(argv[3]));
    // Answered after the two messages before it: veltd has admitted the client and handled them.
    if (const auto error = veltd.stopAllowingTrafficTo({})) {
        std::fprintf(stderr, "no answer: %s\n", error->localizedDescription().c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (connection->isValid()) {
        plat::RunLoop::current().runOnce(plat::kDefaultRunLoopMode, std::chrono::seconds(1));
    }
    return connection->isValid() ? 0 : 1;
}
