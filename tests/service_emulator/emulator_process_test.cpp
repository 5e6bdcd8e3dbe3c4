// The service emulator as a program: it announces its address, serves the seeded service with its
// scripted failures, and ends cleanly on SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "fixture/main_loop.h"
#include "fixture/service_emulator.h"
#include "plat/http.h"
#include "plat/run_loop.h"

extern char** environ;

namespace {

// Sends one blocking request over a new session that verifies the server against the given CA
// file. The result carries either a response with its data or an error.
plat::http::Result get(const std::string& url, const std::string& ca) {
    plat::http::Configuration configuration;
    configuration.caFile = ca;
    plat::http::Request request;
    request.url = url;
    return plat::http::Session::create(configuration)->sendSynchronousRequest(request);
}

TEST(ServiceEmulatorProgram, AnnouncesItselfServesAndStopsOnSigterm) {
    int out[2];
    // The pipe carries the child's standard output back to the test.
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Makes the pipe's write end the child's stdout.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child closes its copy of the read end, so it holds only the write end.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(QUILLON_EMULATOR), const_cast<char*>(QUILLON_EMULATOR_SEED),
                    nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, QUILLON_EMULATOR, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    FILE* lines = ::fdopen(out[0], "r");
    char buffer[4096] = {};
    // Only the first line is read, and it must hold one JSON object naming the root URL and the CA
    // file.
    const bool announced = std::fgets(buffer, sizeof buffer, lines) != nullptr;
    std::fclose(lines);
    // The child is killed and reaped before the test fails, so no stray emulator outlives the
    // test.
    if (!announced) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        FAIL() << "no announcement";
    }
    // Parsing with exceptions off returns a discarded value on bad input, and is_object then
    // rejects it.
    const auto info = nlohmann::json::parse(buffer, nullptr, false);
    ASSERT_TRUE(info.is_object());
    const std::string root = info["root"];
    const std::string ca = info["ca_file"];

    // The root is joined to the API path with no separator, so it must end in a slash.
    const auto anchor = get(root + "api/client/networks/net-public/anchor.cer", ca);
    ASSERT_TRUE(anchor.response);
    EXPECT_EQ(anchor.response->statusCode, 200);
    EXPECT_FALSE(anchor.data.empty());
    const auto unauthorized = get(root + "api/client/account/", ca);
    ASSERT_TRUE(unauthorized.response);
    // The account route answers 401 when no credentials are sent.
    EXPECT_EQ(unauthorized.response->statusCode, 401);

    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // SIGTERM must lead to a normal exit with status 0, not to death by signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ServiceEmulator, ScriptedFailuresReplaceARouteForTheirCount) {
    fixture::ServiceEmulator emulator(R"({"networks": [{"network_id": "n"}]})");
    const std::string url = emulator.rootURL() + "api/client/networks/n/anchor.cer";
    // A scripted reply with count 1 replaces the route for one request, after which the seeded
    // route answers again.
    emulator.server().script("GET", "/api/client/networks/n/anchor.cer",
                             {503, R"({"errors": {}})", false, false, 1});
    EXPECT_EQ(get(url, emulator.caFile()).response->statusCode, 503);
    EXPECT_EQ(get(url, emulator.caFile()).response->statusCode, 200);
    // Setting the fourth field drops the connection instead of sending a reply, which the client
    // reports as a lost connection.
    emulator.server().script("GET", "/api/client/networks/n/anchor.cer", {0, "", false, true, 1});
    const auto dropped = get(url, emulator.caFile());
    ASSERT_TRUE(dropped.error);
    EXPECT_EQ(dropped.error->code(), plat::http::kURLErrorNetworkConnectionLost);
    // A seed that is not a JSON object makes the constructor throw.
    EXPECT_THROW(fixture::ServiceEmulator("[]"), std::runtime_error);
}

}  // namespace
