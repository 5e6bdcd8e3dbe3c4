/*
 * Builds the popover's tour and login panels from their designer forms, and styles their buttons,
 * fields and images for light or dark appearance. Callers re-run setup(dark) on every appearance
 * change. PanelStrip holds the tour pages side by side in one wide strip and scrolls it by moving
 * the strip by a fractional page position. TourView animates that position through Slide and tells
 * its delegate which arrows to hide. LoginView enables its controls from the fields' contents and
 * an authenticating flag, which the caller sets while a login is in progress.
 */
#include "statuswindow/TourContentView.h"

#include <QContextMenuEvent>
#include <QEvent>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QLabel>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>

#include "StatusWindowArt.h"
#include "StatusWindowViews.h"
#include "plat/system_info.h"
#include "ui/ActionButton.h"
#include "ui/HoverButton.h"
#include "ui/StatusWindowStyle.h"
#include "ui/TimedAnimation.h"
#include "ui_LoginView.h"
#include "ui_TourView.h"
#include "velt/Theme.h"

namespace velt {

namespace {

constexpr double kSlideSeconds = 0.25;
constexpr double kFilledTitleSize = 18.0;
constexpr double kOutlineTitleSize = 12.0;
constexpr QSize kPageImageSize(112, 112);
constexpr QSize kLoginImageSize(64, 64);

QColor rgb(int red, int green, int blue) {
    return QColor(red, green, blue);
}

// Every state of the button shows `text`; `colors` gives the normal, hover and pressed colours.
void setTitles(ui::HoverButton& button, const QString& text, const QFont& font,
               const QColor& normal, const QColor& hover, const QColor& pressed) {
    // The title text goes both into the button's own text and into the three state titles; the
    // accessible name is set to the same string.
    button.setText(text);
    button.normalTitle = ui::ButtonTitle{text, font, normal};
    button.hoverTitle = ui::ButtonTitle{text, font, hover};
    button.pressedTitle = ui::ButtonTitle{text, font, pressed};
    button.setAccessibleName(text);
}

void finishButton(ui::ActionButton& button) {
    // Every filled or outlined button shares this tail: content highlighting, no image, a pointing
    // cursor, and a refresh so the new titles and colours show.
    button.setHighlightsByContents(true);
    button.setImagePosition(ui::HoverButton::ImagePosition::NoImage);
    button.hoverCursor = QCursor(Qt::PointingHandCursor);
    button.refresh();
}

QPixmap pageImage(const char* name, bool dark, QSize size) {
    // The icon is rendered at a fixed pixel size for the current appearance.
    return statuswindow::assetIcon(name, dark).pixmap(size);
}

}  // namespace

// PanelStrip.
PanelStrip::PanelStrip(QWidget* parent) : QWidget(parent) {}

PanelStrip::~PanelStrip() = default;

void PanelStrip::setPanels(QWidget* strip, std::vector<QWidget*> panels, bool mirrored) {
    // The strip and panels are not owned here; both are the form's widgets. Panels are given in
    // left-to-right order, and mirrored lets them be reversed under right-to-left layout.
    strip_ = strip;
    panels_ = std::move(panels);
    mirrored_ = mirrored;
    layoutPanels();
}

void PanelStrip::setPosition(double position) {
    position_ = position;
    if (strip_ != nullptr) {
        // The position is counted in panel widths: the strip is moved left by position × width. At
        // width 300, position 2 places the strip at x = −600, showing the third slot. Fractional
        // positions show two panels in part, which is how the slide animates.
        strip_->move(static_cast<int>(std::lround(-position_ * width())), 0);
    }
}

QRect PanelStrip::stripFrame() const {
    return strip_ != nullptr ? strip_->geometry() : QRect();
}

QWidget* PanelStrip::panelAt(int index) const {
    const int count = static_cast<int>(panels_.size());
    if (index < 0 || index >= count) {
        return nullptr;
    }
    // Under right-to-left layout a mirrored strip fills its slots from the end. With five panels,
    // slot 0 holds the last panel and slot 4 holds the first.
    const bool reversed = mirrored_ && layoutDirection() == Qt::RightToLeft;
    return panels_[static_cast<std::size_t>(reversed ? count - 1 - index : index)];
}

void PanelStrip::layoutPanels() {
    if (strip_ == nullptr) {
        return;
    }
    const int w = width();
    const int h = height();
    // The strip is one panel wide per panel. Each slot gets the strip view's full size, so every
    // page fills the visible area exactly.
    strip_->resize(w * static_cast<int>(panels_.size()), h);
    for (int i = 0; i < static_cast<int>(panels_.size()); ++i) {
        panelAt(i)->setGeometry(i * w, 0, w, h);
    }
    // The stored position is applied again, because the pixel offset depends on the width that may
    // just have changed.
    setPosition(position_);
}

void PanelStrip::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutPanels();
}

void PanelStrip::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LayoutDirectionChange) {
        // A direction change swaps which panel sits in which slot, so all slots are placed again.
        layoutPanels();
    }
}

// Fields.
LoginTextField::LoginTextField(QWidget* parent) : QLineEdit(parent) {}

void LoginTextField::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    // Whatever the focus reason selected, the insertion point goes after the text.
    deselect();
    setCursorPosition(static_cast<int>(text().size()));
}

LoginSecureTextField::LoginSecureTextField(QWidget* parent) : LoginTextField(parent) {
    setEchoMode(QLineEdit::Password);
    // These hints keep input methods from predicting, capitalising or showing the typed
    // characters.
    setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                        Qt::ImhNoAutoUppercase);
    // Dragging is off, so the hidden text cannot be dragged out of the field.
    setDragEnabled(false);
}

void LoginSecureTextField::contextMenuEvent(QContextMenuEvent* event) {
    // No menu at all: nothing of a password is offered to copy, even as a disabled item.
    event->accept();
}

// TourContentView.
TourContentView::TourContentView(QWidget* parent) : QWidget(parent) {}

TourContentView::~TourContentView() = default;

double TourContentView::findFontSizeForText(const QString& text, double width, const QFont& font,
                                            const std::function<double(const QFont&)>& measure) {
    // A font without a point size (one set in pixels) starts from kMinimumFontSize. Empty text or
    // no width returns that start unchanged.
    const double start = font.pointSizeF() > 0 ? font.pointSizeF() : kMinimumFontSize;
    if (width <= 0 || text.isEmpty()) {
        return start;
    }
    const auto widthAt = [&](double size) {
        QFont sized(font);
        sized.setPointSizeF(size);
        // An injected measure replaces the font metrics, which lets the fitting run without real
        // fonts.
        return measure ? measure(sized) : QFontMetricsF(sized).horizontalAdvance(text);
    };
    double size = start;
    const double startWidth = widthAt(size);
    if (startWidth > width) {
        // Too wide: the size drops one point per step until it fits, reaches kMinimumFontSize, or
        // runs out of steps.
        for (int step = 0; step < kMaximumFittingSteps && size > kMinimumFontSize; ++step) {
            size = std::max(size - 1.0, kMinimumFontSize);
            if (widthAt(size) <= width) {
                break;
            }
        }
    } else if (startWidth < width) {
        // Narrower than the width: the size grows one point per step until the text reaches the
        // width, for at most kMaximumFittingSteps steps.
        for (int step = 0; step < kMaximumFittingSteps; ++step) {
            size += 1.0;
            if (widthAt(size) >= width) {
                break;
            }
        }
    }
    // The answer is one point below the size where the search stopped, never below the minimum.
    // For example, starting at 12 with width 100, widths 90, 97 and 104 at 12, 13 and 14 stop the
    // search at 14 and return 13, the last size that stayed under the width.
    return std::max(size - 1.0, kMinimumFontSize);
}

void TourContentView::initBlueStyleButton(ui::ActionButton& button, const QString& key, bool dark) {
    const QString text = statuswindow::localizedText(key.toStdString());
    QFont font = ui::StatusWindowStyle::helveticaNeueWithFace(std::nullopt, 0, kFilledTitleSize)
                     .value_or(ui::StatusWindowStyle::sharedStyle().normalButtonFont());
    font.setPointSizeF(kFilledTitleSize);
    const double width = button.width();
    // The title stays at the fixed filled size unless it is wider than the button's current width;
    // only then is the size fitted. Because this depends on the width, it is run again on every
    // resize.
    if (QFontMetricsF(font).horizontalAdvance(text) > width) {
        font.setPointSizeF(findFontSizeForText(text, width, font));
    }
    setTitles(button, text, font, Qt::white, rgb(241, 243, 244), rgb(185, 214, 231));
    ui::ActionButtonColors colors;
    colors.fillColorNormal = statuswindow::namedColor("actionbutton_fill_color", dark);
    colors.fillColorHover = statuswindow::namedColor("actionbutton_highlight_color", dark);
    colors.fillColorPressed = statuswindow::namedColor("actionbutton_pressed_color", dark);
    button.setColors(colors);
    // The corner radius and the named fills match the login button's filled style.
    button.setCornerRadius(5.5);
    finishButton(button);
}

void TourContentView::initButton(ui::ActionButton& button, const QString& key, bool dark) {
    const QString text = statuswindow::localizedText(key.toStdString());
    QFont font =
        ui::StatusWindowStyle::helveticaNeueWithFace(QStringLiteral("Light"), 0, kOutlineTitleSize)
            .value_or(ui::StatusWindowStyle::sharedStyle().smallButtonFont());
    font.setPointSizeF(kOutlineTitleSize);
    const QColor color = rgb(112, 128, 134);
    // An outlined button keeps one title colour in every state; only its fill and border change.
    setTitles(button, text, font, color, color, color);
    // Dark appearance gets a slightly larger radius and a much thicker stroke.
    button.setCornerRadius(dark ? 7.5 : 7.0);
    button.setPathStroke(dark ? 3.5 : 1.0);
    ui::ActionButtonColors colors;
    // From 10.14 on, the fills and the normal border come from the appearance-aware named colours.
    // Hover and pressed borders are fixed for every system.
    if (plat::SystemInfo::operatingSystemVersion() >= plat::OSVersion{10, 14, 0}) {
        colors.fillColorNormal = statuswindow::namedColor("actionbutton_hollow_fill_color", dark);
        colors.fillColorHover =
            statuswindow::namedColor("actionbutton_hollow_highlight_color", dark);
        colors.fillColorPressed =
            statuswindow::namedColor("actionbutton_hollow_pressed_color", dark);
        colors.borderColorNormal =
            statuswindow::namedColor("actionbutton_normal_border_color", dark);
    } else {
        // Systems before 10.14 have no appearance-dependent colours: fixed ones.
        colors.fillColorNormal = QColor(Qt::transparent);
        colors.fillColorHover = rgb(204, 213, 219);
        colors.fillColorPressed = rgb(187, 182, 204);
        colors.borderColorNormal = rgb(161, 174, 181);
    }
    // The hover and pressed borders are set after the branch, so they apply on every system
    // version.
    colors.borderColorHover = rgb(148, 161, 167);
    colors.borderColorPressed = rgb(163, 176, 181);
    button.setColors(colors);
    finishButton(button);
}

// TourView.
struct TourView::Slide {
    double from = 0;
    double to = 0;
    ui::TimedAnimation animation;
    explicit Slide(TourView& view)
        : animation(kSlideSeconds, [this, &view](double progress) {
              view.ui_->portalContainer->setPosition(from + (to - from) * progress);
          }) {}
};

TourView::TourView(QWidget* parent)
    : TourContentView(parent), ui_(std::make_unique<Ui::TourView>()) {
    ui_->setupUi(this);
    // The Slide is built after setupUi because its callback moves the form's portal container.
    slide_ = std::make_unique<Slide>(*this);
    auto& form = *ui_;
    // Pages are listed landing first; passing true mirrors their slots under right-to-left layout.
    form.portalContainer->setPanels(form.portalContent,
                                    {form.landingPage, form.featurePage1, form.featurePage2,
                                     form.featurePage3, form.featurePage4},
                                    true);
    // The tour opens on the landing page, whose slot index depends on direction.
    form.portalContainer->setPosition(landingIndex());
    // This view filters the sign-up button's events so that a resize can fit its title again.
    form.signUpButton->installEventFilter(this);
    connect(form.signUpButton, &QAbstractButton::clicked, this, [this] { beginTrial(); });
    connect(form.showLoginButton, &QAbstractButton::clicked, this, [this] { showLoginAction(); });
    connect(form.learnMoreButton, &QAbstractButton::clicked, this, [this] { learnMoreAction(); });
    // The tour starts in light appearance; callers run setup again for dark.
    setup(false);
}

TourView::~TourView() = default;

void TourView::setup(bool dark) {
    dark_ = dark;
    auto& form = *ui_;
    initButton(*form.showLoginButton, QStringLiteral("Log in to existing account"), dark);
    // The sign-up title is fitted to the button's current width, which can be too small until
    // layout. The resize filter fits it again later.
    fitSignUpTitle();
    const std::pair<QLabel*, const char*> texts[] = {
        {form.simpleAndSafeDescription,
         "[product] makes security smart. Press one button to enhance your safety online."},
        {form.travelTheWorldDescription,
         "[product] securely transports your Internet connection as if you were in another "
         "country."},
        {form.madeWithLoveDescription,
         "[product] was made with all of your Apple devices in mind. Use one account on iPhone, "
         "iPad, and Mac."},
        {form.reducesBlocksDescription,
         "[product] can help you avoid content blocks and get access to the full web, no matter "
         "where you are."}};
    for (const auto& [label, key] : texts) {
        // Each feature text is branded and given the status font again on every setup.
        label->setText(statuswindow::brandedText(key));
        label->setFont(ui::StatusWindowStyle::sharedStyle().normalStatusFont());
    }
    form.landingImage->setPixmap(pageImage("tour-landing", dark, kPageImageSize));
    const char* images[] = {"tour-feature-secure", "tour-feature-travel", "tour-feature-devices",
                            "tour-feature-unblock"};
    QLabel* imageViews[] = {form.featureImage1, form.featureImage2, form.featureImage3,
                            form.featureImage4};
    // The four feature images line up by index with the four image labels.
    for (std::size_t i = 0; i < 4; ++i) {
        imageViews[i]->setPixmap(pageImage(images[i], dark, kPageImageSize));
    }
    initLearnMoreButton(dark);
}

void TourView::fitSignUpTitle() {
    initBlueStyleButton(*ui_->signUpButton, QStringLiteral("Start free trial"), dark_);
}

bool TourView::eventFilter(QObject* watched, QEvent* event) {
    // The title's size depends on the button's width, known only once laid out.
    if (watched == ui_->signUpButton && event->type() == QEvent::Resize) {
        fitSignUpTitle();
    }
    return TourContentView::eventFilter(watched, event);
}

void TourView::initLearnMoreButton(bool dark) {
    auto& button = *ui_->learnMoreButton;
    const QString text = statuswindow::brandedText("Learn about [product]");
    const QFont& font = ui::StatusWindowStyle::sharedStyle().smallButtonFont();
    setTitles(button, text, font, rgb(130, 146, 158), rgb(112, 128, 134), rgb(112, 128, 134));
    // The arrow images are chosen for the current direction, so in right-to-left layout they point
    // the other way. setup must run again after a direction change to pick them up.
    const Qt::LayoutDirection direction = layoutDirection();
    button.normalImage = statuswindow::assetIcon("tour-learn-more-arrow-normal", dark, direction);
    button.hoverImage = statuswindow::assetIcon("tour-learn-more-arrow-hover", dark, direction);
    button.pressedImage = statuswindow::assetIcon("tour-learn-more-arrow-pressed", dark, direction);
    button.setImagePosition(ui::HoverButton::ImagePosition::ImageTrailing);
    button.setIconSize(QSize(12, 12));
    button.setHighlightsByContents(true);
    button.hoverCursor = QCursor(Qt::PointingHandCursor);
    button.refresh();
}

int TourView::landingIndex() const {
    // Under right-to-left layout the mirrored strip puts the landing page in the last slot.
    return layoutDirection() == Qt::RightToLeft ? kPageCount - 1 : 0;
}

void TourView::slideContentWithIndex(int index, bool animated) {
    // Any slide leaves the login state that showLoginAction sets.
    isLogin_ = false;
    // Indices out of range are clamped to the first or last page, never rejected.
    index = std::clamp(index, 0, kPageCount - 1);
    const bool hidePrevious = index == landingIndex();
    // At either end of the strip the next arrow is hidden; the previous arrow is hidden only on
    // the landing page.
    const bool hideNext = index == 0 || index == kPageCount - 1;
    if (index != landingIndex()) {
        // Leaving the landing page clears the learn-more link's hover, since the pointer's exit
        // from it may never be reported.
        ui_->learnMoreButton->setIsHovering(false);
    }
    if (animated) {
        // An animated slide starts from the current, possibly fractional, position, so a slide
        // interrupted mid-way continues smoothly from where it is.
        slide_->from = ui_->portalContainer->position();
        slide_->to = index;
        slide_->animation.start();
    } else {
        // The running animation is stopped first, so no later frame moves the strip away from the
        // page that was just set.
        slide_->animation.stop();
        ui_->portalContainer->setPosition(index);
    }
    if (delegate() != nullptr) {
        delegate()->hidePreviousAndNext(hidePrevious, hideNext, animated);
    }
}

bool TourView::isSliding() const {
    return slide_->animation.isRunning();
}

void TourView::finishSliding() {
    slide_->animation.finish();
}

QRect TourView::containerFrame() const {
    return ui_->portalContainer->geometry();
}

QRect TourView::contentFrame() const {
    return ui_->portalContainer->stripFrame();
}

QWidget* TourView::portalContentView() const {
    return ui_->portalContent;
}

PanelStrip* TourView::portalContainer() const {
    return ui_->portalContainer;
}

ui::ActionButton* TourView::signUpButton() const {
    return ui_->signUpButton;
}

ui::ActionButton* TourView::showLoginButton() const {
    return ui_->showLoginButton;
}

ui::HoverButton* TourView::learnMoreButton() const {
    return ui_->learnMoreButton;
}

QLabel* TourView::featureText(int page) const {
    // Pages are numbered 1 to 4 for the feature pages; the landing page and any other number give
    // null.
    switch (page) {
        case 1:
            return ui_->simpleAndSafeDescription;
        case 2:
            return ui_->travelTheWorldDescription;
        case 3:
            return ui_->madeWithLoveDescription;
        case 4:
            return ui_->reducesBlocksDescription;
        default:
            return nullptr;
    }
}

QWidget* TourView::pageAt(int index) const {
    return ui_->portalContainer->panelAt(index);
}

void TourView::beginTrial() {
    // Without an opener set, the click does nothing.
    if (openURL_) {
        openURL_(Theme::createAccountURL());
    }
}

void TourView::showLoginAction() {
    // The login state is set before the delegate is told to show the login panel.
    isLogin_ = true;
    if (delegate() != nullptr) {
        delegate()->showLogin();
    }
}

void TourView::learnMoreAction() {
    if (delegate() != nullptr) {
        delegate()->startLearningTutorial();
    }
}

// LoginView.
LoginView::LoginView(QWidget* parent)
    : TourContentView(parent), ui_(std::make_unique<Ui::LoginView>()) {
    ui_->setupUi(this);
    auto& form = *ui_;
    // Placeholder and accessible name share one localized string, so a screen reader announces the
    // same label a sighted user reads.
    form.emailTextField->setPlaceholderText(statuswindow::localizedText("Email"));
    form.emailTextField->setAccessibleName(statuswindow::localizedText("Email"));
    form.passwordTextField->setPlaceholderText(statuswindow::localizedText("Password"));
    form.passwordTextField->setAccessibleName(statuswindow::localizedText("Password"));
    // The error line is hidden until showError gets a non-empty message.
    form.errorLabel->hide();
    connect(form.emailTextField, &QLineEdit::textChanged, this, [this] { updateControls(); });
    connect(form.passwordTextField, &QLineEdit::textChanged, this, [this] { updateControls(); });
    setup(false);
    // The controls are set once here, because no field has changed text yet to trigger it.
    updateControls();
}

LoginView::~LoginView() = default;

void LoginView::setup(bool dark) {
    // The two buttons are the popover's ActionButton and HoverButton rather than DozaKit's
    // CustomButton: a CustomButton takes its colours once, at its one set-up, and shows a press
    // by opacity, while this panel is set up again at every light or dark change with the
    // appearance's fills and titles (as the tour's buttons are), and the forgotten-password
    // button is a text link that highlights as the tour's learn-more link does.
    auto& form = *ui_;
    const QFont& font = ui::StatusWindowStyle::sharedStyle().normalButtonFont();
    setTitles(*form.loginButton, statuswindow::localizedText("Login"), font, Qt::white, Qt::white,
              rgb(185, 214, 231));
    form.loginButton->setCornerRadius(5.5);
    ui::ActionButtonColors colors;
    colors.fillColorNormal = statuswindow::namedColor("actionbutton_fill_color", dark);
    colors.fillColorHover = statuswindow::namedColor("actionbutton_highlight_color", dark);
    colors.fillColorPressed = statuswindow::namedColor("actionbutton_pressed_color", dark);
    form.loginButton->setColors(colors);
    finishButton(*form.loginButton);

    const QFont& small = ui::StatusWindowStyle::sharedStyle().smallButtonFont();
    setTitles(*form.forgotPasswordButton, statuswindow::localizedText("Forgot Password"), small,
              rgb(130, 146, 158), rgb(112, 128, 134), rgb(112, 128, 134));
    form.forgotPasswordButton->setImagePosition(ui::HoverButton::ImagePosition::NoImage);
    form.forgotPasswordButton->setHighlightsByContents(true);
    form.forgotPasswordButton->hoverCursor = QCursor(Qt::PointingHandCursor);
    form.forgotPasswordButton->refresh();

    // The fields in the appearance's colours (the application palette is the light one).
    for (QLineEdit* field : {static_cast<QLineEdit*>(form.emailTextField),
                             static_cast<QLineEdit*>(form.passwordTextField)}) {
        // Each field's palette is built from its own palette, so only the base, text and
        // placeholder colours change.
        QPalette palette = field->palette();
        palette.setColor(
            QPalette::Base,
            dark ? statuswindow::namedColor("status_header_color", true).value_or(Qt::black)
                 : QColor(Qt::white));
        palette.setColor(QPalette::Text,
                         statuswindow::namedColor("primaryText", dark).value_or(Qt::black));
        palette.setColor(QPalette::PlaceholderText,
                         statuswindow::namedColor("gray", dark).value_or(Qt::gray));
        field->setPalette(palette);
    }
    // The login page reuses the tour's landing image at its smaller size.
    form.loginImage->setPixmap(pageImage("tour-landing", dark, kLoginImageSize));
    QPalette errorPalette = form.errorLabel->palette();
    errorPalette.setColor(QPalette::WindowText,
                          statuswindow::namedColor("red", dark).value_or(Qt::red));
    form.errorLabel->setPalette(errorPalette);
}

QLineEdit* LoginView::emailTextField() const {
    return ui_->emailTextField;
}

QLineEdit* LoginView::passwordTextField() const {
    return ui_->passwordTextField;
}

ui::ActionButton* LoginView::loginButton() const {
    return ui_->loginButton;
}

ui::HoverButton* LoginView::forgotPasswordButton() const {
    return ui_->forgotPasswordButton;
}

QLabel* LoginView::errorLabel() const {
    return ui_->errorLabel;
}

bool LoginView::canAuthenticate() const {
    // The email is trimmed before the check but the password is not, so a password made only of
    // spaces still allows a login.
    return !isAuthenticating_ && !ui_->emailTextField->text().trimmed().isEmpty() &&
           !ui_->passwordTextField->text().isEmpty();
}

void LoginView::setIsAuthenticating(bool value) {
    // The flag is set before updateControls reads it through canAuthenticate.
    isAuthenticating_ = value;
    updateControls();
}

void LoginView::showError(const QString& text) {
    ui_->errorLabel->setText(text);
    // An empty message hides the line, so passing an empty string clears a shown error.
    ui_->errorLabel->setVisible(!text.isEmpty());
}

void LoginView::updateControls() {
    auto& form = *ui_;
    // The login button follows canAuthenticate; the fields and the link are disabled only while
    // authenticating, so the user cannot edit them during a login.
    form.loginButton->setEnabled(canAuthenticate());
    form.emailTextField->setEnabled(!isAuthenticating_);
    form.passwordTextField->setEnabled(!isAuthenticating_);
    form.forgotPasswordButton->setEnabled(!isAuthenticating_);
}

}  // namespace velt
