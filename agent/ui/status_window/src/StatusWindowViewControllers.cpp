/*
 * Builds the popover's content controllers: a base that holds the owner, the view, an optional
 * background colour and the client status content, and publishes the colour by key; a standard
 * controller with status image, attributed message, connect button and account button; and a
 * no-network controller with title, messages and help button. Each builds its view from a
 * generated form, binds to the owner's `statusImage` and `isDarkMode`, and, once
 * `setClientStatusContent` is called, to the content's properties. Those bindings call update
 * methods that restyle buttons with the colour family's title colours. The connection status (0, 1
 * or 2) picks the connect button's title key and whether it is hollow.
 */
#include "statuswindow/StatusWindowViewControllers.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>

#include "StatusWindowArt.h"
#include "StatusWindowViews.h"
#include "plat/localizer.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKAccountStatus.h"
#include "qlnkit/QLKClientStatusContent.h"
#include "qlnkit/QLKColor.h"
#include "qlnkit/QLKSimpleTemplate.h"
#include "statuswindow/StatusWindowController.h"
#include "statuswindow/StatusWindowViews.h"
#include "ui/Binding.h"
#include "ui/StatusWindowStyle.h"
#include "ui_StatusWindowNoInternetViewController.h"
#include "ui_StatusWindowStandardViewController.h"
#include "velt/Theme.h"

namespace velt {

namespace {

using statuswindow::brandedText;

QString text(std::string_view key) {
    return statuswindow::localizedText(key);
}

// Shows `image` in `view` unless it shows it already: the popover's opening and closing announce
// the status image again with the same image, and setting it anew would lay the content out
// again at every opening, before its first frame.
void showStatusImage(QLabel& view, const QPixmap& image) {
    // Pixmaps with the same cache key are the same image, so equal keys mean nothing to redraw.
    if (view.pixmap().cacheKey() != image.cacheKey()) {
        view.setPixmap(image);
    }
}

// The runs of an attributed message: strong where the template engine marked them strong.
std::vector<StatusMessageRun> messageRuns(const QLKAttributedString& message) {
    std::vector<StatusMessageRun> runs;
    for (const auto& run : message.runs()) {
        const auto found = run.attributes.find(QLKTemplateStrongAttribute);
        // A run is strong only when the attribute is present and its value is true; a missing or
        // false attribute gives plain text.
        const bool strong = found != run.attributes.end() && found->second.boolValue() == true;
        // Invalid UTF-8 from the service shows as replacement characters, never as bytes.
        runs.push_back(
            {QString::fromUtf8(run.text.data(), static_cast<qsizetype>(run.text.size())), strong});
    }
    return runs;
}

std::uint64_t connectionStatus(const QLKClientStatusContent* content) {
    const auto& status = content ? content->clientStatus() : nullptr;
    // Missing content or status reads as 0, the state titled "Secure my connection" that draws
    // solid.
    return status ? status->veltConnectionStatus() : 0;
}

// A button title's colour in each state: the colour family's button-title colours, white for
// any the family does not give (or names a colour the table lacks).
struct TitleColors {
    QColor normal = Qt::white;
    QColor hover = Qt::white;
    QColor pressed = Qt::white;
};

// Each state resolves on its own, so a family giving only a normal colour still gets white hover
// and pressed titles; no family at all gives all white.
TitleColors familyTitleColors(const QLKClientStatusContent* content, bool dark) {
    TitleColors colors;
    const auto& family = content ? content->colorFamily() : nullptr;
    if (!family) {
        return colors;
    }
    auto resolve = [dark](const std::optional<QLKColor>& color) {
        // A colour that resolves to an invalid QColor falls back to white like an absent one.
        const QColor resolved = color ? statuswindow::resolveColor(*color, dark) : QColor();
        return resolved.isValid() ? resolved : QColor(Qt::white);
    };
    colors.normal = resolve(family->buttonTitle());
    colors.hover = resolve(family->buttonTitleHover());
    colors.pressed = resolve(family->buttonTitlePressed());
    return colors;
}

// The popover's big buttons: one title in the normal button font, coloured per state; the
// pressed title shows while the button is held down.
void setStateTitles(ui::ActionButton& button, const QString& title, const TitleColors& colors) {
    const QFont& font = ui::StatusWindowStyle::sharedStyle().normalButtonFont();
    button.setHighlightsByContents(true);
    statuswindow::setButtonTitle(button, title, colors.normal, colors.hover, font);
    button.pressedTitle = ui::ButtonTitle{title, font, colors.pressed};
    button.refresh();
}

}  // namespace

// Base.
StatusWindowViewController::StatusWindowViewController(StatusWindowController& owner)
    : owner_(owner) {}

StatusWindowViewController::~StatusWindowViewController() = default;

void StatusWindowViewController::setView(std::unique_ptr<QWidget> view) {
    // Takes ownership; any previous view is destroyed here.
    view_ = std::move(view);
}

void StatusWindowViewController::setBackgroundColor(std::optional<QColor> color) {
    // An equal colour, including unset to unset, sends no notification.
    if (color == backgroundColor_) {
        return;
    }
    willChangeValueForKey("backgroundColor");
    backgroundColor_ = std::move(color);
    didChangeValueForKey("backgroundColor");
}

void StatusWindowViewController::setClientStatusContent(QLKClientStatusContent* content) {
    content_ = content;
}

plat::Value StatusWindowViewController::valueForKey(std::string_view key) const {
    if (key == "backgroundColor") {
        // The colour is published as ARGB hex text such as "#ff1a2b3c"; unset, or any key other
        // than "backgroundColor", gives an empty Value.
        return backgroundColor_ ? plat::Value(backgroundColor_->name(QColor::HexArgb).toStdString())
                                : plat::Value();
    }
    return {};
}

// Standard content.
struct StatusWindowStandardViewController::Ui {
    ::Ui::StatusWindowStandardViewController form;
};

StatusWindowStandardViewController::StatusWindowStandardViewController(
    StatusWindowController& owner)
    : StatusWindowViewController(owner), ui_(std::make_unique<Ui>()) {
    auto view = std::make_unique<StatusWindowStandardView>();
    ui_->form.setupUi(view.get());
    auto& form = ui_->form;
    // The outlets are the message and the two buttons, in that order.
    view->setAccessibilityOutlets(
        {form.statusMessage, form.connectButton, form.manageAccountButton});
    const QFont& small = ui::StatusWindowStyle::sharedStyle().smallButtonFont();
    QColor hover = Qt::white;
    // The account button's title dims to 75% white on hover.
    hover.setAlphaF(0.75f);
    statuswindow::setButtonTitle(*form.manageAccountButton, text("Manage account"), Qt::white,
                                 hover, small);
    updateAccountArrows(view->layoutDirection());
    // The arrows point the way the text reads, also when the direction changes later.
    view->installEventFilter(this);
    form.manageAccountButton->setImagePosition(ui::HoverButton::ImagePosition::ImageTrailing);
    form.manageAccountButton->setHighlightsByContents(true);
    form.manageAccountButton->hoverCursor = QCursor(Qt::PointingHandCursor);
    form.manageAccountButton->refresh();
    form.statusMessage->setFonts(ui::StatusWindowStyle::sharedStyle().normalStatusFont(),
                                 ui::StatusWindowStyle::sharedStyle().boldStatusFont());
    // A sample until the popover hands over its content, whose message then replaces it.
    form.statusMessage->setRuns(
        {{brandedText("Connected to Coffee Shop, a trusted Wi-Fi network, and secured with "
                      "[product] via Paris."),
          false}});
    // With the owner as context, the connections end when the owner is destroyed.
    connect(form.connectButton, &QAbstractButton::clicked, &owner,
            [&owner] { owner.toggleConnection(); });
    connect(form.manageAccountButton, &QAbstractButton::clicked, &owner,
            [&owner] { owner.manageAccount(); });
    // The status image shows the popover's.
    ui::Binding::bind(form.statusImageView, owner, "statusImage",
                      [this, &owner](const plat::Value&) {
                          showStatusImage(*ui_->form.statusImageView, owner.statusImagePixmap());
                      });
    setView(std::move(view));
}

StatusWindowStandardViewController::~StatusWindowStandardViewController() = default;

QLabel* StatusWindowStandardViewController::statusImageView() const {
    return ui_->form.statusImageView;
}
StatusMessageView* StatusWindowStandardViewController::statusMessage() const {
    return ui_->form.statusMessage;
}
ui::ActionButton* StatusWindowStandardViewController::connectButton() const {
    return ui_->form.connectButton;
}
ui::HoverButton* StatusWindowStandardViewController::manageAccountButton() const {
    return ui_->form.manageAccountButton;
}

std::string StatusWindowStandardViewController::connectButtonTitleKey(
    std::uint64_t connectionStatus) {
    // Any other status gives an empty key.
    switch (connectionStatus) {
        case 0:
            return "Secure my connection";
        case 1:
            return "Cancel";
        case 2:
            return "Stop securing";
        default:
            return {};
    }
}

// Only non-null content is bound: the message redraws on `statusMessage`, the button on
// `colorFamily` and `isDarkMode`, and the loading layout follows `isLoading`.
void StatusWindowStandardViewController::setClientStatusContent(QLKClientStatusContent* content) {
    StatusWindowViewController::setClientStatusContent(content);
    if (content == nullptr) {
        return;
    }
    auto& form = ui_->form;
    ui::Binding::bind(form.statusMessage, *content, "statusMessage",
                      [this](const plat::Value&) { updateMessage(); });
    ui::Binding::bind(form.connectButton, *content, "colorFamily",
                      [this](const plat::Value&) { updateConnectButton(); });
    ui::Binding::bind(form.connectButton, owner(), "isDarkMode",
                      [this](const plat::Value&) { updateConnectButton(); });
    ui::Binding::bind(form.statusMessage, *content, "isLoading",
                      [this, content](const plat::Value&) { showIsLoading(content->isLoading()); });
}

void StatusWindowStandardViewController::updateMessage() {
    const auto* content = clientStatusContent();
    // A missing message empties the view, replacing the sample text.
    const auto& message = content ? content->statusMessage() : std::nullopt;
    ui_->form.statusMessage->setRuns(message ? messageRuns(*message)
                                             : std::vector<StatusMessageRun>{});
}

void StatusWindowStandardViewController::updateAccountArrows(Qt::LayoutDirection direction) {
    auto* button = ui_->form.manageAccountButton;
    button->normalImage =
        statuswindow::assetIcon("status-window-account-arrow-normal", false, direction);
    button->hoverImage =
        statuswindow::assetIcon("status-window-account-arrow-hover", false, direction);
    button->pressedImage =
        statuswindow::assetIcon("status-window-account-arrow-pressed", false, direction);
    button->refresh();
}

bool StatusWindowStandardViewController::eventFilter(QObject* watched, QEvent* event) {
    // Only the view's own direction changes reload the arrows; the event is passed on either way.
    if (watched == view() && event->type() == QEvent::LayoutDirectionChange) {
        updateAccountArrows(view()->layoutDirection());
    }
    return StatusWindowViewController::eventFilter(watched, event);
}

void StatusWindowStandardViewController::clientStatusContentDidUpdate() {
    // Only the button is restyled here; the message follows its own binding.
    updateConnectButton();
}

bool StatusWindowStandardViewController::connectButtonIsHollow() const {
    const auto connection = connectionStatus(clientStatusContent());
    // Hollow while connecting or connected (1 or 2), solid otherwise.
    return connection == 1 || connection == 2;
}

bool StatusWindowStandardViewController::isLoading() const {
    const auto* content = clientStatusContent();
    return content != nullptr && content->isLoading();
}

void StatusWindowStandardViewController::updateConnectButton() {
    const auto* content = clientStatusContent();
    auto* button = ui_->form.connectButton;
    // Solid while off; hollow (an outline) while connecting or connected, its title white.
    const bool hollow = connectButtonIsHollow();
    statuswindow::styleConnectButton(*button, hollow);
    const TitleColors colors =
        hollow ? TitleColors{} : familyTitleColors(content, owner().isDarkMode());
    setStateTitles(*button, text(connectButtonTitleKey(connectionStatus(content))), colors);
}

void StatusWindowStandardViewController::showIsLoading(bool loading) {
    auto& form = ui_->form;
    form.connectButton->setVisible(!loading);
    form.manageAccountButton->setVisible(!loading);
    form.statusMessage->setVisible(!loading);
    // Loading hides the controls and the message, and moves the top margin from 20 to 80.
    form.standardLayout->setContentsMargins(16, loading ? 80 : 20, 16, 12);
}

// No-network content.
struct StatusWindowNoInternetViewController::Ui {
    ::Ui::StatusWindowNoInternetViewController form;
};

StatusWindowNoInternetViewController::StatusWindowNoInternetViewController(
    StatusWindowController& owner)
    : StatusWindowViewController(owner), ui_(std::make_unique<Ui>()) {
    auto view = std::make_unique<StatusWindowNoInternetView>();
    ui_->form.setupUi(view.get());
    auto& form = ui_->form;
    view->setStatusMessage2(form.statusMessage2);
    // The help button is in the list too: a control assistive technology cannot reach is lost.
    view->setAccessibilityOutlets({form.statusMessage1, form.statusMessage2, form.helpButton});
    QPalette palette = view->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    view->setPalette(palette);
    form.statusTitle->setText(text("No Internet"));
    form.statusTitle->setFont(ui::StatusWindowStyle::sharedStyle().normalButtonFont());
    form.statusMessage2->setFont(ui::StatusWindowStyle::sharedStyle().normalStatusFont());
    form.statusMessage2->setText(brandedText("Connect to a network\nto use [product]"));
    // The help button is always drawn solid.
    statuswindow::styleConnectButton(*form.helpButton, false);
    updateHelpButton();
    connect(form.helpButton, &QAbstractButton::clicked, &owner, [&owner] {
        if (owner.services() != nullptr) {
            owner.services()->openURL(Theme::supportLink());
        }
        // The popover hides on a click even when there are no services to open the link.
        owner.hide();
    });
    ui::Binding::bind(form.statusImageView, owner, "statusImage",
                      [this, &owner](const plat::Value&) {
                          showStatusImage(*ui_->form.statusImageView, owner.statusImagePixmap());
                      });
    ui::Binding::bind(form.helpButton, owner, "isDarkMode",
                      [this](const plat::Value&) { updateHelpButton(); });
    setView(std::move(view));
}

StatusWindowNoInternetViewController::~StatusWindowNoInternetViewController() = default;

// Only non-null content is bound, so the help title recolours when the family changes.
void StatusWindowNoInternetViewController::setClientStatusContent(QLKClientStatusContent* content) {
    StatusWindowViewController::setClientStatusContent(content);
    if (content != nullptr) {
        ui::Binding::bind(ui_->form.helpButton, *content, "colorFamily",
                          [this](const plat::Value&) { updateHelpButton(); });
    }
}

void StatusWindowNoInternetViewController::updateHelpButton() {
    // The help button takes the family colours, or white when there is no family.
    setStateTitles(*ui_->form.helpButton, text("How to connect to Wi-Fi"),
                   familyTitleColors(clientStatusContent(), owner().isDarkMode()));
}

ComplexLabelView* StatusWindowNoInternetViewController::statusMessage1() const {
    return ui_->form.statusMessage1;
}
QLabel* StatusWindowNoInternetViewController::statusMessage2() const {
    return ui_->form.statusMessage2;
}
ui::ActionButton* StatusWindowNoInternetViewController::helpButton() const {
    return ui_->form.helpButton;
}

}  // namespace velt
