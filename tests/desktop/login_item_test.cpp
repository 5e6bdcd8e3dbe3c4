// The login item as the desktop's autostart entry: written and removed with the setting, never
// left behind by a repeated switch-on, and followed when another program edits it.

#include <gtest/gtest.h>

#include <QString>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop_environment.h"
#include "fixture/child_process.h"
#include "plat/user_defaults.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "ui/DesktopEntryPoints.h"
#include "ui/LoginItemList.h"

namespace {

namespace fs = std::filesystem;
using desktoptest::serveUntil;
using velt::ui::DesktopEntryPoints;

constexpr const char* kExecutable = "/opt/Quillon.app/Contents/MacOS/Quillon";

class LoginItem : public ::testing::Test {
  protected:
    void SetUp() override { desktop_ = makeDesktop(kExecutable); }

    std::unique_ptr<DesktopEntryPoints> makeDesktop(const QString& executable) {
        DesktopEntryPoints::Options options;
        options.defaults = &defaults_;
        options.veltEnabled = [] { return false; };
        options.setVeltEnabled = [](bool) {};
        options.hasCredentials = [] { return false; };
        options.bringPreferencesToFrontWithItem = [](const std::string&) {};
        options.executable = executable;
        options.autostartFolder = QString::fromStdString(autostart());
        auto desktop = std::make_unique<DesktopEntryPoints>(std::move(options));
        token_ = desktop->addObserver("startAtLogin", {}, [this](const plat::KeyValueChange& c) {
            seen_.push_back(c.newValue.boolValue().value_or(false));
        });
        return desktop;
    }

    std::string autostart() const { return folder_.path() + "/config/autostart"; }
    std::string entry() const { return autostart() + "/com.orvale.velt.agent.desktop"; }
    // Waits for an announcement of "startAtLogin" saying `value`, after those already seen.
    bool announced(bool value) {
        const std::size_t from = seen_.size();
        return serveUntil([&] {
            for (std::size_t i = from; i < seen_.size(); ++i) {
                if (seen_[i] == value) {
                    return true;
                }
            }
            return false;
        });
    }

    testsupport::TempDir folder_{"quillon-login-item"};
    plat::UserDefaults defaults_{folder_.path() + "/defaults.json"};
    std::unique_ptr<DesktopEntryPoints> desktop_;
    plat::ObserverToken token_;
    std::vector<bool> seen_;
};

TEST_F(LoginItem, TheEntryComesAndGoesWithTheSettingAndARepeatedSwitchOnLeavesOne) {
    EXPECT_FALSE(desktop_->startAtLogin());
    desktop_->setStartAtLogin(true);
    desktop_->setStartAtLogin(true);
    EXPECT_TRUE(desktop_->startAtLogin());
    const std::string text = fixture::readFile(entry());
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("Exec=") + kExecutable + "\n"), std::string::npos) << text;
    EXPECT_EQ(std::distance(fs::directory_iterator(autostart()), fs::directory_iterator()), 1);

    desktop_->setStartAtLogin(false);
    EXPECT_FALSE(desktop_->startAtLogin());
    EXPECT_FALSE(fs::exists(entry()));
    ASSERT_FALSE(seen_.empty());
    EXPECT_TRUE(seen_.front());
    EXPECT_FALSE(seen_.back());
}

TEST_F(LoginItem, AnEditByAnotherProgramIsAnnounced) {
    ASSERT_FALSE(desktop_->startAtLogin());  // watching from here, before the folder exists
    // The desktop's settings make the folder and the entry.
    fs::create_directories(autostart());
    fixture::writeFile(entry(), "[Desktop Entry]\nType=Application\nExec=quillon\n", 0644);
    ASSERT_TRUE(announced(true));
    EXPECT_TRUE(desktop_->startAtLogin());
    // Switched off there, in place: Hidden=true counts as absent.
    fixture::writeFile(entry(), "[Desktop Entry]\nType=Application\nExec=quillon\nHidden=true\n",
                       0644);
    ASSERT_TRUE(announced(false));
    EXPECT_FALSE(desktop_->startAtLogin());
    fixture::writeFile(entry(), "[Desktop Entry]\nType=Application\nHidden = false\n", 0644);
    ASSERT_TRUE(announced(true));
    fs::remove(entry());
    ASSERT_TRUE(announced(false));
    EXPECT_FALSE(desktop_->startAtLogin());
}

TEST_F(LoginItem, TheFirstRunAddsTheItemOnlyWhenItIsNotThere) {
    fs::create_directories(autostart());
    const std::string own = "[Desktop Entry]\nType=Application\nExec=quillon --from-the-user\n";
    fixture::writeFile(entry(), own, 0644);
    desktop_->addToLoginItems();
    EXPECT_EQ(fixture::readFile(entry()), own);
    // A hidden entry is no item: the first run puts one there.
    fixture::writeFile(entry(), own + "Hidden=true\n", 0644);
    desktop_->addToLoginItems();
    EXPECT_TRUE(desktop_->startAtLogin());
    EXPECT_NE(fixture::readFile(entry()).find(kExecutable), std::string::npos);
}

// What the desktop's own validator says of the entries: the login item and the URL handler the
// application writes, and the one packaged in the bundle.
TEST_F(LoginItem, EveryEntryPassesTheDesktopsValidator) {
    desktop_->setStartAtLogin(true);
    testsupport::ScopedEnv home("HOME", folder_.path());
    testsupport::ScopedEnv config("XDG_CONFIG_HOME", folder_.path() + "/config");
    testsupport::ScopedEnv data("XDG_DATA_HOME", folder_.path() + "/data");
    desktop_->initURLSchemes();
    // xdg-mime, in the background, is done with the private folders before they go.
    ASSERT_TRUE(serveUntil([&] {
        return fixture::readFile(folder_.path() + "/config/mimeapps.list").find("quillon") !=
               std::string::npos;
    }));
    for (const std::string& path :
         {entry(), desktop_->urlHandlerEntryPath().toStdString(),
          std::string(QUILLON_BINARY_DIR "/Quillon.app/Contents/Resources/"
                                         "com.orvale.velt.agent.desktop")}) {
        ASSERT_TRUE(fs::exists(path)) << path;
        const auto result = fixture::runCommand({"desktop-file-validate", path});
        EXPECT_TRUE(result.ok() && result.output.empty()) << path << "\n" << result.output;
    }
}

// A control character cannot stand in an entry's value: a line feed in the application's path
// would end the Exec line and start the next one, which the desktop then runs. Such a path gets
// neither entry; the desktop's own launcher proves that nothing the path holds is run.
TEST_F(LoginItem, APathWithAControlCharacterGetsNoEntry) {
    const std::string marker = folder_.path() + "/ran";
    testsupport::ScopedEnv data("XDG_DATA_HOME", folder_.path() + "/data");
    bool launched = false;
    for (const std::string& executable :
         {"/opt/Quillon\nExec=/bin/touch " + marker + "\nX-Rest=",
          "/opt/Quillon\rExec=/bin/touch " + marker, std::string("/opt/Quil\tlon"),
          std::string("/opt/Quil\x01lon"), std::string("/opt/Quil\x7flon")}) {
        auto desktop = makeDesktop(QString::fromStdString(executable));
        desktop->setStartAtLogin(true);
        EXPECT_FALSE(desktop->startAtLogin());
        desktop->initURLSchemes();
        for (const std::string& path : {entry(), desktop->urlHandlerEntryPath().toStdString()}) {
            if (fs::exists(path)) {
                ADD_FAILURE() << "written: " << path << "\n" << fixture::readFile(path);
                launched = fixture::runCommand({"gio", "launch", path}).ok() || launched;
                fs::remove(path);
            }
        }
    }
    // What was launched above has its time to run.
    if (launched) {
        serveUntil([&] { return fs::exists(marker); }, std::chrono::seconds(2));
    }
    EXPECT_FALSE(fs::exists(marker));
}

TEST(DesktopEntryExec, QuotesWhatTheDesktopWouldReadOtherwise) {
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/quillon", "/usr/bin/quillon"},
        {"/opt/Quillon-1.0/Quillon", "/opt/Quillon-1.0/Quillon"},
        {"/home/a b/Quillon", R"("/home/a b/Quillon")"},
        {"/tmp/say \"hi\"", R"("/tmp/say \\"hi\\"")"},
        {"/tmp/$HOME/`x`", R"("/tmp/\\$HOME/\\`x\\`")"},
        {"/tmp/back\\slash", R"("/tmp/back\\\\slash")"},
        {"/tmp/100%u", "/tmp/100%%u"},
        {"/tmp/a b/100%", R"("/tmp/a b/100%%")"},
    };
    for (const auto& [path, quoted] : cases) {
        EXPECT_EQ(velt::ui::desktopEntryExecArgument(path).toStdString(), quoted) << path;
    }
}

}  // namespace
