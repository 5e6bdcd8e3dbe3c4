// A fresh process for the tests of when the HTTP library is loaded: a test process may already
// have made requests, this one has made none.
//
//   plat_http_load_probe [--prepare] <url> <ca file> [<path of the HTTP library to hide>]
//
// With a path, the probe first makes a private mount namespace (root only) and binds /dev/null over
// that file, so loading the library fails for this process alone. It then makes one request with
// dataTask() (completion served on the main loop) and one with sendSynchronousRequest(), and
// prints, one per line:
//   mapped-before <0|1>      whether the library was mapped before the first request
// and with --prepare, after plat::http::prepare() and before the first request:
//   prepared <0|1>           what prepare() answered
//   mapped-prepared <0|1>    whether the library is mapped then
//   worker-prepared <0|1>    whether the client's worker thread ("velt-http") runs then
//   async <status> <domain> <code> <description> | <detail>      (status 0 when no response)
//   sync <status> <domain> <code> <description> | <detail>
//   url-parses <0|1>
//   mapped-after <0|1>
// Exits 0 when it got this far, 2 on bad arguments or a failed set-up.

#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "plat/http.h"
#include "plat/run_loop.h"
#include "plat/url.h"
#include "testsupport/process_maps.h"

namespace {

void print(const char* form, const std::optional<plat::http::Response>& response,
           const std::optional<plat::Error>& error) {
    std::string domain = "-", description, detail;
    long long code = 0;
    if (error) {
        domain = error->domain();
        code = static_cast<long long>(error->code());
        description = error->localizedDescription();
        const auto& info = error->userInfo();
        if (auto it = info.find(plat::http::kURLErrorDetailKey);
            it != info.end() && it->second.asString() != nullptr) {
            detail = *it->second.asString();
        }
    }
    std::printf("%s %lld %s %lld %s | %s\n", form,
                static_cast<long long>(response ? response->statusCode : 0), domain.c_str(), code,
                description.c_str(), detail.c_str());
}

// Whether a thread of this process is named `name`.
bool threadRuns(const std::string& name) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name) {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const bool prepare = argc > 1 && std::string(argv[1]) == "--prepare";
    if (prepare) {
        --argc;
        ++argv;
    }
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s [--prepare] <url> <ca file> [<library to hide>]\n",
                     argv[0]);
        return 2;
    }
    if (argc == 4) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("/dev/null", argv[3], nullptr, MS_BIND, nullptr) != 0) {
            std::perror("hiding the library");
            return 2;
        }
    }
    plat::RunLoop& loop = plat::RunLoop::main();
    std::printf("mapped-before %d\n", testsupport::isMapped("/libcurl.so") ? 1 : 0);
    if (prepare) {
        std::printf("prepared %d\n", plat::http::prepare() ? 1 : 0);
        std::printf("mapped-prepared %d\n", testsupport::isMapped("/libcurl.so") ? 1 : 0);
        std::printf("worker-prepared %d\n", threadRuns("velt-http") ? 1 : 0);
    }

    plat::http::Configuration configuration;
    configuration.caFile = argv[2];
    auto session = plat::http::Session::create(configuration);
    plat::http::Request request;
    request.url = argv[1];

    bool done = false;
    session->dataTask(request, [&](std::optional<plat::http::Response> response, plat::http::Data,
                                   std::optional<plat::Error> error) {
        print("async", response, error);
        done = true;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < end) {
        loop.runOnce(plat::kDefaultRunLoopMode, std::chrono::milliseconds(10));
    }
    if (!done) {
        std::printf("async timed-out\n");
    }
    const auto result = session->sendSynchronousRequest(request);
    print("sync", result.response, result.error);
    std::printf("url-parses %d\n", plat::http::Url::parse(argv[1]) ? 1 : 0);
    std::printf("mapped-after %d\n", testsupport::isMapped("/libcurl.so") ? 1 : 0);
    std::fflush(stdout);
    return 0;
}
