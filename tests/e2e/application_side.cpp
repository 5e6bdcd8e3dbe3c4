/*
 * Sets up the application's side of an end-to-end run. ApplicationHome points the service root,
 * the CA file and the three XDG folders at the emulator and at a temporary home, using scoped
 * environment variables. programService and programPki each hand out one object per process, held
 * in a function-local static. signIn drives the API manager's login on the current run loop until
 * it answers or the limit passes, then checks that credentials were stored. The remaining helpers
 * build session options and failure text, and check that the client namespace is ready.
 */
#include "application_side.h"

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "fixture/openvpn_pki.h"
#include "fixture/service_emulator.h"
#include "plat/run_loop.h"
#include "qlnkit/QLKAPIManager.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "testsupport/wait.h"
#include "tunnel_probe.h"
#include "veltd_session.h"

namespace e2e {

ApplicationHome::ApplicationHome(const fixture::ServiceEmulator& emulator) {
    env_.push_back(
        std::make_unique<testsupport::ScopedEnv>("VELT_SERVICE_ROOT", emulator.rootURL()));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("VELT_CA_FILE", emulator.caFile()));
    for (const auto& [name, folder] :
         {std::pair{"XDG_DATA_HOME", "Application Data"}, std::pair{"XDG_CONFIG_HOME", "config"},
          std::pair{"XDG_RUNTIME_DIR", "run"}}) {
        const std::string path = home_ / folder;
        std::filesystem::create_directories(path);
        // std::filesystem::permissions replaces the mode by default, so each folder ends up 0700
        // (owner only), the mode the XDG base directory rules require of XDG_RUNTIME_DIR.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        env_.push_back(std::make_unique<testsupport::ScopedEnv>(name, path));
    }
    velt::QLKDeviceCredentials::setBrandName("Quillon");
    velt::QLKAPIManager::sharedManager().setBrandName("Quillon");
}

fixture::ServiceEmulator& programService(const std::string& seed) {
    // Both statics are initialised only on the first call, so the comparison below always passes
    // then. Example: a first call with seed A builds the emulator; a later call with seed B
    // throws, and the emulator made from A stays.
    static const std::string first = seed;
    static fixture::ServiceEmulator emulator(first);
    if (seed != first) {
        throw std::logic_error("one service per test program: a second seed was given");
    }
    return emulator;
}

std::shared_ptr<const fixture::OpenVPNPki> programPki() {
    static const auto pki = std::make_shared<const fixture::OpenVPNPki>();
    return pki;
}

std::optional<plat::Error> signIn(const std::string& email, const std::string& password,
                                  std::chrono::milliseconds limit) {
    bool done = false;
    std::optional<plat::Error> error;
    // The completion only sets locals, and runUntil serves the current run loop until `done` turns
    // true or `limit` passes.
    velt::QLKAPIManager::sharedManager().loginWithEmail(email, password, [&](auto, auto e) {
        error = std::move(e);
        done = true;
    });
    if (!testsupport::runUntil(
            plat::RunLoop::current(), [&] { return done; }, limit)) {
        // Code 1 means no answer within the limit; code 2 below means the login succeeded but left
        // no credentials.
        return plat::Error("E2E", 1,
                           {{plat::kLocalizedDescriptionKey, plat::Value("no sign-in answer")}});
    }
    if (error) {
        return error;
    }
    auto& credentials = velt::QLKDeviceCredentials::credentials();
    // The credentials are synchronised before they are checked, so a login that reports no error
    // but stores nothing still fails with code 2.
    credentials.synchronize();
    if (!credentials.hasCredentials()) {
        return plat::Error(
            "E2E", 2, {{plat::kLocalizedDescriptionKey, plat::Value("no credentials stored")}});
    }
    return std::nullopt;
}

SessionOptions applicationSessionOptions() {
    SessionOptions options;
    options.pki = programPki();
    options.veltdEnvironment = {"VELT_LOG_DEBUG=1",
                                "VELT_TOOL_IPCONFIG=/nonexistent/velt-ipconfig"};
    return options;
}

std::string sessionDiagnostics(const VeltdSession& session, const TunnelProbe& probe) {
    std::string out = session.diagnostics() + "\n--- system log ---\n";
    for (const auto& line : probe.logLines()) {
        // Each system log line is cut to its first 400 characters to keep failure messages short.
        out += line.substr(0, 400) + "\n";
    }
    return out;
}

std::string waitUntilReadyForConnection(const TunnelProbe& probe, const std::string& name) {
    using namespace std::chrono_literals;
    const auto service = probe.primaryService();
    if (service.empty()) {
        return "no primary service published";
    }
    if (!testsupport::waitFor(
            [&] {
                // Polls the store for the primary service's IPv6 key, for at most 10 seconds.
                return probe.storeValue("Setup:/Network/Service/" + service + "/IPv6").has_value();
            },
            10s)) {
        return "no IPv6 entity of the primary service " + service;
    }
    // The lookup is compared with the exact answer the outer DNS gives; any other answer, an empty
    // one included, counts as not ready.
    if (probe.lookup(name) != VeltdSession::kOuterDNSAnswer) {
        return "the outer DNS does not answer " + name;
    }
    return "";
}

}  // namespace e2e
