// A client of veltd's socket for the tests: connects to the path in argv[1] and makes the waiting
// call lockInterface(nullptr). Prints "served" and exits 0 when veltd answered, prints "refused"
// and exits 3 when the connection was closed or the call refused without an answer, exits 2 when
// it cannot connect. With "again" as argv[2], makes the call a second time on the same
// connection once the first was served, and prints and exits for that one the same way.
// Like the application, it makes itself non-dumpable first.
#include <cstdio>
#include <cstring>

#include "plat/process.h"
#include "plat/rpc.h"
#include "plat/run_loop.h"
#include "velt/VeltDaemonProtocol.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    // As the application: veltd serves no other user's process that its user could trace.
    if (!plat::makeNonDumpable()) {
        return 2;
    }
    plat::RunLoop::main();
    auto connection = plat::rpc::Connection::connect(argv[1]);
    if (!connection) {
        std::puts("cannot connect");
        return 2;
    }
    velt::protocol::VeltDaemonProxy veltd(connection, std::chrono::seconds(20));
    if (!veltd.isValid()) {
        std::puts("refused");
        return 3;
    }
    const int calls = argc > 2 && std::strcmp(argv[2], "again") == 0 ? 2 : 1;
    for (int call = 0; call < calls; ++call) {
        const auto error = veltd.lockInterface(std::nullopt);
        if (error && error->domain() == plat::rpc::kErrorDomain &&
            (error->code() == plat::rpc::kErrorConnectionInvalid ||
             error->code() == plat::rpc::kErrorNotAuthorized)) {
            std::puts("refused");
            return 3;
        }
        std::puts("served");
        std::fflush(stdout);
    }
    return 0;
}
