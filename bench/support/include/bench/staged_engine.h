#pragma once
// quillon-engine staged as the application runs it, for the engine benches: the real veltd and
// OpenVPN in network namespaces (the tunnel bench's setting), the service emulator and a private
// session bus with a Secret Service and a notification service, and the service's captive-portal
// test page answering that the network is free (as a real network's does, so the engine's probe
// ends as it would there rather than re-testing an unreachable page). The engine installs the
// helpers into the temporary root; the bench drives it through its command lines.
//
// Needs root and the e2e session library (link e2e_session, fixture_service,
// fixture_notification_service, fixture_openvpn, test_keyring, test_support and define
// QUILLON_ENGINE_PATH). Single-threaded: one bench thread drives everything. Construction throws
// std::runtime_error when a piece does not start.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/CaptivePortalManager.h"
#include "engine_child.h"
#include "fixture/child_process.h"
#include "fixture/notification_service.h"
#include "fixture/portal_stand_in.h"
#include "fixture/service_emulator.h"
#include "testsupport/private_keyring.h"
#include "testsupport/wait.h"
#include "veltd_session.h"

namespace bench {

// Why the staged engine cannot run here (not root, no namespaces, no socket activation); empty
// when it can. The benches print it as their "skipped" reason.
inline std::string stagingUnusableReason() {
    if (::geteuid() != 0) {
        return "needs root: network namespaces, installs";
    }
    return e2e::VeltdSession::unusableReason();
}

// The one optional count a bench takes (`bench [count]`): `fallback` without it, nullopt when it
// is not a positive number.
inline std::optional<int> countArgument(int argc, char** argv, int fallback) {
    if (argc == 1) {
        return fallback;
    }
    const std::string text = argc == 2 ? argv[1] : "";
    if (text.empty() || text.size() > 6 ||
        text.find_first_not_of("0123456789") != std::string::npos || std::stoi(text) <= 0) {
        return std::nullopt;
    }
    return std::stoi(text);
}

// The load averages of the last 1, 5 and 15 minutes ("0.52 0.61 0.70"), printed beside figures
// measured on a shared machine.
inline std::string loadAverage() {
    std::string load = fixture::readFile("/proc/loadavg");
    return load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
}

inline constexpr const char* kEngineUser = "user@quillon.example";
inline constexpr const char* kEnginePassword = "correct horse";

// The processes started by `pid`, and theirs (the engine may run below a shell or a profiler).
inline std::vector<pid_t> descendants(pid_t pid) {
    std::vector<pid_t> out;
    std::vector<pid_t> queue{pid};
    for (std::size_t i = 0; i < queue.size() && i < 64; ++i) {
        const std::string path =
            "/proc/" + std::to_string(queue[i]) + "/task/" + std::to_string(queue[i]) + "/children";
        std::istringstream children(fixture::readFile(path));
        for (pid_t child; children >> child;) {
            queue.push_back(child);
            out.push_back(child);
        }
    }
    return out;
}

inline std::string commandName(pid_t pid) {
    std::string name = fixture::readFile("/proc/" + std::to_string(pid) + "/comm");
    while (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    return name;
}

// `pid` or the first of its descendants whose command name is `name`.
inline std::optional<pid_t> processNamed(pid_t pid, const std::string& name) {
    if (commandName(pid) == name) {
        return pid;
    }
    for (const pid_t child : descendants(pid)) {
        if (commandName(child) == name) {
            return child;
        }
    }
    return std::nullopt;
}

// quillon-engine as a child (see e2e::EngineChild), its output read as it grows.
class EngineProcess {
  public:
    EngineProcess(const std::string& folder, const std::vector<std::string>& environment,
                  const std::string& under)
        : child_(folder, folder + "/engine.out", environment, {}, under) {}

    void send(const std::string& line) {
        if (!child_.send(line)) {
            throw std::runtime_error("cannot write to the engine");
        }
    }
    // The output since the last mark.
    std::string fresh() const {
        std::ifstream file(child_.log(), std::ios::binary);
        file.seekg(static_cast<std::streamoff>(mark_));
        return std::string(std::istreambuf_iterator<char>(file), {});
    }
    void markAll() { mark_ += fresh().size(); }
    std::string tail(std::size_t bytes) const {
        const std::string all = child_.output();
        return all.size() > bytes ? all.substr(all.size() - bytes) : all;
    }
    // The engine's own process (below the shell, or below a profiler); nullopt while unknown.
    std::optional<pid_t> enginePid() {
        if (!enginePid_) {
            enginePid_ = processNamed(child_.process().pid(), "quillon-engine");
        }
        return enginePid_;
    }
    fixture::ChildProcess& process() { return child_.process(); }

  private:
    e2e::EngineChild child_;
    std::size_t mark_ = 0;
    std::optional<pid_t> enginePid_;
};

// The whole setting with the engine started in it (not yet ready: awaitLine "ready" first).
class StagedEngine {
  public:
    // `target` names the service's target; `under` runs the engine under another command (a
    // profiler), empty for none.
    StagedEngine(const std::string& target, const std::string& under)
        : keyring_(testsupport::PrivateKeyring::shared()),
          notifications_(readyBus(keyring_)),
          session_(sessionOptions()),
          emulator_(e2e::serviceSeed(session_.pki(), kEngineUser, kEnginePassword, target)),
          folder_("quillon-bench-engine") {
        if (!notifications_.ready()) {
            throw std::runtime_error("the notification service did not start");
        }
        const std::string home = session_.root() + "/home";
        for (const char* name : {"data", "config", "run"}) {
            std::filesystem::create_directories(home + "/" + name);
            std::filesystem::permissions(home + "/" + name, std::filesystem::perms::owner_all);
        }
        environment_ = {"VELT_ROOT=" + session_.root(),
                        "VELT_SERVICE_ROOT=" + emulator_.rootURL(),
                        "VELT_CA_FILE=" + emulator_.caFile(),
                        "DBUS_SESSION_BUS_ADDRESS=" + keyring_.busAddress(),
                        "XDG_DATA_HOME=" + home + "/data",
                        "XDG_CONFIG_HOME=" + home + "/config",
                        "XDG_RUNTIME_DIR=" + home + "/run",
                        "VELT_CAPTIVE_PORTAL_ROOT=" + portal_.origin()};
        engine_ = std::make_unique<EngineProcess>(folder_.path(), environment_, under);
    }

    // The engine's environment ("NAME=value"): its root, service, session bus and home. Another
    // start of the application in this setting gets the same.
    const std::vector<std::string>& environment() const { return environment_; }

    // Waits for a line of the engine's output since the last mark that matches `pattern`,
    // playing the service manager meanwhile (the helpers' units, once installed, are listened
    // on; veltd is started again when it left).
    bool awaitLine(const std::string& pattern, std::chrono::milliseconds limit) {
        const std::regex expression(pattern, std::regex::multiline);
        return testsupport::waitFor(
            [&] {
                if (session_.installedHelpersEnabled()) {
                    session_.startInstalledHelpers();
                }
                return std::regex_search(engine_->fresh(), expression);
            },
            limit, std::chrono::milliseconds(20));
    }

    // Sends a command and waits for the engine to finish it; false when it failed or hung.
    bool run(const std::string& command, const std::string& name,
             std::chrono::milliseconds limit = std::chrono::seconds(90)) {
        engine_->markAll();
        engine_->send(command);
        if (!awaitLine("^\\[engine\\] (done|failed): " + name, limit)) {
            return false;
        }
        return !std::regex_search(
            engine_->fresh(), std::regex("^\\[engine\\] failed: " + name, std::regex::multiline));
    }

    // Ready, signed in, refreshed; false (the engine's output then says why) when a step failed.
    bool signIn() {
        return awaitLine("^\\[engine\\] ready", std::chrono::seconds(120)) &&
               run(std::string("sign in ") + kEngineUser + " " + kEnginePassword, "sign in") &&
               run("refresh", "refresh");
    }

    // The engine's last output and the session's diagnostics, for a failure message.
    std::string diagnostics() const { return engine_->tail(4000) + "\n" + session_.diagnostics(); }

    EngineProcess& engine() { return *engine_; }
    e2e::VeltdSession& session() { return session_; }
    const std::string& folder() const { return folder_.path(); }

  private:
    // The keyring's bus, once its Secret Service answers with an empty keyring.
    static const std::string& readyBus(testsupport::PrivateKeyring& keyring) {
        if (!keyring.ready() || !keyring.wipe()) {
            throw std::runtime_error("the private Secret Service did not start");
        }
        return keyring.busAddress();
    }
    static e2e::SessionOptions sessionOptions() {
        e2e::SessionOptions options;
        options.helpersFromInstalledUnits = true;
        options.veltdEnvironment = {"VELT_TOOL_IPCONFIG=/nonexistent/velt-ipconfig"};
        // veltd stays between connections, as it does for a user who connects again and again.
        options.idleSeconds = 600;
        options.rootInMemory = true;
        return options;
    }

    testsupport::PrivateKeyring& keyring_;
    fixture::NotificationService notifications_;
    e2e::VeltdSession session_;
    fixture::ServiceEmulator emulator_;
    fixture::TemporaryFolder folder_;
    fixture::PortalStandIn portal_{"", "127.0.0.1", 0, velt::kNetworkTestToken, true};
    std::vector<std::string> environment_;
    std::unique_ptr<EngineProcess> engine_;
};

}  // namespace bench
