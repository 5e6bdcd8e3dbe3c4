// Store and keyring faults as the user meets them, through quillon-engine against the service
// emulator, a real veltd session and a private gnome-keyring: each row starts a fault before a
// command (the keyring gone or locked, the store locked by another process, the data folder
// read-only or its disk full), checks that the command fails with the fault's own text, that
// nothing was written (regions, keyring items, certificate files as before) and no tunnel came up,
// ends the fault and checks that the same engine then does the command. Faults of the data
// folder's file system are made in the engine's own mount namespace: the host never sees them.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine_process.h"
#include "fixture/child_process.h"
#include "testsupport/private_keyring.h"
#include "tunnel_probe.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::kEnginePassword;
using e2e::kEngineUser;

class EngineStorageFault;

// Where the engine runs: among the host's mounts, in a mount namespace of its own, or there with
// a small file system over its data folder.
enum class Mounts { kHost, kOwn, kSmallDisk };

// What the service changes before the fault starts, so that the command has to write: nothing,
// the network dropped (the refresh deletes it), or its certificate due for renewal (the
// connection's update issues a new one).
enum class Change { kNone, kNetworkDropped, kCertificateRenewed };

struct Row {
    const char* name;
    Mounts mounts;
    // Signed in and refreshed before the fault starts.
    bool signedInFirst;
    Change change;
    // The command that meets the fault, and its name in the engine's last line.
    const char* command;
    const char* commandName;
    // Starts the fault; ends it.
    std::function<void(EngineStorageFault&)> start;
    std::function<void(EngineStorageFault&)> end;
    // The fault's own text in the failed line.
    const char* text;
    // Once the fault has ended, a restart of the engine finds nobody signed in.
    bool signedOutAfterRestart = false;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class EngineStorageFault : public e2e::EngineTest, public ::testing::WithParamInterface<Row> {
  public:
    EngineStorageFault() : EngineTest("storage") {}

    void TearDown() override {
        if (locker_) {
            sqlite3_close(locker_);
            locker_ = nullptr;
        }
        EngineTest::TearDown();
    }

    std::string dataFolder() const { return home_ + "/data"; }

    void startEngineIn(Mounts mounts) {
        switch (mounts) {
            case Mounts::kHost:
                return startEngine();
            case Mounts::kOwn:
                return startEngine({"unshare", "--mount", "--propagation", "private"});
            case Mounts::kSmallDisk:
                return startEngine({"unshare", "--mount", "--propagation", "private", "/bin/sh",
                                    "-c",
                                    "mount -t tmpfs -o size=1m,mode=0700 quillon-small \"$0\" && "
                                    "exec \"$@\"",
                                    dataFolder()});
        }
    }

    // Runs argv in the engine's mount namespace; its status must be `expected`.
    void inEngineMounts(const std::vector<std::string>& argv, int expected = 0) {
        std::vector<std::string> command = {
            "nsenter", "--target", std::to_string(engine_->process().pid()), "--mount", "--"};
        command.insert(command.end(), argv.begin(), argv.end());
        const auto result = fixture::runCommand(command, 30s);
        EXPECT_EQ(result.status, expected) << result.output;
    }

    // Another process's exclusive lock on the engine's store (a second connection: SQLite's
    // locks are per process and connection alike).
    void lockStore() {
        std::string path;
        for (const auto& entry : fs::recursive_directory_iterator(dataFolder())) {
            if (entry.path().filename() == "Client.sqlite") {
                path = entry.path();
            }
        }
        ASSERT_FALSE(path.empty()) << "no store under " << dataFolder();
        ASSERT_EQ(sqlite3_open(path.c_str(), &locker_), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(locker_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(locker_);
    }
    void unlockStore() {
        ASSERT_NE(locker_, nullptr);
        EXPECT_EQ(sqlite3_exec(locker_, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(locker_);
        locker_ = nullptr;
    }

    std::string regions() { return lastLine("regions", "regions"); }

    // What the engine keeps outside its store: the keyring's items and the certificate files,
    // as the engine sees its data folder.
    std::vector<std::string> keptOutside() {
        const auto search = fixture::runCommand(
            {"gdbus", "call", "--address", testsupport::PrivateKeyring::shared().busAddress(),
             "--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
             "--method", "org.freedesktop.Secret.Service.SearchItems", "{}"},
            30s);
        EXPECT_EQ(search.status, 0) << search.output;
        std::vector<std::string> kept;
        const std::regex item("/org/freedesktop/secrets/collection/[^']+");
        for (auto it = std::sregex_iterator(search.output.begin(), search.output.end(), item);
             it != std::sregex_iterator(); ++it) {
            kept.push_back(it->str());
        }
        const auto files =
            fixture::runCommand({"nsenter", "--target", std::to_string(engine_->process().pid()),
                                 "--mount", "--", "find", dataFolder(), "-name", "*.pem"},
                                30s);
        EXPECT_EQ(files.status, 0) << files.output;
        std::istringstream lines(files.output);
        for (std::string line; std::getline(lines, line);) {
            kept.push_back(line);
        }
        std::sort(kept.begin(), kept.end());
        return kept;
    }

  private:
    sqlite3* locker_ = nullptr;
};

TEST_P(EngineStorageFault, TheCommandFailsWithTheFaultsTextWritesNothingAndWorksOnceItEnds) {
    const Row& row = GetParam();
    startEngineIn(row.mounts);
    ASSERT_TRUE(awaitLine("^\\[engine\\] ready")) << diagnostics();
    const std::string signIn = std::string("sign in ") + kEngineUser + " " + kEnginePassword;
    if (row.signedInFirst) {
        ASSERT_EQ(lastLine(signIn, "sign in"), std::string("done: sign in as ") + kEngineUser)
            << diagnostics();
        ASSERT_EQ(lastLine("refresh", "refresh").rfind("done: refresh", 0), 0U) << diagnostics();
    }
    const std::string regionsBefore = regions();
    const auto keptBefore = keptOutside();
    // Signed in, the keyring holds at least the credentials: the comparison below sees items.
    EXPECT_EQ(keptBefore.empty(), !row.signedInFirst);
    if (row.change == Change::kNetworkDropped) {
        emulator_->dropNetwork(e2e::VeltdSession::kNetworkID);
    } else if (row.change == Change::kCertificateRenewed) {
        emulator_->renewCertificates(e2e::VeltdSession::kNetworkID);
    }

    row.start(*this);
    if (HasFatalFailure()) {
        return;
    }
    const std::string failed = lastLine(row.command, row.commandName);
    EXPECT_EQ(failed.rfind(std::string("failed: ") + row.commandName, 0), 0U) << failed << "\n"
                                                                              << diagnostics();
    EXPECT_NE(failed.find(row.text), std::string::npos) << failed << "\n" << diagnostics();
    // Nothing of the failed command was kept, and no tunnel came up.
    EXPECT_EQ(regions(), regionsBefore);
    EXPECT_FALSE(e2e::TunnelProbe(*session_).openVPNPid());
    row.end(*this);
    if (HasFatalFailure()) {
        return;
    }
    // Nor did it change the keyring or the files.
    EXPECT_EQ(keptOutside(), keptBefore);

    if (row.signedOutAfterRestart) {
        // The failed sign-in left no account behind to sign the next start in.
        stopEngine();
        startEngineIn(row.mounts);
        ASSERT_TRUE(awaitLine("^\\[engine\\] ready")) << diagnostics();
        const std::string refresh = lastLine("refresh", "refresh");
        EXPECT_EQ(refresh.rfind("failed: refresh", 0), 0U) << refresh;
        EXPECT_NE(refresh.find("Missing device credentials"), std::string::npos) << refresh;
    }

    // The engine does the command once the fault has ended.
    const std::string again = lastLine(row.command, row.commandName);
    EXPECT_EQ(again.rfind(std::string("done: ") + row.commandName, 0), 0U) << again << "\n"
                                                                           << diagnostics();
    if (row.change == Change::kNetworkDropped) {
        EXPECT_NE(regions(), regionsBefore) << "the change was not kept";
    }
}

void killKeyring(EngineStorageFault&) {
    testsupport::PrivateKeyring::shared().killDaemon();
}
void startKeyring(EngineStorageFault&) {
    ASSERT_TRUE(testsupport::PrivateKeyring::shared().startDaemon());
}
void lockStore(EngineStorageFault& test) {
    test.lockStore();
}
void unlockStore(EngineStorageFault& test) {
    test.unlockStore();
}
// A read-only view of the data folder over it; the engine's open files keep theirs.
void makeReadOnly(EngineStorageFault& test) {
    test.inEngineMounts({"mount", "--bind", "-o", "ro", test.dataFolder(), test.dataFolder()});
}
void makeWritable(EngineStorageFault& test) {
    test.inEngineMounts({"umount", test.dataFolder()});
}
// Every block of the small file system taken (the write ends with "no space left").
void fillDisk(EngineStorageFault& test) {
    test.inEngineMounts(
        {"/bin/sh", "-c", "head -c 2M /dev/zero > \"$0\"/filler", test.dataFolder()}, 1);
    test.inEngineMounts({"test", "-s", test.dataFolder() + "/filler"});
}
void freeDisk(EngineStorageFault& test) {
    test.inEngineMounts({"rm", test.dataFolder() + "/filler"});
}

// The keyring's default collection locked over the Secret Service, as a screen lock does; the
// daemon started again (unlocked with its password at start) ends it.
void lockKeyring(EngineStorageFault&) {
    const std::string bus = testsupport::PrivateKeyring::shared().busAddress();
    const std::vector<std::string> service = {"gdbus",         "call",
                                              "--address",     bus,
                                              "--dest",        "org.freedesktop.secrets",
                                              "--object-path", "/org/freedesktop/secrets"};
    auto alias = service;
    alias.insert(alias.end(), {"--method", "org.freedesktop.Secret.Service.ReadAlias", "default"});
    const auto read = fixture::runCommand(alias, 30s);
    std::smatch found;
    ASSERT_TRUE(
        std::regex_search(read.output, found, std::regex("'(/org/freedesktop/secrets/[^']+)'")))
        << read.output;
    auto lock = service;
    lock.insert(lock.end(),
                {"--method", "org.freedesktop.Secret.Service.Lock", "['" + found[1].str() + "']"});
    const auto locked = fixture::runCommand(lock, 30s);
    ASSERT_EQ(locked.status, 0) << locked.output;
}
void restartKeyring(EngineStorageFault&) {
    testsupport::PrivateKeyring::shared().killDaemon();
    ASSERT_TRUE(testsupport::PrivateKeyring::shared().startDaemon());
}

constexpr const char* kKeyringText = "cannot reach the keyring";
constexpr const char* kKeyringLockedText = "is locked";
constexpr const char* kLockedText = "another program holds it locked";
constexpr const char* kNotWritableText = "is not writable";
constexpr const char* kFullText = "the disk is full";

// The engine started while its data folder is read-only: the store's fault is said at the start,
// and a connect fails with it (nothing is written, no tunnel comes up) until the folder is
// writable again.
TEST_F(EngineStorageFault, StartedOnAReadOnlyDataFolderSaysSoAtStartAndAtConnect) {
    startEngine();
    ASSERT_TRUE(awaitLine("^\\[engine\\] ready")) << diagnostics();
    const std::string signIn = std::string("sign in ") + kEngineUser + " " + kEnginePassword;
    ASSERT_EQ(lastLine(signIn, "sign in"), std::string("done: sign in as ") + kEngineUser)
        << diagnostics();
    ASSERT_EQ(lastLine("refresh", "refresh").rfind("done: refresh", 0), 0U) << diagnostics();
    const std::string regionsBefore = regions();
    stopEngine();

    startEngine({"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                 "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"", dataFolder()});
    ASSERT_TRUE(awaitLine("^\\[engine\\] ready")) << diagnostics();
    EXPECT_TRUE(awaitLine("^\\[engine\\] error: .*" + std::string(kNotWritableText), 10s))
        << diagnostics();
    const std::size_t before = engine_->output().size();
    const std::string failed = lastLine("connect", "connect");
    EXPECT_EQ(failed.rfind("failed: connect", 0), 0U) << failed << "\n" << diagnostics();
    EXPECT_NE(engine_->output().find(kNotWritableText, before), std::string::npos)
        << "the connect did not say why\n"
        << diagnostics();
    EXPECT_FALSE(e2e::TunnelProbe(*session_).openVPNPid());

    makeWritable(*this);
    ASSERT_FALSE(HasFatalFailure());
    const std::string again = lastLine("connect", "connect");
    EXPECT_EQ(again.rfind("done: connect", 0), 0U) << again << "\n" << diagnostics();
    EXPECT_EQ(regions(), regionsBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EngineStorageFault,
    ::testing::Values(Row{"KeyringMissingAtSignIn", Mounts::kHost, false, Change::kNone,
                          "sign in user@quillon.example correct horse", "sign in", killKeyring,
                          startKeyring, kKeyringText, true},
                      Row{"KeyringKilledMidSessionAtRefresh", Mounts::kHost, true, Change::kNone,
                          "refresh", "refresh", killKeyring, startKeyring, kKeyringText},
                      Row{"StoreLockedByAnotherProcessAtRefresh", Mounts::kHost, true,
                          Change::kNetworkDropped, "refresh", "refresh", lockStore, unlockStore,
                          kLockedText},
                      Row{"DataFolderReadOnlyAtRefresh", Mounts::kOwn, true,
                          Change::kNetworkDropped, "refresh", "refresh", makeReadOnly, makeWritable,
                          kNotWritableText},
                      Row{"DiskFullAtRefresh", Mounts::kSmallDisk, true, Change::kNetworkDropped,
                          "refresh", "refresh", fillDisk, freeDisk, kFullText},
                      Row{"KeyringLockedAtRefresh", Mounts::kHost, true, Change::kNone, "refresh",
                          "refresh", lockKeyring, restartKeyring, kKeyringLockedText},
                      Row{"DataFolderReadOnlyAtConnectWithACertificateDue", Mounts::kOwn, true,
                          Change::kCertificateRenewed, "connect", "connect", makeReadOnly,
                          makeWritable, kNotWritableText},
                      Row{"KeyringMissingAtConnect", Mounts::kHost, true, Change::kNone, "connect",
                          "connect", killKeyring, startKeyring, kKeyringText}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
