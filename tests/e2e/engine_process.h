#pragma once
// quillon-engine as a child process of an end-to-end test: commands go to its standard input, its
// output to a file the test reads. QUILLON_ENGINE_PATH is the program's path. EngineTest is the
// fixture of the engine tests: a veltd session, the service emulator, the private keyring and the
// engine's own home folders.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_child.h"
#include "fixture/child_process.h"
#include "fixture/service_emulator.h"
#include "testsupport/private_keyring.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"
#include "veltd_session.h"

namespace e2e {

// The engine child of a test: a new output file for each start in the test's folder, and a
// command that cannot be written fails the test.
class EngineProcess {
  public:
    EngineProcess(const std::string& folder, const std::vector<std::string>& environment,
                  std::vector<std::string> wrapper = {})
        : child_(folder, folder + "/engine-" + std::to_string(++runs_) + ".out", environment,
                 std::move(wrapper)) {}
    void send(const std::string& line) { ASSERT_TRUE(child_.send(line)) << line; }
    std::string output() const { return child_.output(); }
    fixture::ChildProcess& process() { return child_.process(); }

  private:
    static inline int runs_ = 0;
    EngineChild child_;
};

inline constexpr const char* kEngineUser = "user@quillon.example";
inline constexpr const char* kEnginePassword = "correct horse";

// The engine tests' surroundings. SetUp skips without root or network namespaces; TearDown quits
// a running engine and brings the keyring back.
class EngineTest : public ::testing::Test {
  protected:
    explicit EngineTest(const std::string& name) : folder_("quillon-engine-" + name), name_(name) {}

    // The session's options; the helpers start from the units the engine installs.
    virtual SessionOptions sessionOptions() const {
        SessionOptions options;
        options.helpersFromInstalledUnits = true;
        return options;
    }

    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root (installs as root, network namespaces)";
        }
        if (const auto reason = VeltdSession::unusableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        auto& keyring = testsupport::PrivateKeyring::shared();
        ASSERT_TRUE(keyring.ready());
        ASSERT_TRUE(keyring.wipe());
        session_ = std::make_unique<VeltdSession>(sessionOptions());
        emulator_ = std::make_unique<fixture::ServiceEmulator>(
            serviceSeed(session_->pki(), kEngineUser, kEnginePassword, name_ + "-target"));
        home_ = session_->root() + "/home";
        for (const char* folder : {"data", "config", "run"}) {
            std::filesystem::create_directories(home_ + "/" + folder);
            std::filesystem::permissions(home_ + "/" + folder, std::filesystem::perms::owner_all);
        }
        environment_ = {
            "VELT_ROOT=" + session_->root(), "VELT_SERVICE_ROOT=" + emulator_->rootURL(),
            "VELT_CA_FILE=" + emulator_->caFile(),
            "DBUS_SESSION_BUS_ADDRESS=" + keyring.busAddress(), "XDG_DATA_HOME=" + home_ + "/data",
            "XDG_CONFIG_HOME=" + home_ + "/config", "XDG_RUNTIME_DIR=" + home_ + "/run",
            // LeakSanitizer cannot follow the engine's helpers' id changes.
            "ASAN_OPTIONS=detect_leaks=0"};
    }

    void TearDown() override {
        stopEngine();
        testsupport::PrivateKeyring::shared().startDaemon();
        session_.reset();
        emulator_.reset();
    }

    void startEngine(std::vector<std::string> wrapper = {}) {
        engine_ = std::make_unique<EngineProcess>(folder_.path(), environment_, std::move(wrapper));
    }
    // Starts the engine and waits until it is ready, signed in and refreshed (fails the test
    // otherwise: call it inside ASSERT_NO_FATAL_FAILURE).
    void startSignedIn() {
        startEngine();
        ASSERT_TRUE(awaitLine("^\\[engine\\] ready")) << diagnostics();
        ASSERT_TRUE(run(std::string("sign in ") + kEngineUser + " " + kEnginePassword, "sign in"))
            << diagnostics();
        ASSERT_TRUE(run("refresh", "refresh")) << diagnostics();
    }
    // Quits a running engine, bounded.
    void stopEngine() {
        if (engine_ && !engine_->process().poll()) {
            engine_->send("quit");
            engine_->process().waitFor(std::chrono::seconds(60));
        }
        engine_.reset();
    }

    // Waits for a line of the engine's output that matches `pattern`, playing the service
    // manager meanwhile: the helpers' units, once installed and enabled, are listened on.
    bool awaitLine(const std::string& pattern,
                   std::chrono::milliseconds limit = std::chrono::seconds(90)) {
        const std::regex expression(pattern, std::regex::multiline);
        return testsupport::waitFor(
            [&] {
                serveHelpers();
                return std::regex_search(engine_->output(), expression);
            },
            limit, std::chrono::milliseconds(50));
    }

    // Sends a command and waits for the engine to finish it: its last line ("done: ..." or
    // "failed: ..."), empty when none came.
    std::string lastLine(const std::string& command, const std::string& name) {
        const std::size_t before = engine_->output().size();
        engine_->send(command);
        const std::regex finished("^\\[engine\\] ((done|failed): " + name + ".*)$",
                                  std::regex::multiline);
        std::string line;
        testsupport::waitFor(
            [&] {
                const std::string out = engine_->output();
                std::smatch found;
                const std::string added = before < out.size() ? out.substr(before) : "";
                if (std::regex_search(added, found, finished)) {
                    line = found[1];
                    return true;
                }
                serveHelpers();
                return false;
            },
            std::chrono::seconds(90), std::chrono::milliseconds(50));
        return line;
    }
    // True when the command was done.
    bool run(const std::string& command, const std::string& name) {
        return lastLine(command, name).rfind("done: ", 0) == 0;
    }

    std::string diagnostics() const {
        return "--- engine ---\n" + (engine_ ? engine_->output() : std::string()) + "\n" +
               (session_ ? session_->diagnostics() : std::string());
    }

    testsupport::TempDir folder_;
    std::unique_ptr<VeltdSession> session_;
    std::unique_ptr<fixture::ServiceEmulator> emulator_;
    std::string home_;
    std::vector<std::string> environment_;
    std::unique_ptr<EngineProcess> engine_;

  private:
    void serveHelpers() {
        if (session_->installedHelpersEnabled()) {
            session_->startInstalledHelpers();
        }
    }

    std::string name_;
};

}  // namespace e2e
