#pragma once
// The two panels of the tour content and their parts:
//   TourView    the five tour pages side by side in a strip that slides under a one-page frame:
//               the landing page (sign-up, show-sign-in and learn-more buttons) and four pages
//               describing the features
//   LoginView   the sign-in form (e-mail, password, "Login", "Forgot Password", the error text)
// Each builds itself from its own layout file ("TourView", "LoginView") when made. Their buttons
// report to a TourContentDelegate (the tour's controller), which owns the behaviour; the panels
// only lay themselves out and style their buttons.
//
// PanelStrip is the clipping frame both slides use: it places its panels side by side, each as
// wide and tall as the frame, and shows the strip at a position (in panels, fractional while a
// slide runs): the strip's x origin is -position x the frame's width.
//
// Main thread only.

#include <QLineEdit>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

class QFont;
class QLabel;

namespace Ui {
class TourView;
class LoginView;
}  // namespace Ui

namespace velt {

namespace ui {
class ActionButton;
class HoverButton;
}  // namespace ui

// What the panels ask of their owner.
class TourContentDelegate {
  public:
    virtual ~TourContentDelegate() = default;
    virtual void showLogin() = 0;
    virtual void startLearningTutorial() = 0;
    virtual void hidePreviousAndNext(bool hidePrevious, bool hideNext, bool animated) = 0;
};

class PanelStrip : public QWidget {
    Q_OBJECT

  public:
    explicit PanelStrip(QWidget* parent = nullptr);
    ~PanelStrip() override;

    // `strip` (a child of this frame) holds `panels` (its children), left to right; with
    // `mirrored`, right to left when the frame's layout direction is right to left.
    void setPanels(QWidget* strip, std::vector<QWidget*> panels, bool mirrored);
    void setPosition(double position);
    double position() const { return position_; }
    // The strip's frame in this frame's coordinates (empty before setPanels).
    QRect stripFrame() const;
    // The panel at strip slot `index` (mirroring applied); nullptr outside the range.
    QWidget* panelAt(int index) const;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void layoutPanels();

    QWidget* strip_ = nullptr;
    std::vector<QWidget*> panels_;
    bool mirrored_ = false;
    double position_ = 0.0;
};

// Fields that put the insertion point after their text when they gain focus, instead of
// selecting it.
class LoginTextField : public QLineEdit {
    Q_OBJECT

  public:
    explicit LoginTextField(QWidget* parent = nullptr);

  protected:
    void focusInEvent(QFocusEvent* event) override;
};

// The password field: no echo, nothing to copy, cut or drag out, never offered to input methods
// as text to learn.
class LoginSecureTextField : public LoginTextField {
    Q_OBJECT

  public:
    explicit LoginSecureTextField(QWidget* parent = nullptr);

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
};

class TourContentView : public QWidget {
    Q_OBJECT

  public:
    // At most this many one-point steps are tried by findFontSizeForText, whatever the font.
    static constexpr int kMaximumFittingSteps = 256;
    static constexpr double kMinimumFontSize = 1.0;

    ~TourContentView() override;

    void setDelegate(TourContentDelegate* delegate) { delegate_ = delegate; }
    TourContentDelegate* delegate() const { return delegate_; }

    // The filled style (the sign-up button): `key` looked up, 18 pt (smaller when that is wider
    // than the button, by findFontSizeForText), white titles (hover 241, 243, 244; pressed 185,
    // 214, 231), the "actionbutton_*" fills without borders, corner radius 5.5.
    static void initBlueStyleButton(ui::ActionButton& button, const QString& key, bool dark);
    // The outline style (the show-sign-in button): `key` looked up in the light face at 12 pt in
    // 112, 128, 134; the hollow asset fills and normal border, hover border 148, 161, 167,
    // pressed border 163, 176, 181; corner radius 7.0 and line width 1.0 (7.5 and 3.5 dark).
    static void initButton(ui::ActionButton& button, const QString& key, bool dark);

    // The point size at which `text` in `font`'s family fills `width`: from the font's size in
    // one-point steps, down while the text is wider than `width`, up while it is narrower; the
    // result is the last size tried less one. No search (the font's own size back) when the
    // width is not positive or the text is empty; never below kMinimumFontSize and never more
    // than kMaximumFittingSteps steps, so a font whose width does not follow its size ends the
    // search too. `measure` gives a font's width of the text (default: the font's metrics).
    static double findFontSizeForText(const QString& text, double width, const QFont& font,
                                      const std::function<double(const QFont&)>& measure = nullptr);

  protected:
    explicit TourContentView(QWidget* parent);

  private:
    TourContentDelegate* delegate_ = nullptr;
};

class TourView : public TourContentView {
    Q_OBJECT

  public:
    static constexpr int kPageCount = 5;

    explicit TourView(QWidget* parent = nullptr);
    ~TourView() override;

    // Texts, styles and images for the appearance; run again when it changes.
    void setup(bool dark);
    void initLearnMoreButton(bool dark);
    // Slides the strip to page `index` (0-4); animated over 0.25 s. Tells the delegate which
    // arrows to hide: previous on the landing page, next on pages 0 and 4.
    void slideContentWithIndex(int index, bool animated);
    // The landing page's index: 0 left to right, 4 right to left.
    int landingIndex() const;
    bool isSliding() const;
    // Ends a running slide at its target at once.
    void finishSliding();

    QRect containerFrame() const;
    QRect contentFrame() const;
    QWidget* portalContentView() const;
    PanelStrip* portalContainer() const;

    bool isLogin() const { return isLogin_; }
    void setIsLogin(bool value) { isLogin_ = value; }

    ui::ActionButton* signUpButton() const;
    ui::ActionButton* showLoginButton() const;
    ui::HoverButton* learnMoreButton() const;
    // The text of feature page 1-4.
    QLabel* featureText(int page) const;
    // The widget of page 0-4 as laid out in the strip (right to left, index 4 is the landing).
    QWidget* pageAt(int index) const;

    // Actions.
    void beginTrial();
    void showLoginAction();
    void learnMoreAction();

    // Opens an address (the application's browser by default; tests record).
    void setOpenURL(std::function<void(const std::string&)> open) { openURL_ = std::move(open); }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void fitSignUpTitle();

    std::unique_ptr<Ui::TourView> ui_;
    bool isLogin_ = false;
    bool dark_ = false;
    struct Slide;
    std::unique_ptr<Slide> slide_;
    std::function<void(const std::string&)> openURL_;
};

class LoginView : public TourContentView {
    Q_OBJECT

  public:
    explicit LoginView(QWidget* parent = nullptr);
    ~LoginView() override;

    void setup(bool dark);

    QLineEdit* emailTextField() const;
    QLineEdit* passwordTextField() const;
    ui::ActionButton* loginButton() const;
    ui::HoverButton* forgotPasswordButton() const;
    QLabel* errorLabel() const;

    // While set, the fields and buttons are disabled.
    void setIsAuthenticating(bool value);
    bool isAuthenticating() const { return isAuthenticating_; }
    // Not while authenticating; otherwise both fields hold text (the e-mail address other than
    // blanks).
    bool canAuthenticate() const;
    // Shows `text` (plain) under the fields; an empty text hides it.
    void showError(const QString& text);

  private:
    void updateControls();

    std::unique_ptr<Ui::LoginView> ui_;
    bool isAuthenticating_ = false;
};

}  // namespace velt

// Class names the layout files use.
using PanelStrip = velt::PanelStrip;
using LoginTextField = velt::LoginTextField;
using LoginSecureTextField = velt::LoginSecureTextField;
using TourView = velt::TourView;
using LoginView = velt::LoginView;
