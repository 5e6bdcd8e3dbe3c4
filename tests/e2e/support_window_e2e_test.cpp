// The support report end to end through the support window: the application delegate collects
// its items off the main thread and asks the real veltd (started in its session's namespaces,
// its packet filter through velt-pfctl) for its six over the link; the window shows the merged
// report, saves it through Qt's save dialog (driven as a person would fill it in) and sends it to
// the service emulator with the notes, after a refused try. Secrets planted in the application's
// and veltd's logs and in veltd's crash report never reach the report. The report's network
// tools are pointed at loopback (the name checks left out), so nothing leaves the machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "application_side.h"
#include "engine/AppDelegate.h"
#include "engine/VeltdManager.h"
#include "fixture/service_emulator.h"
#include "plat/file_io.h"
#include "plat/run_loop.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKAccountStatus.h"
#include "recording_app_screen.h"
#include "report_text.h"
#include "support/SupportProgressWindow.h"
#include "support/SupportWindowController.h"
#include "testsupport/private_keyring.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "velt/DeviceCredentials.h"
#include "velt/Diagnostics.h"
#include "velt/Logger.h"
#include "velt/Theme.h"
#include "veltd_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "user@quillon.example";
// A core of veltd where the crash collector keeps them (under the test root).
const std::string kVeltdCore =
    "/var/lib/systemd/coredump/core.veltd.0.b00t.77.1765782000000000.zst";

// Whether the machine has a tunnel device now (item 17 lists them; it is absent without one).
bool hasTunnelDevice() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", error)) {
        if (std::filesystem::exists(entry.path() / "tun_flags", error)) {
            return true;
        }
    }
    return false;
}
constexpr const char* kPassword = "correct horse";
constexpr const char* kReports = "/api/client/support/reports/";

constexpr const char* kPrivateKeyBody = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcw";
constexpr const char* kToken = "tok-9d3c5e7a1f2b4c6d";
constexpr const char* kPassword2 = "pw-window-e2e-hunter2";
constexpr const char* kInlineBody = "0b7e6c1d2f3a4b5c6d7e8f9a0b1c2d3e";

// Log lines that carry each kind of secret.
std::string planted() {
    return std::string("2026-12-15 07:00:00 +0000 key -----BEGIN PRIVATE KEY-----\n") +
           kPrivateKeyBody +
           "\n-----END PRIVATE KEY-----\n2026-12-15 07:00:01 +0000 request {\"authToken\":\"" +
           kToken + "\"}\n2026-12-15 07:00:02 +0000 proxy password=" + kPassword2 +
           "\n2026-12-15 07:00:03 +0000 config <tls-auth>\n" + kInlineBody +
           "\n</tls-auth>\n2026-12-15 07:00:04 +0000 after the secrets\n";
}

std::string readText(const std::string& path) {
    return plat::readFile(path).value_or("");
}

class SupportWindowEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto reason = e2e::VeltdSession::unusableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        plat::RunLoop::main();
        ASSERT_TRUE(testsupport::PrivateKeyring::shared().ready());
        ASSERT_TRUE(testsupport::PrivateKeyring::shared().wipe());
        auto options = e2e::applicationSessionOptions();
        options.veltdEnvironment.push_back(std::string("VELT_TOOL_PFCTL=") + VELT_PFCTL_PATH);
        session_ = std::make_unique<e2e::VeltdSession>(options);
        emulator_ = &e2e::programService(readText(QUILLON_EMULATOR_SEED));
        appHome_ = std::make_unique<e2e::ApplicationHome>(*emulator_);
        // The application reads the daemons' logs where they write them: under the session's
        // root, as veltd does.
        root_ = std::make_unique<testsupport::ScopedEnv>("VELT_ROOT", session_->root());
        const auto error = e2e::signIn(kUser, kPassword);
        ASSERT_EQ(error, std::nullopt) << error->localizedDescription();

        velt::VeltdManager::Settings settings;
        settings.socketPath = session_->root() + "/var/run/com.orvale.velt.veltd.socket";
        settings.defaults = &plat::UserDefaults::standardUserDefaults();
        settings.uid = ::getuid();
        settings.bundlePath = e2e::VeltdSession::buildBundlePath();
        link_ = std::make_unique<velt::VeltdManager>(settings);
        ASSERT_TRUE(serveUntil([&] { return link_->hasLiveLink(); }, 10s))
            << session_->diagnostics();

        defaults_ = std::make_unique<plat::UserDefaults>(dir_ / "defaults.json");
        defaults_->setObject(plat::Value(std::string(kUser)), velt::kVeltUserEmailKey);
        sources_ = velt::DiagnosticsSources::standard();
        // Loopback only: the ping and the curls go to 127.0.0.1; the name checks are left out,
        // as the name tool asks the machine's resolver whatever the name.
        sources_.tools.host.clear();
        sources_.captivePortalTestHost = "127.0.0.1";
        sources_.vpnTestHost = "127.0.0.1";

        velt::AppDelegate::Environment environment;
        environment.screen = &screen_;
        environment.quit = [] {};
        environment.veltd = link_.get();
        environment.defaults = defaults_.get();
        environment.bundleContents = e2e::VeltdSession::buildBundlePath() + "/Contents";
        environment.diagnosticsSources = sources_;
        delegate_ = velt::AppDelegate::create(std::move(environment));
    }

    void TearDown() override {
        controller_.reset();
        delegate_.reset();
        link_.reset();
        root_.reset();
        appHome_.reset();
        session_.reset();
    }

    // Serves the link, the framework's main loop and Qt's until `done`.
    bool serveUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        for (int round = 0; round < 1'000'000 && !done() && Clock::now() < end; ++round) {
            plat::RunLoop::main().runOnce(plat::kDefaultRunLoopMode, 5ms);
            QCoreApplication::processEvents();
        }
        return done();
    }

    std::vector<std::map<std::string, std::string>> reportsSince(std::size_t before) const {
        const auto all = emulator_->supportReports();
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }

    testsupport::TempDir dir_{"support-e2e"};
    std::unique_ptr<e2e::VeltdSession> session_;
    fixture::ServiceEmulator* emulator_ = nullptr;
    std::unique_ptr<e2e::ApplicationHome> appHome_;
    std::unique_ptr<testsupport::ScopedEnv> root_;
    std::unique_ptr<velt::VeltdManager> link_;
    std::unique_ptr<plat::UserDefaults> defaults_;
    velt::DiagnosticsSources sources_;
    apptest::RecordingAppScreen screen_;
    std::shared_ptr<velt::AppDelegate> delegate_;
    std::unique_ptr<velt::SupportWindowController> controller_;
};

TEST_F(SupportWindowEndToEnd, TheReportFromBothSidesIsSavedAndSentWithoutSecrets) {
    // Secrets in the four logs the application quotes and in veltd's crash report; veltd's log
    // once veltd's logger has started its file (which replaces an older one).
    const std::string root = session_->root();
    const std::string veltdLog = root + "/var/lib/" + velt::Theme::veltdBundleID() + "/veltd.log";
    ASSERT_TRUE(serveUntil(
        [&] { return readText(veltdLog).find("Logging initialized") != std::string::npos; }, 10s))
        << session_->diagnostics();
    e2e::appendToFile(velt::Logger::agentLogsURLPath(), planted());
    e2e::appendToFile(veltdLog, planted());
    e2e::appendToFile(sources_.veltvpnLog, planted());
    e2e::appendToFile(sources_.veltproxydLog, planted());
    e2e::appendToFile(root + kVeltdCore, "veltd crashed here\n" + planted());

    velt::SupportWindowController::Dependencies deps;
    deps.prompts = &screen_;
    deps.makeDiagnostics = [this](velt::SupportWindowController::DiagnosticsCallback done) {
        delegate_->diagnosticsWithCompletionBlock(std::move(done));
    };
    deps.defaults = defaults_.get();
    controller_ = std::make_unique<velt::SupportWindowController>(std::move(deps));
    auto& controller = *controller_;
    controller.showWindow();
    EXPECT_FALSE(controller.sendButton()->isEnabled());

    // The window stays responsive while the tools run: Qt's loop turns all along.
    QTimer ticker;
    auto lastTick = Clock::now();
    Clock::duration longest{};
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        longest = std::max(longest, now - lastTick);
        lastTick = now;
    });
    ticker.start(20);
    const auto started = Clock::now();
    ASSERT_TRUE(serveUntil([&] { return controller.diagnostics().has_value(); }, 120s))
        << session_->diagnostics();
    const auto took = Clock::now() - started;
    ticker.stop();
    // Made on the main thread, one turn would take about the whole time.
    EXPECT_LT(longest, took / 2)
        << "the longest turn of the window's loop, "
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
        << " ms, while the report took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(controller.sendButton()->isEnabled());
    const std::string report = *controller.diagnostics();
    EXPECT_EQ(controller.diagnosticsView()->toPlainText().toStdString(), report);

    // Every key the table's, in order; veltd's six from the daemon itself.
    const auto table = velt::Diagnostics::keyTable(sources_);
    std::map<std::string, std::size_t> slotOf;
    for (std::size_t i = 0; i < table.size(); ++i) {
        for (const auto& key : table[i]) {
            slotOf[key] = i + 1;
        }
    }
    std::set<std::size_t> seen;
    std::size_t last = 0;
    for (const auto& key : e2e::keysOf(report)) {
        ASSERT_TRUE(slotOf.count(key)) << "not a key of the table: " << key;
        EXPECT_GT(slotOf[key], last) << key << " out of order";
        last = slotOf[key];
        seen.insert(last);
    }
    const auto& tools = sources_.tools;
    const std::vector<std::pair<std::size_t, bool>> present{
        {1, true},
        {2, true},
        {3, true},
        {4, true},
        {5, false},  // no region chosen: absent
        {8, !tools.host.empty()},
        {9, !tools.ping.empty()},
        {10, !tools.curl.empty()},
        {11, !tools.curl.empty()},
        {12, true},
        {13, true},
        {14, true},
        {15, true},
        {16, true},
        {17, hasTunnelDevice()},
        {18, !tools.tail.empty()},
        {19, !tools.ip.empty()},
        {20, !tools.ip.empty()},
        {21, true},
        {22, true},
        {23, !tools.ip.empty()},
        {24, !tools.lsmod.empty()},
        {25, !tools.journalctl.empty() || !tools.dmesg.empty()},
        {26, true},
        {27, true},
        {28, true}};
    if (tools.nmcli.empty()) {
        EXPECT_EQ(seen.count(7), 0u) << "no NetworkManager tool, no Wi-Fi item";
    }
    for (const auto& [slot, expected] : present) {
        EXPECT_EQ(seen.count(slot) == 1, expected) << "slot " << slot << "\n" << report;
    }
    const std::string brand = velt::Theme::brandName();
    EXPECT_EQ(e2e::itemOf(report, brand + " Email"), kUser);
    EXPECT_EQ(e2e::itemOf(report, brand + " connection status"), "connected: no");
    EXPECT_EQ(e2e::itemOf(report, "Our openvpn process"), "Not running");
    // The collector's newest core of veltd (its file; a core is no text).
    EXPECT_EQ(e2e::itemOf(report, "Most recent veltd crash log").rfind(root + kVeltdCore + "\n", 0),
              0u);
    const std::string filter = e2e::itemOf(report, "Packet filter");
    EXPECT_EQ(filter.rfind("Rules:\n\n", 0), 0u) << filter;
    EXPECT_EQ(filter.find("(null)"), std::string::npos) << "veltd ran velt-pfctl: " << filter;
    EXPECT_NE(e2e::itemOf(report, "veltd log messages").find("after the secrets"),
              std::string::npos)
        << e2e::itemOf(report, "veltd log messages") << "\n"
        << sources_.veltdLog;
    for (const char* secret : {kPrivateKeyBody, kToken, kPassword2, kInlineBody}) {
        EXPECT_EQ(report.find(secret), std::string::npos) << secret;
    }
    // The device's own token, known to the application, is kept out too.
    const auto token = delegate_->credentials().authToken();
    ASSERT_TRUE(token);
    EXPECT_EQ(report.find(*token), std::string::npos);

    // Saved through the save dialog, filled in as a person would.
    const std::string saved = dir_ / "saved report.txt";
    QString proposed;
    QString message;
    QTimer filler;
    QObject::connect(&filler, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || dialog->objectName() != "SupportSavePanel") {
            return;
        }
        filler.stop();
        proposed = dialog->selectedFiles().value(0);
        if (auto* label = dialog->findChild<QLabel*>("message")) {
            message = label->text();
        }
        // The name typed over the proposed one, then Save.
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->setText(QString::fromStdString(saved));
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
    filler.start(50);
    controller.exportButton()->click();
    filler.stop();
    EXPECT_TRUE(
        fs::path(proposed.toStdString()).filename().string().starts_with("quillon_diagnostic_"))
        << proposed.toStdString();
    EXPECT_EQ(message, "Please select a path where to save diagnostics.");
    EXPECT_EQ(readText(saved), report);
    ASSERT_FALSE(screen_.calls.empty());
    EXPECT_EQ(screen_.calls.back(), "alert Diagnostics exported successfully");

    // Refused once, then sent: the report and the notes reach the service.
    const std::size_t before = emulator_->supportReports().size();
    emulator_->server().script("POST", kReports,
                               fixture::ServiceServer::Failure{503, "{}", false, false, 1});
    // The service's topics (the placeholder and three).
    ASSERT_TRUE(serveUntil([&] { return controller.topicPopup()->count() == 4; }, 10s));
    controller.topicPopup()->setCurrentIndex(1);
    const std::string topic = controller.selectedTopic()->code;
    controller.notesView()->setPlainText("The tunnel does not come up at the hotel.");
    controller.sendButton()->click();
    auto* sheet = controller.progressWindow();
    ASSERT_TRUE(
        serveUntil([&] { return sheet->status() != velt::SupportProgressWindow::kWorking; }, 30s));
    EXPECT_EQ(sheet->status(), velt::SupportProgressWindow::kFailed);
    sheet->button()->click();
    EXPECT_TRUE(controller.isWindowVisible());
    EXPECT_EQ(controller.notesView()->toPlainText(), "The tunnel does not come up at the hotel.");
    controller.sendButton()->click();
    ASSERT_TRUE(
        serveUntil([&] { return sheet->status() == velt::SupportProgressWindow::kSent; }, 30s))
        << "status " << sheet->status() << ", reports received " << reportsSince(before).size();
    const auto received = reportsSince(before);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].at("topic"), topic);
    EXPECT_EQ(received[0].at("notes"), "The tunnel does not come up at the hotel.");
    EXPECT_EQ(received[0].at("diagnostics"), report);
    sheet->button()->click();
    EXPECT_FALSE(controller.isWindowVisible());
}

}  // namespace
