// The start-up check of the helper daemons: which labels count as installed, the order of the
// alert, the authorization, the removal and the installation, and how the authorization's and the
// installer's failures come back. The files are real (a bundle and a root in temporary folders);
// the screen and the privileged side are recording fakes. HelperInstallerProcess's mapping of
// pkexec's and the installer's exit statuses runs real child processes (shell scripts).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/DaemonManager.h"
#include "engine/HelperInstaller.h"
#include "engine/HelperManifest.h"
#include "plat/paths.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_name.h"
#include "velt/Theme.h"

namespace {

namespace fs = std::filesystem;
using velt::HelperItem;

const std::string kVeltd = velt::Theme::veltdBundleID();
const std::string kProxy = velt::Theme::veltProxyBundleID();

void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class RecordingPresenter final : public velt::DaemonManagerPresenter {
  public:
    void runModalAlert(const std::string& message, const std::string& informativeText) override {
        alerts.push_back({message, informativeText});
    }
    std::vector<std::pair<std::string, std::string>> alerts;
};

// Answers the authorization with `status`; install() copies the label's shipped items as the real
// installer would (or fails with `installFailure`), so that a later check sees them current.
class FakeInstaller final : public velt::PrivilegedInstaller {
  public:
    FakeInstaller(std::vector<std::string>& journal, std::string bundle)
        : journal_(journal), bundle_(std::move(bundle)) {}
    bool needsAuthorization() const override { return needsAuthorization_; }
    int authorize(const std::string& prompt) override {
        journal_.push_back("authorize " + prompt);
        return status_;
    }
    void uninstall(const std::string& label) override { journal_.push_back("uninstall " + label); }
    std::optional<plat::Error> install(const std::string& label) override {
        journal_.push_back("install " + label);
        if (installFailure_) {
            return installFailure_;
        }
        const auto items = velt::helperItems(label);
        for (const auto& item : *items) {
            const std::string target = plat::Paths::system(item.target);
            if (item.kind == HelperItem::Kind::MainRuleFile) {
                writeFile(target, "main\n");
                continue;
            }
            // Replaced, never written through (a link stays pointing where it did).
            fs::create_directories(fs::path(target).parent_path());
            fs::remove(target);
            fs::copy_file(bundle_ + "/" + item.source, target);
            if (item.kind == HelperItem::Kind::Program) {
                fs::copy_file(bundle_ + "/" + item.source + ".sig", target + ".sig",
                              fs::copy_options::overwrite_existing);
            }
        }
        return std::nullopt;
    }

    bool needsAuthorization_ = true;
    int status_ = velt::kAuthorizationSuccess;
    std::optional<plat::Error> installFailure_;

  private:
    std::vector<std::string>& journal_;
    std::string bundle_;
};

class DaemonManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        plat::Paths::setRoot(root_.path());
        // A bundle whose every shipped item has contents of its own.
        for (const auto& label : velt::knownHelperLabels()) {
            const auto items = velt::helperItems(label);
            for (const auto& item : *items) {
                if (item.kind == HelperItem::Kind::MainRuleFile) {
                    continue;
                }
                writeFile(bundle() + "/" + item.source, "shipped " + item.source + "\n");
                writeFile(bundle() + "/" + item.source + ".sig", "signature " + item.source);
            }
        }
    }
    void TearDown() override { plat::Paths::setRoot(std::nullopt); }

    std::string bundle() const { return bundle_.path() + "/Contents"; }

    // Everything installed, as the installer leaves it.
    void installAll() {
        std::vector<std::string> ignored;
        FakeInstaller installer(ignored, bundle());
        for (const auto& label : velt::knownHelperLabels()) {
            ASSERT_FALSE(installer.install(label));
        }
    }

    std::unique_ptr<velt::DaemonManager> manager(FakeInstaller** fake = nullptr) {
        auto installer = std::make_unique<FakeInstaller>(journal_, bundle());
        if (fake) {
            *fake = installer.get();
        }
        return std::make_unique<velt::DaemonManager>(velt::knownHelperLabels(), bundle(),
                                                     presenter_, std::move(installer));
    }

    testsupport::TempDir root_{"daemon-manager-root"};
    testsupport::TempDir bundle_{"daemon-manager-bundle"};
    RecordingPresenter presenter_;
    std::vector<std::string> journal_;
};

TEST_F(DaemonManagerTest, PathsFollowTheLabelsInTheBundleAndTheMappedSystemFolders) {
    auto m = manager();
    EXPECT_EQ(m->localPathForDaemon(kVeltd), bundle() + "/Library/LaunchServices/veltd");
    EXPECT_EQ(m->localPathForDaemon(kProxy), bundle() + "/Library/LaunchServices/veltproxyd");
    EXPECT_EQ(m->installedPathForDaemon(kVeltd), root_.path() + "/usr/local/libexec/velt/veltd");
    EXPECT_EQ(m->installedPlistPathForDaemon(kProxy),
              root_.path() + "/etc/systemd/system/com.orvale.velt.veltproxyd.socket");
}

TEST_F(DaemonManagerTest, BothCurrentAsksNothingAndAnswersYes) {
    installAll();
    auto m = manager();
    std::optional<plat::Error> error;
    EXPECT_TRUE(m->ensureDaemonsInstalled(&error));
    EXPECT_FALSE(error);
    EXPECT_TRUE(presenter_.alerts.empty());
    EXPECT_TRUE(journal_.empty());
}

// What makes one daemon count as not installed, each applied to a fully installed root. The other
// daemon stays current and is left alone; the user is told once and asked once.
struct StaleCase {
    const char* name;
    std::string label;
    // Makes the installed daemon stale under `root`; `bundle` is the shipped bundle.
    void (*change)(const std::string& root, const std::string& bundle);
};

class StaleDaemon : public DaemonManagerTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleDaemon, IsRemovedAndInstalledAlone) {
    const auto& c = GetParam();
    installAll();
    c.change(root_.path(), bundle());
    journal_.clear();
    presenter_.alerts.clear();
    auto m = manager();
    std::optional<plat::Error> error;
    EXPECT_TRUE(m->ensureDaemonsInstalled(&error));
    EXPECT_FALSE(error);
    EXPECT_EQ(presenter_.alerts.size(), 1u);
    EXPECT_EQ(journal_, (std::vector<std::string>{
                            "authorize Quillon requires system access to secure your network.",
                            "uninstall " + c.label, "install " + c.label}));
    EXPECT_TRUE(m->isDaemonInstalled(kVeltd));
    EXPECT_TRUE(m->isDaemonInstalled(kProxy));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, StaleDaemon,
    ::testing::Values(
        StaleCase{"program differs by one byte", kProxy,
                  [](const std::string& root, const std::string&) {
                      const std::string path = root + "/usr/local/libexec/velt/veltproxyd";
                      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
                      file.seekp(3);
                      file.put('X');
                  }},
        StaleCase{"job description present, program missing", kVeltd,
                  [](const std::string& root, const std::string&) {
                      fs::remove(root + "/usr/local/libexec/velt/veltd");
                  }},
        StaleCase{"socket unit missing", kProxy,
                  [](const std::string& root, const std::string&) {
                      fs::remove(root + "/etc/systemd/system/com.orvale.velt.veltproxyd.socket");
                  }},
        StaleCase{"service unit missing", kVeltd,
                  [](const std::string& root, const std::string&) {
                      fs::remove(root + "/etc/systemd/system/com.orvale.velt.veltd.service");
                  }},
        StaleCase{"a tool it needs differs", kVeltd,
                  [](const std::string& root, const std::string&) {
                      writeFile(root + "/usr/local/libexec/velt/velt-pfctl", "older pfctl\n");
                  }},
        StaleCase{"the program's signature differs", kVeltd,
                  [](const std::string& root, const std::string&) {
                      writeFile(root + "/usr/local/libexec/velt/veltd.sig", "older signature");
                  }},
        StaleCase{"the vendor anchor is missing", kProxy,
                  [](const std::string& root, const std::string&) {
                      fs::remove(root + "/etc/velt/platform-anchor.pem");
                  }},
        StaleCase{
            "the main rule file is missing", kVeltd,
            [](const std::string& root, const std::string&) { fs::remove(root + "/etc/pf.conf"); }},
        StaleCase{"the installed program is a link to the shipped one", kProxy,
                  [](const std::string& root, const std::string& bundle) {
                      const std::string path = root + "/usr/local/libexec/velt/veltproxyd";
                      fs::remove(path);
                      fs::create_symlink(bundle + "/Library/LaunchServices/veltproxyd", path);
                  }}),
    [](const auto& info) { return testsupport::testName(info.param.name); });

TEST_F(DaemonManagerTest, NothingInstalledTellsOnceAsksOnceAndInstallsBothInOrder) {
    auto m = manager();
    std::optional<plat::Error> error;
    EXPECT_TRUE(m->ensureDaemonsInstalled(&error));
    EXPECT_FALSE(error);
    ASSERT_EQ(presenter_.alerts.size(), 1u);
    EXPECT_EQ(presenter_.alerts[0].first, "Quillon needs privileged access");
    EXPECT_EQ(presenter_.alerts[0].second,
              "Quillon for Mac needs privileged access to install its networking components and "
              "link them to the Quillon app.\n\nYou will be asked for the admin password.");
    EXPECT_EQ(journal_, (std::vector<std::string>{
                            "authorize Quillon requires system access to secure your network.",
                            "uninstall " + kVeltd, "install " + kVeltd, "uninstall " + kProxy,
                            "install " + kProxy}));
}

TEST_F(DaemonManagerTest, AsRootNoAlertIsShown) {
    FakeInstaller* fake = nullptr;
    auto m = manager(&fake);
    fake->needsAuthorization_ = false;
    EXPECT_TRUE(m->ensureDaemonsInstalled(nullptr));
    EXPECT_TRUE(presenter_.alerts.empty());
    EXPECT_EQ(journal_.size(), 5u);
}

struct FailureCase {
    const char* name;
    int status;
    bool installFails;                                          // the installer refuses a signature
    std::optional<std::pair<std::string, std::int64_t>> error;  // domain, code
    std::vector<std::string> journalAfterAuthorize;
};

class CheckFailure : public DaemonManagerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CheckFailure, EndsTheCheck) {
    const auto& c = GetParam();
    FakeInstaller* fake = nullptr;
    auto m = manager(&fake);
    fake->status_ = c.status;
    if (c.installFails) {
        fake->installFailure_ =
            plat::Error(velt::kHelperInstallErrorDomain, velt::kHelperInstallSignatureRefused);
    }
    std::optional<plat::Error> error = plat::Error("stale", 1);
    EXPECT_FALSE(m->ensureDaemonsInstalled(&error));
    if (c.error) {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), c.error->first);
        EXPECT_EQ(error->code(), c.error->second);
    } else {
        EXPECT_FALSE(error);
    }
    std::vector<std::string> expected{
        "authorize Quillon requires system access to secure your network."};
    expected.insert(expected.end(), c.journalAfterAuthorize.begin(), c.journalAfterAuthorize.end());
    EXPECT_EQ(journal_, expected);
}

INSTANTIATE_TEST_SUITE_P(
    AuthorizationAndInstallation, CheckFailure,
    ::testing::Values(
        FailureCase{"cancelled: no error, the application quits silently",
                    velt::kAuthorizationCanceled,
                    false,
                    std::nullopt,
                    {}},
        FailureCase{"denied: the status as the error's code",
                    velt::kAuthorizationDenied,
                    false,
                    std::make_pair(std::string(velt::kOSStatusErrorDomain),
                                   std::int64_t{velt::kAuthorizationDenied}),
                    {}},
        FailureCase{"no authorization tool",
                    velt::kAuthorizationToolExecuteFailure,
                    false,
                    std::make_pair(std::string(velt::kOSStatusErrorDomain),
                                   std::int64_t{velt::kAuthorizationToolExecuteFailure}),
                    {}},
        FailureCase{"the installation fails: its error, the next label not tried",
                    velt::kAuthorizationSuccess,
                    true,
                    std::make_pair(std::string(velt::kHelperInstallErrorDomain),
                                   std::int64_t{velt::kHelperInstallSignatureRefused}),
                    {"uninstall " + kVeltd, "install " + kVeltd}}),
    [](const auto& info) { return testsupport::testName(info.param.name); });

// HelperInstallerProcess against real child processes: a stand-in pkexec and a stand-in
// installer, each a shell script.
class HelperInstallerProcessTest : public ::testing::Test {
  protected:
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir_ / name;
        writeFile(path, "#!/bin/sh\n" + body);
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    velt::HelperInstallerProcess process(const std::string& installer,
                                         velt::HelperInstallerProcess::Elevation elevation) {
        return velt::HelperInstallerProcess({installer, elevation, dir_.path()});
    }
    testsupport::TempDir dir_{"installer-process"};
};

// pkexec's exit statuses.
enum class PkexecExit : int { Success = 0, Error = 1, DialogDismissed = 126, NotAuthorized = 127 };

struct PkexecCase {
    const char* name;
    PkexecExit exit;
    int status;
};

class PkexecStatus : public HelperInstallerProcessTest,
                     public ::testing::WithParamInterface<PkexecCase> {};

TEST_P(PkexecStatus, MapsToAnAuthorizationStatus) {
    using Elevation = velt::HelperInstallerProcess::Elevation;
    const std::string installer = script("installer", "exit 0\n");
    script("pkexec", "echo \"$@\" > " + (dir_ / "args") + "\nexit " +
                         std::to_string(static_cast<int>(GetParam().exit)) + "\n");
    auto p = process(installer, Elevation::Pkexec);
    EXPECT_TRUE(p.needsAuthorization());
    EXPECT_EQ(p.authorize("prompt"), GetParam().status);
    std::ifstream args(dir_ / "args");
    std::string line;
    std::getline(args, line);
    EXPECT_EQ(line, installer + " --authorize");
}

INSTANTIATE_TEST_SUITE_P(
    Exits, PkexecStatus,
    ::testing::Values(
        PkexecCase{"Success", PkexecExit::Success, velt::kAuthorizationSuccess},
        PkexecCase{"DialogDismissed", PkexecExit::DialogDismissed, velt::kAuthorizationCanceled},
        PkexecCase{"NotAuthorized", PkexecExit::NotAuthorized, velt::kAuthorizationDenied},
        PkexecCase{"Error", PkexecExit::Error, velt::kAuthorizationToolExecuteFailure}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HelperInstallerProcessTest, WithoutPkexecOrAsRootNothingIsAsked) {
    using Elevation = velt::HelperInstallerProcess::Elevation;
    const std::string installer = script("installer", "exit 0\n");
    EXPECT_EQ(process(installer, Elevation::Pkexec).authorize("prompt"),
              velt::kAuthorizationToolExecuteFailure);
    // Direct: nobody is asked and nothing runs.
    EXPECT_FALSE(process(installer, Elevation::Direct).needsAuthorization());
    EXPECT_EQ(process(dir_ / "missing", Elevation::Direct).authorize("prompt"),
              velt::kAuthorizationSuccess);
}

TEST_F(HelperInstallerProcessTest, InstallerFailuresComeBackWithTheirStatusAndMessage) {
    using Elevation = velt::HelperInstallerProcess::Elevation;
    const std::string failing =
        script("failing",
               "echo \"installed $3\"\necho 'velt-helper-install: first' >&2\n"
               "echo 'velt-helper-install: signature refused' >&2\nexit 6\n");
    auto direct = process(failing, Elevation::Direct);
    auto error = direct.install(kVeltd);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), velt::kHelperInstallErrorDomain);
    EXPECT_EQ(error->code(), 6);
    EXPECT_EQ(error->localizedDescription(), "velt-helper-install: signature refused");

    const std::string passing = script("passing", "echo \"$@\" > " + (dir_ / "ran") + "\n");
    EXPECT_FALSE(process(passing, Elevation::Direct).install(kProxy));
    std::ifstream ran(dir_ / "ran");
    std::string line;
    std::getline(ran, line);
    EXPECT_EQ(line, "--install " + kProxy);

    // Through pkexec, a dismissed dialog at the installation is the cancelled authorization.
    script("pkexec", "exit 126\n");
    error = process(passing, Elevation::Pkexec).install(kProxy);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), velt::kOSStatusErrorDomain);
    EXPECT_EQ(error->code(), velt::kAuthorizationCanceled);

    error = process(dir_ / "missing", Elevation::Direct).install(kProxy);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), velt::kAuthorizationToolExecuteFailure);
}

}  // namespace
