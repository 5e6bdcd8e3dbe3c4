/*
 * Runs the first-run tour: a paged TourView of features and a LoginView sit side by side in the
 * PanelStrip `mainContentainerView`, with previous and next arrow buttons floating over them.
 * `currentFeatureIndex_` and `state_` (1 while the sign-in form is slid in, 0 otherwise) are the
 * state every method reads; `step` moves the index and slides the tour pages, while `showLogin`
 * and `hideLoginView` slide the strip between positions 0 and 1 and fade arrows through their
 * ArrowFade. Each such change rebuilds the accessibility outlets, and the index, state and
 * authenticating flag are published through will/didChangeValueForKey and `valueForKey`. Sign-in
 * goes through `owner().services()`, and its reply is dropped once `alive_` has expired.
 */
#include "statuswindow/StatusWindowTourViewController.h"

#include <QAccessible>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <algorithm>

#include "StatusWindowArt.h"
#include "StatusWindowViews.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKAccountStatus.h"
#include "statuswindow/StatusWindowController.h"
#include "ui/Binding.h"
#include "ui/TimedAnimation.h"
#include "ui_StatusWindowTourViewController.h"
#include "velt/Theme.h"

namespace velt {

namespace {

// The text a failed sign-in shows: what went wrong, then what to do about it.
QString errorText(const plat::Error& error) {
    // The result is the description alone when the suggestion is absent or empty; otherwise it is,
    // for example, "Wrong password\nTry again".
    QString text = QString::fromStdString(error.localizedDescription());
    if (const auto suggestion = error.localizedRecoverySuggestion();
        suggestion && !suggestion->empty()) {
        text += QLatin1Char('\n') + QString::fromStdString(*suggestion);
    }
    return text;
}

}  // namespace

// An arrow's opacity and the fade that changes it.
struct StatusWindowTourViewController::ArrowFade {
    QGraphicsOpacityEffect* effect;
    // Start and end opacity of the current fade, set by `fadeArrow` before each start; the
    // animation interpolates between them, so from 1 to 0 at progress 0.25 gives 0.75.
    double from = 0;
    double to = 0;
    // Read when the fade completes, so the arrow ends visible exactly when this is false.
    bool hideWhenDone = false;
    ui::TimedAnimation animation;

    // Both callbacks capture `this` and the arrow by reference, so the fade must stay where it is
    // built (it is held by unique_ptr) and the arrow must outlive it.
    ArrowFade(ui::HoverButton& arrow)
        : effect(new QGraphicsOpacityEffect(&arrow)),  // owned by the arrow
          animation(
              kSlideSeconds,
              [this](double progress) { effect->setOpacity(from + (to - from) * progress); },
              [this, &arrow] { arrow.setVisible(!hideWhenDone); }) {
        // The opacity takes effect only once the effect is installed on the arrow.
        arrow.setGraphicsEffect(effect);
    }
};

// The generated form plus the animation state that `fadeArrow` and `slideMain` reuse on every
// transition.
struct StatusWindowTourViewController::Ui {
    ::Ui::StatusWindowTourViewController form;
    std::unique_ptr<ArrowFade> previousFade;
    std::unique_ptr<ArrowFade> nextFade;
    // Start and end positions of the strip slide; 0 shows the tour and 1 the sign-in form, as
    // `slideMain` is called with those values.
    double mainFrom = 0;
    double mainTo = 0;
    std::unique_ptr<ui::TimedAnimation> mainSlide;
    // The direction last applied, so a LayoutDirectionChange event that leaves the direction as it
    // was changes nothing.
    Qt::LayoutDirection direction = Qt::LeftToRight;

    // Matches by address: any button other than the previous arrow gets the next arrow's fade.
    ArrowFade& fade(const ui::HoverButton& arrow) {
        return &arrow == form.previousFeatureButton ? *previousFade : *nextFade;
    }
};

// Follows the root view's layout direction: the pages mirror when it changes.
class TourDirectionWatcher final : public QObject {
  public:
    TourDirectionWatcher(QObject* parent, std::function<void()> changed)
        : QObject(parent), changed_(std::move(changed)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::LayoutDirectionChange) {
            changed_();
        }
        // Never consumes the event, so the view still handles the direction change itself.
        return QObject::eventFilter(watched, event);
    }

  private:
    std::function<void()> changed_;
};

StatusWindowTourViewController::StatusWindowTourViewController(StatusWindowController& owner)
    : StatusWindowViewController(owner), ui_(std::make_unique<Ui>()) {
    auto view = std::make_unique<StatusWindowTourView>();
    ui_->form.setupUi(view.get());
    auto& form = ui_->form;
    // The fades need the arrows, so they are built only after `setupUi` has created the buttons.
    ui_->previousFade = std::make_unique<ArrowFade>(*form.previousFeatureButton);
    ui_->nextFade = std::make_unique<ArrowFade>(*form.nextFeatureButton);
    ui_->mainSlide = std::make_unique<ui::TimedAnimation>(kSlideSeconds, [this](double progress) {
        ui_->form.mainContentainerView->setPosition(ui_->mainFrom +
                                                    (ui_->mainTo - ui_->mainFrom) * progress);
    });
    // The arrows float over the pages.
    form.previousFeatureButton->raise();
    form.nextFeatureButton->raise();
    form.mainContentainerView->setPanels(form.mainContentView, {form.tourView, form.loginView},
                                         false);
    form.tourView->setDelegate(this);
    form.loginView->setDelegate(this);
    form.tourView->setOpenURL([this](const std::string& url) {
        if (this->owner().services() != nullptr) {
            this->owner().services()->openURL(url);
        }
    });
    auto* panel = form.loginView;
    // Three routes lead to the same sign-in: the button and Return in either field.
    connect(panel->loginButton(), &QAbstractButton::clicked, this, [this] { login(); });
    connect(panel->emailTextField(), &QLineEdit::returnPressed, this, [this] { login(); });
    connect(panel->passwordTextField(), &QLineEdit::returnPressed, this, [this] { login(); });
    connect(panel->forgotPasswordButton(), &QAbstractButton::clicked, this, [this] {
        if (this->owner().services() != nullptr) {
            this->owner().services()->openURL(Theme::manageAccountURL());
        }
    });
    connect(form.previousFeatureButton, &QAbstractButton::clicked, this,
            [this] { previousFeature(); });
    connect(form.nextFeatureButton, &QAbstractButton::clicked, this, [this] { nextFeature(); });

    // Wake-up: the landing page of the layout direction, no arrows, the tour shown.
    ui_->direction = view->layoutDirection();
    // The landing index depends on the direction just stored, so the direction is read first.
    currentFeatureIndex_ = form.tourView->landingIndex();
    form.tourView->slideContentWithIndex(currentFeatureIndex_, false);
    initNavigationButtons(false);
    // The watcher is parented to the view and so goes away with it.
    view->installEventFilter(new TourDirectionWatcher(view.get(), [this] {
        const Qt::LayoutDirection now = this->view()->layoutDirection();
        if (now == ui_->direction) {
            return;
        }
        ui_->direction = now;
        // The same page stays shown, at its mirrored index.
        finishAnimations();
        willChangeValueForKey("currentFeatureIndex");
        // With 5 pages, index 1 becomes 3, the same page counted from the other end.
        currentFeatureIndex_ = kPageCount - 1 - currentFeatureIndex_;
        didChangeValueForKey("currentFeatureIndex");
        // Sliding the tour content does not restore the sign-in arrows, so they are set again
        // below without animation: previous shown, next hidden, as `showLogin` leaves them.
        const bool loginShown = state_ == 1;
        ui_->form.tourView->slideContentWithIndex(currentFeatureIndex_, false);
        if (loginShown) {
            hidePreviousAndNext(false, true, false);
        }
        const bool dark = this->owner().isDarkMode();
        // The arrow icons are drawn per direction, so they are reloaded in the new one.
        initNavigationButtons(dark);
        ui_->form.tourView->initLearnMoreButton(dark);
    }));
    // `updateAccessibility` returns early without a view, so the view must be set first.
    setView(std::move(view));
    updateAccessibility();

    // The tour keeps its own background, in the appearance's variant.
    ui::Binding::bind(form.tourView, owner, "isDarkMode", [this, &owner](const plat::Value&) {
        const bool dark = owner.isDarkMode();
        setBackgroundColor(statuswindow::namedColor("status_window_background_color", dark));
        ui_->form.tourView->setup(dark);
        ui_->form.loginView->setup(dark);
        initNavigationButtons(dark);
        QPalette palette = this->view()->palette();
        // Black stands in when the colour table has no primary text colour.
        palette.setColor(QPalette::WindowText,
                         statuswindow::namedColor("primaryText", dark).value_or(Qt::black));
        this->view()->setPalette(palette);
    });
}

StatusWindowTourViewController::~StatusWindowTourViewController() = default;

// Gives each arrow its normal, hover and pressed images for the appearance and the current
// direction; called at construction, on each direction change and on each appearance change.
void StatusWindowTourViewController::initNavigationButtons(bool dark) {
    const Qt::LayoutDirection direction = ui_->direction;
    const std::pair<ui::HoverButton*, std::string> arrows[] = {
        {ui_->form.previousFeatureButton, "tour-previous"},
        {ui_->form.nextFeatureButton, "tour-next"}};
    for (const auto& [arrow, base] : arrows) {
        // For example "tour-next" yields "tour-next-normal", "tour-next-hover" and
        // "tour-next-pressed".
        arrow->normalImage = statuswindow::assetIcon(base + "-normal", dark, direction);
        arrow->hoverImage = statuswindow::assetIcon(base + "-hover", dark, direction);
        arrow->pressedImage = statuswindow::assetIcon(base + "-pressed", dark, direction);
        arrow->setImagePosition(ui::HoverButton::ImagePosition::ImageOnly);
        arrow->setHighlightsByContents(true);
        arrow->hoverCursor = QCursor(Qt::PointingHandCursor);
        arrow->refresh();
    }
    ui_->form.previousFeatureButton->setAccessibleName(statuswindow::localizedText("Previous"));
    ui_->form.nextFeatureButton->setAccessibleName(statuswindow::localizedText("Next"));
}

PanelStrip* StatusWindowTourViewController::mainContentainerView() const {
    return ui_->form.mainContentainerView;
}
QWidget* StatusWindowTourViewController::mainContentView() const {
    return ui_->form.mainContentView;
}
TourView* StatusWindowTourViewController::tourView() const {
    return ui_->form.tourView;
}
LoginView* StatusWindowTourViewController::loginView() const {
    return ui_->form.loginView;
}
ui::HoverButton* StatusWindowTourViewController::previousFeatureButton() const {
    return ui_->form.previousFeatureButton;
}
ui::HoverButton* StatusWindowTourViewController::nextFeatureButton() const {
    return ui_->form.nextFeatureButton;
}
QLineEdit* StatusWindowTourViewController::emailField() const {
    return ui_->form.loginView->emailTextField();
}
QLineEdit* StatusWindowTourViewController::passwordField() const {
    return ui_->form.loginView->passwordTextField();
}
ui::ActionButton* StatusWindowTourViewController::logInButton() const {
    return ui_->form.loginView->loginButton();
}
QLabel* StatusWindowTourViewController::errorLabel() const {
    return ui_->form.loginView->errorLabel();
}

double StatusWindowTourViewController::alphaValue(const ui::HoverButton& arrow) const {
    // Mid-fade this is a value between the fade's start and end opacity.
    return ui_->fade(arrow).effect->opacity();
}

bool StatusWindowTourViewController::isAuthenticating() const {
    return ui_->form.loginView->isAuthenticating();
}

bool StatusWindowTourViewController::isAnimating() const {
    return ui_->mainSlide->isRunning() || ui_->form.tourView->isSliding() ||
           ui_->previousFade->animation.isRunning() || ui_->nextFade->animation.isRunning();
}

// Brings all four animations to their end at once, so a following jump, such as the mirroring on a
// direction change, starts from settled positions.
void StatusWindowTourViewController::finishAnimations() {
    ui_->mainSlide->finish();
    ui_->form.tourView->finishSliding();
    ui_->previousFade->animation.finish();
    ui_->nextFade->animation.finish();
}

void StatusWindowTourViewController::setState(int state) {
    // An unchanged state sends no notification and skips the accessibility and touch bar updates.
    if (state == state_) {
        return;
    }
    willChangeValueForKey("state");
    state_ = state;
    didChangeValueForKey("state");
    updateAccessibility();
    if (delegate_ != nullptr) {
        delegate_->updateTouchBar();
    }
}

void StatusWindowTourViewController::step(int delta) {
    // A step is visual: in right-to-left the index moves the other way, so from index 2 a step of
    // +1 targets 1.
    const bool rightToLeft = view()->layoutDirection() == Qt::RightToLeft;
    const int target = currentFeatureIndex_ + (rightToLeft ? -delta : delta);
    // Past either end the step is ignored, so an arrow at the last page does nothing.
    if (target < 0 || target >= kPageCount) {
        return;
    }
    willChangeValueForKey("currentFeatureIndex");
    currentFeatureIndex_ = target;
    didChangeValueForKey("currentFeatureIndex");
    ui_->form.tourView->slideContentWithIndex(target, true);
    updateAccessibility();
}

void StatusWindowTourViewController::nextFeature() {
    // While the sign-in form is shown, the next arrow does nothing.
    if (state_ == 1) {
        return;
    }
    step(1);
}

void StatusWindowTourViewController::previousFeature() {
    // While the sign-in panel is shown the previous arrow is its way back, however it was opened.
    if (state_ == 1 || ui_->form.tourView->isLogin()) {
        // `hideLoginView` returns at once when `state_` is 0, so if only the tour view's login
        // flag was set, clearing it is all that happens.
        ui_->form.tourView->setIsLogin(false);
        hideLoginView();
        return;
    }
    step(-1);
}

void StatusWindowTourViewController::startLearningTutorial() {
    // Moves one page in reading direction, exactly as the next arrow does.
    nextFeature();
}

void StatusWindowTourViewController::fadeArrow(ui::HoverButton& arrow, double alpha,
                                               bool hideWhenDone, bool animated) {
    ArrowFade& fade = ui_->fade(arrow);
    fade.hideWhenDone = hideWhenDone;
    if (!hideWhenDone) {
        arrow.show();
    }
    // A hidden arrow is not a target for the pointer while it fades out.
    arrow.setEnabled(!hideWhenDone);
    if (!animated) {
        // Without a fade a transparent arrow is hidden too: nothing left for the pointer or for
        // assistive technology to find.
        fade.animation.stop();
        fade.effect->setOpacity(alpha);
        arrow.setVisible(!hideWhenDone);
        return;
    }
    // Starts from the current opacity, so a fade reversed midway continues from where it stood
    // instead of jumping.
    fade.from = fade.effect->opacity();
    fade.to = alpha;
    fade.animation.start();
}

void StatusWindowTourViewController::hidePreviousAndNext(bool hidePrevious, bool hideNext,
                                                         bool animated) {
    // Each arrow goes fully opaque or fully transparent, and a transparent one ends hidden and
    // disabled.
    fadeArrow(*ui_->form.previousFeatureButton, hidePrevious ? 0.0 : 1.0, hidePrevious, animated);
    fadeArrow(*ui_->form.nextFeatureButton, hideNext ? 0.0 : 1.0, hideNext, animated);
    updateAccessibility();
}

void StatusWindowTourViewController::slideMain(double to) {
    // Starts from the current position, so a slide reversed midway continues smoothly.
    ui_->mainFrom = ui_->form.mainContentainerView->position();
    ui_->mainTo = to;
    ui_->mainSlide->start();
}

void StatusWindowTourViewController::showLogin() {
    if (state_ == 1) {
        return;
    }
    // The tour page is settled first so it does not keep moving behind the sliding form.
    ui_->form.tourView->finishSliding();
    slideMain(1.0);
    // The previous arrow becomes the way back from the form.
    fadeArrow(*ui_->form.previousFeatureButton, 1.0, false, true);
    // At index 0 the next arrow is left as it is; at any other index it fades out.
    if (currentFeatureIndex_ != 0) {
        fadeArrow(*ui_->form.nextFeatureButton, 0.0, true, true);
    }
    setState(1);
    // Typing goes to the form that slides in.
    if (view()->isVisible()) {
        emailField()->setFocus(Qt::OtherFocusReason);
    }
}

void StatusWindowTourViewController::hideLoginView() {
    if (state_ == 0) {
        return;
    }
    // With 5 pages and landing 0, last is 4: at 0 the previous arrow fades out, at 4 the next
    // arrow stays hidden, and at 1 to 3 the next arrow fades back in.
    const int landing = ui_->form.tourView->landingIndex();
    const int last = kPageCount - 1 - landing;
    if (currentFeatureIndex_ == landing) {
        fadeArrow(*ui_->form.previousFeatureButton, 0.0, true, true);
    } else if (currentFeatureIndex_ != last) {
        fadeArrow(*ui_->form.nextFeatureButton, 1.0, false, true);
    }
    slideMain(0.0);
    // Clearing focus keeps typing from reaching the form as it slides away.
    if (QWidget* focused = view()->focusWidget(); focused != nullptr) {
        focused->clearFocus();
    }
    setState(0);
}

void StatusWindowTourViewController::toggleLoginViewWithCompletion(
    std::function<void()> completion) {
    if (state_ == 0) {
        showLogin();
    } else {
        hideLoginView();
    }
    // The completion runs straight after the transition starts, not when its animations end.
    if (completion) {
        completion();
    }
}

void StatusWindowTourViewController::performLogin() {
    login();
}

void StatusWindowTourViewController::viewWillAppear() {
    if (state_ == 1) {
        // While the form is shown it takes the keyboard; otherwise no control of the tour keeps
        // focus.
        emailField()->setFocus(Qt::PopupFocusReason);
    } else if (QWidget* focused = view()->focusWidget(); focused != nullptr) {
        focused->clearFocus();
    }
}

// The flag itself lives in the login view; this controller only publishes its changes.
void StatusWindowTourViewController::setIsAuthenticating(bool value) {
    if (value == isAuthenticating()) {
        return;
    }
    willChangeValueForKey("isAuthenticating");
    ui_->form.loginView->setIsAuthenticating(value);
    didChangeValueForKey("isAuthenticating");
}

void StatusWindowTourViewController::login() {
    LoginView& form = *ui_->form.loginView;
    // Without services or while the form cannot authenticate, nothing is sent and no flag changes.
    if (!form.canAuthenticate() || owner().services() == nullptr) {
        return;
    }
    // The address sent is the one kept, whatever reaches the field while the request runs.
    const std::string email = form.emailTextField()->text().trimmed().toStdString();
    // An earlier error is cleared before the new attempt.
    form.showError({});
    setIsAuthenticating(true);
    owner().services()->signIn(
        email, form.passwordTextField()->text().toStdString(),
        [this, email, alive = std::weak_ptr<int>(alive_)](std::optional<plat::Error> error) {
            // `alive_` expires with the controller, so a reply arriving after it is gone touches
            // nothing.
            if (!alive.lock()) {
                return;
            }
            setIsAuthenticating(false);
            LoginView& form = *ui_->form.loginView;
            if (error) {
                form.showError(errorText(*error));
                // Focus and selection on the password let the user retype it straight over the
                // wrong one.
                form.passwordTextField()->setFocus(Qt::OtherFocusReason);
                form.passwordTextField()->selectAll();
                return;
            }
            // The trimmed address captured at send time is stored, then both fields are cleared.
            owner().defaults().setObject(plat::Value(email), kVeltUserEmailKey);
            form.emailTextField()->clear();
            form.passwordTextField()->clear();
        });
}

void StatusWindowTourViewController::updateAccessibility() {
    auto* root = static_cast<StatusWindowTourView*>(view());
    if (root == nullptr) {
        return;
    }
    auto& form = ui_->form;
    std::vector<QPointer<QWidget>> outlets;
    // The outlets follow what is on screen: the sign-in form and its back arrow, the landing
    // page's three buttons, or a feature page with both arrows.
    if (state_ == 1) {
        LoginView& login = *form.loginView;
        outlets = {login.emailTextField(),       login.passwordTextField(),
                   login.errorLabel(),           login.loginButton(),
                   login.forgotPasswordButton(), form.previousFeatureButton};
    } else if (currentFeatureIndex_ == form.tourView->landingIndex()) {
        outlets = {form.tourView->signUpButton(), form.tourView->showLoginButton(),
                   form.tourView->learnMoreButton()};
    } else {
        // The distance from the landing page numbers feature pages alike in both directions:
        // landing 0 and index 2, or landing 4 and index 2, both give page 2.
        const int page = std::abs(currentFeatureIndex_ - form.tourView->landingIndex());
        outlets = {form.tourView->featureText(page), form.previousFeatureButton,
                   form.nextFeatureButton};
    }
    root->setAccessibilityOutlets(std::move(outlets));
    // ObjectReorder tells assistive technology that the set of children changed.
    QAccessibleEvent event(root, QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&event);
}

plat::Value StatusWindowTourViewController::valueForKey(std::string_view key) const {
    if (key == "state") {
        // The int members are widened to the 64-bit integers Value carries; unknown keys fall
        // through to the base.
        return plat::Value(std::int64_t{state_});
    }
    if (key == "currentFeatureIndex") {
        return plat::Value(std::int64_t{currentFeatureIndex_});
    }
    if (key == "isAuthenticating") {
        return plat::Value(isAuthenticating());
    }
    return StatusWindowViewController::valueForKey(key);
}

}  // namespace velt
