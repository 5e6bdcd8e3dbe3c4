// When the HTTP library is loaded: not at start-up, at the first request; and the error every
// request gets when it cannot be loaded. Each case runs in a fresh probe process
// (load_probe.cpp), because a test process may have loaded the library already.

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixture/service_server.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

struct ProbeRun {
    bool finished = false;
    int exitCode = -1;
    // First word of each line -> the rest of it.
    std::map<std::string, std::string> lines;
    std::string output;

    std::string line(const std::string& key) const {
        const auto it = lines.find(key);
        return it == lines.end() ? "<missing>" : it->second;
    }
};

// Runs the probe with `args`, collecting its output until it exits or 60 s pass (then it is
// killed and the run is not finished).
ProbeRun runProbe(const std::vector<std::string>& args) {
    ProbeRun run;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> argv{PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) {
        raw.push_back(a.data());
    }
    raw.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, PROBE, &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool eof = false;
    while (!eof && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            eof = true;
        } else {
            run.output.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fds[0]);
    if (!eof) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.finished = eof && WIFEXITED(status);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream in(run.output);
    std::string line;
    while (std::getline(in, line)) {
        const auto space = line.find(' ');
        run.lines[line.substr(0, space)] =
            space == std::string::npos ? std::string() : line.substr(space + 1);
    }
    return run;
}

// The file the dynamic loader would map for the HTTP library, found by loading it here.
std::string httpLibraryFile() {
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return {};
    }
    link_map* map = nullptr;
    std::string file;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
        char resolved[PATH_MAX];
        if (::realpath(map->l_name, resolved) != nullptr) {
            file = resolved;
        }
    }
    ::dlclose(handle);
    return file;
}

TEST(HttpLibraryLoading, TheLibraryIsMappedOnlyOnceTheFirstRequestIsMade) {
    fixture::ServiceServer server;
    server.respond("GET", "/hello", 200, "hi");
    const auto run = runProbe({server.url("/hello"), server.caFile()});
    ASSERT_TRUE(run.finished) << run.output;
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.line("mapped-before"), "0") << run.output;
    EXPECT_EQ(run.line("async"), "200 - 0  | ") << run.output;
    EXPECT_EQ(run.line("sync"), "200 - 0  | ") << run.output;
    EXPECT_EQ(run.line("url-parses"), "1") << run.output;
    EXPECT_EQ(run.line("mapped-after"), "1") << run.output;
}

// A program about to make requests loads the library and starts the worker ahead of them; the
// requests then work as before.
TEST(HttpLibraryLoading, PreparingLoadsTheLibraryAndStartsTheWorkerBeforeAnyRequest) {
    fixture::ServiceServer server;
    server.respond("GET", "/hello", 200, "hi");
    const auto run = runProbe({"--prepare", server.url("/hello"), server.caFile()});
    ASSERT_TRUE(run.finished) << run.output;
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.line("mapped-before"), "0") << run.output;
    EXPECT_EQ(run.line("prepared"), "1") << run.output;
    EXPECT_EQ(run.line("mapped-prepared"), "1") << run.output;
    EXPECT_EQ(run.line("worker-prepared"), "1") << run.output;
    EXPECT_EQ(run.line("async"), "200 - 0  | ") << run.output;
    EXPECT_EQ(run.line("sync"), "200 - 0  | ") << run.output;
}

TEST(HttpLibraryLoading, EveryRequestFailsWithAClearErrorWhenTheLibraryCannotBeLoaded) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "hiding the library needs a mount namespace (root)";
    }
    const std::string library = httpLibraryFile();
    ASSERT_FALSE(library.empty()) << "cannot find libcurl.so.4 on this machine";
    fixture::ServiceServer server;
    server.respond("GET", "/hello", 200, "hi");
    const auto run = runProbe({"--prepare", server.url("/hello"), server.caFile(), library});
    ASSERT_TRUE(run.finished) << run.output;
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.line("mapped-before"), "0") << run.output;
    // Preparing cannot load it either, and says so.
    EXPECT_EQ(run.line("prepared"), "0") << run.output;
    EXPECT_EQ(run.line("worker-prepared"), "0") << run.output;
    // No response; the URL-loading domain, code -1, the fixed description and the loader's reason.
    const std::string expected = "0 NSURLErrorDomain -1 cannot load the HTTP library | ";
    for (const char* form : {"async", "sync"}) {
        const std::string line = run.line(form);
        ASSERT_EQ(line.rfind(expected, 0), 0u) << form << ": " << run.output;
        EXPECT_NE(line.find("libcurl.so.4"), std::string::npos)
            << form << " names no library: " << run.output;
    }
    EXPECT_EQ(run.line("url-parses"), "0") << run.output;
    EXPECT_EQ(run.line("mapped-after"), "0") << run.output;
    // Nothing was sent.
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
