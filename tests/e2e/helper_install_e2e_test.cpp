// The application's start-up check of its helpers against the real installer from the build's
// bundle, into a temporary root: nothing installed -> the user is told and asked once and both
// helpers are installed, after which veltd and veltproxyd start by socket activation from their
// installed units (in a network namespace) and serve; the next start-up finds everything current
// and asks nothing; a helper changed by one byte is reinstalled alone; a refused authorization
// ends the check without an error. One check is one run of the installer. pkexec is a stand-in on
// a private search path: it records its arguments and runs the installer (this test runs as
// root), or answers with a refusal.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "engine/DaemonManager.h"
#include "fixture/child_process.h"
#include "fixture/network_namespaces.h"
#include "plat/paths.h"
#include "plat/rpc.h"
#include "plat/run_loop.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"
#include "velt/HelperManifest.h"
#include "velt/Theme.h"
#include "velt/VeltDaemonProtocol.h"
#include "veltd_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Elevation = velt::HelperInstallerProcess::Elevation;
using e2e::unitSettings;
using fixture::NetworkNamespaces;

const std::string kBundle = std::string(QUILLON_BINARY_DIR) + "/Quillon.app/Contents";
const std::string kInstaller = kBundle + "/MacOS/velt-helper-install";
const std::string kVeltd = velt::Theme::veltdBundleID();
const std::string kProxy = velt::Theme::veltProxyBundleID();

class RecordingPresenter final : public velt::DaemonManagerPresenter {
  public:
    void runModalAlert(const std::string& message, const std::string&) override {
        alerts.push_back(message);
    }
    std::vector<std::string> alerts;
};

// Identity of a file as stat sees it: a rewrite or a replacement changes it.
std::string identity(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return "missing";
    }
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_nsec);
}

// Every regular file and link below `root` with its identity.
std::map<std::string, std::string> identities(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_directory() || entry.is_symlink()) {
            files[fs::relative(entry.path(), root).string()] = identity(entry.path());
        }
    }
    return files;
}

class HelperInstallE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root (installs as root, network namespaces)";
        }
        if (auto reason = e2e::VeltdSession::unusableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        plat::Paths::setRoot(root_.path());
        rootEnv_.emplace("VELT_ROOT", root_.path());
        pkexec("echo \"$*\" >> " + (tools_ / "pkexec.log") + "\nexec \"$@\"\n");
    }
    void TearDown() override { plat::Paths::setRoot(std::nullopt); }

    void pkexec(const std::string& body) {
        fixture::writeFile(tools_ / "pkexec", "#!/bin/sh\n" + body, 0755);
    }
    std::vector<std::string> pkexecRuns() const {
        std::vector<std::string> runs;
        std::istringstream lines(fixture::readFile(tools_ / "pkexec.log"));
        for (std::string line; std::getline(lines, line);) {
            runs.push_back(line);
        }
        return runs;
    }

    // One start-up check, as the application makes it.
    bool startUp(Elevation elevation, std::optional<plat::Error>* error) {
        auto installer = std::make_unique<velt::HelperInstallerProcess>(
            velt::HelperInstallerProcess::Options{kInstaller, elevation, tools_.path()});
        velt::DaemonManager manager(velt::knownHelperLabels(), kBundle, presenter_,
                                    std::move(installer));
        return manager.ensureDaemonsInstalled(error);
    }

    // systemd-socket-activate in the client namespace with what the installed units say.
    std::unique_ptr<fixture::ChildProcess> activate(const std::string& label,
                                                    const std::string& ns) {
        const auto socket = unitSettings(velt::helperInstalledSocketUnitPath(label));
        const auto service = unitSettings(velt::helperInstalledServiceUnitPath(label));
        std::string listen = socket.at("ListenStream");
        if (listen[0] == '/') {
            listen = plat::Paths::system(listen);
        }
        auto argv = NetworkNamespaces::exec(ns);
        argv.insert(
            argv.end(),
            {"systemd-socket-activate", "--fdname=" + socket.at("FileDescriptorName"), "-l", listen,
             "--setenv=VELT_ROOT=" + root_.path(),
             // LeakSanitizer cannot follow a process that changed its ids.
             "--setenv=ASAN_OPTIONS=detect_leaks=0", plat::Paths::system(service.at("ExecStart"))});
        return std::make_unique<fixture::ChildProcess>(
            argv, tools_ / (velt::helperProgramName(label) + ".out"));
    }

    testsupport::TempDir root_{"helper-e2e-root", 0755};
    testsupport::TempDir tools_{"helper-e2e-tools"};
    std::optional<testsupport::ScopedEnv> rootEnv_;
    RecordingPresenter presenter_;
};

// veltd answers a waiting call that runs the installed packet-filter tool on the installed main
// rule file.
void expectVeltdServes(const std::string& socketPath) {
    std::shared_ptr<plat::rpc::Connection> connection;
    plat::Error error("", 0);
    testsupport::waitFor(
        [&] {
            return (connection = plat::rpc::Connection::connect(socketPath, &error)) != nullptr;
        },
        10s);
    ASSERT_TRUE(connection) << error.localizedDescription();
    connection->schedule(&plat::RunLoop::current());
    velt::protocol::VeltDaemonProxy veltd(connection, 60s);
    const auto failure = veltd.allowTrafficTo({"198.51.100.7"});
    EXPECT_FALSE(failure) << failure->domain() << " " << failure->code() << ": "
                          << failure->localizedDescription();
    connection->invalidate();
}

// veltproxyd, reached on its installed address inside the namespace, answers with its block page.
std::string proxyAnswer(const std::string& ns) {
    std::string answer;
    std::thread client([&] {
        if (!NetworkNamespaces::enterForThisThread(ns)) {
            return;
        }
        testsupport::waitFor(
            [&] {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(63074);
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                    ::close(fd);
                    return false;
                }
                const timeval limit{20, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                const std::string request =
                    "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n";
                if (::write(fd, request.data(), request.size()) !=
                    static_cast<ssize_t>(request.size())) {
                    ::close(fd);
                    return false;
                }
                char buffer[4096];
                ssize_t n;
                while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
                    answer.append(buffer, static_cast<std::size_t>(n));
                }
                ::close(fd);
                return !answer.empty();
            },
            20s);
    });
    client.join();
    return answer;
}

TEST_F(HelperInstallE2E, InstallsOnceThenStartsFromTheUnitsFindsThemCurrentAndRepairsOneHelper) {
    e2e::ProxyUserCleanup proxyUser;
    std::optional<plat::Error> error;

    // A fresh machine: told and asked once, both installed in order.
    ASSERT_TRUE(startUp(Elevation::Pkexec, &error)) << error->localizedDescription();
    EXPECT_FALSE(error);
    EXPECT_EQ(presenter_.alerts, std::vector<std::string>{"Quillon needs privileged access"});
    // One authorized run does it all: pkexec without the packaged action asks at every run.
    EXPECT_EQ(pkexecRuns(),
              (std::vector<std::string>{kInstaller + " --reinstall " + kVeltd + " " + kProxy}));

    // Both start by socket activation from what was installed.
    {
        for (const char* folder : {"/var/run", "/var/log", "/var/lib", "/run"}) {
            fs::create_directories(root_.path() + folder);
        }
        NetworkNamespaces namespaces;
        auto veltd = activate(kVeltd, namespaces.client());
        const std::string socketPath = plat::Paths::system(
            unitSettings(velt::helperInstalledSocketUnitPath(kVeltd)).at("ListenStream"));
        EXPECT_EQ(socketPath, plat::Paths::system("/var/run/com.orvale.velt.veltd.socket"));
        expectVeltdServes(socketPath);
        auto proxy = activate(kProxy, namespaces.client());
        const std::string answer = proxyAnswer(namespaces.client());
        EXPECT_EQ(answer.substr(0, 33), "HTTP/1.0 503 Restricted Network\r\n")
            << answer << fixture::readFile(proxy->logFile());
        proxy->stop();
        veltd->stop();
        if (HasFailure()) {
            std::cerr << fixture::readFile(veltd->logFile());
        }
    }

    // The next start-up: everything current, nobody asked, nothing written.
    const auto installed = identities(root_.path() + "/usr");
    const auto units = identities(root_.path() + "/etc");
    ASSERT_TRUE(startUp(Elevation::Pkexec, &error));
    EXPECT_EQ(presenter_.alerts.size(), 1u);
    EXPECT_EQ(pkexecRuns().size(), 1u);
    EXPECT_EQ(identities(root_.path() + "/usr"), installed);
    EXPECT_EQ(identities(root_.path() + "/etc"), units);

    // veltproxyd changed by one byte: only it is put back, here as root without pkexec or alert.
    const std::string program = velt::helperInstalledPath(kProxy);
    {
        std::fstream file(program, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(1000);
        file.put('\x55');
    }
    const auto before = identities(root_.path());
    ASSERT_TRUE(startUp(Elevation::Automatic, &error)) << error->localizedDescription();
    EXPECT_EQ(presenter_.alerts.size(), 1u);
    EXPECT_EQ(pkexecRuns().size(), 1u);
    EXPECT_EQ(fixture::readFile(program),
              fixture::readFile(kBundle + "/Library/LaunchServices/veltproxyd"));
    const auto after = identities(root_.path());
    std::set<std::string> changed;
    for (const auto& [path, id] : after) {
        if (before.count(path) == 0 || before.at(path) != id) {
            changed.insert(path);
        }
    }
    // Uninstalled and installed again: the program, its signature, its units and the socket's
    // install link. Nothing of veltd, and not what veltproxyd needs but was current.
    EXPECT_EQ(changed,
              (std::set<std::string>{
                  "usr/local/libexec/velt/veltproxyd", "usr/local/libexec/velt/veltproxyd.sig",
                  "etc/systemd/system/com.orvale.velt.veltproxyd.socket",
                  "etc/systemd/system/com.orvale.velt.veltproxyd.service",
                  "etc/systemd/system/sockets.target.wants/com.orvale.velt.veltproxyd.socket"}));
}

TEST_F(HelperInstallE2E, ARefusedAuthorizationEndsTheCheckAndInstallsNothing) {
    struct Case {
        int pkexecStatus;
        std::optional<std::int64_t> errorCode;  // nullopt: quit without an error
    };
    for (const Case c : {Case{126, std::nullopt}, Case{127, velt::kAuthorizationDenied}}) {
        SCOPED_TRACE(c.pkexecStatus);
        presenter_.alerts.clear();
        pkexec("exit " + std::to_string(c.pkexecStatus) + "\n");
        std::optional<plat::Error> error;
        EXPECT_FALSE(startUp(Elevation::Pkexec, &error));
        EXPECT_EQ(presenter_.alerts.size(), 1u);
        if (c.errorCode) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain(), velt::kOSStatusErrorDomain);
            EXPECT_EQ(error->code(), *c.errorCode);
        } else {
            EXPECT_FALSE(error);
        }
        EXPECT_TRUE(fs::is_empty(root_.path()));
    }
}

// An update from a bundle whose veltproxyd was changed after signing: the installer started from
// it refuses the helper, the check answers NO with the installer's error, and the helper that was
// installed stays as it was (neither removed nor partly overwritten).
TEST_F(HelperInstallE2E, ABadSignatureIsRefusedAndNothingIsHalfInstalled) {
    const testsupport::TempDir copy("helper-e2e-bundle", 0755);
    const std::string contents = copy.path() + "/Quillon.app/Contents";
    std::vector<std::string> files{"MacOS/velt-helper-install"};
    const auto items = velt::helperItems(kProxy);
    for (const auto& item : *items) {
        files.push_back(item.source);
    }
    for (const auto& file : files) {
        for (const std::string suffix : {"", ".sig"}) {
            fs::create_directories(fs::path(contents + "/" + file).parent_path());
            fs::copy_file(kBundle + "/" + file + suffix, contents + "/" + file + suffix);
        }
    }
    {
        std::fstream file(contents + "/Library/LaunchServices/veltproxyd",
                          std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4096);
        file.put('\x01');
    }
    const auto installed = fixture::runCommand({kInstaller, "--install", kProxy});
    ASSERT_EQ(installed.status, 0) << installed.output;
    const auto before = identities(root_.path());

    auto installer =
        std::make_unique<velt::HelperInstallerProcess>(velt::HelperInstallerProcess::Options{
            contents + "/MacOS/velt-helper-install", Elevation::Direct, std::nullopt});
    velt::DaemonManager manager({kProxy}, contents, presenter_, std::move(installer));
    std::optional<plat::Error> error;
    EXPECT_FALSE(manager.ensureDaemonsInstalled(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), velt::kHelperInstallErrorDomain);
    EXPECT_EQ(error->code(), velt::kHelperInstallSignatureRefused);
    EXPECT_NE(error->localizedDescription().find("veltproxyd: signature refused"),
              std::string::npos)
        << error->localizedDescription();
    EXPECT_EQ(identities(root_.path()), before);
}

// The installer takes labels only, and only the two it knows; the bundle is always its own.
TEST_F(HelperInstallE2E, TheInstallerTakesNoPathsFromItsCaller) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--install", "/etc/passwd"},
          std::vector<std::string>{"--install", "com.orvale.velt.other"},
          std::vector<std::string>{"--install"},
          std::vector<std::string>{"--install", kVeltd, "/tmp/other-bundle"},
          std::vector<std::string>{"--reinstall"},
          std::vector<std::string>{"--reinstall", kVeltd, kVeltd},
          std::vector<std::string>{"--reinstall", kProxy, "/etc/passwd"},
          std::vector<std::string>{"--reinstall", kVeltd, kProxy, kVeltd},
          std::vector<std::string>{"--authorize"}}) {
        std::vector<std::string> argv{kInstaller};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto result = fixture::runCommand(argv);
        EXPECT_TRUE(result.status == velt::kHelperInstallUnknownLabel ||
                    result.status == velt::kHelperInstallUsage)
            << result.status << " " << result.output;
    }
    EXPECT_TRUE(fs::is_empty(root_.path()));

    // The environment's bundle setting does not move it off its own bundle.
    testsupport::ScopedEnv bundleSetting("VELT_BUNDLE_ROOT", tools_.path());
    const auto result = fixture::runCommand({kInstaller, "--install", kProxy});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(fixture::readFile(velt::helperInstalledPath(kProxy)),
              fixture::readFile(kBundle + "/Library/LaunchServices/veltproxyd"));
}

}  // namespace
