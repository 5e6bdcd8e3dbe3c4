// Stand-in for the OpenVPN executable in veltd's tests. Behaviour comes from the environment
// (veltd passes its own on):
//   FAKE_OPENVPN_MODE=fail   three lines on standard error, exit status 1
//   FAKE_OPENVPN_MODE=sleep  writes "READY" to FAKE_OPENVPN_RECORD once its SIGTERM handler is in
//                            place, waits (at most 30 s) until SIGTERM, then writes "TERM" there
//                            and exits 0
//   otherwise                writes its arguments to FAKE_OPENVPN_RECORD and exits 0
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {
volatile sig_atomic_t terminated = 0;
void onTerm(int) {
    terminated = 1;
}
}  // namespace

int main(int argc, char** argv) {
    const char* mode = std::getenv("FAKE_OPENVPN_MODE");
    const char* record = std::getenv("FAKE_OPENVPN_RECORD");
    if (mode != nullptr && std::strcmp(mode, "fail") == 0) {
        std::fputs("Options error: line one\nline two\nline three\n", stderr);
        return 1;
    }
    if (mode != nullptr && std::strcmp(mode, "sleep") == 0) {
        struct sigaction sa {};
        sa.sa_handler = onTerm;
        sigaction(SIGTERM, &sa, nullptr);
        if (record != nullptr) {
            std::ofstream(record) << "READY";
        }
        for (int i = 0; i < 3000 && terminated == 0; ++i) {
            usleep(10000);
        }
        if (record != nullptr) {
            std::ofstream(record) << (terminated != 0 ? "TERM" : "TIMEOUT");
        }
        return 0;
    }
    if (record != nullptr) {
        std::ofstream out(record);
        for (int i = 1; i < argc; ++i) {
            out << argv[i] << "\n";
        }
    }
    return 0;
}
