#include "statuswindow/StatusWindowViewControllers.h"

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

namespace velt {

namespace {

using statuswindow::brandedText;

QString text(std::string_view key) {
    return statuswindow::localizedText(key);
}

// The runs of an attributed message: strong where the template engine marked them strong.
std::vector<StatusMessageRun> messageRuns(const QLKAttributedString& message) {
    std::vector<StatusMessageRun> runs;
    for (const auto& run : message.runs()) {
        const auto found = run.attributes.find(QLKTemplateStrongAttribute);
        const bool strong = found != run.attributes.end() && found->second.boolValue() == true;
        // Invalid UTF-8 from the service shows as replacement characters, never as bytes.
        runs.push_back(
            {QString::fromUtf8(run.text.data(), static_cast<qsizetype>(run.text.size())), strong});
    }
    return runs;
}

}  // namespace

// Base.
StatusWindowViewController::StatusWindowViewController(StatusWindowController& owner)
    : owner_(owner) {}

StatusWindowViewController::~StatusWindowViewController() = default;

void StatusWindowViewController::setView(std::unique_ptr<QWidget> view) {
    view_ = std::move(view);
}

void StatusWindowViewController::setBackgroundColor(std::optional<QColor> color) {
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
    view->setAccessibilityOutlets(
        {form.statusMessage, form.connectButton, form.manageAccountButton});
    const QFont& small = ui::StatusWindowStyle::sharedStyle().smallButtonFont();
    QColor hover = Qt::white;
    hover.setAlphaF(0.75f);
    statuswindow::setButtonTitle(*form.manageAccountButton, text("Manage account"), Qt::white,
                                 hover, small);
    const auto direction = view->layoutDirection();
    form.manageAccountButton->normalImage =
        statuswindow::assetIcon("status-window-account-arrow-normal", false, direction);
    form.manageAccountButton->hoverImage =
        statuswindow::assetIcon("status-window-account-arrow-hover", false, direction);
    form.manageAccountButton->pressedImage =
        statuswindow::assetIcon("status-window-account-arrow-pressed", false, direction);
    form.manageAccountButton->setImagePosition(ui::HoverButton::ImagePosition::ImageTrailing);
    form.manageAccountButton->setHighlightsByContents(true);
    form.manageAccountButton->hoverCursor = QCursor(Qt::PointingHandCursor);
    form.manageAccountButton->refresh();
    form.statusMessage->setFonts(ui::StatusWindowStyle::sharedStyle().normalStatusFont(),
                                 ui::StatusWindowStyle::sharedStyle().boldStatusFont());
    connect(form.connectButton, &QAbstractButton::clicked, &owner,
            [&owner] { owner.toggleConnection(); });
    connect(form.manageAccountButton, &QAbstractButton::clicked, &owner,
            [&owner] { owner.manageAccount(); });
    // The status image shows the popover's.
    ui::Binding::bind(form.statusImageView, owner, "statusImage",
                      [this, &owner](const plat::Value&) {
                          ui_->form.statusImageView->setPixmap(owner.statusImagePixmap());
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

void StatusWindowStandardViewController::setClientStatusContent(QLKClientStatusContent* content) {
    StatusWindowViewController::setClientStatusContent(content);
    if (content == nullptr) {
        return;
    }
    auto& form = ui_->form;
    ui::Binding::bind(form.statusMessage, *content, "statusMessage",
                      [this](const plat::Value&) { updateMessage(); });
    ui::Binding::bind(form.connectButton, *content, "clientStatus.veltConnectionStatus",
                      [this](const plat::Value&) { updateConnectButton(); });
    ui::Binding::bind(form.connectButton, *content, "colorFamily",
                      [this](const plat::Value&) { updateConnectButton(); });
    ui::Binding::bind(form.connectButton, owner(), "isDarkMode",
                      [this](const plat::Value&) { updateConnectButton(); });
    ui::Binding::bind(form.statusMessage, *content, "isLoading",
                      [this, content](const plat::Value&) { showIsLoading(content->isLoading()); });
}

void StatusWindowStandardViewController::updateMessage() {
    const auto* content = clientStatusContent();
    const auto& message = content ? content->statusMessage() : std::nullopt;
    ui_->form.statusMessage->setRuns(message ? messageRuns(*message)
                                             : std::vector<StatusMessageRun>{});
}

void StatusWindowStandardViewController::updateConnectButton() {
    const auto* content = clientStatusContent();
    const auto& status = content ? content->clientStatus() : nullptr;
    const std::uint64_t connection = status ? status->veltConnectionStatus() : 0;
    auto* button = ui_->form.connectButton;
    // Solid while off; hollow (an outline) while connecting or connected.
    const bool hollow = connection == 1 || connection == 2;
    statuswindow::styleConnectButton(*button, hollow);
    QColor normal = Qt::white;
    QColor hover = Qt::white;
    QColor pressed = Qt::white;
    const auto& family = content ? content->colorFamily() : nullptr;
    if (!hollow && family) {
        const bool dark = owner().isDarkMode();
        auto resolve = [dark](const std::optional<QLKColor>& color, QColor fallback) {
            return color ? statuswindow::resolveColor(*color, dark) : fallback;
        };
        normal = resolve(family->buttonTitle(), normal);
        hover = resolve(family->buttonTitleHover(), normal);
        pressed = resolve(family->buttonTitlePressed(), normal);
    }
    const QFont& font = ui::StatusWindowStyle::sharedStyle().normalButtonFont();
    statuswindow::setButtonTitle(*button, text(connectButtonTitleKey(connection)), normal, hover,
                                 font);
    button->pressedTitle = ui::ButtonTitle{button->text(), font, pressed};
    button->refresh();
}

void StatusWindowStandardViewController::showIsLoading(bool loading) {
    auto& form = ui_->form;
    form.connectButton->setVisible(!loading);
    form.manageAccountButton->setVisible(!loading);
    form.statusMessage->setVisible(!loading);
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
    view->setAccessibilityOutlets({form.statusMessage1, form.statusMessage2});
    QPalette palette = view->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    view->setPalette(palette);
    form.statusMessage1->setText(text("No Internet"));
    form.statusMessage2->setText(brandedText("Connect to a network\nto use [product]"));
    ui::Binding::bind(form.statusImageView, owner, "statusImage",
                      [this, &owner](const plat::Value&) {
                          ui_->form.statusImageView->setPixmap(owner.statusImagePixmap());
                      });
    setView(std::move(view));
}

StatusWindowNoInternetViewController::~StatusWindowNoInternetViewController() = default;

QLabel* StatusWindowNoInternetViewController::statusMessage1() const {
    return ui_->form.statusMessage1;
}
QLabel* StatusWindowNoInternetViewController::statusMessage2() const {
    return ui_->form.statusMessage2;
}

}  // namespace velt
