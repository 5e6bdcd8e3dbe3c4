// The root installer's work, run in-process on the build's signed bundle: a fresh root gets every
// item with its mode and the sockets enabled, a second run writes nothing, a main rule file of the
// machine is kept, a shipped file whose signature does not hold refuses the whole helper before
// anything is written, and targets that are links are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "installer/HelperInstaller.h"
#include "plat/paths.h"
#include "testsupport/temp_dir.h"
#include "velt/HelperManifest.h"
#include "velt/Theme.h"
#include "velt/pf_config.h"

namespace {

namespace fs = std::filesystem;
using velt::HelperItem;

const std::string kBuildBundle = std::string(QUILLON_BINARY_DIR) + "/Quillon.app/Contents";
const std::string kVeltd = velt::Theme::veltdBundleID();
const std::string kProxy = velt::Theme::veltProxyBundleID();

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whatever is below `root`, as relative paths (links included, not followed).
std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        paths.push_back(fs::relative(entry.path(), root).string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

class HelperInstallerTest : public ::testing::Test {
  protected:
    void SetUp() override { plat::Paths::setRoot(root_.path()); }
    void TearDown() override { plat::Paths::setRoot(std::nullopt); }

    std::optional<plat::Error> install(const std::string& label,
                                       const std::string& bundle = kBuildBundle) {
        velt::HelperInstaller installer(bundle, systemManager_, velt::Theme::certificateHash());
        installer.setItemChecked(itemChecked_);
        auto error = installer.install(label);
        written_ = installer.written();
        return error;
    }

    // A bundle holding copies of the label's shipped items (with their signatures).
    std::string copyBundle(const std::string& label) {
        const std::string contents = bundle_.path() + "/Contents";
        const auto items = velt::helperItems(label);
        for (const auto& item : *items) {
            if (item.kind == HelperItem::Kind::MainRuleFile) {
                continue;
            }
            for (const std::string suffix : {"", ".sig"}) {
                fs::create_directories(fs::path(contents + "/" + item.source).parent_path());
                fs::copy_file(kBuildBundle + "/" + item.source + suffix,
                              contents + "/" + item.source + suffix,
                              fs::copy_options::overwrite_existing);
            }
        }
        return contents;
    }

    testsupport::TempDir root_{"helper-install-root"};
    testsupport::TempDir bundle_{"helper-install-bundle"};
    velt::SystemctlManager systemManager_;
    std::vector<std::string> written_;
    std::function<void(const std::string&)> itemChecked_;
};

TEST_F(HelperInstallerTest, AFreshRootGetsEverythingAndASecondRunWritesNothing) {
    ASSERT_FALSE(install(kVeltd));
    ASSERT_FALSE(install(kProxy));

    for (const auto& label : velt::knownHelperLabels()) {
        const auto items = velt::helperItems(label);
        for (const auto& item : *items) {
            SCOPED_TRACE(item.target);
            const std::string target = root_.path() + item.target;
            struct stat st {};
            ASSERT_EQ(::lstat(target.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_EQ(st.st_mode & 07777, item.mode);
            if (item.kind == HelperItem::Kind::MainRuleFile) {
                EXPECT_EQ(readFile(target), velt::defaultMainConfig());
            } else {
                EXPECT_EQ(readFile(target), readFile(kBuildBundle + "/" + item.source));
            }
            if (item.kind == HelperItem::Kind::Program) {
                EXPECT_EQ(readFile(target + ".sig"),
                          readFile(kBuildBundle + "/" + item.source + ".sig"));
            }
            EXPECT_TRUE(velt::isHelperItemCurrent(kBuildBundle, item));
        }
    }
    // The sockets and the store daemon are enabled where the system manager looks for them.
    const std::string units = root_.path() + "/etc/systemd/system/";
    for (const std::string link : {"sockets.target.wants/com.orvale.velt.veltd.socket",
                                   "sockets.target.wants/com.orvale.velt.veltproxyd.socket",
                                   "multi-user.target.wants/velt-scstored.service"}) {
        SCOPED_TRACE(link);
        ASSERT_TRUE(fs::is_symlink(units + link));
        EXPECT_EQ(fs::read_symlink(units + link).filename(), fs::path(link).filename());
    }
    // No temporary file is left behind.
    for (const auto& path : tree(root_.path())) {
        EXPECT_EQ(path.find(".tmp"), std::string::npos) << path;
    }

    const auto before = tree(root_.path());
    for (const auto& label : velt::knownHelperLabels()) {
        ASSERT_FALSE(install(label));
        EXPECT_TRUE(written_.empty()) << label << " wrote " << written_.front();
    }
    EXPECT_EQ(tree(root_.path()), before);
}

TEST_F(HelperInstallerTest, OnlyWhatChangedIsWrittenAndTheMachinesMainRuleFileIsKept) {
    fs::create_directories(root_.path() + "/etc");
    std::ofstream(root_.path() + "/etc/pf.conf") << "anchor \"local\"\n";
    ASSERT_FALSE(install(kVeltd));
    EXPECT_EQ(readFile(root_.path() + "/etc/pf.conf"), "anchor \"local\"\n");

    const std::string tool = root_.path() + "/usr/local/libexec/velt/velt-pfctl";
    {
        std::fstream file(tool, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(100);
        file.put('\x7f');
    }
    ASSERT_FALSE(install(kVeltd));
    EXPECT_EQ(written_, std::vector<std::string>{tool});
    EXPECT_EQ(readFile(tool), readFile(kBuildBundle + "/Library/LaunchServices/velt-pfctl"));
}

// One shipped item changed after signing: the helper is refused and nothing of it is written.
// How a file of the bundle is made to fail its signature check.
enum class Breakage {
    FlippedByte,     // one byte of the file changed
    OtherSignature,  // a maker-signed file of another identifier put in its place, with its
                     // signature
};

struct SignatureCase {
    const char* name;
    std::string label;
    std::string source;
    Breakage breakage;
};

class BrokenSignature : public HelperInstallerTest,
                        public ::testing::WithParamInterface<SignatureCase> {};

TEST_P(BrokenSignature, RefusesTheWholeHelper) {
    const auto& c = GetParam();
    const bool replaceSignature = c.breakage == Breakage::OtherSignature;
    const std::string bundle = copyBundle(c.label);
    const std::string path = bundle + "/" + c.source;
    if (replaceSignature) {
        // A maker-signed file of another identifier, with its signature.
        const std::string other = kBuildBundle + "/Library/LaunchServices/velt-ipconfig";
        fs::copy_file(other, path, fs::copy_options::overwrite_existing);
        fs::copy_file(other + ".sig", path + ".sig", fs::copy_options::overwrite_existing);
    } else {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(40);
        const char was = static_cast<char>(file.peek());
        file.seekp(40);
        file.put(static_cast<char>(was ^ 1));
    }
    const auto error = install(c.label, bundle);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), velt::kHelperInstallErrorDomain);
    EXPECT_EQ(error->code(), velt::kHelperInstallSignatureRefused);
    EXPECT_NE(error->localizedDescription().find(c.source), std::string::npos)
        << error->localizedDescription();
    EXPECT_TRUE(written_.empty());
    EXPECT_TRUE(tree(root_.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, BrokenSignature,
    ::testing::Values(SignatureCase{"ProxyProgram", kProxy, "Library/LaunchServices/veltproxyd",
                                    Breakage::FlippedByte},
                      SignatureCase{"DirectoryTool", kProxy, "Library/LaunchServices/velt-dscl",
                                    Breakage::FlippedByte},
                      SignatureCase{"PlatformAnchor", kProxy, "Resources/platform-anchor.pem",
                                    Breakage::FlippedByte},
                      SignatureCase{"ProxyServiceUnit", kProxy,
                                    "Resources/systemd/com.orvale.velt.veltproxyd.service",
                                    Breakage::FlippedByte},
                      SignatureCase{"StoreDaemonUnit", kVeltd,
                                    "Resources/systemd/velt-scstored.service",
                                    Breakage::FlippedByte},
                      // The maker's signature on the directory tool, which must be the vendor's.
                      SignatureCase{"DirectoryToolSignedByTheMaker", kProxy,
                                    "Library/LaunchServices/velt-dscl", Breakage::OtherSignature},
                      // A valid signature of the right maker, for another identifier.
                      SignatureCase{"DaemonSignedForAnotherIdentifier", kVeltd,
                                    "Library/LaunchServices/veltd", Breakage::OtherSignature}),
    [](const auto& info) { return std::string(info.param.name); });

// A bundle's owner swaps a program's signature file right after the program was checked: what is
// installed beside the program is the signature that was checked, not what the path holds now.
TEST_F(HelperInstallerTest, TheSignatureInstalledIsTheOneChecked) {
    const std::string bundle = copyBundle(kVeltd);
    const std::string program = bundle + "/Library/LaunchServices/veltd";
    const std::string checkedSignature = readFile(program + ".sig");
    // Valid signature bytes of the same maker, for another program.
    const std::string swapped =
        readFile(kBuildBundle + "/Library/LaunchServices/velt-ipconfig.sig");
    ASSERT_NE(swapped, checkedSignature);
    int swaps = 0;
    itemChecked_ = [&](const std::string& source) {
        if (source == program) {
            std::ofstream(program + ".sig", std::ios::binary | std::ios::trunc) << swapped;
            ++swaps;
        }
    };

    ASSERT_FALSE(install(kVeltd, bundle));
    ASSERT_EQ(swaps, 1);
    ASSERT_EQ(readFile(program + ".sig"), swapped);
    const std::string target = velt::helperInstalledPath(kVeltd);
    EXPECT_EQ(readFile(target + ".sig"), checkedSignature);
    EXPECT_EQ(readFile(target), readFile(program));
}

TEST_F(HelperInstallerTest, LinksAndForeignFoldersAreRefused) {
    const std::string folder = root_.path() + "/usr/local/libexec/velt";
    const std::string elsewhere = root_.path() + "/elsewhere";
    fs::create_directories(folder);
    std::ofstream(elsewhere) << "not to be overwritten\n";

    // The helper's program path is a link.
    fs::create_symlink(elsewhere, folder + "/veltproxyd");
    auto error = install(kProxy);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), velt::kHelperInstallWriteFailed);
    EXPECT_NE(error->localizedDescription().find("symbolic link"), std::string::npos);
    EXPECT_EQ(readFile(elsewhere), "not to be overwritten\n");
    fs::remove(folder + "/veltproxyd");

    // The target folder is a link.
    fs::remove_all(root_.path() + "/etc");
    fs::create_directories(root_.path() + "/other/systemd/system");
    fs::create_symlink(root_.path() + "/other", root_.path() + "/etc");
    error = install(kProxy);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), velt::kHelperInstallWriteFailed);
    fs::remove(root_.path() + "/etc");

    // The target folder may be written by others.
    fs::create_directories(root_.path() + "/etc/velt");
    fs::permissions(root_.path() + "/etc/velt", fs::perms::others_write, fs::perm_options::add);
    error = install(kProxy);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), velt::kHelperInstallWriteFailed);
    EXPECT_NE(error->localizedDescription().find("writable by others"), std::string::npos);
    EXPECT_FALSE(fs::exists(root_.path() + "/etc/velt/platform-anchor.pem"));
}

TEST_F(HelperInstallerTest, UnknownLabelsAreRefusedAndUninstallRemovesTheHelpersOwnFilesOnly) {
    const auto error = install("com.orvale.velt.other");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), velt::kHelperInstallUnknownLabel);
    EXPECT_TRUE(tree(root_.path()).empty());

    ASSERT_FALSE(install(kProxy));
    // Not from a bundle whose replacement would be refused: the installed helper stays.
    const std::string damaged = copyBundle(kProxy);
    std::ofstream(damaged + "/Resources/systemd/com.orvale.velt.veltproxyd.socket", std::ios::app)
        << "\n";
    const auto before = tree(root_.path());
    const auto refused =
        velt::HelperInstaller(damaged, systemManager_, velt::Theme::certificateHash())
            .uninstall(kProxy);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), velt::kHelperInstallSignatureRefused);
    EXPECT_EQ(tree(root_.path()), before);

    ASSERT_FALSE(velt::HelperInstaller(kBuildBundle, systemManager_, velt::Theme::certificateHash())
                     .uninstall(kProxy));
    const std::string units = root_.path() + "/etc/systemd/system/";
    EXPECT_FALSE(fs::exists(units + "com.orvale.velt.veltproxyd.socket"));
    EXPECT_FALSE(fs::exists(units + "com.orvale.velt.veltproxyd.service"));
    EXPECT_FALSE(fs::is_symlink(units + "sockets.target.wants/com.orvale.velt.veltproxyd.socket"));
    EXPECT_FALSE(fs::exists(root_.path() + "/usr/local/libexec/velt/veltproxyd"));
    // What it needs stays; the next install overwrites it when it changed.
    EXPECT_TRUE(fs::exists(root_.path() + "/usr/local/libexec/velt/velt-dscl"));
    EXPECT_TRUE(fs::exists(root_.path() + "/etc/velt/platform-anchor.pem"));
}

// Records what the installer asks of the system manager, one line per call.
class RecordingSystemManager final : public velt::SystemManager {
  public:
    std::optional<std::string> enable(const std::vector<std::string>& units, bool) override {
        calls.push_back("enable " + units.front());
        return std::nullopt;
    }
    void disable(const std::vector<std::string>& units) override {
        calls.push_back("disable " + units.front());
    }
    std::vector<std::string> calls;
};

// The application's one run: each label removed and installed again in order; a refused label
// ends the run, leaving what came before it done and itself untouched.
TEST_F(HelperInstallerTest, ReinstallReplacesEachLabelInOrderAndEndsAtTheFirstRefusal) {
    RecordingSystemManager manager;
    velt::HelperInstaller installer(kBuildBundle, manager, velt::Theme::certificateHash());
    ASSERT_FALSE(installer.reinstall({kVeltd, kProxy}));
    EXPECT_EQ(manager.calls, (std::vector<std::string>{
                                 "disable " + kVeltd + ".socket", "enable " + kVeltd + ".socket",
                                 "disable " + kProxy + ".socket", "enable " + kProxy + ".socket"}));
    for (const auto& label : velt::knownHelperLabels()) {
        const auto items = velt::helperItems(label);
        for (const auto& item : *items) {
            EXPECT_TRUE(velt::isHelperItemCurrent(kBuildBundle, item)) << item.target;
        }
    }
    // Both labels' programs were written in this one run.
    const auto& written = installer.written();
    for (const auto& label : velt::knownHelperLabels()) {
        EXPECT_NE(std::find(written.begin(), written.end(), velt::helperInstalledPath(label)),
                  written.end())
            << label;
    }

    // veltd changed on the machine, veltproxyd damaged in the bundle: veltd is put back, then
    // the run ends at veltproxyd, whose installed files stay as they were.
    std::ofstream(root_.path() + "/usr/local/libexec/velt/veltd", std::ios::app) << "x";
    copyBundle(kVeltd);
    const std::string damaged = copyBundle(kProxy);
    std::ofstream(damaged + "/Library/LaunchServices/veltproxyd", std::ios::app) << "x";
    const std::string proxyProgram = velt::helperInstalledPath(kProxy);
    const std::string proxyBefore = readFile(proxyProgram);
    manager.calls.clear();
    velt::HelperInstaller fromDamaged(damaged, manager, velt::Theme::certificateHash());
    const auto error = fromDamaged.reinstall({kVeltd, kProxy});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), velt::kHelperInstallSignatureRefused);
    EXPECT_EQ(manager.calls, (std::vector<std::string>{"disable " + kVeltd + ".socket",
                                                       "enable " + kVeltd + ".socket"}));
    EXPECT_EQ(readFile(root_.path() + "/usr/local/libexec/velt/veltd"),
              readFile(kBuildBundle + "/Library/LaunchServices/veltd"));
    EXPECT_EQ(readFile(proxyProgram), proxyBefore);
}

}  // namespace

namespace {

// What the installer asks of the system manager, through a stand-in systemctl that records its
// arguments: with a running manager and in a root tree, after a change and without one.
class SystemctlManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        plat::Paths::setRoot(root_.path());
        systemctl(0);
    }
    void TearDown() override { plat::Paths::setRoot(std::nullopt); }

    void systemctl(int status) {
        std::ofstream(dir_ / "systemctl")
            << "#!/bin/sh\necho \"$*\" >> " << (dir_ / "log") << "\nexit " << status << "\n";
        fs::permissions(dir_ / "systemctl", fs::perms::owner_all);
    }
    std::vector<std::string> runs() {
        std::vector<std::string> lines;
        std::ifstream in(dir_ / "log");
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        fs::remove(dir_ / "log");
        return lines;
    }

    testsupport::TempDir root_{"systemctl-root"};
    testsupport::TempDir dir_{"systemctl-tool"};
};

TEST_F(SystemctlManagerTest, RunningManagerOrRootTree) {
    const std::vector<std::string> units{"a.socket", "b.service"};
    velt::SystemctlManager running(dir_ / "systemctl", true);
    EXPECT_FALSE(running.enable(units, true));
    EXPECT_EQ(runs(), (std::vector<std::string>{"daemon-reload", "enable --now a.socket b.service",
                                                "try-restart b.service"}));
    EXPECT_FALSE(running.enable(units, false));
    EXPECT_EQ(runs(),
              (std::vector<std::string>{"daemon-reload", "enable --now a.socket b.service"}));
    running.disable(units);
    EXPECT_EQ(runs(), std::vector<std::string>{"disable --now a.socket b.service"});

    velt::SystemctlManager tree(dir_ / "systemctl", false);
    EXPECT_FALSE(tree.enable(units, true));
    EXPECT_EQ(runs(),
              std::vector<std::string>{"--root=" + root_.path() + " enable a.socket b.service"});
    tree.disable(units);
    EXPECT_EQ(runs(),
              std::vector<std::string>{"--root=" + root_.path() + " disable a.socket b.service"});
}

TEST_F(SystemctlManagerTest, AFailedEnableFailsTheInstallation) {
    systemctl(1);
    velt::SystemctlManager failing(dir_ / "systemctl", false);
    velt::HelperInstaller installer(kBuildBundle, failing, velt::Theme::certificateHash());
    const auto error = installer.install(kProxy);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), velt::kHelperInstallEnableFailed);
    EXPECT_NE(error->localizedDescription().find("enable com.orvale.velt.veltproxyd.socket"),
              std::string::npos)
        << error->localizedDescription();
}

}  // namespace
