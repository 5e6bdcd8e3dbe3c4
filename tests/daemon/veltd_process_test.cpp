// The veltd executable, socket-activated by systemd-socket-activate inside a temporary root:
// idle exit, SIGTERM, and a client that is neither root nor the signed application.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "codesign_test/signing_fixture.h"
#include "daemon_test_support.h"
#include "plat/task.h"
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

    void startDaemon(const std::string& idleSeconds) {
        std::map<std::string, std::string> env{{"VELT_ROOT", root_.path()},
                                               {"VELT_VELTD_IDLE_SECONDS", idleSeconds},
                                               {"PATH", "/usr/bin:/bin"}};
        daemon_ = std::make_unique<plat::Task>(
            "/usr/bin/systemd-socket-activate",
            std::vector<std::string>{"-l", socket(), "--fdname=MasterSocket", "-E", "VELT_ROOT",
                                     "-E", "VELT_VELTD_IDLE_SECONDS", VELTD_PATH});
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

    TempDir root_;
    std::unique_ptr<plat::Task> daemon_;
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

}  // namespace
