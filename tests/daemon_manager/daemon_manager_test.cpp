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
#include "plat/paths.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_name.h"
#include "velt/HelperManifest.h"
#include "velt/Theme.h"

namespace {

namespace fs = std::filesystem;
using velt::HelperItem;

// Each daemon's helper label is its bundle ID; the tests use these wherever a label is expected.
const std::string kVeltd = velt::Theme::veltdBundleID();
const std::string kProxy = velt::Theme::veltProxyBundleID();

// Creates the parent folders and truncates, so a second write replaces the file's contents rather
// than extending them.
void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Shows nothing; each alert's message and informative text are recorded in order, so tests can
// count alerts and check their text.
class RecordingPresenter final : public velt::DaemonManagerPresenter {
  public:
    void runModalAlert(const std::string& message, const std::string& informativeText) override {
        alerts.push_back({message, informativeText});
    }
    std::vector<std::pair<std::string, std::string>> alerts;
};

// Answers the authorization with `status`; once authorized, puts each label's shipped items in
// place as the real installer would (or fails with `installFailure`), so that a later check sees
// them current.
class FakeInstaller final : public velt::PrivilegedInstaller {
  public:
    // `journal` is held by reference and must outlive the installer; `bundle` is the Contents
    // folder that shipped items are copied from.
    FakeInstaller(std::vector<std::string>& journal, std::string bundle)
        : journal_(journal), bundle_(std::move(bundle)) {}
    bool needsAuthorization() const override { return needsAuthorization_; }
    Outcome reinstall(const std::vector<std::string>& labels) override {
        // The entry is recorded before any outcome is decided, so failed runs appear too; labels
        // {A, B} give "reinstall A B".
        std::string entry = "reinstall";
        for (const auto& label : labels) {
            entry += " " + label;
        }
        journal_.push_back(entry);
        // A failed authorization returns only its status, and nothing is installed.
        if (status_ != velt::kAuthorizationSuccess) {
            return {status_, std::nullopt};
        }
        if (installFailure_) {
            // An install failure comes back with a successful authorization, and again nothing is
            // installed.
            return {velt::kAuthorizationSuccess, installFailure_};
        }
        for (const auto& label : labels) {
            install(label);
        }
        return {};
    }

    // The manifest is used without a check, so `label` must be a known helper label. Targets are
    // mapped under the test root by Paths::system.
    void install(const std::string& label) {
        const auto items = velt::helperItems(label);
        for (const auto& item : *items) {
            const std::string target = plat::Paths::system(item.target);
            if (item.kind == HelperItem::Kind::MainRuleFile) {
                // The main rule file is not shipped: its contents are written here.
                writeFile(target, "main\n");
                continue;
            }
            // Replaced, never written through (a link stays pointing where it did).
            fs::create_directories(fs::path(target).parent_path());
            fs::remove(target);
            fs::copy_file(bundle_ + "/" + item.source, target);
            // Programs also get their .sig copied beside them; overwrite_existing is needed
            // because only the program's own target was removed first.
            if (item.kind == HelperItem::Kind::Program) {
                fs::copy_file(bundle_ + "/" + item.source + ".sig", target + ".sig",
                              fs::copy_options::overwrite_existing);
            }
        }
    }

    // Left public so that tests can change the behaviour through the pointer manager() hands back.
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
        // Every system path the code maps now lands under the temporary root.
        plat::Paths::setRoot(root_.path());
        // A bundle whose every shipped item has contents of its own.
        for (const auto& label : velt::knownHelperLabels()) {
            const auto items = velt::helperItems(label);
            for (const auto& item : *items) {
                if (item.kind == HelperItem::Kind::MainRuleFile) {
                    continue;
                }
                // Each item's contents and signature carry its own source path, so a file copied
                // to the wrong place, or an old one, differs from what was shipped.
                writeFile(bundle() + "/" + item.source, "shipped " + item.source + "\n");
                writeFile(bundle() + "/" + item.source + ".sig", "signature " + item.source);
            }
        }
    }
    // The root is process-wide, so it is reset for the tests that follow.
    void TearDown() override { plat::Paths::setRoot(std::nullopt); }

    std::string bundle() const { return bundle_.path() + "/Contents"; }

    // Everything installed, as the installer leaves it.
    void installAll() {
        // A separate installer with a discarded journal, so setting up the root leaves `journal_`
        // empty.
        std::vector<std::string> ignored;
        FakeInstaller installer(ignored, bundle());
        for (const auto& label : velt::knownHelperLabels()) {
            installer.install(label);
        }
    }

    std::unique_ptr<velt::DaemonManager> manager(FakeInstaller** fake = nullptr) {
        // The manager owns the installer; the pointer handed back through `fake` is valid only
        // while the returned manager lives.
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
    // Installed paths follow the system folders mapped under the test root, not the bundle.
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
    // Nothing stale means no alert and no installer run at all.
    EXPECT_TRUE(journal_.empty());
}

// What makes one daemon count as not installed, each applied to a fully installed root. The other
// daemon stays current and is left alone; the user is told once and asked once: one run.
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
    // One alert and one run, and the run names only the stale label.
    EXPECT_EQ(presenter_.alerts.size(), 1u);
    EXPECT_EQ(journal_, (std::vector<std::string>{"reinstall " + c.label}));
    // Both count as installed afterwards because the fake copied the shipped items back into
    // place.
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
                      // The shipped contents begin "shipped", so byte 3 is 'p'; writing 'X' there
                      // changes one byte and keeps the size.
                      file.seekp(3);
                      file.put('X');
                  }},
        StaleCase{"program differs in its last byte only", kVeltd,
                  [](const std::string& root, const std::string&) {
                      const std::string path = root + "/usr/local/libexec/velt/veltd";
                      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
                      file.seekg(-1, std::ios::end);
                      const char last = static_cast<char>(file.get());
                      file.seekp(-1, std::ios::end);
                      // The last byte is the trailing newline 0x0A; flipping its low bit gives
                      // 0x0B, again with the same size.
                      file.put(static_cast<char>(last ^ 0x01));
                  }},
        StaleCase{"program has a byte more at its end", kProxy,
                  [](const std::string& root, const std::string&) {
                      // Appending a NUL makes the file one byte longer while its first bytes still
                      // match.
                      std::ofstream(root + "/usr/local/libexec/velt/veltproxyd",
                                    std::ios::binary | std::ios::app)
                          .put('\0');
                  }},
        StaleCase{"a tool it needs lacks its last byte", kVeltd,
                  [](const std::string& root, const std::string&) {
                      const std::string path = root + "/usr/local/libexec/velt/velt-anchorfetch";
                      // Drops the trailing newline, so the file is one byte shorter.
                      fs::resize_file(path, fs::file_size(path) - 1);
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
                      // The link leads to identical contents, yet the daemon still counts as stale
                      // and is replaced by a real file.
                      fs::create_symlink(bundle + "/Library/LaunchServices/veltproxyd", path);
                  }}),
    [](const auto& info) { return testsupport::testName(info.param.name); });

TEST_F(DaemonManagerTest, NothingInstalledTellsOnceAsksOnceAndInstallsBothInOrder) {
    auto m = manager();
    std::optional<plat::Error> error;
    EXPECT_TRUE(m->ensureDaemonsInstalled(&error));
    EXPECT_FALSE(error);
    // Even with both daemons missing, the user is alerted only once, and the text is fixed.
    ASSERT_EQ(presenter_.alerts.size(), 1u);
    EXPECT_EQ(presenter_.alerts[0].first, "Quillon needs privileged access");
    EXPECT_EQ(presenter_.alerts[0].second,
              "Quillon for Mac needs privileged access to install its networking components and "
              "link them to the Quillon app.\n\nYou will be asked for the admin password.");
    // Both in one authorized run of the installer, in order.
    EXPECT_EQ(journal_, (std::vector<std::string>{"reinstall " + kVeltd + " " + kProxy}));
    EXPECT_TRUE(m->isDaemonInstalled(kVeltd));
    EXPECT_TRUE(m->isDaemonInstalled(kProxy));
}

TEST_F(DaemonManagerTest, AsRootNoAlertIsShown) {
    FakeInstaller* fake = nullptr;
    auto m = manager(&fake);
    fake->needsAuthorization_ = false;
    // A null error pointer is accepted. Without a need for authorization there is no alert, but
    // the installer still runs for both labels.
    EXPECT_TRUE(m->ensureDaemonsInstalled(nullptr));
    EXPECT_TRUE(presenter_.alerts.empty());
    EXPECT_EQ(journal_, (std::vector<std::string>{"reinstall " + kVeltd + " " + kProxy}));
}

struct FailureCase {
    const char* name;
    int status;
    bool installFails;                                          // the installer refuses a signature
    // Nullopt means the check must end with no error at all.
    std::optional<std::pair<std::string, std::int64_t>> error;  // domain, code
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
    // Seeded with an unrelated error, so the test shows it is cleared on cancel and replaced in
    // the other cases.
    std::optional<plat::Error> error = plat::Error("stale", 1);
    EXPECT_FALSE(m->ensureDaemonsInstalled(&error));
    if (c.error) {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), c.error->first);
        EXPECT_EQ(error->code(), c.error->second);
    } else {
        EXPECT_FALSE(error);
    }
    EXPECT_EQ(presenter_.alerts.size(), 1u);
    // Each failure still comes after one alert and one installer run naming both labels.
    EXPECT_EQ(journal_, (std::vector<std::string>{"reinstall " + kVeltd + " " + kProxy}));
}

INSTANTIATE_TEST_SUITE_P(
    AuthorizationAndInstallation, CheckFailure,
    ::testing::Values(
        FailureCase{"cancelled: no error, the application quits silently",
                    velt::kAuthorizationCanceled, false, std::nullopt},
        FailureCase{"denied: the status as the error's code", velt::kAuthorizationDenied, false,
                    std::make_pair(std::string(velt::kOSStatusErrorDomain),
                                   std::int64_t{velt::kAuthorizationDenied})},
        FailureCase{"no authorization tool", velt::kAuthorizationToolExecuteFailure, false,
                    std::make_pair(std::string(velt::kOSStatusErrorDomain),
                                   std::int64_t{velt::kAuthorizationToolExecuteFailure})},
        FailureCase{"the installation fails: its error", velt::kAuthorizationSuccess, true,
                    std::make_pair(std::string(velt::kHelperInstallErrorDomain),
                                   std::int64_t{velt::kHelperInstallSignatureRefused})}),
    [](const auto& info) { return testsupport::testName(info.param.name); });

// HelperInstallerProcess against real child processes: a stand-in pkexec and a stand-in
// installer, each a shell script.
class HelperInstallerProcessTest : public ::testing::Test {
  protected:
    // A /bin/sh script with its owner's read, write and execute bits only; the path is returned so
    // it can be passed to the process.
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir_ / name;
        writeFile(path, "#!/bin/sh\n" + body);
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    velt::HelperInstallerProcess process(const std::string& installer,
                                         velt::HelperInstallerProcess::Elevation elevation) {
        // The tests put a script named pkexec in `dir_` and expect it to be run; with none there,
        // they expect a tool execute failure.
        return velt::HelperInstallerProcess({installer, elevation, dir_.path()});
    }
    // OneCheckIsOneAuthorizedRun changes the process-wide root, so it is reset here.
    void TearDown() override { plat::Paths::setRoot(std::nullopt); }
    testsupport::TempDir dir_{"installer-process"};
};

// pkexec's exit statuses; any other is the installer's own, passed on by pkexec.
enum class PkexecExit : int {
    Success = 0,
    InstallerFailed = 7,
    DialogDismissed = 126,
    NotAuthorized = 127
};

struct PkexecCase {
    const char* name;
    PkexecExit exit;
    int authorization;
    std::optional<std::int64_t> installerError;
};

class PkexecStatus : public HelperInstallerProcessTest,
                     public ::testing::WithParamInterface<PkexecCase> {};

// One run of the installer through pkexec does every step.
TEST_P(PkexecStatus, MapsToAnAuthorizationStatusAndTheInstallersError) {
    using Elevation = velt::HelperInstallerProcess::Elevation;
    // The pkexec script writes its arguments to dir_/args and exits with the row's status without
    // running the installer, so only the status mapping is tested.
    const auto& c = GetParam();
    const std::string installer = script("installer", "exit 0\n");
    script("pkexec", "echo \"$@\" > " + (dir_ / "args") + "\nexit " +
                         std::to_string(static_cast<int>(c.exit)) + "\n");
    auto p = process(installer, Elevation::Pkexec);
    EXPECT_TRUE(p.needsAuthorization());
    const auto outcome = p.reinstall({kVeltd, kProxy});
    EXPECT_EQ(outcome.authorization, c.authorization);
    EXPECT_EQ(outcome.error.has_value(), c.installerError.has_value());
    if (outcome.error && c.installerError) {
        EXPECT_EQ(outcome.error->domain(), velt::kHelperInstallErrorDomain);
        EXPECT_EQ(outcome.error->code(), *c.installerError);
    }
    std::ifstream args(dir_ / "args");
    std::string line;
    std::getline(args, line);
    // pkexec gets the installer's path, --reinstall and the labels in the order given.
    EXPECT_EQ(line, installer + " --reinstall " + kVeltd + " " + kProxy);
}

INSTANTIATE_TEST_SUITE_P(
    Exits, PkexecStatus,
    ::testing::Values(
        PkexecCase{"Success", PkexecExit::Success, velt::kAuthorizationSuccess, std::nullopt},
        PkexecCase{"DialogDismissed", PkexecExit::DialogDismissed, velt::kAuthorizationCanceled,
                   std::nullopt},
        PkexecCase{"NotAuthorized", PkexecExit::NotAuthorized, velt::kAuthorizationDenied,
                   std::nullopt},
        PkexecCase{"InstallerFailed", PkexecExit::InstallerFailed, velt::kAuthorizationSuccess, 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HelperInstallerProcessTest, WithoutPkexecOrAsRootNothingIsAsked) {
    using Elevation = velt::HelperInstallerProcess::Elevation;
    const std::string installer = script("installer", "exit 0\n");
    // `dir_` holds no pkexec script here, so pkexec elevation cannot run at all.
    EXPECT_EQ(process(installer, Elevation::Pkexec).reinstall({kProxy}).authorization,
              velt::kAuthorizationToolExecuteFailure);
    EXPECT_FALSE(process(installer, Elevation::Direct).needsAuthorization());
}

TEST_F(HelperInstallerProcessTest, InstallerFailuresComeBackWithTheirStatusAndMessage) {
    using Elevation = velt::HelperInstallerProcess::Elevation;
    // The script prints to stdout and writes two lines to stderr; the error's description is
    // expected to be the second stderr line, not the first.
    const std::string failing =
        script("failing",
               "echo \"installed $3\"\necho 'velt-helper-install: first' >&2\n"
               "echo 'velt-helper-install: signature refused' >&2\nexit 6\n");
    auto outcome = process(failing, Elevation::Direct).reinstall({kVeltd});
    EXPECT_EQ(outcome.authorization, velt::kAuthorizationSuccess);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), velt::kHelperInstallErrorDomain);
    EXPECT_EQ(outcome.error->code(), 6);
    EXPECT_EQ(outcome.error->localizedDescription(), "velt-helper-install: signature refused");

    // Run directly, the installer's 126 is its own failure, not a dismissed dialog.
    outcome = process(script("odd", "exit 126\n"), Elevation::Direct).reinstall({kVeltd});
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), velt::kHelperInstallErrorDomain);

    const std::string passing = script("passing", "echo \"$@\" > " + (dir_ / "ran") + "\n");
    outcome = process(passing, Elevation::Direct).reinstall({kProxy});
    EXPECT_EQ(outcome.authorization, velt::kAuthorizationSuccess);
    EXPECT_FALSE(outcome.error);
    std::ifstream ran(dir_ / "ran");
    std::string line;
    std::getline(ran, line);
    // Run directly, the installer's arguments start at --reinstall, as $@ leaves out the program
    // itself.
    EXPECT_EQ(line, "--reinstall " + kProxy);

    outcome = process(dir_ / "missing", Elevation::Direct).reinstall({kProxy});
    EXPECT_EQ(outcome.authorization, velt::kAuthorizationToolExecuteFailure);
    ASSERT_TRUE(outcome.error);
    // A missing installer reports the tool failure both as its authorization status and as its
    // error code.
    EXPECT_EQ(outcome.error->code(), velt::kAuthorizationToolExecuteFailure);
}

// The whole check through a stand-in pkexec that asks at every run, as pkexec does without the
// packaged polkit action: the user agrees to the first dialog and would dismiss any later one.
// One check is one run, so it installs both helpers; a dismissed dialog quits silently.
TEST_F(HelperInstallerProcessTest, OneCheckIsOneAuthorizedRun) {
    // Both folders are local to this test, and the root is reset by the fixture's TearDown.
    testsupport::TempDir root("installer-process-root");
    testsupport::TempDir bundle("installer-process-bundle");
    plat::Paths::setRoot(root.path());
    const std::string contents = bundle.path() + "/Contents";
    for (const auto& label : velt::knownHelperLabels()) {
        const auto items = velt::helperItems(label);
        for (const auto& item : *items) {
            if (item.kind != HelperItem::Kind::MainRuleFile) {
                writeFile(contents + "/" + item.source, "shipped " + item.source + "\n");
                writeFile(contents + "/" + item.source + ".sig", "signature " + item.source);
            }
        }
    }
    // The stand-in installer puts in place what each named label needs.
    std::string copies;
    for (const auto& label : velt::knownHelperLabels()) {
        copies += "    " + label + ")\n";
        const auto items = velt::helperItems(label);
        for (const auto& item : *items) {
            const std::string target = plat::Paths::system(item.target);
            // Each target's parent folder is made first, since the copy targets under the test
            // root do not exist yet.
            copies += "      mkdir -p " + fs::path(target).parent_path().string() + "\n";
            if (item.kind == HelperItem::Kind::MainRuleFile) {
                copies += "      echo main > " + target + "\n";
                continue;
            }
            copies += "      cp " + contents + "/" + item.source + " " + target + "\n";
            if (item.kind == HelperItem::Kind::Program) {
                copies += "      cp " + contents + "/" + item.source + ".sig " + target + ".sig\n";
            }
        }
        copies += "      ;;\n";
    }
    const std::string installer =
        script("installer",
               "shift\nfor label in \"$@\"; do\n  case $label in\n" + copies + "  esac\ndone\n");
    const std::string runs = dir_ / "runs";
    // Each run appends its arguments to `runs` first: on the first run the file has one line and
    // the installer is executed; from the second run on it has more than one, and the script exits
    // 126 as a dismissed dialog.
    script("pkexec", "echo \"$*\" >> " + runs + "\n[ $(wc -l < " + runs +
                         ") -gt 1 ] && exit 126\nexec \"$@\"\n");

    RecordingPresenter presenter;
    auto check = [&] {
        velt::DaemonManager manager(
            velt::knownHelperLabels(), contents, presenter,
            std::make_unique<velt::HelperInstallerProcess>(velt::HelperInstallerProcess::Options{
                installer, velt::HelperInstallerProcess::Elevation::Pkexec, dir_.path()}));
        std::optional<plat::Error> error;
        const bool installed = manager.ensureDaemonsInstalled(&error);
        // gtest evaluates the streamed text only when the assertion fails, so `error` is set
        // whenever it is dereferenced here.
        EXPECT_FALSE(error) << error->domain() << " " << error->code();
        return installed;
    };
    EXPECT_TRUE(check());
    EXPECT_EQ(presenter.alerts.size(), 1u);
    auto lines = [&] {
        std::vector<std::string> all;
        std::ifstream in(runs);
        for (std::string line; std::getline(in, line);) {
            all.push_back(line);
        }
        return all;
    };
    EXPECT_EQ(lines(),
              (std::vector<std::string>{installer + " --reinstall " + kVeltd + " " + kProxy}));

    // Current now: nobody is asked.
    EXPECT_TRUE(check());
    // A current install starts no new run, so pkexec never asks.
    EXPECT_EQ(lines().size(), 1u);

    // The next dialog is dismissed: NO, and nothing to present.
    fs::remove(root.path() + "/usr/local/libexec/velt/veltproxyd");
    // The second run exits 126: the check returns false without an error, after a second alert.
    EXPECT_FALSE(check());
    EXPECT_EQ(lines().size(), 2u);
    EXPECT_EQ(presenter.alerts.size(), 2u);
}

}  // namespace
