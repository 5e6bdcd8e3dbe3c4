// The support window over the real framework: topics and reports go to the service emulator
// through the shared API manager (the device's keys in a private gnome-keyring, signed in as the
// seeded user), the emulator's answers scripted for refusals, dropped connections and held
// requests. The diagnostics report is handed over by the test when it chooses, as the
// application delegate hands it over from its background queue; the prompts (sign-in dialog,
// alerts, addresses) are answered and noted by the test. Widgets run on the offscreen platform.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QToolButton>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../framework/emulator_world.h"
#include "engine/ConnectionNotices.h"
#include "engine/EnginePrompts.h"
#include "plat/run_loop.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKAPIManager.h"
#include "qlnkit/QLKAccountStatus.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "qlnkit/QLKVeltURL.h"
#include "support/SupportProgressWindow.h"
#include "support/SupportWindowController.h"
#include "support/SupportWindowRootView.h"
#include "testsupport/private_keyring.h"
#include "testsupport/temp_dir.h"
#include "velt/Theme.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

EmulatorWorld* world = nullptr;
constexpr const char* kReports = "/api/client/support/reports/";
constexpr const char* kTopics = "/api/client/support/topics/";

// Serves the framework's main loop and Qt's until `done` holds; bounded in time and rounds.
bool serveUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = Clock::now() + limit;
    for (int round = 0; round < 100'000 && !done() && Clock::now() < end; ++round) {
        plat::RunLoop::main().runOnce(plat::kDefaultRunLoopMode, 5ms);
        QCoreApplication::processEvents();
    }
    return done();
}

// Serves both loops for `period` (to see that nothing more happens).
void serveFor(std::chrono::milliseconds period) {
    serveUntil([] { return false; }, period);
}

// A key pressed and released in `widget`, as the keyboard delivers it.
void press(QWidget& widget, Qt::Key key) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(&widget, &down);
    QApplication::sendEvent(&widget, &up);
}

// The application's prompts as the test scripts them: the sign-in dialog's answer, and a note
// of every alert and address.
class ScriptedPrompts final : public EnginePrompts {
  public:
    CredentialsAnswer credentialsAnswer = CredentialsAnswer::kCancelled;
    std::vector<std::string> calls;

    void activateApplication() override { calls.push_back("activate"); }
    std::size_t runModalAlert(const AlertRequest& alert) override {
        calls.push_back("alert " + alert.messageText + " | " + alert.informativeText);
        return 0;
    }
    CredentialsAnswer runCredentialsDialog() override {
        calls.push_back("credentials");
        return credentialsAnswer;
    }
    void presentError(const plat::Error& error) override {
        calls.push_back("error " + error.localizedDescription());
    }
    void openURL(const std::string& url) override { calls.push_back("open " + url); }
    void bringPreferencesToFrontWithItem(const std::string&) override {}
    void playSystemSound(const std::string&) override {}
    std::unique_ptr<CaptivePortalWindow> showCaptivePortalWindow(
        CaptivePortalWindowOwner&, const CaptivePortalWindowRequest&) override {
        return nullptr;
    }
};

class SupportWindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The main loop belongs to this thread: made before anything else asks for it.
        plat::RunLoop::main();
        setFrameworkBrand(Theme::brandName());
        static EmulatorWorld theWorld("quillon-support-window");
        world = &theWorld;
    }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startSignedOut(*world));
        defaults_ = std::make_unique<plat::UserDefaults>(dir_ / "defaults.json");
        defaults_->setObject(plat::Value(std::string(kSeededUser)), kVeltUserEmailKey);
        reportsBefore_ = world->emulator->supportReports().size();
    }

    void TearDown() override {
        controller_.reset();
        endSignedOut(*world);
    }

    void signIn() { ASSERT_NO_FATAL_FAILURE(signInSeededUser()); }

    // The window as the application opens it; the report comes when the test gives it.
    SupportWindowController& open() {
        SupportWindowController::Dependencies deps;
        deps.prompts = &prompts_;
        deps.makeDiagnostics = [this](SupportWindowController::DiagnosticsCallback done) {
            asked_.push_back(std::move(done));
        };
        deps.defaults = defaults_.get();
        deps.runSavePanel = [this](const SavePanelRequest& request) {
            panels_.push_back(request);
            return savePath_;
        };
        deps.animate = false;
        controller_ = std::make_unique<SupportWindowController>(std::move(deps));
        QObject::connect(controller_.get(), &SupportWindowController::windowWillClose,
                         [this] { ++closes_; });
        controller_->showWindow();
        return *controller_;
    }

    // Hands the report over for the oldest request, from the main loop as the delegate does.
    void deliver(const std::string& report) {
        ASSERT_FALSE(asked_.empty());
        auto done = std::move(asked_.front());
        asked_.pop_front();
        plat::RunLoop::main().post([done = std::move(done), report] { done(report); });
        serveFor(50ms);
    }

    std::vector<std::map<std::string, std::string>> newReports() const {
        auto all = world->emulator->supportReports();
        return {all.begin() + static_cast<std::ptrdiff_t>(reportsBefore_), all.end()};
    }

    std::vector<std::string> topicCodes() const {
        std::vector<std::string> codes;
        for (const auto& topic : controller_->supportTopics()) {
            codes.push_back(topic.code);
        }
        return codes;
    }

    testsupport::TempDir dir_{"support-window"};
    std::unique_ptr<plat::UserDefaults> defaults_;
    ScriptedPrompts prompts_;
    std::deque<SupportWindowController::DiagnosticsCallback> asked_;
    std::vector<SavePanelRequest> panels_;
    std::optional<std::string> savePath_;
    std::size_t reportsBefore_ = 0;
    int closes_ = 0;
    std::unique_ptr<SupportWindowController> controller_;
};

// The service's topics replace the local ones behind the placeholder; a failed or empty answer
// keeps the local ones.
TEST_F(SupportWindowTest, TopicsComeFromTheServiceOrStayLocal) {
    struct Row {
        const char* name;
        std::optional<fixture::ServiceServer::Failure> failure;
        std::vector<std::string> codes;
        std::string secondDescription;
    };
    const std::vector<Row> rows = {
        {"service",
         std::nullopt,
         {"other", "cant-connect", "no-data", "blocked-site"},
         "I can't connect"},
        {"refused",
         fixture::ServiceServer::Failure{500, "{}"},
         {"other", "cant-connect", "no-data", "blocked-site", "other"},
         "Quillon can't connect"},
        {"empty",
         fixture::ServiceServer::Failure{200, "{\"topics\":[]}"},
         {"other", "cant-connect", "no-data", "blocked-site", "other"},
         "Quillon can't connect"},
    };
    ASSERT_NO_FATAL_FAILURE(signIn());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        world->emulator->server().clearScripts();
        if (row.failure) {
            world->emulator->server().script("GET", kTopics, *row.failure);
        }
        const std::size_t requests = world->emulator->server().requestCount();
        auto& controller = open();
        // The local list at once, whatever the service answers later.
        EXPECT_EQ(controller.supportTopics().size(), 5u);
        EXPECT_EQ(controller.topicPopup()->itemText(0), "Choose one");
        ASSERT_TRUE(serveUntil([&] {
            return world->emulator->server().requestCount() > requests &&
                   controller.topicPopup()->count() == static_cast<int>(row.codes.size());
        }));
        serveFor(100ms);
        EXPECT_EQ(topicCodes(), row.codes);
        EXPECT_EQ(controller.topicPopup()->itemText(1).toStdString(), row.secondDescription);
        EXPECT_EQ(controller.selectedTopic()->code, "other");
    }
}

// A topic chosen from the local list while the service's list is on its way stays chosen when
// the service offers the same code, and falls back to the placeholder when it does not.
TEST_F(SupportWindowTest, ATopicChosenBeforeTheServiceAnswersStaysChosen) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    struct Row {
        const char* name;
        int localIndex;
        std::string code;
    };
    const std::vector<Row> rows = {
        {"offered again", 2, "no-data"},  // "no-data" is among the service's topics
        {"not offered", 4, "other"},      // the local "Something else": the placeholder again
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        world->emulator->server().clearScripts();
        auto gate = std::make_shared<fixture::Gate>();
        world->emulator->server().hold("GET", kTopics, gate);
        auto& controller = open();
        ASSERT_TRUE(gate->waitForArrival());
        controller.topicPopup()->setCurrentIndex(row.localIndex);
        gate->open();
        ASSERT_TRUE(serveUntil([&] { return controller.topicPopup()->count() == 4; }));
        EXPECT_EQ(controller.selectedTopic()->code, row.code);
        EXPECT_EQ(controller.topicPopup()->currentIndex() == 0, row.code == "other");
    }
}

// Send is enabled once the report is there (or not wanted); refresh clears it and asks again;
// a report from before the refresh is dropped.
TEST_F(SupportWindowTest, SendWaitsForTheReportWhileItIsToBeSent) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    auto& controller = open();
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_TRUE(controller.shouldSendDiagnostics());
    EXPECT_TRUE(controller.includeDiagnosticsCheckbox()->isChecked());
    EXPECT_FALSE(controller.canSend());
    EXPECT_FALSE(controller.sendButton()->isEnabled());
    EXPECT_FALSE(controller.exportButton()->isEnabled() && controller.canSend());

    // Off: Send at once.
    controller.includeDiagnosticsCheckbox()->click();
    EXPECT_FALSE(controller.shouldSendDiagnostics());
    EXPECT_TRUE(controller.sendButton()->isEnabled());
    controller.includeDiagnosticsCheckbox()->click();
    EXPECT_FALSE(controller.sendButton()->isEnabled());

    ASSERT_NO_FATAL_FAILURE(deliver("first report"));
    EXPECT_EQ(controller.diagnostics(), "first report");
    EXPECT_EQ(controller.diagnosticsView()->toPlainText(), "first report");
    EXPECT_TRUE(controller.sendButton()->isEnabled());

    // Refresh: gone and asked again; the older request's answer does not count.
    controller.rootView()->refreshDiagnosticsButton->click();
    EXPECT_EQ(controller.diagnostics(), std::nullopt);
    EXPECT_TRUE(controller.diagnosticsView()->toPlainText().isEmpty());
    EXPECT_FALSE(controller.sendButton()->isEnabled());
    controller.rootView()->refreshDiagnosticsButton->click();
    ASSERT_EQ(asked_.size(), 2u);
    ASSERT_NO_FATAL_FAILURE(deliver("stale report"));
    EXPECT_EQ(controller.diagnostics(), std::nullopt);
    ASSERT_NO_FATAL_FAILURE(deliver("fresh report"));
    EXPECT_EQ(controller.diagnostics(), "fresh report");
    EXPECT_TRUE(controller.sendButton()->isEnabled());
}

// What each outcome shows and what the service received: sent closes the window on OK; refused
// and offline keep the window and the notes on OK, and the same form sends again.
TEST_F(SupportWindowTest, OutcomesOfSendingKeepTheNotesUnlessSent) {
    struct Row {
        const char* name;
        std::optional<fixture::ServiceServer::Failure> failure;
        std::int32_t status;
        std::string title;
    };
    fixture::ServiceServer::Failure dropped;
    dropped.drop = true;
    const std::vector<Row> rows = {
        {"sent", std::nullopt, SupportProgressWindow::kSent,
         std::string("Report sent for ") + kSeededUser},
        {"refused", fixture::ServiceServer::Failure{500, "{\"errors\":{}}"},
         SupportProgressWindow::kFailed, "There was an error sending the report"},
        {"offline", dropped, SupportProgressWindow::kFailed,
         "There was an error sending the report"},
    };
    ASSERT_NO_FATAL_FAILURE(signIn());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        world->emulator->server().clearScripts();
        if (row.failure) {
            world->emulator->server().script("POST", kReports, *row.failure);
        }
        reportsBefore_ = world->emulator->supportReports().size();
        closes_ = 0;
        auto& controller = open();
        // A report of a real one's size: well beyond a small form.
        const std::string report = "the report\nwith lines\n" + std::string(64 * 1024, 'x');
        ASSERT_NO_FATAL_FAILURE(deliver(report));
        const QString notes = QStringLiteral("My tunnel won't come up — ünïcode & <b>markup</b>");
        controller.notesView()->setPlainText(notes);
        controller.sendButton()->click();

        auto* sheet = controller.progressWindow();
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_EQ(sheet->titleField()->text(), "Sending report");
        EXPECT_EQ(sheet->subtitleField()->text().toStdString(),
                  std::string("Logging in as ") + kSeededUser);
        EXPECT_EQ(sheet->button()->text(), "Cancel");
        ASSERT_TRUE(serveUntil([&] { return sheet->status() != SupportProgressWindow::kWorking; }));
        EXPECT_EQ(sheet->status(), row.status);
        EXPECT_EQ(sheet->titleField()->text().toStdString(), row.title);
        EXPECT_EQ(sheet->button()->text(), "OK");
        EXPECT_FALSE(sheet->progressIndicator()->isVisible());

        if (row.status == SupportProgressWindow::kSent) {
            ASSERT_EQ(newReports().size(), 1u);
            const auto received = newReports().front();
            // No topic chosen: the placeholder's code.
            EXPECT_EQ(received.at("topic"), "other");
            EXPECT_EQ(QString::fromStdString(received.at("notes")), notes);
            EXPECT_EQ(received.at("diagnostics"), report);
            EXPECT_TRUE(sheet->subtitleField()->text().startsWith(
                "While we're looking at this, you can also check out our support site at "));
            // Return: OK (its shortcut presses it as a click does, after the press shows).
            press(*sheet, Qt::Key_Return);
            EXPECT_TRUE(serveUntil([&] { return !sheet->isVisible(); }, 2s));
            EXPECT_FALSE(controller.isWindowVisible());
            EXPECT_EQ(closes_, 1);
            continue;
        }
        EXPECT_TRUE(newReports().empty());
        EXPECT_EQ(sheet->subtitleField()->text().toStdString(),
                  "You may need to disable Quillon before sending. You can also check out our "
                  "support site at " +
                      Theme::supportLink() + ".");
        sheet->button()->click();
        EXPECT_FALSE(sheet->isVisible());
        EXPECT_TRUE(controller.isWindowVisible());
        EXPECT_EQ(closes_, 0);
        EXPECT_EQ(controller.notesView()->toPlainText(), notes);

        // The service is back: the same form goes, with a topic chosen this time.
        world->emulator->server().clearScripts();
        controller.topicPopup()->setCurrentIndex(2);
        controller.sendButton()->click();
        ASSERT_TRUE(serveUntil([&] { return sheet->status() == SupportProgressWindow::kSent; }));
        ASSERT_EQ(newReports().size(), 1u);
        EXPECT_EQ(newReports().front().at("topic"), "no-data");
        EXPECT_EQ(QString::fromStdString(newReports().front().at("notes")), notes);
    }
}

// A second Send while the first is on its sheet sends nothing; Cancel keeps the window and its
// notes, and a later Send is a new request.
TEST_F(SupportWindowTest, SendPressedAgainWhileSendingSendsOnce) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    auto gate = std::make_shared<fixture::Gate>();
    world->emulator->server().hold("POST", kReports, gate);
    auto& controller = open();
    controller.includeDiagnosticsCheckbox()->click();
    controller.notesView()->setPlainText("twice");
    controller.sendButton()->click();
    // The same button again, as a quick double click or a queued press reaches it, and the
    // action once more.
    controller.sendButton()->click();
    controller.send();
    ASSERT_TRUE(gate->waitForArrival());
    EXPECT_EQ(controller.submissionCount(), 1);

    // Cancel: the sheet goes, the window and the notes stay; the request goes on.
    auto* sheet = controller.progressWindow();
    EXPECT_EQ(sheet->button()->text(), "Cancel");
    press(*sheet, Qt::Key_Escape);  // Cancel's key
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_TRUE(controller.isWindowVisible());
    EXPECT_EQ(controller.notesView()->toPlainText(), "twice");
    gate->open();
    ASSERT_TRUE(serveUntil([&] { return newReports().size() == 1; }));
    EXPECT_EQ(newReports().front().count("diagnostics"), 0u) << "the box was off";
    serveFor(200ms);
    EXPECT_EQ(newReports().size(), 1u);
    EXPECT_TRUE(controller.isWindowVisible()) << "the hidden sheet's outcome closes nothing";

    // A later Send is a new request.
    world->emulator->server().clearScripts();
    controller.sendButton()->click();
    EXPECT_EQ(controller.submissionCount(), 2);
    ASSERT_TRUE(serveUntil([&] { return newReports().size() == 2; }));
}

// The window opens centred on the screen the person works on, and Escape closes it from anywhere
// in it that does not take the key itself.
TEST_F(SupportWindowTest, OpensCentredAndEscapeClosesIt) {
    auto& controller = open();
    QWidget* window = controller.window();
    const QRect area = window->screen()->availableGeometry();
    // Up to the frame's margins, which come only once the window is shown.
    EXPECT_LE((window->geometry().center() - area.center()).manhattanLength(), 6)
        << window->geometry().x() << "," << window->geometry().y() << " " << window->width() << "x"
        << window->height();
    QApplication::setActiveWindow(window);
    controller.notesView()->setFocus();
    controller.notesView()->setPlainText("kept until closed");
    press(*controller.notesView(), Qt::Key_A);
    EXPECT_TRUE(controller.isWindowVisible());
    press(*controller.notesView(), Qt::Key_Escape);
    EXPECT_FALSE(controller.isWindowVisible());
    EXPECT_EQ(closes_, 1);
}

// A cancelled request still reaches the service, but its answer, coming while a later request's
// sheet is shown, leaves that sheet as it is: only the later request's own answer ends it.
TEST_F(SupportWindowTest, ACancelledRequestsLateAnswerLeavesALaterRequestsSheetAlone) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    auto first = std::make_shared<fixture::Gate>();
    auto second = std::make_shared<fixture::Gate>();
    // The held handlers go on at the end, also when a check fails halfway.
    const std::shared_ptr<void> release(nullptr, [&](void*) {
        first->open();
        second->open();
    });
    world->emulator->server().hold("POST", kReports, first);
    auto& controller = open();
    controller.includeDiagnosticsCheckbox()->click();
    controller.notesView()->setPlainText("first");
    controller.sendButton()->click();
    ASSERT_TRUE(first->waitForArrival());
    auto* sheet = controller.progressWindow();
    press(*sheet, Qt::Key_Escape);  // Cancel
    ASSERT_FALSE(sheet->isVisible());

    world->emulator->server().hold("POST", kReports, second);
    controller.notesView()->setPlainText("second");
    controller.sendButton()->click();
    ASSERT_TRUE(second->waitForArrival());
    EXPECT_EQ(controller.submissionCount(), 2);
    ASSERT_TRUE(sheet->isVisible());

    // The first answer: the service took it, the second request's sheet still works.
    first->open();
    ASSERT_TRUE(serveUntil([&] { return newReports().size() == 1; }));
    serveFor(200ms);
    EXPECT_EQ(newReports().front().at("notes"), "first");
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->status(), SupportProgressWindow::kWorking);
    EXPECT_EQ(sheet->titleField()->text(), "Sending report");
    EXPECT_EQ(sheet->button()->text(), "Cancel");
    EXPECT_TRUE(controller.isWindowVisible());

    // Its own answer ends it.
    second->open();
    ASSERT_TRUE(serveUntil([&] { return sheet->status() == SupportProgressWindow::kSent; }));
    ASSERT_EQ(newReports().size(), 2u);
    EXPECT_EQ(newReports().back().at("notes"), "second");
}

// Without a signed-in device the sign-in dialog opens; its answer decides whether the window
// stays. Send while signed out prompts again and sends nothing.
TEST_F(SupportWindowTest, SignedOutOpensTheSignInDialog) {
    struct Row {
        const char* name;
        CredentialsAnswer answer;
        std::vector<std::string> calls;
        bool stays;
    };
    const std::string signUp = QLKVeltURL::veltSiteSignUpURL()->string();
    const std::vector<Row> rows = {
        {"cancelled",
         CredentialsAnswer::kCancelled,
         {"credentials",
          "alert You need a Quillon account before we can help you. | If you're having trouble "
          "logging in, email us at support@quillon.example"},
         false},
        {"sign up", CredentialsAnswer::kSignUp, {"credentials", "open " + signUp}, false},
        {"not authorized", CredentialsAnswer::kNotAuthorized, {"credentials"}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        prompts_.calls.clear();
        prompts_.credentialsAnswer = row.answer;
        closes_ = 0;
        auto& controller = open();
        // The prompt waits for the next turn of the loop, with the window on screen.
        EXPECT_TRUE(prompts_.calls.empty());
        ASSERT_TRUE(serveUntil([&] { return !prompts_.calls.empty(); }));
        serveFor(50ms);
        EXPECT_EQ(prompts_.calls, row.calls);
        EXPECT_EQ(controller.isWindowVisible(), row.stays);
        EXPECT_EQ(closes_, row.stays ? 0 : 1);
    }
    // Still signed out: Send asks again and nothing reaches the service.
    prompts_.calls.clear();
    controller_->includeDiagnosticsCheckbox()->click();
    controller_->sendButton()->click();
    serveFor(100ms);
    EXPECT_EQ(prompts_.calls, std::vector<std::string>{"credentials"});
    EXPECT_EQ(controller_->submissionCount(), 0);
    EXPECT_FALSE(controller_->progressWindow()->isVisible());
    EXPECT_TRUE(newReports().empty());
}

// The save dialog's request, the file written (the report, the user's), and the alerts of each
// outcome.
TEST_F(SupportWindowTest, ExportWritesTheReportThroughTheSaveDialog) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    auto& controller = open();
    const std::string ok =
        "alert Diagnostics exported successfully | Diagnostics file was "
        "exported to your selected destination";
    const std::string failed =
        "alert Problem exporting diagnostics file | There was a problem "
        "trying to export diagnostics file to your computer, please try "
        "again";

    // No report while it is to be sent: nothing opens.
    controller.exportButton()->click();
    EXPECT_TRUE(panels_.empty());

    // The box off and no report yet: the dialog opens, the write fails.
    controller.includeDiagnosticsCheckbox()->click();
    savePath_ = dir_ / "none.txt";
    controller.exportButton()->click();
    ASSERT_EQ(panels_.size(), 1u);
    EXPECT_EQ(panels_[0].message, "Please select a path where to save diagnostics.");
    EXPECT_EQ(panels_[0].title, "Saving diagnostics...");
    EXPECT_TRUE(QString::fromStdString(panels_[0].proposedName)
                    .contains(QRegularExpression(
                        R"(^quillon_diagnostic_\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}\.txt$)")))
        << panels_[0].proposedName;
    EXPECT_EQ(prompts_.calls, std::vector<std::string>{failed});
    EXPECT_FALSE(std::filesystem::exists(*savePath_));

    const std::string report = "Tue 15 Dec 2026 09:00:00 AM UTC +0000\n\n====== ünïcode\n\nx\n\n\n";
    ASSERT_NO_FATAL_FAILURE(deliver(report));
    struct Row {
        const char* name;
        std::optional<std::string> path;
        std::vector<std::string> calls;
    };
    const std::vector<Row> rows = {
        {"saved", dir_ / "report.txt", {ok}},
        {"cancelled", std::nullopt, {}},
        {"no such folder", dir_ / "missing/report.txt", {failed}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        prompts_.calls.clear();
        savePath_ = row.path;
        controller.exportButton()->click();
        EXPECT_EQ(prompts_.calls, row.calls);
    }
    std::ifstream saved(dir_ / "report.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), report);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "report.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the report is the user's alone";
}

// The diagnostics area grows the window downwards, keeping its top edge, and assistive
// technology reads its field only while disclosed, in the fixed order.
TEST_F(SupportWindowTest, DisclosingTheReportGrowsTheWindowAndItsAccessibleChildren) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    auto& controller = open();
    ASSERT_NO_FATAL_FAILURE(deliver("report"));
    serveFor(50ms);
    auto* root = controller.rootView();
    auto names = [&] {
        std::vector<std::string> out;
        QAccessibleInterface* element = QAccessible::queryAccessibleInterface(root);
        for (int i = 0; element != nullptr && i < element->childCount(); ++i) {
            out.push_back(element->child(i)->object()->objectName().toStdString());
        }
        return out;
    };
    const std::vector<std::string> closed = {"title",
                                             "subtitle",
                                             "typeOfProblemPopup",
                                             "descriptionLabel",
                                             "notesView",
                                             "disclosureButton",
                                             "includeDiagnosticsCheckbox",
                                             "refreshDiagnosticsButton",
                                             "supportLink",
                                             "cancelButton",
                                             "okButton"};
    EXPECT_EQ(names(), closed);
    EXPECT_TRUE(controller.diagnosticsView()->isHidden());

    const QRect before = controller.window()->geometry();
    root->disclosureButton->click();
    serveFor(50ms);
    const QRect open = controller.window()->geometry();
    EXPECT_FALSE(controller.diagnosticsView()->isHidden());
    EXPECT_EQ(open.top(), before.top());
    EXPECT_GE(open.height() - before.height(), controller.diagnosticsView()->height());
    auto disclosed = closed;
    disclosed.insert(disclosed.begin() + 8, "diagnosticsView");
    EXPECT_EQ(names(), disclosed);

    root->disclosureButton->click();
    serveFor(50ms);
    EXPECT_TRUE(controller.diagnosticsView()->isHidden());
    EXPECT_EQ(controller.window()->geometry(), before);
    EXPECT_EQ(names(), closed);

    // The support link opens the support site.
    controller.supportLink();
    EXPECT_EQ(prompts_.calls.back(), "open " + Theme::supportLink());
}

}  // namespace
}  // namespace velt

namespace velt {
namespace {

// The window (and its sheet over it, where it hangs) as a person sees it.
QImage windowImage(SupportWindowController& controller) {
    QImage image = controller.window()->grab().toImage();
    auto* sheet = controller.progressWindow();
    if (sheet->isVisible()) {
        QPainter painter(&image);
        const QPoint at = sheet->geometry().topLeft() - controller.window()->geometry().topLeft();
        painter.drawImage(at, sheet->grab().toImage());
        // Its edge, as a window manager's frame draws it.
        painter.setPen(QColor(0, 0, 0, 110));
        painter.drawRect(QRect(at, sheet->size()).adjusted(0, 0, -1, -1));
    }
    return image;
}

void save(const QImage& image, const QString& name) {
    const QString dir = QStringLiteral(QUILLON_BINARY_DIR "/screenshots/support_window");
    QDir().mkpath(dir);
    ASSERT_TRUE(image.save(dir + "/" + name + ".png")) << name.toStdString();
}

// The states a person meets, saved as pictures (scripts/demo takes them under Xvfb): the form
// while the report is made, with the report shown (also right to left), sending, and the
// failure.
TEST_F(SupportWindowTest, Screenshots) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    auto gate = std::make_shared<fixture::Gate>();
    world->emulator->server().hold("POST", kReports, gate);
    auto& controller = open();
    ASSERT_TRUE(serveUntil([&] { return controller.topicPopup()->count() == 4; }));
    controller.window()->resize(560, controller.window()->height());
    serveFor(100ms);
    ASSERT_NO_FATAL_FAILURE(save(windowImage(controller), "support-empty"));

    std::string report = "Tue 15 Dec 2026 09:00:00 AM UTC +0000\n\n";
    for (const char* key : {"Quillon Version", "OS Version", "Quillon Email",
                            "Quillon connection status", "Network profile"}) {
        report += std::string("====== ") + key + "\n\nvalue of " + key + "\n\n\n";
    }
    ASSERT_NO_FATAL_FAILURE(deliver(report));
    controller.topicPopup()->setCurrentIndex(1);
    controller.notesView()->setPlainText(
        "Since this morning the tunnel does not come up on the hotel's Wi-Fi.");
    controller.rootView()->disclosureButton->click();
    serveFor(100ms);
    ASSERT_NO_FATAL_FAILURE(save(windowImage(controller), "support-with-report"));
    // Right to left, as a Hebrew or Arabic desktop lays it out.
    controller.window()->setLayoutDirection(Qt::RightToLeft);
    serveFor(100ms);
    ASSERT_NO_FATAL_FAILURE(save(windowImage(controller), "support-right-to-left"));
    controller.window()->setLayoutDirection(Qt::LeftToRight);

    controller.sendButton()->click();
    ASSERT_TRUE(gate->waitForArrival());
    serveFor(100ms);
    ASSERT_NO_FATAL_FAILURE(save(windowImage(controller), "support-sending"));
    // Cancelled; the next try is refused.
    controller.progressWindow()->button()->click();
    gate->open();
    ASSERT_TRUE(serveUntil([&] { return newReports().size() == 1; }));
    world->emulator->server().clearScripts();
    world->emulator->server().script("POST", kReports, {500, "{}"});
    controller.sendButton()->click();
    ASSERT_TRUE(serveUntil(
        [&] { return controller.progressWindow()->status() == SupportProgressWindow::kFailed; }));
    serveFor(100ms);
    ASSERT_NO_FATAL_FAILURE(save(windowImage(controller), "support-failed"));
}

}  // namespace
}  // namespace velt
