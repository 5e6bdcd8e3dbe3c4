// The veltd executable, socket-activated by systemd-socket-activate inside a temporary root:
// idle exit, SIGTERM, and who is served: root and the active session's user running the signed
// application, nobody else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "codesign_test/signing_fixture.h"
#include "daemon_test_support.h"
#include "plat/task.h"
#include "testsupport/process_maps.h"
#include "testsupport/wait.h"

namespace {

using codesign_test::TempDir;

using testsupport::waitFor;

class VeltdProcessTest : public testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "veltd runs as root";
        if (::access("/usr/bin/systemd-socket-activate", X_OK) != 0)
            GTEST_SKIP();
        ::chmod(root_.path().c_str(), 0755);
    }
    void TearDown() override {
        if (daemon_ && daemon_->isRunning()) {
            ::kill(daemon_->processIdentifier(), SIGKILL);
            daemon_->waitUntilExit();
        }
    }

    // `activeUser`: veltd runs in a mount namespace of its own in which logind's published state
    // says that this user's session is the active one of seat0 (this machine has no seat).
    void startDaemon(const std::string& idleSeconds, std::optional<uid_t> activeUser = {}) {
        ::unlink(socket().c_str());  // an earlier daemon's
        std::map<std::string, std::string> env{{"VELT_ROOT", root_.path()},
                                               {"VELT_VELTD_IDLE_SECONDS", idleSeconds},
                                               {"PATH", "/usr/bin:/bin"}};
        std::vector<std::string> argv{"-l",        socket(), "--fdname=MasterSocket",  "-E",
                                      "VELT_ROOT", "-E",     "VELT_VELTD_IDLE_SECONDS"};
        for (const auto& [name, value] : extraEnvironment_) {
            env[name] = value;
            argv.insert(argv.end(), {"-E", name});
        }
        argv.push_back(VELTD_PATH);
        std::string program = "/usr/bin/systemd-socket-activate";
        if (activeUser) {
            namespace fs = std::filesystem;
            const std::string mountPoint = fs::exists("/run/systemd/seats") ? "/run/systemd/seats"
                                           : fs::exists("/run/systemd")     ? "/run/systemd"
                                                                            : "/run";
            argv.insert(argv.begin(),
                        {"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                         "mount -t tmpfs tmpfs \"$1\" && mkdir -p /run/systemd/seats && "
                         "printf 'ACTIVE=c1\\nACTIVE_UID=%s\\n' \"$2\" "
                         ">/run/systemd/seats/seat0 && shift 2 && exec \"$@\"",
                         "sh", mountPoint, std::to_string(*activeUser), program});
            program = "/usr/bin/unshare";
        }
        daemon_ = std::make_unique<plat::Task>(program, argv);
        daemon_->setEnvironment(env);
        daemon_->setStandardOutput(plat::Task::Stream::Null);
        daemon_->setStandardError(plat::Task::Stream::Null);
        ASSERT_TRUE(daemon_->launch());
        ASSERT_TRUE(
            waitFor([&] { return daemon_test::exists(socket()); }, std::chrono::seconds(10)));
        ::chmod(socket().c_str(), 0666);  // as the socket unit's SocketMode
    }

    plat::Task::Result client(std::vector<std::string> prefix = {}) {
        std::string program = prefix.empty() ? TEST_CLIENT_PATH : prefix.front();
        std::vector<std::string> args(prefix.empty() ? prefix.begin() : prefix.begin() + 1,
                                      prefix.end());
        if (!prefix.empty())
            args.push_back(TEST_CLIENT_PATH);
        args.push_back(socket());
        auto result = plat::Task::run(program, args);
        return result ? *result : plat::Task::Result{-1, "", ""};
    }

    std::string daemonLog() const {
        std::string text;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path())) {
            if (e.path().filename() == "veltd.log")
                text += daemon_test::slurp(e.path());
        }
        return text;
    }

    std::string socket() const { return root_ / "veltd.socket"; }

    // The test client signed by the build's maker as the application, in a bundle users can reach.
    std::string installSignedApplication() {
        const std::string app = root_ / "Quillon.app/Contents/MacOS/Quillon";
        std::filesystem::create_directories(std::filesystem::path(app).parent_path());
        codesign_test::copyFile(TEST_CLIENT_PATH, app);
        const std::string signing = std::string(QUILLON_BINARY_DIR) + "/signing/";
        std::string error;
        const auto maker =
            plat::SigningIdentity::load(signing + "maker-leaf.pem", signing + "maker-leaf.key",
                                        signing + "maker-ca.pem", &error);
        EXPECT_TRUE(maker) << error;
        EXPECT_TRUE(maker &&
                    plat::CodeSignature::sign(app, "com.orvale.velt.agent", *maker, &error))
            << error;
        for (const char* folder :
             {"", "/Quillon.app", "/Quillon.app/Contents", "/Quillon.app/Contents/MacOS"}) {
            ::chmod((root_.path() + folder).c_str(), 0755);
        }
        return app;
    }

    // `program` run as `uid` with the socket as its argument; its standard output.
    std::string runAs(uid_t uid, const std::string& program) {
        auto result = plat::Task::run(
            "/usr/bin/setpriv", {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                 "--clear-groups", program, socket()});
        return result ? result->out : "";
    }

    TempDir root_;
    std::unique_ptr<plat::Task> daemon_;
    std::map<std::string, std::string> extraEnvironment_;
};

TEST_F(VeltdProcessTest, ExitsZeroAfterTheShortenedIdleTimeOnceTheClientLeft) {
    startDaemon("0.5");
    const auto served = client();
    EXPECT_EQ(served.status, 0) << served.out << served.err;
    EXPECT_EQ(served.out, "served\n");
    ASSERT_TRUE(waitFor([&] { return !daemon_->isRunning(); }, std::chrono::seconds(15)));
    EXPECT_EQ(daemon_->terminationStatus(), 0);
    const auto log = daemonLog();
    EXPECT_NE(log.find("Recevied a new client connection."), std::string::npos);
    EXPECT_NE(log.find("Scheduling automatic termination"), std::string::npos);
    EXPECT_NE(log.find("veltd asked to terminate"), std::string::npos);
    EXPECT_NE(log.find("veltd finished"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "run/veltd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(VeltdProcessTest, SIGTERMWakesTheLoopAndEndsTheDaemonAtOnce) {
    startDaemon("600");
    ASSERT_EQ(client().status, 0);
    ASSERT_TRUE(daemon_->isRunning());
    // systemd-socket-activate execs veltd in its own process.
    ::kill(daemon_->processIdentifier(), SIGTERM);
    ASSERT_TRUE(waitFor([&] { return !daemon_->isRunning(); }, std::chrono::seconds(10)));
    EXPECT_EQ(daemon_->terminationStatus(), 0);
    EXPECT_NE(daemonLog().find("veltd finished"), std::string::npos);
}

// veltd as installed (socket 0666): while the session's user runs the signed application and is
// served, another user running the very same signed program is refused.
TEST_F(VeltdProcessTest, OnlyTheActiveSessionsUserIsServedBesideRoot) {
    if (::access("/usr/bin/unshare", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs unshare and setpriv";
    // A user id without an account is enough: veltd asks logind, not the user database.
    const uid_t sessionUser = 40000 + static_cast<uid_t>(::getpid() % 10000);
    startDaemon("600", sessionUser);

    // The application: the test client signed by the build's maker as the agent.
    const std::string app = installSignedApplication();

    auto asUser = [&](uid_t uid) {
        auto task = std::make_unique<plat::Task>(
            "/usr/bin/setpriv", std::vector<std::string>{"--reuid=" + std::to_string(uid),
                                                         "--regid=" + std::to_string(uid),
                                                         "--clear-groups", app, socket()});
        task->setStandardOutput(plat::Task::Stream::Pipe);
        task->setStandardError(plat::Task::Stream::Null);
        EXPECT_TRUE(task->launch());
        return task;
    };
    // Both at the same time.
    auto outsider = asUser(65534);
    auto sessionClient = asUser(sessionUser);
    outsider->communicate();
    sessionClient->communicate();
    EXPECT_EQ(sessionClient->standardOutput(), "served\n") << daemonLog();
    EXPECT_EQ(outsider->standardOutput(), "refused\n") << daemonLog();
    EXPECT_EQ(outsider->terminationStatus(), 3);
    EXPECT_NE(daemonLog().find("Refused a client connection from uid 65534 pid " +
                               std::to_string(outsider->processIdentifier()) +
                               ": not root and not the user of an active local session"),
              std::string::npos)
        << daemonLog();
    EXPECT_EQ(
        daemonLog().find("Refused a client connection from uid " + std::to_string(sessionUser)),
        std::string::npos);
    EXPECT_EQ(client().out, "served\n");  // root, meanwhile
}

// The application's signature is checked by the verifier program, never in veltd (which maps no
// crypto library), and the verdict holds for the next veltd while the application is unchanged.
TEST_F(VeltdProcessTest, TheApplicationIsVerifiedOutsideVeltdOnceAndAgainWhenChanged) {
    if (::access("/usr/bin/unshare", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs unshare and setpriv";
    const uid_t sessionUser = 40000 + static_cast<uid_t>(::getpid() % 10000);
    const std::string app = installSignedApplication();
    ASSERT_TRUE(codesign_test::waitUntilChangesAreSettled({app, app + ".sig"}));
    // The build's verifier, counting its runs.
    const std::string runs = root_ / "verifier-runs";
    const std::string verifier = root_ / "verifier";
    const std::string real = std::filesystem::path(VELTD_PATH).parent_path() / "velt-clientcheck";
    codesign_test::writeFile(
        verifier, "#!/bin/sh\necho >>'" + runs + "'\nexec '" + real + "' \"$@\"\n", 0755);
    extraEnvironment_["VELT_TOOL_CLIENTCHECK"] = verifier;
    auto verifierRuns = [&] {
        const std::string text = daemon_test::slurp(runs);
        return std::count(text.begin(), text.end(), '\n');
    };

    startDaemon("600", sessionUser);
    EXPECT_EQ(runAs(sessionUser, app), "served\n") << daemonLog();
    EXPECT_EQ(verifierRuns(), 1);
    const pid_t veltd = daemon_->processIdentifier();
    ASSERT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(veltd) + "/exe").filename(),
              "veltd");
    EXPECT_EQ(testsupport::isMappedIn(veltd, "/libcrypto"), false);

    // A later veltd: the unchanged application is admitted without the verifier.
    ::kill(veltd, SIGTERM);
    ASSERT_TRUE(waitFor([&] { return !daemon_->isRunning(); }, std::chrono::seconds(10)));
    startDaemon("600", sessionUser);
    EXPECT_EQ(runAs(sessionUser, app), "served\n") << daemonLog();
    EXPECT_EQ(verifierRuns(), 1);

    // Changed after signing: checked again, and refused.
    codesign_test::writeFile(app, daemon_test::slurp(app) + "x", 0755);
    EXPECT_EQ(runAs(sessionUser, app), "refused\n") << daemonLog();
    EXPECT_EQ(verifierRuns(), 2);
    EXPECT_NE(daemonLog().find("its executable's signature: code modified after signing"),
              std::string::npos)
        << daemonLog();
}

TEST_F(VeltdProcessTest, UnprivilegedClientIsRefusedAndLogged) {
    startDaemon("600");
    const auto refused =
        client({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(refused.status, 3) << refused.out << refused.err;
    EXPECT_EQ(refused.out, "refused\n");
    ASSERT_TRUE(waitFor(
        [&] {
            return daemonLog().find("Refused a client connection from uid 65534") !=
                   std::string::npos;
        },
        std::chrono::seconds(5)));
    // Root is still served afterwards.
    EXPECT_EQ(client().out, "served\n");
}

// ---- code no file holds: refused at connect, and at the first call once it appears ----

class HiddenCodeTest : public VeltdProcessTest {
  protected:
    void SetUp() override {
        VeltdProcessTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (::access("/usr/bin/unshare", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "needs unshare and setpriv";
#if !defined(__x86_64__)
        GTEST_SKIP() << "the preloaded libraries write x86-64 instructions";
#endif
        startDaemon("600", sessionUser_);
        app_ = installSignedApplication();
    }

    // `library` copied into a folder of `owner`'s under the root, both owned by `owner`.
    std::string place(const std::string& library, uid_t owner) {
        const std::string folder = root_ / ("lib-" + std::to_string(owner));
        std::filesystem::create_directories(folder);
        const std::string placed = folder + "/libextra.so";
        codesign_test::copyFile(library, placed, 0755);
        EXPECT_EQ(::chown(placed.c_str(), owner, owner), 0);
        EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
        ::chmod(folder.c_str(), 0755);
        return placed;
    }

    // The signed application run as the session's user with `library` preloaded.
    std::unique_ptr<plat::Task> runPreloaded(const std::string& library,
                                             std::vector<std::string> arguments = {}) {
        std::vector<std::string> argv{"--reuid=" + std::to_string(sessionUser_),
                                      "--regid=" + std::to_string(sessionUser_), "--clear-groups",
                                      app_, socket()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto task = std::make_unique<plat::Task>("/usr/bin/setpriv", argv);
        task->setEnvironment({{"PATH", "/usr/bin:/bin"},
                              {"LD_PRELOAD", library},
                              // The sanitizers' runtime otherwise insists on being loaded first.
                              {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
        task->setStandardOutput(plat::Task::Stream::Pipe);
        task->setStandardError(plat::Task::Stream::Null);
        EXPECT_TRUE(task->launch());
        task->communicate();
        return task;
    }

    std::string refusalLine(const std::string& what, pid_t pid) const {
        return "Refused " + what + " from uid " + std::to_string(sessionUser_) + " pid " +
               std::to_string(pid) + ": it runs code from anonymous memory at ";
    }

    const uid_t sessionUser_ = 40000 + static_cast<uid_t>(::getpid() % 10000);
    std::string app_;
};

// The library hides its code in anonymous memory and leaves no executable mapping of its file
// (its own, the user's, would be refused), and makes the process non-dumpable itself.
TEST_F(HiddenCodeTest, AClientRunningCodeFromAnonymousMemoryIsRefusedAtConnect) {
    const auto client = runPreloaded(place(HIDDEN_CODE_AT_START_PATH, sessionUser_));
    EXPECT_EQ(client->standardOutput(), "refused\n") << daemonLog();
    EXPECT_EQ(client->terminationStatus(), 3);
    EXPECT_NE(daemonLog().find(refusalLine("a client connection", client->processIdentifier())),
              std::string::npos)
        << daemonLog();
    // The application itself is served meanwhile.
    EXPECT_EQ(runAs(sessionUser_, app_), "served\n") << daemonLog();
}

// The library is root's (admitted at connect) and makes anonymous memory executable once the
// first call was answered: the next call is refused and not handled, and the connection closed.
TEST_F(HiddenCodeTest, CodeMadeExecutableAfterAdmissionIsRefusedAtTheNextCall) {
    const auto client = runPreloaded(place(HIDDEN_CODE_AFTER_ADMISSION_PATH, 0), {"again"});
    EXPECT_EQ(client->standardOutput(), "served\nrefused\n") << daemonLog();
    EXPECT_EQ(client->terminationStatus(), 3);
    const std::string log = daemonLog();
    EXPECT_NE(log.find(refusalLine("a call", client->processIdentifier())), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Refused a client connection"), std::string::npos) << log;
}

}  // namespace
