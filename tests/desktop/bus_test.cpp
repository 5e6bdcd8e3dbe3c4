// The application on the session bus: one instance owns the name, a second start hands its URL
// over (through xdg-open and the desktop entry, as a browser does) or says another instance
// runs, and the scripting key is read and written by the desktop's own bus tools.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QStandardPaths>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop_environment.h"
#include "fixture/child_process.h"
#include "plat/user_defaults.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "ui/ApplicationBus.h"
#include "ui/DesktopEntryPoints.h"

namespace {

using desktoptest::runServing;
using desktoptest::serveUntil;
using velt::ui::ApplicationBus;
using velt::ui::DesktopEntryPoints;

// A connection of its own per instance, as two processes would have.
class Connection {
  public:
    // Each instance gets a distinct name from the shared counter. Qt reuses a connection by name,
    // so distinct names give separate connections, each able to own the bus name on its own.
    Connection() : name_("desktop-test-" + QString::number(++count_)) {}
    // Dropping the connection also drops any bus name it owned, which lets another instance claim
    // it.
    ~Connection() { QDBusConnection::disconnectFromBus(name_); }
    // After the first call, connectToBus with the same name returns the connection already open
    // under it.
    QDBusConnection get() const {
        return QDBusConnection::connectToBus(QDBusConnection::SessionBus, name_);
    }

  private:
    static inline int count_ = 0;
    QString name_;
};

// Hands a URL over from another thread while this one serves the owner.
bool handOverServing(const std::string& url) {
    // -1 while the call runs, then 1 for a successful hand-over and 0 for a failed one.
    std::atomic<int> result{-1};
    // The call runs on another thread because the owner lives in this process and answers only
    // while this thread serves Qt's events.
    std::thread caller([&] { result = velt::ui::handOverURL(url, 5000) ? 1 : 0; });
    serveUntil([&] { return result != -1; });
    caller.join();
    return result == 1;
}

TEST(ApplicationBus, OneInstanceOwnsTheNameUntilItEnds) {
    Connection first;
    Connection second;
    auto owner = std::make_unique<ApplicationBus>(first.get());
    ApplicationBus other(second.get());
    ASSERT_EQ(owner->claim(), ApplicationBus::Claim::kOwner);
    EXPECT_EQ(other.claim(), ApplicationBus::Claim::kTaken);
    // Destroying the owner releases the name, so a second claim by the other instance succeeds.
    owner.reset();
    EXPECT_EQ(other.claim(), ApplicationBus::Claim::kOwner);
}

TEST(ApplicationBus, HandedOverURLsReachTheOwnerInOrderAlsoBeforeItsHandlerIsSet) {
    // With no owner on the bus the hand-over fails.
    EXPECT_FALSE(handOverServing("quillon:///preferences/general")) << "nobody owns the name";
    Connection connection;
    ApplicationBus owner(connection.get());
    ASSERT_EQ(owner.claim(), ApplicationBus::Claim::kOwner);
    // Given before any handler is set, so it must be held and delivered first.
    owner.openURL("quillon:///preferences/region");  // the owner's own start argument
    ASSERT_TRUE(handOverServing("quillon:///preferences/general"));
    std::vector<std::string> received;
    // Setting the handler delivers the held URLs in order; later hand-overs go straight to it.
    owner.setURLHandler([&](const QString& url) { received.push_back(url.toStdString()); });
    ASSERT_TRUE(handOverServing("quillon:///preferences/networks"));
    EXPECT_EQ(received, (std::vector<std::string>{"quillon:///preferences/region",
                                                  "quillon:///preferences/general",
                                                  "quillon:///preferences/networks"}));
}

// The scripting key as a script sees it: busctl writes it, gdbus reads it.
class ScriptingKey : public ::testing::Test {
  protected:
    void SetUp() override {
        owner_ = std::make_unique<ApplicationBus>(connection_.get());
        // The name is claimed so that busctl and gdbus reach this instance.
        ASSERT_EQ(owner_->claim(), ApplicationBus::Claim::kOwner);
    }
    void serveScripting() {
        // The key reads true for any nonzero status_, and each write is recorded as it arrives.
        owner_->setScriptingTarget([this] { return status_ != 0; },
                                   [this](bool enabled) { written_.push_back(enabled); });
    }
    int set(bool value) {
        // busctl writes the property with the boolean signature "b"; its exit status is returned.
        return runServing({"busctl", "--user", "set-property", velt::ui::kApplicationBusName,
                           velt::ui::kApplicationObjectPath, velt::ui::kApplicationInterface,
                           "veltEnabled", "b", value ? "true" : "false"},
                          folder_.path() + "/busctl.log");
    }
    std::string get() {
        const std::string log = folder_.path() + "/gdbus.log";
        // The old log is removed so the result holds only this call's output.
        std::remove(log.c_str());
        EXPECT_EQ(runServing({"gdbus", "call", "--session", "--dest", velt::ui::kApplicationBusName,
                              "--object-path", velt::ui::kApplicationObjectPath, "--method",
                              "org.freedesktop.DBus.Properties.Get",
                              velt::ui::kApplicationInterface, "veltEnabled"},
                             log),
                  0)
            << fixture::readFile(log);
        // gdbus prints the property as a one-element tuple, such as "(<true>,)\n".
        return fixture::readFile(log);
    }

    testsupport::TempDir folder_{"quillon-scripting"};
    Connection connection_;
    std::unique_ptr<ApplicationBus> owner_;
    int status_ = 0;
    std::vector<bool> written_;
};

TEST_F(ScriptingKey, ReadsTheConnectionStatusAndPassesWritesToTheApplication) {
    serveScripting();
    // Off, and every status from a captive-portal wait to refreshing.
    for (int status = 0; status <= 7; ++status) {
        status_ = status;
        EXPECT_EQ(get(), status == 0 ? "(<false>,)\n" : "(<true>,)\n") << "status " << status;
        for (const bool value : {true, false}) {
            written_.clear();
            ASSERT_EQ(set(value), 0) << fixture::readFile(folder_.path() + "/busctl.log");
            EXPECT_EQ(written_, std::vector<bool>{value}) << "status " << status;
        }
    }
}

TEST_F(ScriptingKey, IsOffAndIgnoresWritesUntilTheScriptingStep) {
    // status_ is nonzero, yet without serveScripting the key still reads false.
    status_ = 5;
    EXPECT_EQ(get(), "(<false>,)\n");
    // The write still succeeds for busctl, but nothing reaches the application.
    EXPECT_EQ(set(true), 0);
    EXPECT_TRUE(written_.empty());
}

// A private desktop session: home and XDG folders of the test's own.
class PrivateSession : public ::testing::Test {
  protected:
    std::string home() const { return folder_.path(); }
    std::vector<std::string> environment() const {
        // Child processes see only the test's own folders; BROWSER is set to a command that fails,
        // and Qt is told to use the X server.
        return {"HOME=" + home(),
                "XDG_CONFIG_HOME=" + home() + "/config",
                "XDG_DATA_HOME=" + home() + "/data",
                "XDG_CACHE_HOME=" + home() + "/cache",
                "XDG_STATE_HOME=" + home() + "/state",
                "XDG_RUNTIME_DIR=" + home() + "/run",
                "XDG_DATA_DIRS=" + home() + "/system",
                "XDG_CONFIG_DIRS=" + home() + "/system-config",
                "BROWSER=/bin/false",
                "QT_QPA_PLATFORM=xcb"};
    }

    testsupport::TempDir folder_{"quillon-session"};
    // This process also uses the private home and XDG folders, so the desktop entry and
    // mimeapps.list are written inside the test folder.
    testsupport::ScopedEnv home_{"HOME", folder_.path()};
    testsupport::ScopedEnv config_{"XDG_CONFIG_HOME", folder_.path() + "/config"};
    testsupport::ScopedEnv data_{"XDG_DATA_HOME", folder_.path() + "/data"};
    Connection connection_;
};

TEST_F(PrivateSession, XdgOpenOfAPreferencesURLReachesTheRunningInstance) {
    std::filesystem::create_directories(home() + "/run");
    // The runtime folder is made owner-only, as the XDG base directory rules require of
    // XDG_RUNTIME_DIR.
    std::filesystem::permissions(home() + "/run", std::filesystem::perms::owner_all);
    ApplicationBus owner(connection_.get());
    ASSERT_EQ(owner.claim(), ApplicationBus::Claim::kOwner);
    plat::UserDefaults defaults(home() + "/defaults.json");
    std::vector<std::string> panes;
    DesktopEntryPoints::Options options;
    options.defaults = &defaults;
    options.veltEnabled = [] { return false; };
    options.setVeltEnabled = [](bool) {};
    options.hasCredentials = [] { return false; };
    // Each pane the application opens is recorded by its item name.
    options.bringPreferencesToFrontWithItem = [&](const std::string& item) {
        panes.push_back(item);
    };
    options.bus = &owner;
    options.executable = QUILLON_APP_PATH;
    DesktopEntryPoints desktop(std::move(options));
    // Writes the desktop entry under XDG_DATA_HOME and registers it as the scheme's handler.
    desktop.initURLSchemes();

    const std::string entry = home() + "/data/applications/com.orvale.velt.agent.desktop";
    EXPECT_EQ(desktop.urlHandlerEntryPath().toStdString(), entry);
    const std::string text = fixture::readFile(entry);
    EXPECT_NE(text.find("MimeType=x-scheme-handler/quillon;\n"), std::string::npos) << text;
    // The entry starts the executable with the URL as its single argument, via %u.
    EXPECT_NE(text.find("Exec=" QUILLON_APP_PATH " %u\n"), std::string::npos) << text;
    // xdg-mime runs in the background.
    const std::string mimeapps = home() + "/config/mimeapps.list";
    // Waits, while serving events, until mimeapps.list names the entry as the scheme's handler.
    ASSERT_TRUE(serveUntil([&] {
        return fixture::readFile(mimeapps).find(
                   "x-scheme-handler/quillon=com.orvale.velt.agent.desktop") != std::string::npos;
    }));

    const std::string log = home() + "/xdg-open.log";
    // xdg-open follows mimeapps.list to the entry; the started executable hands the URL over to
    // this owner, which opens "networks" as the Networks pane.
    EXPECT_EQ(runServing({"xdg-open", "quillon:///preferences/networks"}, log, environment()), 0)
        << fixture::readFile(log);
    EXPECT_TRUE(serveUntil([&] { return !panes.empty(); })) << fixture::readFile(log);
    EXPECT_EQ(panes, std::vector<std::string>{"Networks"});
    // A URL the application does not act on is handed over and does nothing.
    EXPECT_EQ(runServing({QUILLON_APP_PATH, "quillon:///preferences/sounds"}, log, environment()),
              0);
    // The path's case is ignored, and the item arrives capitalized as in the lowercase URL.
    EXPECT_EQ(runServing({QUILLON_APP_PATH, "quillon:///PREFERENCES/Account"}, log, environment()),
              0);
    // Waits for the second pane; the sounds URL must have added none.
    EXPECT_TRUE(serveUntil([&] { return panes.size() == 2; }));
    EXPECT_EQ(panes, (std::vector<std::string>{"Networks", "Account"}));
}

TEST_F(PrivateSession, ASecondStartWithoutAURLSaysSoAndEnds) {
    ApplicationBus owner(connection_.get());
    ASSERT_EQ(owner.claim(), ApplicationBus::Claim::kOwner);
    std::vector<std::string> urls;
    owner.setURLHandler([&](const QString& url) { urls.push_back(url.toStdString()); });
    const std::string log = home() + "/second.log";
    // Started with no URL while this process owns the name.
    fixture::ChildProcess second({QUILLON_APP_PATH}, log, environment());
    // The alert is its only window; Return takes its default button.
    std::string window;
    // Polls, for up to 30 seconds, for a visible window of the child whose title is exactly
    // Quillon.
    ASSERT_TRUE(serveUntil(
        [&] {
            const auto found =
                fixture::runCommand({"xdotool", "search", "--onlyvisible", "--pid",
                                     std::to_string(second.pid()), "--name", "^Quillon$"},
                                    std::chrono::seconds(5));
            window = found.output;
            return found.ok() && !window.empty();
        },
        std::chrono::seconds(30)))
        << fixture::readFile(log);
    // xdotool ends its output with a newline, which must not be part of the window id.
    window.erase(window.find_last_not_of('\n') + 1);
    // The window is focused first so that Return reaches the alert.
    EXPECT_TRUE(fixture::runCommand({"xdotool", "windowfocus", "--sync", window}).ok());
    EXPECT_TRUE(fixture::runCommand({"xdotool", "key", "Return"}).ok());
    std::optional<int> status;
    EXPECT_TRUE(
        serveUntil([&] { return (status = second.poll()).has_value(); }, std::chrono::seconds(20)))
        << fixture::readFile(log);
    // The child ends with status 1, never logs that it is ready, and hands over no URL.
    EXPECT_EQ(status, 1);
    EXPECT_EQ(fixture::readFile(log).find("[Quillon] ready"), std::string::npos);
    EXPECT_TRUE(urls.empty());
}

}  // namespace
