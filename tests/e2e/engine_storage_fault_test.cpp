// Store and keyring faults as the user meets them, through quillon-engine against the service
// emulator, a real veltd session and a private gnome-keyring: each row starts a fault before a
// command, checks that the command fails with the fault's own text and that nothing was written,
// ends the fault and checks that the same engine then does the command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine_process.h"
#include "fixture/service_emulator.h"
#include "testsupport/private_keyring.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"
#include "tunnel_probe.h"
#include "veltd_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::VeltdSession;

constexpr const char* kUser = "user@quillon.example";
constexpr const char* kPassword = "correct horse";

class EngineStorageFault;

struct Row {
    const char* name;
    // Signed in and refreshed before the fault starts.
    bool signedInFirst;
    // The command that meets the fault, and its name in the engine's last line.
    const char* command;
    const char* commandName;
    // Starts the fault; ends it.
    std::function<void(EngineStorageFault&)> start;
    std::function<void(EngineStorageFault&)> end;
    // The fault's own text in the failed line.
    const char* text;
};

class EngineStorageFault : public ::testing::TestWithParam<Row> {
  public:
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
        e2e::SessionOptions options;
        options.helpersFromInstalledUnits = true;
        session_ = std::make_unique<VeltdSession>(options);
        emulator_ = std::make_unique<fixture::ServiceEmulator>(
            e2e::serviceSeed(session_->pki(), kUser, kPassword, "storage-target"));
        home_ = session_->root() + "/home";
        for (const char* folder : {"data", "config", "run"}) {
            fs::create_directories(home_ + "/" + folder);
            fs::permissions(home_ + "/" + folder, fs::perms::owner_all);
        }
        environment_ = {"VELT_ROOT=" + session_->root(),
                        "VELT_SERVICE_ROOT=" + emulator_->rootURL(),
                        "VELT_CA_FILE=" + emulator_->caFile(),
                        "DBUS_SESSION_BUS_ADDRESS=" + keyring.busAddress(),
                        "XDG_DATA_HOME=" + home_ + "/data",
                        "XDG_CONFIG_HOME=" + home_ + "/config",
                        "XDG_RUNTIME_DIR=" + home_ + "/run",
                        "ASAN_OPTIONS=detect_leaks=0"};
    }
    void TearDown() override {
        if (engine_) {
            engine_->send("quit");
            engine_->process().waitFor(60s);
        }
        testsupport::PrivateKeyring::shared().startDaemon();
        engine_.reset();
        session_.reset();
        emulator_.reset();
    }

    void startEngine() {
        engine_ =
            std::make_unique<e2e::EngineProcess>(QUILLON_ENGINE_PATH, folder_.path(), environment_);
    }

    bool awaitLine(const std::string& pattern, std::chrono::milliseconds limit = 90s) {
        const std::regex expression(pattern, std::regex::multiline);
        return testsupport::waitFor(
            [&] {
                if (session_->installedHelpersEnabled()) {
                    session_->startInstalledHelpers();
                }
                return std::regex_search(engine_->output(), expression);
            },
            limit, 50ms);
    }

    // Runs a command; its last line ("done: ..." or "failed: ...").
    std::string run(const std::string& command, const std::string& name) {
        const std::size_t before = engine_->output().size();
        engine_->send(command);
        std::string line;
        testsupport::waitFor(
            [&] {
                const std::string out = engine_->output();
                const std::string added = before < out.size() ? out.substr(before) : "";
                std::smatch found;
                if (std::regex_search(added, found,
                                      std::regex("^\\[engine\\] ((done|failed): " + name + ".*)$",
                                                 std::regex::multiline))) {
                    line = found[1];
                    return true;
                }
                if (session_->installedHelpersEnabled()) {
                    session_->startInstalledHelpers();
                }
                return false;
            },
            90s, 50ms);
        return line;
    }

    std::string diagnostics() const { return engine_ ? engine_->output() : std::string(); }

    testsupport::TempDir folder_{"quillon-engine-storage"};
    std::unique_ptr<VeltdSession> session_;
    std::unique_ptr<fixture::ServiceEmulator> emulator_;
    std::string home_;
    std::vector<std::string> environment_;
    std::unique_ptr<e2e::EngineProcess> engine_;
};

TEST_P(EngineStorageFault, TheCommandFailsWithTheFaultsTextWritesNothingAndWorksOnceItEnds) {
    const Row& row = GetParam();
    startEngine();
    ASSERT_TRUE(awaitLine("^\\[engine\\] ready")) << diagnostics();
    const std::string signIn = std::string("sign in ") + kUser + " " + kPassword;
    if (row.signedInFirst) {
        ASSERT_EQ(run(signIn, "sign in"), std::string("done: sign in as ") + kUser)
            << diagnostics();
        ASSERT_EQ(run("refresh", "refresh").rfind("done: refresh", 0), 0U) << diagnostics();
    }
    const std::string regionsBefore = run("regions", "regions");

    row.start(*this);
    const std::string failed = run(row.command, row.commandName);
    EXPECT_EQ(failed.rfind(std::string("failed: ") + row.commandName, 0), 0U) << failed << "\n"
                                                                              << diagnostics();
    EXPECT_NE(failed.find(row.text), std::string::npos) << failed;
    // Nothing of the failed command was kept: the regions are those from before.
    EXPECT_EQ(run("regions", "regions"), regionsBefore);
    row.end(*this);

    // The same engine does the command once the fault has ended.
    const std::string again = run(row.command, row.commandName);
    EXPECT_EQ(again.rfind(std::string("done: ") + row.commandName, 0), 0U) << again << "\n"
                                                                           << diagnostics();
}

void killKeyring(EngineStorageFault&) {
    testsupport::PrivateKeyring::shared().killDaemon();
}
void startKeyring(EngineStorageFault&) {
    ASSERT_TRUE(testsupport::PrivateKeyring::shared().startDaemon());
}

constexpr const char* kKeyringText = "cannot reach the keyring";

INSTANTIATE_TEST_SUITE_P(Faults, EngineStorageFault,
                         ::testing::Values(Row{"KeyringMissingAtSignIn", false,
                                               "sign in user@quillon.example correct horse",
                                               "sign in", killKeyring, startKeyring, kKeyringText},
                                           Row{"KeyringKilledMidSessionAtRefresh", true, "refresh",
                                               "refresh", killKeyring, startKeyring, kKeyringText}),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
