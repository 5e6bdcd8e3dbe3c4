#pragma once
// The popover's content while nobody is signed in: five tour pages paged with previous and next
// arrows, and the sign-in panel that slides in beside them.
//
// Pages: the landing page (sign-up, "Log in to existing account", "Learn about ...") and four
// feature pages. Left to right the landing page is page 0 and "next" goes up; right to left
// (the view's layout direction at construction) the pages are mirrored: the landing page is page
// 4, "next" goes down, and the arrows use their "-flipped" images. The previous arrow is hidden
// on the landing page, the next arrow on pages 0 and 4; the learn-more link enters the tour.
// A page turn slides the pages over 0.25 s (ease in, ease out).
//
// Sign-in: showLogin() slides the sign-in panel in from the right over 0.25 s (state 1), the
// previous arrow showing as the way back; hideLoginView() (or the previous arrow, however the
// panel was opened) slides back to the page that was shown (state 0). login() sends the fields'
// address (without surrounding blanks) and password through the application's services; while
// the request runs the fields and buttons are disabled and a second request cannot start. On
// success the address that was sent (not what the field holds when the answer comes) becomes
// the user default VeltUserEmailKey and both fields are emptied; a failure shows the error's
// description and recovery suggestion as plain text and keeps the fields. The password is kept
// nowhere but in its field and the request.
//
// Observable keys: those of every content, "state" (0 tour, 1 sign-in), "currentFeatureIndex"
// and "isAuthenticating". The delegate (the popover controller, not owned) is told to rebuild
// its Touch Bar whenever the state changes.
//
// Animations run on the platform main run loop's timers (tests step its clock). Main thread
// only. Lives as long as the popover controller that made it; it keeps its page and state when
// the popover closes and opens again.

#include <functional>
#include <memory>

#include "statuswindow/StatusWindowViewControllers.h"
#include "statuswindow/TourContentView.h"

class QLabel;
class QLineEdit;

namespace velt {

class PanelStrip;

class StatusWindowTourViewDelegate {
  public:
    virtual ~StatusWindowTourViewDelegate() = default;
    virtual void updateTouchBar() = 0;
};

class StatusWindowTourViewController final : public StatusWindowViewController,
                                             public TourContentDelegate {
    Q_OBJECT

  public:
    static constexpr int kPageCount = TourView::kPageCount;
    static constexpr double kSlideSeconds = 0.25;

    explicit StatusWindowTourViewController(StatusWindowController& owner);
    ~StatusWindowTourViewController() override;
    std::string name() const override { return "StatusWindowTourViewController"; }

    void setDelegate(StatusWindowTourViewDelegate* delegate) { delegate_ = delegate; }

    // 0 the tour pages, 1 the sign-in panel.
    int state() const { return state_; }
    // The tour page shown, 0-4.
    int currentFeatureIndex() const { return currentFeatureIndex_; }
    bool isAuthenticating() const;
    // A slide or an arrow fade is running.
    bool isAnimating() const;
    // Ends every running slide and fade at its target.
    void finishAnimations();

    // Outlets (owned by the view).
    PanelStrip* mainContentainerView() const;
    QWidget* mainContentView() const;
    TourView* tourView() const;
    LoginView* loginView() const;
    ui::HoverButton* previousFeatureButton() const;
    ui::HoverButton* nextFeatureButton() const;
    // An arrow's opacity (0 transparent, 1 opaque).
    double alphaValue(const ui::HoverButton& arrow) const;

    // The sign-in panel's parts, under the names the popover's other code uses.
    QLineEdit* emailField() const;
    QLineEdit* passwordField() const;
    ui::ActionButton* logInButton() const;
    QLabel* errorLabel() const;

    // Actions.
    void previousFeature();
    void nextFeature();
    void showLogin() override;
    void hideLoginView();
    void startLearningTutorial() override;
    void hidePreviousAndNext(bool hidePrevious, bool hideNext, bool animated) override;
    // Shows the sign-in panel in the tour state, returns to the tour otherwise; calls completion
    // at once (before the slide ends).
    void toggleLoginViewWithCompletion(std::function<void()> completion);
    // The sign-in button's action, as the Touch Bar's "Login" sends it.
    void performLogin();
    void login();

    // Before the popover shows: typing goes to the e-mail field while the sign-in panel is
    // shown; on the tour nothing holds the keyboard focus.
    void viewWillAppear();

    plat::Value valueForKey(std::string_view key) const override;

  private:
    struct Ui;
    struct ArrowFade;

    void initNavigationButtons(bool dark);
    void setState(int state);
    void step(int delta);
    void slideMain(double to);
    void fadeArrow(ui::HoverButton& arrow, double alpha, bool hideWhenDone, bool animated);
    void updateAccessibility();
    void setIsAuthenticating(bool value);

    std::unique_ptr<Ui> ui_;
    StatusWindowTourViewDelegate* delegate_ = nullptr;
    int state_ = 0;
    int currentFeatureIndex_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velt
