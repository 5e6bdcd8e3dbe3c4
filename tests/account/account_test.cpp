// The Account and Advanced panes and the sign-in dialog over the real engine seam: the service
// emulator answers (scripted where a test needs a failure or a slow answer), the credentials live
// in a private gnome-keyring, the defaults in a temporary folder, alerts go to a recording screen.
// Widgets run on the offscreen platform; the platform's main loop runs on the widget tests'
// manual clock and is served together with Qt's loop.

#include <gtest/gtest.h>
#include <poll.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "account/AccountServices.h"
#include "account/AccountStatusPrefsController.h"
#include "account/AdvancedPrefsController.h"
#include "account/CredentialsDialog.h"
#include "account_fixture.h"
#include "engine/AppDelegate.h"
#include "engine/VeltdManager.h"
#include "plat/run_loop.h"
#include "plat/system_log.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKAPIManager.h"
#include "qlnkit/QLKAccountStatus.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "testsupport/private_keyring.h"
#include "testsupport/temp_dir.h"
#include "ui/ColoredCircleView.h"
#include "ui/HoverButton.h"
#include "uitest/widgets.h"
#include "velt/Diagnostics.h"
#include "velt/Theme.h"
#include "velt/settings_table.h"

namespace velt {
namespace {

using namespace accounttest;
using namespace std::chrono_literals;

// Table rows print as their names.
template <class Row>
requires requires(const Row& row) {
    row.name;
}
// gtest finds this overload by argument-dependent lookup in this namespace and uses it to print a
// failing parameter. The requires clause limits it to types that have a name member, such as
// StateCase and DialogCase.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// ---- Account pane ----

TEST_F(AccountTest, SignedOutShowsThePlaceholderWithoutSignOutAndAsksNothing) {
    // Without credentials, the placeholder is shown and nothing is sent; requestCount is compared
    // before and after.
    auto pane = makeAccountPane();
    const auto before = server().requestCount();
    pane->viewWillAppear();
    // A fixed 100 ms of serving, so any request the pane sent would have reached the server before
    // the count is checked.
    serveUntil([] { return false; }, 100ms);
    EXPECT_EQ(pane->contentViewName(), "placeholderView");
    EXPECT_TRUE(pane->placeholderView()->isVisible());
    EXPECT_FALSE(pane->signInSignOutButton()->isVisible());
    EXPECT_FALSE(pane->manageAccountButton()->isVisible());
    EXPECT_EQ(server().requestCount(), before);
    EXPECT_EQ(pane->paneTitle(), "Account");
}

// One row per answer from the account route: the content view expected after the fetch, the dot
// colour and title when a status is shown, and the alerts the recording screen must hold.
struct StateCase {
    const char* name;
    // The account route's scripted answer; none: the emulator's own.
    std::optional<fixture::ServiceServer::Failure> answer;
    std::string view;
    QString title;
    // Compared only when view is accountStatusView; the failure rows leave it empty.
    std::optional<QColor> dot;
    std::vector<std::string> alerts;
};

class AccountState : public AccountTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(AccountState, FollowsTheServicesAnswer) {
    const StateCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(signInSeededUser());
    // Rows without an answer get the emulator's own account route, which serves the seeded user's
    // status.
    if (c.answer) {
        server().script("GET", kAccountPath, *c.answer);
    }
    auto pane = makeAccountPane();
    auto gate = std::make_shared<fixture::Gate>();
    // Holding the request keeps the pane in loading until gate->open, so the loading state can be
    // checked.
    server().hold("GET", kAccountPath, gate);
    pane->viewWillAppear();
    // Loading while the request runs: the grey dot, no button but "Sign out".
    ASSERT_TRUE(serveUntil([&] { return gate->waitForArrival(1ms); }));
    EXPECT_EQ(pane->contentViewName(), "loadingView");
    EXPECT_TRUE(pane->loadingView()->isVisible());
    EXPECT_EQ(pane->loadingDotView()->color(), QColor(216, 216, 216));
    EXPECT_TRUE(pane->signInSignOutButton()->isVisible());
    EXPECT_EQ(pane->signInSignOutButton()->text(), "Sign out");
    EXPECT_FALSE(pane->manageAccountButton()->isVisible());
    gate->open();

    ASSERT_TRUE(serveUntil([&] { return !pane->isFetching(); }));
    EXPECT_EQ(pane->contentViewName(), c.view);
    EXPECT_TRUE(pane->contentView()->isVisible());
    EXPECT_EQ(alerts(), c.alerts);
    // The manage-account button is shown exactly when a status view is shown.
    const bool withStatus = c.view == "accountStatusView";
    EXPECT_EQ(pane->manageAccountButton()->isVisible(), withStatus);
    if (withStatus) {
        EXPECT_EQ(pane->statusDotView()->color(), c.dot);
        EXPECT_NE(pane->accountStatusView()->findChild<QLabel*>("statusTitleLabel"), nullptr);
        EXPECT_EQ(pane->accountStatusView()->findChild<QLabel*>("statusTitleLabel")->text(),
                  c.title);
        EXPECT_EQ(pane->accountStatusView()->findChild<QLabel*>("emailLabel")->text(), kSeededUser);
        EXPECT_EQ(pane->accountEmail(), std::optional<std::string>(kSeededUser));
        // Saved for people to look at, under the row's name; the test does not compare it.
        uitest::saveScreenshot(uitest::grab(*pane), "account", QString("account-") + c.name);
        // What the service says is shown as it is, never as markup.
        for (const QLabel* label : pane->findChildren<QLabel*>()) {
            // The label's object name is printed on failure, to tell which label renders markup.
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
        }
    }

    // Leaving the pane drops the status; signed in without one reads as "no internet".
    pane->viewDidDisappear();
    EXPECT_EQ(pane->accountStatus(), std::nullopt);
    EXPECT_EQ(pane->contentViewName(), "noInternetView");
    EXPECT_FALSE(pane->manageAccountButton()->isVisible());
}

// The message holds a <b> tag, so the plain-text check in FollowsTheServicesAnswer fails if a
// label renders markup instead of showing it as text.
const char* kDisabledAccount = R"({"email": "user@quillon.example", "account_id": "acc-1",
  "is_verified": true, "is_disabled": true,
  "content": {"lang": "en-US", "message": "Your account has been <b>disabled</b>.",
              "detail": "Contact support to turn it on again.",
              "icon": {"color": "#D0021B", "title": "Disabled", "subtitle": "No plan"}}})";

// The last argument names each instance after its row, so a failure reads as
// Answers/AccountState.Disabled and so on.
INSTANTIATE_TEST_SUITE_P(
    Answers, AccountState,
    ::testing::Values(
        StateCase{
            "SignedIn", std::nullopt, "accountStatusView", "Active", QColor(0x1D, 0x91, 0xD2), {}},
        StateCase{"Disabled",
                  fixture::ServiceServer::Failure{200, kDisabledAccount},
                  "accountStatusView",
                  "Disabled",
                  QColor(0xD0, 0x02, 0x1B),
                  {}},
        StateCase{"NoInternet",
                  fixture::ServiceServer::Failure{.status = 0, .body = "", .drop = true},
                  "noInternetView",
                  "",
                  std::nullopt,
                  {"Unable to retrieve account status."}},
        StateCase{"ServiceError",
                  fixture::ServiceServer::Failure{500, "{}"},
                  "noInternetView",
                  "",
                  std::nullopt,
                  {"Unable to retrieve account status."}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountTest, AFailedRefreshKeepsTheStatusShownAndRaisesTheAlert) {
    ASSERT_NO_FATAL_FAILURE(signInSeededUser());
    auto pane = makeAccountPane();
    pane->viewWillAppear();
    ASSERT_TRUE(serveUntil([&] { return !pane->isFetching(); }));
    ASSERT_EQ(pane->contentViewName(), "accountStatusView");

    // A 503 after a status has been shown; the refresh should bring back the earlier status, not
    // the no-internet view.
    server().script("GET", kAccountPath, {.status = 503, .body = "{}"});
    pane->refreshAccountStatus();
    // Checked without serving, because refreshAccountStatus switches to loading before any answer.
    EXPECT_EQ(pane->contentViewName(), "loadingView");
    ASSERT_TRUE(serveUntil([&] { return !pane->isFetching(); }));
    EXPECT_EQ(pane->contentViewName(), "accountStatusView");
    EXPECT_TRUE(pane->manageAccountButton()->isVisible());
    EXPECT_EQ(alerts(), std::vector<std::string>{"Unable to retrieve account status."});
}

TEST_F(AccountTest, OnlyTheLastRequestsAnswerEndsTheLoading) {
    ASSERT_NO_FATAL_FAILURE(signInSeededUser());
    auto pane = makeAccountPane();
    const auto fetches = requestsTo("GET", kAccountPath);
    // The first request is answered at once, the second waits.
    pane->refreshAccountStatus();
    // Waits until the server has counted the first request, so the hold and script set next apply
    // only to the second.
    ASSERT_TRUE(serveUntil([&] { return requestsTo("GET", kAccountPath) == fetches + 1; }));
    auto gate = std::make_shared<fixture::Gate>();
    server().hold("GET", kAccountPath, gate);
    // Together these hold the second request and then answer it with a 500.
    server().script("GET", kAccountPath, {.status = 500, .body = "{}"});
    pane->refreshAccountStatus();
    ASSERT_TRUE(serveUntil([&] { return gate->waitForArrival(1ms); }));
    // The extra serving lets any answer to the first request land. The checks below then show that
    // it did not end the loading or set a status.
    serveUntil([] { return false; }, 300ms);
    EXPECT_TRUE(pane->isFetching());
    EXPECT_EQ(pane->contentViewName(), "loadingView");
    EXPECT_EQ(pane->accountStatus(), std::nullopt);
    gate->open();
    ASSERT_TRUE(serveUntil([&] { return !pane->isFetching(); }));
    // The last answer (a failure) decides: no status, the alert once.
    EXPECT_EQ(pane->contentViewName(), "noInternetView");
    // Exactly one alert, from the last request; the superseded first request adds none.
    EXPECT_EQ(alerts(), std::vector<std::string>{"Unable to retrieve account status."});
}

TEST_F(AccountTest, SignOutGoesInItsOrderAndEndsOnThePlaceholder) {
    ASSERT_NO_FATAL_FAILURE(signInSeededUser());
    // The address is stored so the observer can see whether it is already gone when the
    // credentials change.
    defaults_->setObject(plat::Value(kSeededUser), kVeltUserEmailKey);
    auto pane = makeAccountPane();
    pane->viewWillAppear();
    ASSERT_TRUE(serveUntil([&] { return !pane->isFetching(); }));
    ASSERT_EQ(pane->contentViewName(), "accountStatusView");
    // The emulator's device count drops by one once it handles the device removal.
    const auto devicesBefore = world->emulator->deviceCount();
    const auto fetches = requestsTo("GET", kAccountPath);

    // The credentials go last: when their change is announced, the e-mail address is gone and
    // the service has been told to forget the device.
    std::vector<std::string> atCredentialsChange;
    // At the moment of the announcement, the observer records whether the e-mail is still in
    // defaults and how many device DELETEs the server has seen.
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        kVeltCredentialsChangedNotification, nullptr, [&](const plat::Notification&) {
            atCredentialsChange.push_back(
                std::string(defaults_->objectForKey(kVeltUserEmailKey) ? "e-mail" : "no e-mail") +
                ", " + std::to_string(requestsTo("DELETE", "/api/client/device/")) + " removal");
        });
    // Checked right after the click without serving, because the credentials and the pane change
    // before control returns.
    pane->signInSignOutButton()->click();
    EXPECT_FALSE(credentials().hasCredentials());
    EXPECT_EQ(pane->contentViewName(), "placeholderView");
    EXPECT_EQ(pane->accountStatus(), std::nullopt);
    EXPECT_FALSE(pane->signInSignOutButton()->isVisible());
    EXPECT_FALSE(pane->manageAccountButton()->isVisible());
    ASSERT_TRUE(serveUntil([&] { return !atCredentialsChange.empty(); }));
    ASSERT_TRUE(serveUntil([&] { return world->emulator->deviceCount() == devicesBefore - 1; }));
    // The first nine characters are "no e-mail" on one side and "e-mail, 0" on the other, so only
    // the e-mail half of the record is compared.
    EXPECT_EQ(atCredentialsChange.front().substr(0, 9), "no e-mail");
    EXPECT_EQ(defaults_->objectForKey(kVeltUserEmailKey), std::nullopt);
    // Signed out, neither the click nor the credentials' announcement asks for a status.
    EXPECT_EQ(requestsTo("GET", kAccountPath), fetches);
    EXPECT_EQ(pane->contentViewName(), "placeholderView");
    // One fetch when the pane appeared, then the sign-out; no sign-out path fetches again.
    EXPECT_EQ(services_->calls, (std::vector<std::string>{"fetchAccountStatus", "signOut"}));
}

TEST_F(AccountTest, SigningInWhileShownFetchesTheNewAccountsStatus) {
    auto pane = makeAccountPane();
    pane->viewWillAppear();
    ASSERT_EQ(pane->contentViewName(), "placeholderView");
    bool signedIn = false;
    // The credentials change while the pane is shown, and that alone must start a fetch for the
    // new account.
    services_->signIn(kSeededUser, kSeededPassword, [&](auto error) {
        EXPECT_EQ(error, std::nullopt);
        signedIn = true;
    });
    // Both conditions: the sign-in callback has run and the fetch it started has finished.
    ASSERT_TRUE(serveUntil([&] { return signedIn && !pane->isFetching(); }));
    EXPECT_EQ(pane->contentViewName(), "accountStatusView");
    EXPECT_TRUE(pane->signInSignOutButton()->isVisible());
    EXPECT_EQ(pane->accountEmail(), std::optional<std::string>(kSeededUser));

    // Hidden, the pane asks nothing when the credentials change; it asks when it appears.
    pane->viewDidDisappear();
    const auto fetches = requestsTo("GET", kAccountPath);
    services_->signOut();
    signedIn = false;
    services_->signIn(kSeededUser, kSeededPassword, [&](auto) { signedIn = true; });
    ASSERT_TRUE(serveUntil([&] { return signedIn; }));
    // 200 ms more, so a fetch started by the credentials change would already have been counted.
    serveUntil([] { return false; }, 200ms);
    EXPECT_EQ(requestsTo("GET", kAccountPath), fetches);
    EXPECT_TRUE(alerts().empty());
    pane->viewWillAppear();
    ASSERT_TRUE(serveUntil([&] { return !pane->isFetching(); }));
    // Exactly one more fetch, caused by the pane appearing again.
    EXPECT_EQ(requestsTo("GET", kAccountPath), fetches + 1);
    EXPECT_EQ(pane->contentViewName(), "accountStatusView");
}

TEST_F(AccountTest, ManageAccountOpensTheAccountPage) {
    ASSERT_NO_FATAL_FAILURE(signInSeededUser());
    auto pane = makeAccountPane();
    pane->viewWillAppear();
    ASSERT_TRUE(serveUntil([&] { return !pane->isFetching(); }));
    pane->manageAccountButton()->click();
    // The last call the screen recorded; opening the page goes through the services to the screen.
    EXPECT_EQ(screen_.calls.back(), "openURL " + Theme::manageAccountURL());
}

// ---- Advanced pane ----

TEST_F(AccountTest, AdvancedShowsTheRegisteredDefaultsAndWritesEachSwitch) {
    // Each switch writes defaults during the click, so nothing here needs the loops served.
    AdvancedPrefsController pane(*services_);
    pane.show();
    EXPECT_EQ(pane.paneTitle(), "Advanced");
    EXPECT_EQ(pane.exportDiagnosticsButton()->text(), "Export Diagnostics");
    EXPECT_FALSE(pane.progressIndicator()->isVisible());
    // Registered: no location services, no exceptions, logging level 3 (on).
    EXPECT_FALSE(pane.locationServicesCheckBox()->isChecked());
    EXPECT_FALSE(pane.ignoreAppleCheckBox()->isChecked());
    EXPECT_TRUE(pane.generateLogsCheckBox()->isChecked());
    // The registered level reads back as a 64-bit integer, 3.
    EXPECT_EQ(defaults_->objectForKey(kDefaultOpenVPNLoggingLevel), plat::Value(std::int64_t{3}));

    pane.locationServicesCheckBox()->click();
    EXPECT_EQ(defaults_->objectForKey(kDefaultUseLocationServices), plat::Value(true));
    EXPECT_EQ(services_->calls.back(), "setLocationServicesEnabled YES");

    pane.generateLogsCheckBox()->click();
    // Turning the box off writes 0, and turning it on again writes 2, not the registered 3.
    EXPECT_EQ(defaults_->objectForKey(kDefaultOpenVPNLoggingLevel), plat::Value(std::int64_t{0}));
    pane.generateLogsCheckBox()->click();
    EXPECT_EQ(defaults_->objectForKey(kDefaultOpenVPNLoggingLevel), plat::Value(std::int64_t{2}));

    // A level of the wrong type reads as off; the next change replaces it.
    defaults_->setObject(plat::Value("verbose"), kDefaultOpenVPNLoggingLevel);
    EXPECT_FALSE(pane.generateLogsCheckBox()->isChecked());
    pane.generateLogsCheckBox()->click();
    EXPECT_EQ(defaults_->objectForKey(kDefaultOpenVPNLoggingLevel), plat::Value(std::int64_t{2}));

    // A change made elsewhere shows at once.
    defaults_->setObject(plat::Value(std::int64_t{0}), kDefaultOpenVPNLoggingLevel);
    EXPECT_FALSE(pane.generateLogsCheckBox()->isChecked());
    defaults_->setObject(plat::Value(plat::Value::Array{plat::Value("17.0.0.0/8")}),
                         kDefaultRoutingExceptions);
    EXPECT_TRUE(pane.ignoreAppleCheckBox()->isChecked());
}

TEST_F(AccountTest, TheAppleExceptionIsAddedOnceAndRemovedEverywhereLeavingTheOthers) {
    // Builds a defaults array of strings, used both to set lists and to compare them whole.
    const auto list = [](std::initializer_list<const char*> entries) {
        plat::Value::Array out;
        for (const char* entry : entries) {
            out.emplace_back(entry);
        }
        return plat::Value(std::move(out));
    };
    defaults_->setObject(list({"10.0.0.0/8"}), kDefaultRoutingExceptions);
    AdvancedPrefsController pane(*services_);
    // The tooltip while unchecked, kept to compare with the tooltip after unchecking.
    const auto tooltipOff = pane.ignoreAppleCheckBox()->toolTip();
    EXPECT_TRUE(
        tooltipOff.endsWith(" Check this option to allow Apple services to bypass Quillon."))
        << tooltipOff.toStdString();
    EXPECT_TRUE(tooltipOff.startsWith("Apple services such as iMessage"));
    EXPECT_TRUE(tooltipOff.contains("exclude them from Quillon's protection."));

    // Set twice: the second call adds nothing, so the entry appears once, after the existing one.
    pane.setIgnoreApple(true);
    pane.setIgnoreApple(true);
    EXPECT_EQ(defaults_->objectForKey(kDefaultRoutingExceptions),
              list({"10.0.0.0/8", "17.0.0.0/8"}));
    EXPECT_TRUE(pane.ignoreAppleCheckBox()->isChecked());
    EXPECT_TRUE(pane.ignoreAppleCheckBox()->toolTip().endsWith(
        " Uncheck this option if you want to force Apple services to go through Quillon anyway."));

    // The entry appears at both ends. Unchecking removes every copy and keeps the other entries in
    // their order.
    defaults_->setObject(list({"17.0.0.0/8", "10.0.0.0/8", "17.0.0.0/8", "192.168.0.0/16"}),
                         kDefaultRoutingExceptions);
    pane.ignoreAppleCheckBox()->click();
    EXPECT_EQ(defaults_->objectForKey(kDefaultRoutingExceptions),
              list({"10.0.0.0/8", "192.168.0.0/16"}));
    EXPECT_EQ(pane.ignoreAppleCheckBox()->toolTip(), tooltipOff);

    // A value of the wrong type reads as no exception and is replaced by the next change.
    defaults_->setObject(plat::Value("17.0.0.0/8"), kDefaultRoutingExceptions);
    EXPECT_FALSE(pane.ignoreApple());
    pane.setIgnoreApple(true);
    // The wrong-typed string is replaced by a one-entry list.
    EXPECT_EQ(defaults_->objectForKey(kDefaultRoutingExceptions), list({"17.0.0.0/8"}));
}

// Sets an environment variable for the test's length.
class ScopedEnv {
  public:
    // The earlier value is remembered so the destructor can restore it, or unset the variable if
    // it had none.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    // Kept as a pointer to the caller's string; the callers here pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(AdvancedExport, FileNameIsTheLocalTimeWithItsOffset) {
    struct Row {
        const char* zone;
        std::int64_t epoch;
        const char* name;
    };
    // The same instant in three zones, and a second instant in one of them, shows that the name
    // carries the local time and the offset in force in that zone at that instant.
    for (const Row& row :
         {Row{"Europe/Zurich", 1797327005, "quillon_diagnostic_2026-12-15T10:30:05+0100.txt"},
          Row{"Europe/Zurich", 1782898205, "quillon_diagnostic_2026-07-01T11:30:05+0200.txt"},
          Row{"America/St_Johns", 1797327005, "quillon_diagnostic_2026-12-15T06:00:05-0330.txt"},
          Row{"UTC", 1797327005, "quillon_diagnostic_2026-12-15T09:30:05+0000.txt"}}) {
        // Each row sets TZ and then calls tzset, so the C library's local-time conversion uses the
        // new zone; the variable is restored when the row's iteration ends.
        ScopedEnv zone("TZ", row.zone);
        ::tzset();
        EXPECT_EQ(AdvancedPrefsController::exportFileName(
                      std::chrono::system_clock::time_point(std::chrono::seconds(row.epoch))),
                  row.name)
            << row.zone;
    }
    ::tzset();
}

// The output of a command run without a shell; empty when it fails.
std::string outputOf(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        // Reads in chunks of up to 511 characters until end of file or error; a failed popen
        // leaves the output empty.
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            out += buffer;
        }
        ::pclose(pipe);
    }
    // Trailing newlines are trimmed so the output compares equal to a bare path.
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

TEST_F(AccountTest, ExportWritesTheReportToTheXdgDesktopFolderCreatingIt) {
    testsupport::TempDir home("account-home");
    const std::filesystem::path config = home / "config";
    std::filesystem::create_directories(config);
    // The desktop entry names a folder other than Desktop, which shows that the path is read from
    // this file.
    std::ofstream(config / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    ScopedEnv homeVar("HOME", home.path());
    ScopedEnv configVar("XDG_CONFIG_HOME", config);
    const std::string desktop = home / "Schreibtisch";
    EXPECT_EQ(AdvancedPrefsController::desktopFolder(), desktop);
    // The xdg-user-dir tool must give the same answer as the pane.
    EXPECT_EQ(outputOf("xdg-user-dir DESKTOP"), desktop);
    // The folder does not exist yet, so the export must create it.
    ASSERT_FALSE(std::filesystem::exists(desktop));

    // The address is stored so the report can be checked for it below.
    defaults_->setObject(plat::Value(kSeededUser), kVeltUserEmailKey);
    AdvancedPrefsController pane(*services_);
    pane.show();
    const auto started = std::chrono::system_clock::now();
    pane.exportDiagnosticsButton()->click();
    // Checked right after the click: while the export runs, the button is disabled and the
    // progress indicator is shown.
    EXPECT_FALSE(pane.exportDiagnosticsButton()->isEnabled());
    EXPECT_TRUE(pane.progressIndicator()->isVisible());
    // Up to 60 s, for the report to be built and written.
    ASSERT_TRUE(serveUntil([&] { return !pane.isExporting(); }, 60s));
    EXPECT_TRUE(pane.exportDiagnosticsButton()->isEnabled());
    EXPECT_FALSE(pane.progressIndicator()->isVisible());
    EXPECT_EQ(alerts(), std::vector<std::string>{"Diagnostic exported successfully"});

    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(desktop)) {
        files.push_back(entry.path());
    }
    // Exactly one file, so nothing else was written to the folder.
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files.front().filename();
    EXPECT_TRUE(std::regex_match(
        name, std::regex(R"(quillon_diagnostic_\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}\.txt)")))
        << name;
    // 29 characters are the fixed 19-character prefix plus the date and hour (10), so the name
    // must match the export's start time to the hour.
    EXPECT_EQ(name.substr(0, 29), AdvancedPrefsController::exportFileName(started).substr(0, 29));
    ASSERT_EQ(services_->reports.size(), 1u);
    EXPECT_FALSE(services_->reports.front().empty());
    // The file holds exactly the report that NotingServices saw go back to the pane.
    EXPECT_EQ(readFile(files.front()), services_->reports.front());
    EXPECT_NE(services_->reports.front().find(kSeededUser), std::string::npos);
    // It quotes the person's logs and network: theirs alone to read.
    EXPECT_EQ(std::filesystem::status(files.front()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(AccountTest, ExportThatCannotWriteSaysSoAndEnablesTheButtonAgain) {
    testsupport::TempDir home("account-home");
    // The desktop folder's place is a file: the folder cannot be made.
    std::ofstream(home / "Desktop") << "not a folder";
    ScopedEnv homeVar("HOME", home.path());
    // This points at a folder with no user-dirs.dirs, so the desktop falls back to $HOME/Desktop,
    // which is the file made above.
    ScopedEnv configVar("XDG_CONFIG_HOME", home / "config");
    AdvancedPrefsController pane(*services_);
    pane.exportDiagnosticsButton()->click();
    ASSERT_TRUE(serveUntil([&] { return !pane.isExporting(); }, 60s));
    // One alert saying the export failed, and the button becomes usable again.
    EXPECT_EQ(alerts(), std::vector<std::string>{"Problem exporting diagnostic file"});
    EXPECT_TRUE(pane.exportDiagnosticsButton()->isEnabled());
}

// ---- Sign-in dialog ----

// Runs the dialog modally with `script` acting in it once it is open; a script that leaves the
// dialog open gets it cancelled, so a failed expectation never leaves the test waiting.
int runDialog(CredentialsDialog& dialog, std::function<void(CredentialsDialog&)> script) {
    // A zero-delay timer fires once runModal's event loop is running, so the script acts on the
    // open dialog.
    QTimer::singleShot(0, [&dialog, script = std::move(script)] {
        script(dialog);
        if (dialog.window()->isVisible()) {
            ADD_FAILURE() << "the script left the dialog open";
            dialog.didSelectCancel();
        }
    });
    // The dialog's result, as set by the button or call that closed it.
    return dialog.runModal();
}

void type(QLineEdit* field, const QString& text) {
    // Clears the field by selecting all and deleting, then inserts the new text.
    field->setFocus();
    field->selectAll();
    field->del();
    field->insert(text);
    // What a person's typing sends.
    Q_EMIT field->textEdited(field->text());
}

struct DialogCase {
    const char* name;
    const char* email;
    const char* password;
    std::optional<fixture::ServiceServer::Failure> answer;
    // The result while the dialog stays open after the answer (nullopt: it closed), and the end.
    std::optional<int> whileOpen;
    // Compared with the value that runModal returns.
    int result;
};

class DialogResult : public AccountTest, public ::testing::WithParamInterface<DialogCase> {};

TEST_P(DialogResult, FollowsTheServicesAnswer) {
    const DialogCase& c = GetParam();
    if (c.answer) {
        server().script("POST", kSignInPath, *c.answer);
    }
    // Every log line of the run, debug included: none may hold the password.
    struct Capture {
        // The log sink is swapped for the run and the previous one is restored in the destructor,
        // even when an assertion leaves early.
        std::shared_ptr<plat::CaptureSink> sink = std::make_shared<plat::CaptureSink>(true, true);
        std::shared_ptr<plat::SystemLogSink> previous = plat::SystemLog::setSink(sink);
        ~Capture() { plat::SystemLog::setSink(previous); }
    } capture;
    CredentialsDialog dialog(services_.get());
    std::optional<int> seenOpen;
    const int result = runDialog(dialog, [&](CredentialsDialog& d) {
        EXPECT_EQ(d.window()->windowTitle(), "Sign in to Quillon");
        type(d.usernameField(), c.email);
        type(d.passwordField(), c.password);
        d.okButton()->click();
        // An ASSERT inside the script returns only from the lambda; runDialog then cancels a
        // dialog that was left open.
        ASSERT_TRUE(serveUntil([&] { return !d.isAuthenticating(); }));
        if (d.window()->isVisible()) {
            // The refusal's result, read while the dialog is still open, before the cancel below
            // replaces it.
            seenOpen = d.modalResult();
            EXPECT_NE(d.errorSheet(), nullptr);
            EXPECT_TRUE(d.okButton()->isEnabled());
            EXPECT_TRUE(d.usernameField()->isEnabled());
            d.cancelButton()->click();
        }
    });
    EXPECT_EQ(seenOpen, c.whileOpen);
    const auto lines = capture.sink->records();
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines) {
        // No captured line may contain the typed password.
        EXPECT_EQ(line.message.find(c.password), std::string::npos) << line.message;
    }
    EXPECT_EQ(result, c.result);
    // Credentials and the stored address exist only after a successful sign-in; the stored address
    // is the trimmed one.
    EXPECT_EQ(credentials().hasCredentials(), c.result == CredentialsDialog::kSignedIn);
    EXPECT_EQ(defaults_->objectForKey(kVeltUserEmailKey),
              c.result == CredentialsDialog::kSignedIn
                  ? std::optional<plat::Value>(plat::Value(kSeededUser))
                  : std::nullopt);
}

// A 401 answer whose body names the account, used with the correct password.
const char* kUnauthorized = R"({"account": {"email": "user@quillon.example",
  "is_verified": false, "is_disabled": false}})";

INSTANTIATE_TEST_SUITE_P(Answers, DialogResult,
                         ::testing::Values(
                             // Blanks around the address are not sent, nor kept.
                             DialogCase{"SignedIn", "  user@quillon.example ", "correct horse",
                                        std::nullopt, std::nullopt, 3},
                             DialogCase{"WrongPasswordThenCancel", "user@quillon.example",
                                        "wrong horse", std::nullopt, 1, 1},
                             DialogCase{"NotAuthorizedThenCancel", "user@quillon.example",
                                        "correct horse",
                                        fixture::ServiceServer::Failure{401, kUnauthorized}, 2, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountTest, DialogSignUpAndCancelAnswerWithoutAsking) {
    const auto before = server().requestCount();
    // Sign up, Cancel, and the window's own reject each end the dialog without a request; reject
    // counts as a cancel.
    for (const auto& [act, expected] :
         std::vector<std::pair<std::function<void(CredentialsDialog&)>, int>>{
             {[](CredentialsDialog& d) { d.signUpButton()->click(); }, CredentialsDialog::kSignUp},
             {[](CredentialsDialog& d) { d.cancelButton()->click(); },
              CredentialsDialog::kCancelled},
             {[](CredentialsDialog& d) { d.window()->reject(); }, CredentialsDialog::kCancelled}}) {
        CredentialsDialog dialog(services_.get());
        EXPECT_EQ(runDialog(dialog, act), expected);
    }
    // No request for any of the three actions.
    EXPECT_EQ(server().requestCount(), before);
    CredentialsDialog dialog(services_.get());
    runDialog(dialog, [](CredentialsDialog& d) {
        // Forgot password opens the account page through the screen; Cancel then closes the dialog
        // so runDialog returns.
        d.forgotPasswordButton()->click();
        d.cancelButton()->click();
    });
    EXPECT_EQ(screen_.calls.back(), "openURL " + Theme::manageAccountURL());
}

TEST_F(AccountTest, DialogLocksItsFieldsWhileAskingAndKeepsTheAddressSent) {
    auto gate = std::make_shared<fixture::Gate>();
    server().hold("POST", kSignInPath, gate);
    const auto signInsBefore = requestsTo("POST", kSignInPath);
    CredentialsDialog dialog(services_.get());
    const int result = runDialog(dialog, [&](CredentialsDialog& d) {
        // OK needs both fields filled: it is disabled while they are empty and stays disabled with
        // only the address typed.
        EXPECT_FALSE(d.okButton()->isEnabled());
        type(d.usernameField(), kSeededUser);
        EXPECT_FALSE(d.okButton()->isEnabled());
        type(d.passwordField(), kSeededPassword);
        EXPECT_TRUE(d.okButton()->isEnabled());
        EXPECT_FALSE(d.progressIndicator()->isVisible());
        d.okButton()->click();
        EXPECT_TRUE(d.isAuthenticating());
        EXPECT_FALSE(d.okButton()->isEnabled());
        EXPECT_FALSE(d.usernameField()->isEnabled());
        EXPECT_FALSE(d.passwordField()->isEnabled());
        EXPECT_TRUE(d.progressIndicator()->isVisible());
        // A second OK while the first runs sends nothing.
        d.didSelectOk();
        ASSERT_TRUE(serveUntil([&] { return gate->waitForArrival(1ms); }));
        // Whatever the address reads by the answer, the one sent is kept.
        d.setUsername("someone.else@quillon.example");
        gate->open();
        ASSERT_TRUE(serveUntil([&] { return !d.window()->isVisible(); }));
    });
    EXPECT_EQ(result, CredentialsDialog::kSignedIn);
    EXPECT_EQ(requestsTo("POST", kSignInPath), signInsBefore + 1);
    EXPECT_EQ(defaults_->objectForKey(kVeltUserEmailKey), plat::Value(kSeededUser));
}

TEST_F(AccountTest, DialogPasswordShowsAndGivesNothing) {
    CredentialsDialog dialog(services_.get());
    dialog.window()->show();
    QLineEdit* field = dialog.passwordField();
    type(field, "correct horse");
    // Password echo mode, so the display text never shows the typed characters.
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(field->displayText().contains("correct"));
    QApplication::clipboard()->setText("before");
    field->selectAll();
    // Copying from the password field leaves the clipboard as it was.
    field->copy();
    EXPECT_EQ(QApplication::clipboard()->text(), "before");
    EXPECT_EQ(dialog.password(), "correct horse");
    // Cutting removes the selection, and still gives the clipboard nothing.
    field->cut();
    EXPECT_EQ(QApplication::clipboard()->text(), "before");
    // Dragging is disabled, so the text cannot be dragged out of the field either.
    EXPECT_FALSE(field->dragEnabled());
    dialog.close();
}

}  // namespace
}  // namespace velt
