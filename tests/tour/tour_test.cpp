// The signed-out popover's tour and sign-in panel, offscreen: paging in both layout directions,
// the sign-in panel's slide and its return, font fitting, and signing in end to end against the
// service emulator (its outcomes, the address kept, the form locked while the request runs, the
// password kept out of sight).

#include <QAccessible>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>

#include "fixture/service_server.h"
#include "plat/keychain.h"
#include "plat/system_log.h"
#include "qlnkit/QLKAccountStatus.h"
#include "qlnkit/QLKLogger.h"
#include "qlnkit/QLKVeltURL.h"
#include "testsupport/scoped_env.h"
#include "tour_fixture.h"
#include "ui/ActionButton.h"
#include "ui/HoverButton.h"
#include "ui/assets.h"

namespace velt::tourtest {
namespace {

// Table rows print as their names.
template <class Row>
requires requires(const Row& row) {
    // The constraint limits this overload to rows with a name member, such as FitRow and
    // OutcomeRow; gtest finds PrintTo by argument-dependent lookup in this namespace, so failure
    // messages name the row instead of dumping its bytes.
    row.name;
}
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// Adds a rest-state check on top of TourFixture; each test builds its popover with make() and
// moves time with settle() or pass().
class TourTest : public TourFixture {
  protected:
    // The tour shows page `index` at rest: the strip moved by whole pages, that page's widget in
    // the frame, and the arrows as given (shown arrows are opaque).
    void expectPage(StatusWindowTourViewController& tour, int index, bool previousShown,
                    bool nextShown) {
        // A page only counts as reached once no slide or fade is running, so callers settle()
        // first.
        EXPECT_FALSE(tour.isAnimating());
        EXPECT_EQ(tour.currentFeatureIndex(), index);
        TourView& pages = *tour.tourView();
        const int width = pages.containerFrame().width();
        ASSERT_GT(width, 0);
        // The strip is shifted left by whole pages: with a frame 300 wide, page 2 puts the strip
        // at -600 and the page widget at 600 inside it, so it sits at 0 in the frame.
        EXPECT_EQ(pages.contentFrame().x(), -index * width);
        EXPECT_EQ(pages.pageAt(index)->geometry().x(), index * width);
        auto* previous = tour.previousFeatureButton();
        auto* next = tour.nextFeatureButton();
        // Hidden arrows are compared by visibility only; their alpha is left unchecked.
        EXPECT_EQ(!previous->isHidden(), previousShown) << "previous arrow on page " << index;
        EXPECT_EQ(!next->isHidden(), nextShown) << "next arrow on page " << index;
        if (previousShown) {
            EXPECT_DOUBLE_EQ(tour.alphaValue(*previous), 1.0);
        }
        if (nextShown) {
            EXPECT_DOUBLE_EQ(tour.alphaValue(*next), 1.0);
        }
    }
};

// One step of a walk through the pages: the action, then the page and arrows at rest.
struct Step {
    // One of the three names perform() accepts.
    const char* action;
    int page;
    bool previousShown;
    bool nextShown;
};

// Maps a walk step's action name onto the tour call or button click it stands for.
void perform(StatusWindowTourViewController& tour, std::string_view action) {
    if (action == "learnMore") {
        tour.tourView()->learnMoreButton()->click();
    } else if (action == "next") {
        tour.nextFeature();
    } else if (action == "previous") {
        tour.previousFeature();
    } else {
        // FAIL() returns from perform only, so the caller's loop continues and the following
        // expectPage reports against the same trace.
        FAIL() << action;
    }
}

TEST_F(TourTest, PagesStepBetweenTheLandingPageAndTheLastAndStopAtBothEnds) {
    auto& tour = make();
    // State 0 is the tour; the sign-in tests below show state 1 as the sign-in panel.
    ASSERT_EQ(tour.state(), 0);
    // The landing page is identified through the sign-up button's parent widget rather than by
    // index alone.
    const QWidget* landing = tour.tourView()->signUpButton()->parentWidget();
    EXPECT_EQ(tour.tourView()->pageAt(0), landing);
    expectPage(tour, 0, false, false);
    // The walk covers both ends: "previous" on page 0 and "next" on page 4 leave the page and
    // arrows unchanged, and "learnMore" is the only way off the landing page.
    const Step walk[] = {
        {"previous", 0, false, false},  // nothing before the landing page
        {"learnMore", 1, true, true},  {"next", 2, true, true},     {"next", 3, true, true},
        {"next", 4, true, false},      {"next", 4, true, false},  // nothing after the last
        {"previous", 3, true, true},   {"previous", 2, true, true}, {"previous", 1, true, true},
        {"previous", 0, false, false},
    };
    // SCOPED_TRACE tags every failure with the step, since the same assertions repeat for each
    // row.
    for (const Step& step : walk) {
        SCOPED_TRACE(std::string(step.action) + " to page " + std::to_string(step.page));
        perform(tour, step.action);
        // settle() moves the clock 40 times by 10 ms, 400 ms in all, well past the 250 ms slide.
        settle();
        expectPage(tour, step.page, step.previousShown, step.nextShown);
    }
    // The feature texts, branded, in page order.
    EXPECT_EQ(tour.tourView()->featureText(1)->text(),
              "Quillon makes security smart. Press one button to enhance your safety online.");
    EXPECT_EQ(tour.tourView()->pageAt(4), tour.tourView()->featureText(4)->parentWidget());
}

// Checks the slide's timing by advancing the manual clock in chosen amounts instead of settling.
TEST_F(TourTest, APageTurnSlidesOverAQuarterSecond) {
    auto& tour = make();
    TourView& pages = *tour.tourView();
    const int width = pages.containerFrame().width();
    tour.startLearningTutorial();
    EXPECT_TRUE(tour.isAnimating());
    // 120 ms is about half of the 250 ms slide, so the strip must be strictly between 0 and
    // -width.
    pass(std::chrono::milliseconds(120));
    const int midway = pages.contentFrame().x();
    EXPECT_LT(midway, 0);
    EXPECT_GT(midway, -width);
    // The arrows fade in alongside.
    const double alpha = tour.alphaValue(*tour.nextFeatureButton());
    EXPECT_GT(alpha, 0.0);
    EXPECT_LT(alpha, 1.0);
    // 140 ms more reaches 260 ms, past the slide's end; the extra default 10 ms pass follows
    // before the rest state is checked.
    pass(std::chrono::milliseconds(140));
    pass();
    expectPage(tour, 1, true, true);
}

// In right-to-left the page order is reversed: page i holds feature 4 - i, so the landing page is
// index 4.
TEST_F(TourTest, RightToLeftOpensOnPageFourWithMirroredArrowsAndFlippedImages) {
    auto& tour = make(Qt::RightToLeft);
    // At once, without a slide.
    expectPage(tour, 4, false, false);
    TourView& pages = *tour.tourView();
    EXPECT_EQ(pages.pageAt(4), pages.signUpButton()->parentWidget());
    EXPECT_EQ(pages.pageAt(3), pages.featureText(1)->parentWidget());
    EXPECT_EQ(pages.pageAt(0), pages.featureText(4)->parentWidget());

    // Every arrow image is the "-flipped" drawing, not the left-to-right one.
    const auto drawn = [](const QIcon& icon) { return icon.pixmap(QSize(24, 24)).toImage(); };
    const auto asset = [](const char* name) {
        return ui::Assets::image(QString::fromLatin1(name)).pixmap(QSize(24, 24)).toImage();
    };
    ASSERT_TRUE(ui::Assets::imagePath(u"tour-previous-normal-flipped"));
    // If the flipped and unflipped drawings were identical, the comparisons below would pass
    // without proving the flipped one is used.
    ASSERT_NE(asset("tour-previous-normal"), asset("tour-previous-normal-flipped"));
    EXPECT_EQ(drawn(tour.previousFeatureButton()->normalImage),
              asset("tour-previous-normal-flipped"));
    EXPECT_EQ(drawn(tour.previousFeatureButton()->hoverImage),
              asset("tour-previous-hover-flipped"));
    EXPECT_EQ(drawn(tour.nextFeatureButton()->normalImage), asset("tour-next-normal-flipped"));
    EXPECT_EQ(drawn(tour.nextFeatureButton()->pressedImage), asset("tour-next-pressed-flipped"));
    // The learn-more arrow is compared at 12 by 12, its own smaller size.
    const auto small = [](const QIcon& icon) { return icon.pixmap(QSize(12, 12)).toImage(); };
    EXPECT_EQ(small(pages.learnMoreButton()->normalImage),
              small(ui::Assets::image(u"tour-learn-more-arrow-normal-flipped")));
    // Indices run the other way here: "learnMore" goes from 4 to 3, "next" counts down to 0 and
    // stops there, and "previous" counts back up.
    const Step walk[] = {
        {"previous", 4, false, false}, {"learnMore", 3, true, true}, {"next", 2, true, true},
        {"next", 1, true, true},       {"next", 0, true, false},     {"next", 0, true, false},
        {"previous", 1, true, true},
    };
    for (const Step& step : walk) {
        SCOPED_TRACE(std::string(step.action) + " to page " + std::to_string(step.page));
        perform(tour, step.action);
        settle();
        expectPage(tour, step.page, step.previousShown, step.nextShown);
    }
    // The arrows sit mirrored: previous at the right edge, next at the left.
    EXPECT_GT(tour.previousFeatureButton()->geometry().left(),
              tour.nextFeatureButton()->geometry().right());
}

// Covers the panel opened from the tour's own button, its half-way slide, the arrows while it is
// shown, and the way back to the page it covered.
TEST_F(TourTest, TheSignInPanelSlidesInBesideTheTourAndTheArrowLeadsBackToThePage) {
    auto& tour = make();
    const int width = tour.mainContentainerView()->width();
    tour.startLearningTutorial();
    tour.nextFeature();
    settle();
    expectPage(tour, 2, true, true);
    // Touch-bar updates are counted relative to here so only the panel's open and close are
    // measured.
    const int updatesBefore = tourDelegate_.touchBarUpdates;

    tour.tourView()->signUpButton()->click();
    // RecordingAppScreen logs each call as text; the last entry shows the sign-up button opened
    // the account-creation address.
    EXPECT_EQ(screen_.calls.back(), "openURL " + Theme::createAccountURL());
    tour.tourView()->showLoginButton()->click();
    EXPECT_EQ(tour.state(), 1);
    // Opening from the tour's button marks the view as in login, unlike the Touch Bar toggle in
    // the next test.
    EXPECT_TRUE(tour.tourView()->isLogin());
    EXPECT_EQ(tourDelegate_.touchBarUpdates, updatesBefore + 1);
    // Mid-slide at 120 ms, the strip has moved but not by the full width.
    pass(std::chrono::milliseconds(120));
    const int midway = tour.mainContentainerView()->stripFrame().x();
    EXPECT_LT(midway, 0);
    EXPECT_GT(midway, -width);
    settle();
    EXPECT_FALSE(tour.isAnimating());
    EXPECT_EQ(tour.mainContentainerView()->stripFrame().x(), -width);
    // The panel sits one width to the right inside the strip, so the -width shift brings it into
    // the frame.
    EXPECT_EQ(tour.loginView()->geometry().x(), width);
    // The previous arrow is the way back; the next one is gone.
    EXPECT_FALSE(tour.previousFeatureButton()->isHidden());
    EXPECT_DOUBLE_EQ(tour.alphaValue(*tour.previousFeatureButton()), 1.0);
    EXPECT_TRUE(tour.nextFeatureButton()->isHidden());
    // Paging does nothing behind the panel.
    tour.nextFeature();
    EXPECT_EQ(tour.currentFeatureIndex(), 2);
    tour.loginView()->forgotPasswordButton()->click();
    EXPECT_EQ(screen_.calls.back(), "openURL " + Theme::manageAccountURL());

    // The previous arrow closes the panel rather than paging, and the touch bar is updated a
    // second time.
    tour.previousFeatureButton()->click();
    EXPECT_EQ(tour.state(), 0);
    EXPECT_EQ(tourDelegate_.touchBarUpdates, updatesBefore + 2);
    settle();
    EXPECT_EQ(tour.mainContentainerView()->stripFrame().x(), 0);
    expectPage(tour, 2, true, true);

    // From the landing page the way back leaves no arrow.
    tour.previousFeature();
    tour.previousFeature();
    settle();
    expectPage(tour, 0, false, false);
    tour.tourView()->showLoginButton()->click();
    settle();
    // On the landing page the panel still shows a previous arrow, and previousFeature then only
    // closes the panel, leaving page 0 with no arrows.
    EXPECT_FALSE(tour.previousFeatureButton()->isHidden());
    tour.previousFeature();
    settle();
    EXPECT_EQ(tour.state(), 0);
    expectPage(tour, 0, false, false);
}

TEST_F(TourTest, TheTouchBarToggleCompletesAtOnceAndTheArrowClosesThePanelItOpened) {
    auto& tour = make();
    bool slidingAtCompletion = false;
    int completions = 0;
    // The completion must run before the call returns, while the slide is still running, not when
    // it ends.
    tour.toggleLoginViewWithCompletion([&] {
        ++completions;
        slidingAtCompletion = tour.isAnimating();
    });
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(slidingAtCompletion);
    EXPECT_EQ(tour.state(), 1);
    // A Touch Bar toggle switches state without marking the view as in login.
    EXPECT_FALSE(tour.tourView()->isLogin());
    settle();
    // Opened from the Touch Bar, the previous arrow still returns to the tour (it does not page
    // the tour hidden behind the panel).
    tour.previousFeature();
    settle();
    EXPECT_EQ(tour.state(), 0);
    expectPage(tour, 0, false, false);
    // Two toggles with an empty std::function and nullptr both have to be accepted; open then
    // close leaves state 0 with the strip back at 0.
    tour.toggleLoginViewWithCompletion({});
    tour.toggleLoginViewWithCompletion(nullptr);
    settle();
    EXPECT_EQ(tour.state(), 0);
    EXPECT_EQ(tour.mainContentainerView()->stripFrame().x(), 0);
}

TEST_F(TourTest, ClosingAndReopeningThePopoverKeepsThePageAndThePanel) {
    auto& tour = make();
    tour.startLearningTutorial();
    tour.nextFeature();
    settle();
    // Drives the controller's appear and disappear hooks around a hide and show, in the order a
    // popover closing and reopening would.
    controller_->viewWillAppear();
    controller_->viewDidDisappear();
    controller_->view()->hide();
    controller_->view()->show();
    controller_->viewWillAppear();
    settle();
    expectPage(tour, 2, true, true);
    // Nothing on the tour takes the keyboard; the sign-in panel's e-mail field does.
    EXPECT_NE(controller_->view()->window()->focusWidget(), tour.emailField());
    EXPECT_NE(controller_->view()->window()->focusWidget(), tour.passwordField());
    tour.showLogin();
    settle();
    controller_->viewDidDisappear();
    controller_->view()->hide();
    controller_->view()->show();
    controller_->viewWillAppear();
    settle();
    EXPECT_EQ(tour.state(), 1);
    EXPECT_EQ(tour.currentFeatureIndex(), 2);
    // After reopening with the panel shown, focus goes to the e-mail field.
    EXPECT_EQ(controller_->view()->window()->focusWidget(), tour.emailField());
}

// What assistive technology reads in the tour's root view, in order.
std::vector<std::pair<QString, QAccessible::Role>> accessibleChildren(QWidget& view) {
    std::vector<std::pair<QString, QAccessible::Role>> children;
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&view);
    for (int i = 0; root != nullptr && i < root->childCount(); ++i) {
        QAccessibleInterface* child = root->child(i);
        children.emplace_back(child->text(QAccessible::Name), child->role());
    }
    return children;
}

TEST_F(TourTest, AssistiveTechnologyReadsWhatIsOnScreenInOrder) {
    auto& tour = make();
    using Children = std::vector<std::pair<QString, QAccessible::Role>>;
    // The landing page exposes only its three buttons.
    EXPECT_EQ(accessibleChildren(*tour.view()),
              (Children{{"Start free trial", QAccessible::Button},
                        {"Log in to existing account", QAccessible::Button},
                        {"Learn about Quillon", QAccessible::Button}}));
    tour.startLearningTutorial();
    settle();
    EXPECT_EQ(accessibleChildren(*tour.view()),
              (Children{{tour.tourView()->featureText(1)->text(), QAccessible::StaticText},
                        {"Previous", QAccessible::Button},
                        {"Next", QAccessible::Button}}));
    tour.showLogin();
    settle();
    // The error text is left out while there is none.
    EXPECT_EQ(accessibleChildren(*tour.view()), (Children{{"Email", QAccessible::EditableText},
                                                          {"Password", QAccessible::EditableText},
                                                          {"Login", QAccessible::Button},
                                                          {"Forgot Password", QAccessible::Button},
                                                          {"Previous", QAccessible::Button}}));
}

// Font fitting: the search returns whatever the width and the font do.
struct FitRow {
    const char* name;
    QString text;
    double width;
    // nullptr: the font's own metrics; else a font whose width of the text ignores its size.
    std::optional<double> fixedWidth;
    // Rows with a computed expectation check the fit-and-next-size rule below instead of one
    // number.
    double expected;  // < 0: computed from the metrics below
};

using FontFittingTest = ::testing::TestWithParam<FitRow>;

TEST_P(FontFittingTest, EndsWithASizeThatFits) {
    const FitRow& row = GetParam();
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSizeF(18.0);
    std::function<double(const QFont&)> measure;
    int measured = 0;
    // Counting calls bounds how many steps the search takes.
    if (row.fixedWidth) {
        measure = [&](const QFont&) {
            ++measured;
            return *row.fixedWidth;
        };
    }
    const double size = TourContentView::findFontSizeForText(row.text, row.width, font, measure);
    // However the widths behave, the search measures at most kMaximumFittingSteps + 1 times.
    EXPECT_LE(measured, TourContentView::kMaximumFittingSteps + 1);
    if (row.expected >= 0) {
        EXPECT_DOUBLE_EQ(size, row.expected);
        return;
    }
    // The search stopped at the first size that fits and gave one point less: that size fits,
    // the one above it does not.
    const auto widthAt = [&](double points) {
        QFont sized(font);
        sized.setPointSizeF(points);
        return QFontMetricsF(sized).horizontalAdvance(row.text);
    };
    // With 18 too wide, say 18, 17 and 16 do not fit and 15 does: the search returns 14, so
    // widthAt(15) fits and widthAt(16) does not.
    EXPECT_LT(size, 18.0);
    EXPECT_LE(widthAt(size + 1.0), row.width);
    EXPECT_GT(widthAt(size + 2.0), row.width);
}

// Zero or negative width and empty text return 18 untouched; a width that never fits ends at
// kMinimumFontSize; a width that always fits ends at 18 + kMaximumFittingSteps - 1; "tooWide" is
// checked against real metrics.
INSTANTIATE_TEST_SUITE_P(
    Cases, FontFittingTest,
    ::testing::Values(FitRow{"zeroWidth", "Start free trial", 0.0, std::nullopt, 18.0},
                      FitRow{"negativeWidth", "Start free trial", -40.0, std::nullopt, 18.0},
                      FitRow{"emptyText", "", 120.0, std::nullopt, 18.0},
                      FitRow{"unshrinkableFont", "Start free trial", 50.0, 400.0,
                             TourContentView::kMinimumFontSize},
                      FitRow{"fontThatNeverGrows", "Start free trial", 500.0, 10.0,
                             18.0 + TourContentView::kMaximumFittingSteps - 1.0},
                      FitRow{"tooWide", "Start free trial, today and every day", 120.0,
                             std::nullopt, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TourTest, TheSignUpTitleKeepsEighteenPointsWhenItFitsAndShrinksWhenItDoesNot) {
    auto& tour = make();
    ui::ActionButton* button = tour.tourView()->signUpButton();
    // The real button is over 150 wide, enough for the title at 18 points, so no shrinking is
    // expected.
    ASSERT_GT(button->width(), 150);
    ASSERT_TRUE(button->normalTitle);
    EXPECT_DOUBLE_EQ(button->normalTitle->font->pointSizeF(), 18.0);
    EXPECT_EQ(button->normalTitle->text, "Start free trial");
    EXPECT_EQ(button->hoverTitle->color, QColor(241, 243, 244));
    EXPECT_EQ(button->pressedTitle->color, QColor(185, 214, 231));

    // A narrow button: a smaller title that fits; a button without width: no search at all.
    ui::ActionButton narrow;
    // At 70 wide the title must shrink below 18 and then measure within 70.
    narrow.resize(70, 40);
    TourContentView::initBlueStyleButton(narrow, "Start free trial", false);
    const QFont shrunk = *narrow.normalTitle->font;
    EXPECT_LT(shrunk.pointSizeF(), 18.0);
    EXPECT_LE(QFontMetricsF(shrunk).horizontalAdvance("Start free trial"), 70.0);
    ui::ActionButton empty;
    // A zero-size button skips the search and keeps 18 points.
    empty.resize(0, 0);
    TourContentView::initBlueStyleButton(empty, "Start free trial", false);
    EXPECT_DOUBLE_EQ(empty.normalTitle->font->pointSizeF(), 18.0);
}

// The outline button takes the appearance's asset colours from 10.14 on; before, fixed light
// ones whatever the appearance. The hover and pressed borders are the same on every system.
TEST(TourOutlineButton, TakesFixedColoursBefore1014) {
    struct Row {
        const char* version;
        QColor fillHover, fillPressed, borderNormal;
    };
    for (const Row& row :
         {Row{"10.13.6", QColor(204, 213, 219), QColor(187, 182, 204), QColor(161, 174, 181)},
          Row{"10.14", QColor(0x3a, 0x41, 0x48), QColor(0x2e, 0x33, 0x39),
              QColor(0x66, 0x73, 0x7b)}}) {
        SCOPED_TRACE(row.version);
        // Each row sets VELT_SYSTEM_VERSION inside the loop body, so that row's button is built
        // under its own version.
        testsupport::ScopedEnv system("VELT_SYSTEM_VERSION", row.version);
        ui::ActionButton button;
        button.resize(200, 30);
        TourContentView::initButton(button, "Log in to existing account", true);
        ASSERT_TRUE(button.colors());
        const ui::ActionButtonColors& colors = *button.colors();
        ASSERT_TRUE(colors.fillColorNormal && colors.fillColorHover && colors.fillColorPressed &&
                    colors.borderColorNormal && colors.borderColorHover &&
                    colors.borderColorPressed);
        // The normal fill is fully transparent in both rows; only hover and pressed fills differ
        // by version.
        EXPECT_EQ(colors.fillColorNormal->alpha(), 0);
        EXPECT_EQ(*colors.fillColorHover, row.fillHover);
        EXPECT_EQ(*colors.fillColorPressed, row.fillPressed);
        EXPECT_EQ(*colors.borderColorNormal, row.borderNormal);
        EXPECT_EQ(*colors.borderColorHover, QColor(148, 161, 167));
        EXPECT_EQ(*colors.borderColorPressed, QColor(163, 176, 181));
    }
}

// Sign-in against the emulator, each outcome with the texts a person reads.
struct OutcomeRow {
    const char* name;
    const char* email;
    const char* password;
    // A scripted answer of the sign-in route: a status, or a body that trickles without end.
    std::optional<fixture::ServiceServer::Failure> failure;
    const char* expected;
};

class SignInOutcomeTest : public TourTest, public ::testing::WithParamInterface<OutcomeRow> {};

// Each outcome must show its text as plain text, leave both fields filled and usable, store no
// address and record exactly one sign-in call.
TEST_P(SignInOutcomeTest, ShowsTheErrorAndKeepsTheFields) {
    const OutcomeRow& row = GetParam();
    auto& tour = make();
    const auto url = QLKVeltURL::registerDeviceURL();
    ASSERT_TRUE(url);
    if (row.failure) {
        // The scripted failure applies only to POSTs on the device-registration path.
        world().emulator->server().script("POST", url->path(), *row.failure);
    }
    tour.tourView()->showLoginButton()->click();
    settle();
    tour.emailField()->setText(row.email);
    tour.passwordField()->setText(row.password);
    tour.logInButton()->click();
    // Authentication starts as soon as the button is clicked, before any loop pass.
    EXPECT_TRUE(tour.isAuthenticating());
    // 90 s covers the trickling row, which only ends when the request times out.
    ASSERT_TRUE(serveUntil([&] { return !tour.isAuthenticating(); }, std::chrono::seconds(90)));
    EXPECT_EQ(tour.errorLabel()->text().toStdString(), row.expected);
    EXPECT_TRUE(tour.errorLabel()->isVisibleTo(tour.view()));
    // Plain text keeps the label from reading service-supplied text as markup.
    EXPECT_EQ(tour.errorLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(tour.emailField()->text(), row.email);
    EXPECT_EQ(tour.passwordField()->text(), row.password);
    // A failed sign-in stores no user address in the defaults.
    EXPECT_EQ(defaults_->objectForKey(kVeltUserEmailKey), std::nullopt);
    EXPECT_TRUE(tour.emailField()->isEnabled());
    EXPECT_TRUE(tour.logInButton()->isEnabled());
    // One request reached the service.
    std::size_t sent = 0;
    for (const auto& request : world().emulator->server().requests()) {
        // The bool adds 0 or 1; only POSTs to the route carrying an email field are counted, and
        // at least one must have reached the service.
        sent += request.method == "POST" && request.path == url->path() &&
                request.body.find("email=") != std::string::npos;
    }
    EXPECT_GE(sent, 1u);
    // CountingServices saw exactly one sign-in, with the address as typed.
    EXPECT_EQ(services_->signIns, std::vector<std::string>{row.email});
}

// A scripted reply with the given status and an empty JSON object as body.
fixture::ServiceServer::Failure answered(int status) {
    fixture::ServiceServer::Failure failure;
    failure.status = status;
    failure.body = "{}";
    return failure;
}

// A 200 reply whose body keeps arriving every 500 ms, so the client times out instead of
// finishing.
fixture::ServiceServer::Failure trickling() {
    fixture::ServiceServer::Failure failure;
    failure.status = 200;
    failure.trickle = std::chrono::milliseconds(500);
    return failure;
}

// Each expected text is the whole label: a title line, a newline, then the explanation; the server
// error uses a curly apostrophe.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SignInOutcomeTest,
    ::testing::Values(
        OutcomeRow{"wrongPassword", kSeededUser, "wrong horse", std::nullopt,
                   "Login failed\nCheck your username and password. If you've forgotten your "
                   "password, click Manage account and reset it."},
        OutcomeRow{"disabled", "gone@quillon.example", "correct horse", std::nullopt,
                   "Account disabled\nYour account has been disabled. If you believe this to be "
                   "an error, please contact support."},
        OutcomeRow{"unverified", "new@quillon.example", "correct horse", std::nullopt,
                   "Account not verified\nYour account has not been verified. Please check your "
                   "email and complete the account verification process."},
        OutcomeRow{"serverError", kSeededUser, kSeededPassword, answered(503),
                   "The operation couldn\u2019t be completed. (HTTP error 503.)"},
        OutcomeRow{"timeOut", kSeededUser, kSeededPassword, trickling(), "The request timed out."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TourTest, TheAddressSentIsKeptAndTheFormIsLockedWhileTheRequestRuns) {
    auto& tour = make();
    const auto url = QLKVeltURL::registerDeviceURL();
    ASSERT_TRUE(url);
    auto gate = std::make_shared<fixture::Gate>();
    // The gate holds the sign-in request at the server until it is opened, so the form can be
    // checked mid-request.
    world().emulator->server().hold("POST", url->path(), gate);
    tour.toggleLoginViewWithCompletion({});
    settle();
    // Empty fields: nothing to send.
    tour.performLogin();
    EXPECT_FALSE(tour.isAuthenticating());
    EXPECT_FALSE(tour.logInButton()->isEnabled());

    // Leading and trailing spaces around the address; the recorded sign-in and stored value below
    // are the address without them.
    tour.emailField()->setText(QString("  ") + kSeededUser + " ");
    tour.passwordField()->setText(kSeededPassword);
    tour.logInButton()->click();
    ASSERT_TRUE(tour.isAuthenticating());
    // Polls the gate with a 1 ms wait per round so both loops keep running while the request
    // travels.
    ASSERT_TRUE(serveUntil([&] { return gate->waitForArrival(std::chrono::milliseconds(1)); }));
    EXPECT_FALSE(tour.emailField()->isEnabled());
    EXPECT_FALSE(tour.passwordField()->isEnabled());
    EXPECT_FALSE(tour.logInButton()->isEnabled());
    EXPECT_FALSE(tour.loginView()->forgotPasswordButton()->isEnabled());
    // Second presses, by every way in, send nothing.
    tour.logInButton()->click();
    tour.performLogin();
    emit tour.passwordField()->returnPressed();
    // What reaches the field meanwhile is not what gets stored.
    tour.emailField()->setText("someone.else@quillon.example");
    pass();
    gate->open();
    // Waits until the request finished and the device credentials exist.
    ASSERT_TRUE(serveUntil([&] {
        return !tour.isAuthenticating() && QLKDeviceCredentials::credentials().hasCredentials();
    }));
    EXPECT_EQ(services_->signIns, std::vector<std::string>{kSeededUser});
    EXPECT_EQ(defaults_->objectForKey(kVeltUserEmailKey), plat::Value(kSeededUser));
    // On success both fields are cleared and the error label hidden.
    EXPECT_TRUE(tour.emailField()->text().isEmpty());
    EXPECT_TRUE(tour.passwordField()->text().isEmpty());
    EXPECT_TRUE(tour.errorLabel()->isHidden());
    // The keyring holds what the framework stores (the device's credentials), never the
    // password.
    std::vector<plat::keychain::SecretStore::Stored> items;
    // An empty query lists every item in the test's private keyring.
    ASSERT_EQ(plat::keychain::makeSecretServiceStore()->search({}, &items),
              plat::keychain::errSecSuccess);
    // An empty keyring would let the password checks pass vacuously.
    EXPECT_FALSE(items.empty());
    for (const auto& item : items) {
        const std::string secret(item.secret.begin(), item.secret.end());
        EXPECT_EQ(secret.find(kSeededPassword), std::string::npos);
        for (const auto& [name, value] : item.attributes) {
            EXPECT_EQ(value.find(kSeededPassword), std::string::npos) << name;
        }
    }
    // The popover leaves the tour by itself.
    EXPECT_TRUE(serveUntil([&] {
        return controller_->activeContentViewController() != &tour && controller_->isLoggedIn();
    }));
}

TEST_F(TourTest, ThePasswordIsNeitherShownNorCopiedNorLogged) {
    auto& tour = make();
    const std::string secret = "hunter2-never-in-a-log";
    // Every system-log message, debug ones included, while the test runs.
    auto capture = std::make_shared<plat::CaptureSink>(true, true);
    // The previous sink is kept so it can be put back once the sign-in has finished.
    const auto previousSink = plat::SystemLog::setSink(capture);
    tour.toggleLoginViewWithCompletion({});
    settle();
    QLineEdit* field = tour.passwordField();
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    // The field is flagged as sensitive to input methods as well as echoing bullets.
    EXPECT_TRUE(field->inputMethodHints().testFlag(Qt::ImhSensitiveData));
    field->setText(QString::fromStdString(secret));
    EXPECT_FALSE(field->displayText().contains("hunter2"));
    // The clipboard is seeded so a copy that leaked the password would replace "before".
    QGuiApplication::clipboard()->setText("before");
    field->selectAll();
    field->copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
    // Copying in password mode leaves the field's text intact.
    EXPECT_EQ(field->text(), QString::fromStdString(secret));
    EXPECT_FALSE(field->dragEnabled());
    // Focus puts the insertion point after the text instead of selecting it.
    tour.emailField()->setText(kSeededUser);
    // Tab focus must put the cursor after the text instead of selecting it all.
    tour.emailField()->setFocus(Qt::TabFocusReason);
    EXPECT_FALSE(tour.emailField()->hasSelectedText());
    EXPECT_EQ(tour.emailField()->cursorPosition(), tour.emailField()->text().size());

    // The secret is not the seeded password, so this sign-in fails and logs its failure.
    tour.logInButton()->click();
    ASSERT_TRUE(serveUntil([&] { return !tour.isAuthenticating(); }));
    EXPECT_FALSE(tour.errorLabel()->text().isEmpty());
    plat::SystemLog::setSink(previousSink);
    // Without captured records the no-password check below would prove nothing.
    ASSERT_FALSE(capture->records().empty());
    for (const auto& record : capture->records()) {
        EXPECT_EQ(record.message.find("hunter2"), std::string::npos) << record.message;
    }
    const std::string logFile = readFile(HVLogger::defaultLogsPath());
    // The log file did receive the failure, so the password's absence there is meaningful.
    EXPECT_NE(logFile.find("Login failed"), std::string::npos);
    EXPECT_EQ(logFile.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace velt::tourtest
