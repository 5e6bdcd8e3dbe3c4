// The application's screen offscreen: alerts, errors, addresses and the sign-in dialog as the
// engine asks for them, with what services and people type shown as text and never as markup;
// the engine served while a prompt is open; where the popover opens.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dozakit/AboutWindowController.h"
#include "engine/ConnectionNotices.h"
#include "plat/bundle.h"
#include "plat/error.h"
#include "plat/run_loop.h"
#include "statuswindow/StatusWindowViews.h"
#include "support/SupportWindowController.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "ui/ApplicationIdentity.h"
#include "ui/ElidedNotificationCenter.h"
#include "ui/EngineLoop.h"
#include "ui/PopoverWindow.h"
#include "ui/QtScreen.h"
#include "ui/StatusWindowStyle.h"
#include "ui/TrayMenu.h"

namespace {

using velt::AlertRequest;
using velt::CredentialsAnswer;
using velt::ui::PopoverWindow;
using velt::ui::QtScreen;

// Runs `act` on the modal widget once the screen's prompt has opened it.
void whenModal(std::function<void(QWidget&)> act) {
    QTimer::singleShot(0, [act = std::move(act)] {
        QWidget* modal = QApplication::activeModalWidget();
        ASSERT_NE(modal, nullptr) << "no prompt open";
        act(*modal);
    });
}

QAbstractButton* buttonTitled(QWidget& widget, const QString& title) {
    for (auto* button : widget.findChildren<QAbstractButton*>()) {
        if (QString(button->text()).remove('&') == title) {
            return button;
        }
    }
    return nullptr;
}

// Every label of a prompt: its text and whether it shows it as plain text.
std::vector<std::pair<QString, bool>> labels(QWidget& widget) {
    std::vector<std::pair<QString, bool>> out;
    for (auto* label : widget.findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) {
            out.emplace_back(label->text(), label->textFormat() == Qt::PlainText);
        }
    }
    return out;
}

struct AlertCase {
    const char* name;
    std::vector<std::string> buttons;
    const char* click;
    std::size_t answer;
};

class Alert : public ::testing::TestWithParam<AlertCase> {};

TEST_P(Alert, AnswersTheIndexOfTheButtonThePersonChose) {
    const AlertCase& c = GetParam();
    QtScreen screen([] {});
    whenModal([&](QWidget& modal) {
        QAbstractButton* button = buttonTitled(modal, c.click);
        ASSERT_NE(button, nullptr) << c.click;
        button->click();
    });
    EXPECT_EQ(screen.runModalAlert(AlertRequest{"Network changed", "Connect now?", c.buttons}),
              c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Alert,
    ::testing::Values(AlertCase{"DefaultButton", {"Connect", "Not Now"}, "Connect", 0},
                      AlertCase{"SecondButton", {"Connect", "Not Now"}, "Not Now", 1},
                      AlertCase{"ThirdButton", {"Retry", "Preferences", "Cancel"}, "Cancel", 2},
                      AlertCase{"ToolkitsOwnButton", {}, "OK", 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct TextCase {
    const char* name;
    std::string text;
};

class UntrustedText : public ::testing::TestWithParam<TextCase> {};

// A region, network or account name comes from the service: markup in it stays text, nothing is
// loaded, long and right-to-left names are shown whole.
TEST_P(UntrustedText, IsShownAsPlainTextInAlertsAndErrors) {
    const TextCase& c = GetParam();
    const QString expected = QString::fromStdString(c.text);
    QtScreen screen([] {});
    std::vector<std::pair<QString, bool>> shown;
    const auto record = [&](QWidget& modal) {
        shown = labels(modal);
        static_cast<QDialog&>(modal).reject();
    };
    whenModal(record);
    screen.runModalAlert(AlertRequest{c.text, "Informative " + c.text, {"OK"}});
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(),
                            [&](const auto& label) { return label.first == expected; }));
    for (const auto& [text, plain] : shown) {
        EXPECT_TRUE(plain) << text.toStdString().substr(0, 80);
    }

    whenModal(record);
    screen.presentError(plat::Error("Test", 7, {{plat::kLocalizedDescriptionKey, c.text}}));
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(),
                            [&](const auto& label) { return label.first == expected; }));
    for (const auto& [text, plain] : shown) {
        EXPECT_TRUE(plain) << text.toStdString().substr(0, 80);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UntrustedText,
    ::testing::Values(TextCase{"Image", "<img src=\"file:///etc/passwd\">Zurich"},
                      TextCase{"Link", "<a href=\"https://evil.example/\">Sign in again</a>"},
                      TextCase{"Long", std::string(10'000, 'x')},
                      TextCase{"RightToLeft",
                               "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd7\xa2\xd7\x95\xd7\x9c\xd7\x9d"},
                      TextCase{"Combining", "Zu\xcc\x88rich e\xcc\x81t\xcc\x81\xcc\x81"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UntrustedTextBytes, InvalidUtf8IsShownWithReplacementCharacters) {
    QtScreen screen([] {});
    std::vector<std::pair<QString, bool>> shown;
    whenModal([&](QWidget& modal) {
        shown = labels(modal);
        static_cast<QDialog&>(modal).reject();
    });
    screen.runModalAlert(AlertRequest{"Region \xff\xfe\xc3", "", {"OK"}});
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(shown.front().first.startsWith("Region "));
    EXPECT_TRUE(shown.front().first.contains(QChar::ReplacementCharacter));
}

TEST(PresentError, ShowsTheDescriptionAndSuggestionAndTellsTheListener) {
    QtScreen screen([] {});
    std::vector<std::string> heard;
    screen.setErrorListener([&](const plat::Error& e) { heard.push_back(e.domain()); });
    std::vector<std::pair<QString, bool>> shown;
    whenModal([&](QWidget& modal) {
        shown = labels(modal);
        static_cast<QDialog&>(modal).accept();
    });
    screen.presentError(plat::Error("QLKError", 401,
                                    {{plat::kLocalizedDescriptionKey, "The account is disabled."},
                                     {plat::kLocalizedRecoverySuggestionKey, "Contact support."}}));
    EXPECT_EQ(heard, std::vector<std::string>{"QLKError"});
    std::vector<QString> texts;
    for (const auto& label : shown) {
        texts.push_back(label.first);
    }
    EXPECT_NE(std::find(texts.begin(), texts.end(), "The account is disabled."), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Contact support."), texts.end());
}

// Records the addresses the desktop was asked to open.
class UrlRecorder : public QObject {
    Q_OBJECT

  public slots:
    void open(const QUrl& url) { opened.push_back(url.toString().toStdString()); }

  public:
    std::vector<std::string> opened;
};

// What the desktop was given.
class RecordingNotices : public plat::UserNotificationCenter {
  public:
    void deliverNotification(plat::UserNotification notification) override {
        delivered.push_back(std::move(notification));
    }
    void setActivationHandler(ActivationHandler handler) override { activation = handler; }
    std::vector<plat::UserNotification> delivered;
    ActivationHandler activation;
};

// A notice's text reads as the popover's message: a text that fits is sent as it is; a region
// name of any length ends in an ellipsis within the popover's four lines. The rest of the notice
// and the clicks pass as they are.
TEST(ElidedNotices, TextsFitThePopoversFourLines) {
    auto desktop = std::make_unique<RecordingNotices>();
    RecordingNotices& sent = *desktop;
    velt::ui::ElidedNotificationCenter center(std::move(desktop));
    int clicks = 0;
    center.setActivationHandler([&](const plat::Value::Dict&) { ++clicks; });
    ASSERT_TRUE(sent.activation);
    sent.activation({});
    EXPECT_EQ(clicks, 1);

    const std::string start = "Quillon is now securing your connection to ";
    const std::string shortText = start + "Paris.";
    const std::string longText = start + std::string(600, 'x') + " " + std::string(300, 'y') + ".";
    for (const std::string& text : {shortText, longText}) {
        plat::UserNotification notice;
        notice.title = "Quillon Enabled";
        notice.informativeText = text;
        notice.soundName = "message-new-instant";
        notice.userInfo.emplace("Context", plat::Value("AutoConnect"));
        center.deliverNotification(notice);
    }
    ASSERT_EQ(sent.delivered.size(), 2u);
    EXPECT_EQ(sent.delivered[0].informativeText, shortText);
    const QString elided = QString::fromStdString(sent.delivered[1].informativeText);
    EXPECT_TRUE(elided.endsWith(QChar(0x2026))) << elided.toStdString();
    EXPECT_TRUE(QString::fromStdString(longText).startsWith(elided.chopped(1)));
    EXPECT_LT(elided.size(), 600);
    // Laid out as the popover lays out its message, with no line limit: four lines at most.
    velt::StatusMessageView unlimited;
    auto& style = velt::ui::StatusWindowStyle::sharedStyle();
    unlimited.setFonts(style.normalStatusFont(), style.boldStatusFont());
    unlimited.setMaximumLineCount(100);
    unlimited.resize(velt::ui::ElidedNotificationCenter::kMessageWidth, 400);
    unlimited.setRuns({{elided, false}});
    EXPECT_LE(unlimited.visibleLines().size(), 4);
    for (const auto& notice : sent.delivered) {
        EXPECT_EQ(notice.title, "Quillon Enabled");
        EXPECT_EQ(notice.soundName, "message-new-instant");
        EXPECT_EQ(notice.userInfo.at("Context"), plat::Value("AutoConnect"));
    }
}

TEST(OpenURL, OpensWebAndMailAddressesAndNothingElse) {
    UrlRecorder recorder;
    for (const char* scheme : {"https", "http", "mailto", "file", "javascript", "smb", "ftp"}) {
        QDesktopServices::setUrlHandler(scheme, &recorder, "open");
    }
    QtScreen screen([] {});
    for (const char* url :
         {"https://www.quillon.example/account/", "http://portal.example/",
          "mailto:help@quillon.example", "file:///etc/passwd", "javascript:alert(1)",
          "smb://server/share", "ftp://files.example/", "not a url at all"}) {
        screen.openURL(url);
    }
    for (const char* scheme : {"https", "http", "mailto", "file", "javascript", "smb", "ftp"}) {
        QDesktopServices::unsetUrlHandler(scheme);
    }
    EXPECT_EQ(recorder.opened,
              (std::vector<std::string>{"https://www.quillon.example/account/",
                                        "http://portal.example/", "mailto:help@quillon.example"}));
}

TEST(CredentialsDialog, AnswersSignUpOrCancelledWithoutSigningIn) {
    QtScreen screen([] {});
    whenModal([](QWidget& modal) { buttonTitled(modal, "Sign up for a free trial")->click(); });
    EXPECT_EQ(screen.runCredentialsDialog(), CredentialsAnswer::kSignUp);
    whenModal([](QWidget& modal) { buttonTitled(modal, "Cancel")->click(); });
    EXPECT_EQ(screen.runCredentialsDialog(), CredentialsAnswer::kCancelled);
    // Without the engine's commands the sign-in button does nothing: the dialog stays.
    whenModal([](QWidget& modal) {
        buttonTitled(modal, "Sign In")->click();
        EXPECT_TRUE(modal.isVisible());
        static_cast<QDialog&>(modal).reject();
    });
    EXPECT_EQ(screen.runCredentialsDialog(), CredentialsAnswer::kCancelled);
}

TEST(EngineLoop, ServesThePlatformLoopWhileAPromptIsOpen) {
    auto& loop = plat::RunLoop::main();
    velt::ui::EngineLoop engine(loop.pollFd(), [&] { loop.runOnce(plat::kDefaultRunLoopMode); });
    QtScreen screen([] {});
    bool ranWhileOpen = false;
    whenModal([&](QWidget& modal) {
        // Work the engine posts from another thread while the prompt waits for the person.
        std::thread([&] { loop.post([&] { ranWhileOpen = modal.isVisible(); }); }).join();
        QTimer::singleShot(2000, &modal, [&] { static_cast<QDialog&>(modal).reject(); });
        QTimer* poll = new QTimer(&modal);
        QObject::connect(poll, &QTimer::timeout, &modal, [&] {
            if (ranWhileOpen) {
                static_cast<QDialog&>(modal).accept();
            }
        });
        poll->start(5);
    });
    screen.runModalAlert(AlertRequest{"Waiting", "", {"OK"}});
    EXPECT_TRUE(ranWhileOpen);
    EXPECT_GT(engine.passes(), 0u);
}

struct PlacementCase {
    const char* name;
    QRect anchor;
    QPoint expected;
};

class Placement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, OpensUnderTheItemOrAboveItAndStaysOnTheScreen) {
    const QRect screen(0, 0, 1280, 800);
    EXPECT_EQ(PopoverWindow::placement(GetParam().anchor, QSize(320, 380), screen),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Placement,
    ::testing::Values(
        // Centred under an item of a top bar, 4 px below it.
        PlacementCase{"TopBar", QRect(620, 0, 25, 24), QPoint(472, 28)},
        // A bottom panel: above the item.
        PlacementCase{"BottomPanel", QRect(620, 776, 25, 24), QPoint(472, 392)},
        // At the right edge: moved left to stay on the screen.
        PlacementCase{"RightEdge", QRect(1260, 0, 20, 24), QPoint(960, 28)},
        PlacementCase{"LeftEdge", QRect(0, 0, 20, 24), QPoint(0, 28)},
        // A pointer position (no item geometry).
        PlacementCase{"Point", QRect(QPoint(640, 10), QSize(1, 1)), QPoint(480, 15)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

#include "screen_test.moc"

namespace {

// The support window: a second request while it is visible keeps it; once it has closed, the
// screen lets it go and the next request makes a new one.
TEST(SupportWindow, OneWhileVisibleAndANewOneAfterItClosed) {
    QtScreen screen([] {});
    screen.showSupport();
    velt::SupportWindowController* first = screen.supportWindowController();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isWindowVisible());
    EXPECT_EQ(first->window()->windowTitle(), "Quillon Support");
    screen.showSupport();
    EXPECT_EQ(screen.supportWindowController(), first);

    first->window()->close();
    for (int i = 0; i < 100 && screen.supportWindowController() != nullptr; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(screen.supportWindowController(), nullptr);
    screen.showSupport();
    ASSERT_NE(screen.supportWindowController(), nullptr);
    EXPECT_TRUE(screen.supportWindowController()->isWindowVisible());
    screen.supportWindowController()->window()->hide();
}

}  // namespace

namespace {

// The tray menu's connection item, as the menu opens and as it is chosen: signed out it is
// disabled and a choice that still arrives (a sign-out while the menu was open) does nothing.
TEST(TrayMenu, ConnectsOnlyWhileRunningAndSignedIn) {
    struct Row {
        bool running;
        bool signedIn;
        bool connected;
        const char* text;
        bool enabled;
    };
    for (const Row& row :
         {Row{true, false, false, "Connect", false}, Row{false, true, false, "Connect", false},
          Row{true, true, false, "Connect", true}, Row{true, true, true, "Disconnect", true}}) {
        SCOPED_TRACE(std::string(row.text) + (row.signedIn ? " signed in" : " signed out") +
                     (row.running ? " running" : " stopped"));
        int toggled = 0;
        int quits = 0;
        velt::ui::TrayMenu::Hooks hooks;
        hooks.isRunning = [&] { return row.running; };
        hooks.isSignedIn = [&] { return row.signedIn; };
        hooks.isConnected = [&] { return row.connected; };
        hooks.toggleConnection = [&] { ++toggled; };
        hooks.quit = [&] { ++quits; };
        velt::ui::TrayMenu tray(std::move(hooks));
        emit tray.menu()->aboutToShow();
        QAction* item = tray.toggleConnectionItem();
        EXPECT_EQ(item->text().toStdString(), row.text);
        EXPECT_EQ(item->isEnabled(), row.enabled);
        // Chosen as the menu would (a disabled action sends nothing), then forced.
        item->trigger();
        EXPECT_EQ(toggled, row.enabled ? 1 : 0);
        item->setEnabled(true);
        item->trigger();
        EXPECT_EQ(toggled, row.enabled ? 2 : 0);
        EXPECT_EQ(quits, 0);
    }
}

}  // namespace

namespace {

// The application names itself to Qt before its first window: DozaKit's About window then shows
// the brand, the version line and the icon, and every window carries the icon.
TEST(ApplicationIdentity, TheAboutWindowShowsTheVersionAndEveryWindowTheIcon) {
    const plat::BundleInfo original = plat::Bundle::main();
    plat::BundleInfo bundle = original;
    bundle.shortVersion = "3.1.4";
    bundle.version = "1592";
    plat::Bundle::setMain(bundle);
    velt::ui::applyApplicationIdentity();
    {
        dozakit::AboutWindowController about(QStringLiteral("Quillon"),
                                             QStringLiteral("https://terms.example.net/tos"));
        about.window()->resize(460, 400);
        about.showWindow();
        QApplication::processEvents();
        EXPECT_EQ(about.versionInformation()->text().toStdString(), "Quillon Version 3.1.4 (1592)");
        auto* icon = about.window()->findChild<QLabel*>(QStringLiteral("appIcon"));
        ASSERT_NE(icon, nullptr);
        EXPECT_TRUE(icon->isVisible());
        EXPECT_FALSE(icon->pixmap().isNull());
        EXPECT_FALSE(about.window()->windowIcon().isNull());
        // For people to look at.
        const QString folder = QStringLiteral(QUILLON_BINARY_DIR "/screenshots/app");
        QDir().mkpath(folder);
        EXPECT_TRUE(about.window()->grab().toImage().save(folder + "/about-window.png"));
    }
    // Any other window, the task bar's entry included, shows the same icon.
    QWidget other;
    EXPECT_EQ(other.windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());
    const QImage drawn = QApplication::windowIcon().pixmap(32, 32).toImage();
    ASSERT_FALSE(drawn.isNull());
    EXPECT_GT(drawn.pixelColor(16, 4).alpha(), 0) << "the icon draws";
    EXPECT_EQ(QCoreApplication::applicationVersion().toStdString(), "3.1.4");
    plat::Bundle::setMain(original);
    QApplication::setWindowIcon(QIcon());
}

}  // namespace
