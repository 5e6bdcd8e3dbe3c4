// marrowkit-host, the program a person starts: its options, and that it runs over the state folder
// it is given (offscreen, ended with SIGTERM as a desktop session ends it).

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <csignal>

#include "testsupport/temp_dir.h"
#include "uitest/widgets.h"

namespace {

// The path is built from the build folder at compile time, so the test runs the freshly built host
// and not one found on PATH.
const QString kHost = QStringLiteral(QUILLON_BINARY_DIR "/uikit/marrowkit_host/marrowkit-host");

class HostProgramTest : public ::testing::Test {
  protected:
    // Each test gets its own temporary root. The environment makes the host draw offscreen and
    // points its root, data and config folders inside that root, so a run leaves nothing in the
    // user's real folders.
    HostProgramTest() : root_("marrowkit-host-test") {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("VELT_ROOT"), QString::fromStdString(root_.path()));
        env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(root_ / "data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(root_ / "config"));
        // With the variable removed, the host gets no session bus address from the environment.
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        host_.setProcessEnvironment(env);
    }
    // A host still running after a failed assertion is killed and waited for. This body runs
    // before the members are destroyed, so the process is gone before the temporary root is
    // removed.
    ~HostProgramTest() override {
        if (host_.state() != QProcess::NotRunning) {
            host_.kill();
            host_.waitForFinished(10000);
        }
    }
    // Handed to the host with --state, and later read back by the test to find the configuration
    // it writes.
    QString state() const { return QString::fromStdString(root_ / "state"); }

    testsupport::TempDir root_;
    QProcess host_;
};

// Each case is given a valid --state, so the bad option is the only reason for exit code 2. The
// same QProcess is started again only after the previous run has finished.
TEST_F(HostProgramTest, RefusesAnUnknownPaneOrProtocol) {
    struct Case {
        QStringList arguments;
        const char* message;
    };
    for (const Case& c :
         {Case{{QStringLiteral("--pane"), QStringLiteral("Updates")}, "no pane Updates"},
          Case{{QStringLiteral("--protocol"), QStringLiteral("ikev2")},
               "--protocol takes a number"}}) {
        SCOPED_TRACE(c.message);
        host_.start(kHost, QStringList{QStringLiteral("--state"), state()} + c.arguments);
        ASSERT_TRUE(host_.waitForFinished(30000));
        EXPECT_EQ(host_.exitCode(), 2);
        // The message must be on standard error, not merely reflected in the exit code.
        EXPECT_TRUE(host_.readAllStandardError().contains(c.message));
    }
}

// The protocol number given on the command line must reach the configuration file that the host
// writes into its state folder.
TEST_F(HostProgramTest, RunsOverItsStateFolderUntilEnded) {
    host_.start(kHost, {QStringLiteral("--state"), state(), QStringLiteral("--protocol"),
                        QStringLiteral("4"), QStringLiteral("--pane"), QStringLiteral("Networks")});
    ASSERT_TRUE(host_.waitForStarted(10000));
    const QString configuration = state() + QStringLiteral("/Configuration.json");
    // Waits up to 30 seconds for the host to write the file. On a timeout, the host's standard
    // error is printed with the failure.
    ASSERT_TRUE(uitest::processUntil([&] { return QFile::exists(configuration); },
                                     std::chrono::seconds(30)))
        << host_.readAllStandardError().toStdString();
    QFile file(configuration);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(
        QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("SelectedProtocol")),
        4);
    // Writing the configuration must not end the host: it keeps running until told to stop.
    EXPECT_EQ(host_.state(), QProcess::Running);

    ::kill(static_cast<pid_t>(host_.processId()), SIGTERM);
    // Ended with SIGTERM, as a desktop session ends it; the host must then exit within 30 seconds.
    ASSERT_TRUE(host_.waitForFinished(30000));
}

}  // namespace
