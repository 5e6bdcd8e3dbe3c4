/*
 * Drives the Account preferences pane. It shows one of four content views (placeholder, no
 * internet, loading or account status) and the buttons that go with the one shown, chosen from its
 * own state through key-value bindings. refreshAccountStatus reads the stored e-mail and the
 * credentials and, when signed in, asks the services for the account status. The answer updates
 * fetching_, accountStatus_ and accountStatusContent_, and their change notices make the bindings
 * re-read the derived keys listed by keysForValuesAffectingValueForKey. viewWillAppear and
 * viewDidDisappear bracket the requests, and a credentials-change notice refreshes the pane only
 * while it is shown.
 */
#include "account/AccountStatusPrefsController.h"

#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QWidget>

#include "AccountText.h"
#include "account/AccountServices.h"
#include "engine/ConnectionNotices.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKLogger.h"
#include "ui/Binding.h"
#include "ui/ColoredCircleView.h"
#include "ui_AccountStatusPrefsController.h"
#include "velt/DeviceCredentials.h"
#include "velt/Theme.h"

namespace velt {

namespace {

// These are derived keys: the bindings observe them, and keysForValuesAffectingValueForKey names
// the stored keys whose changes make them recompute.
constexpr const char* kContentViewKey = "computedContentView";
constexpr const char* kButtonsKey = "computedButtons";
constexpr const char* kStatusColorKey = "statusColor";

// The grey of the loading dot, 216/255 in each channel.
const QColor kLoadingDotColor =
    QColor::fromRgbF(0.8470588235294118f, 0.8470588235294118f, 0.8470588235294118f, 1.0f);

// The channels are passed through unchanged, and QColor::fromRgbF expects each of them in the
// range 0 to 1.
QColor colorOf(const RGBAColor& color) {
    return QColor::fromRgbF(static_cast<float>(color.red), static_cast<float>(color.green),
                            static_cast<float>(color.blue), static_cast<float>(color.alpha));
}

}  // namespace

struct AccountStatusPrefsController::Ui {
    Ui_AccountStatusPrefsController form;
};

// setupUi must run before awakeFromNib, because awakeFromNib reaches the form's widgets and binds
// them.
AccountStatusPrefsController::AccountStatusPrefsController(AccountServices& services)
    : services_(services), ui_(std::make_unique<Ui>()) {
    ui_->form.setupUi(this);
    setObjectName("AccountStatusPrefsController");
    awakeFromNib();
}

AccountStatusPrefsController::~AccountStatusPrefsController() = default;

QString AccountStatusPrefsController::paneTitle() const {
    return account::text("Account");
}

void AccountStatusPrefsController::awakeFromNib() {
    auto& form = ui_->form;
    form.placeholderTitle->setText(account::text("Not signed in"));
    form.placeholderDetail->setText(
        account::text("Sign in from the [product] menu to see your account here."));
    form.noInternetTitle->setText(account::text("Unable to retrieve account status."));
    form.noInternetDetail->setText(
        account::text("Check your Internet connection or try again later."));
    form.loadingLabel->setText(account::text("Loading account status…"));
    // One bold font is shared by the three titles, at 1.15 times the status title's size; for
    // example, 13 pt becomes 14.95 pt.
    QFont bold = form.statusTitleLabel->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.15);
    form.statusTitleLabel->setFont(bold);
    form.placeholderTitle->setFont(bold);
    form.noInternetTitle->setFont(bold);
    // Subtitles and details take the palette's placeholder-text colour instead of the normal text
    // colour.
    form.statusSubtitleLabel->setForegroundRole(QPalette::PlaceholderText);
    form.statusDetailLabel->setForegroundRole(QPalette::PlaceholderText);
    form.placeholderDetail->setForegroundRole(QPalette::PlaceholderText);
    form.noInternetDetail->setForegroundRole(QPalette::PlaceholderText);
    form.signInSignOutButton->setText(account::text("Sign out"));
    form.manageAccountButton->setText(account::text("Manage account"));
    form.loadingDotView->setColor(kLoadingDotColor);

    // Every content view and button leaves the layouts: the bindings place the ones to show.
    for (QWidget* content :
         {form.placeholderView, form.noInternetView, form.loadingView, form.accountStatusView}) {
        form.contentWrapperLayout->removeWidget(content);
        content->hide();
    }
    // This empties the button container as well, so no button shows until the computedButtons
    // binding places one.
    setButtons({});

    // An unknown or non-string name makes viewNamed return nullptr, and setContentView then leaves
    // the wrapper with no content view.
    ui::Binding::bind(this, *this, kContentViewKey, [this](const plat::Value& name) {
        setContentView(viewNamed(name.asString() ? *name.asString() : ""));
    });
    // Only the name manageAccountButton is recognised. Other entries, or a value that is no array,
    // are skipped, and an empty list hides every button.
    ui::Binding::bind(this, *this, kButtonsKey, [this](const plat::Value& names) {
        std::vector<QAbstractButton*> buttons;
        if (const auto* list = names.asArray()) {
            for (const auto& name : *list) {
                if (name.asString() && *name.asString() == "manageAccountButton") {
                    buttons.push_back(ui_->form.manageAccountButton);
                }
            }
        }
        setButtons(buttons);
    });
    // The bound value is ignored and the colour is read again from accountStatusContent_. A
    // missing content, icon or colour passes std::nullopt to the dot view.
    ui::Binding::bind(this, *this, kStatusColorKey, [this](const plat::Value&) {
        std::optional<QColor> color;
        if (accountStatusContent_ && accountStatusContent_->icon &&
            accountStatusContent_->icon->color) {
            color = colorOf(*accountStatusContent_->icon->color);
        }
        ui_->form.statusDotView->setColor(color);
    });
    // showStatus reads the fields itself rather than the bound value.
    ui::Binding::bind(this, *this, "accountStatusContent",
                      [this](const plat::Value&) { showStatus(); });
    ui::Binding::bind(this, *this, "accountEmail", [this](const plat::Value&) {
        ui_->form.emailLabel->setText(account::plain(accountEmail_));
    });

    QObject::connect(form.signInSignOutButton, &QPushButton::clicked, this,
                     [this] { signInOut(); });
    QObject::connect(form.manageAccountButton, &QPushButton::clicked, this,
                     [this] { manageAccount(); });
    credentialsObserver_ = services_.center().addObserver(
        kVeltCredentialsChangedNotification, nullptr, [this](const plat::Notification&) {
            // A pane nobody sees asks nothing (and raises no alert); it asks when it appears.
            if (shown_) {
                refreshAccountStatus();
            }
        });
}

// Copies the icon's title and subtitle and the content's message and detail into the labels. With
// no content, or no icon, the matching labels are emptied through account::plain.
void AccountStatusPrefsController::showStatus() {
    auto& form = ui_->form;
    const auto& icon = accountStatusContent_ ? accountStatusContent_->icon : std::nullopt;
    form.statusTitleLabel->setText(account::plain(icon ? icon->title : std::nullopt));
    form.statusSubtitleLabel->setText(account::plain(icon ? icon->subtitle : std::nullopt));
    form.statusMessageLabel->setText(
        account::plain(accountStatusContent_ ? accountStatusContent_->message : std::nullopt));
    form.statusDetailLabel->setText(
        account::plain(accountStatusContent_ ? accountStatusContent_->detail : std::nullopt));
}

// shown_ is set before the refresh, so credential notices that arrive from now on refresh the pane
// too.
void AccountStatusPrefsController::viewWillAppear() {
    shown_ = true;
    refreshAccountStatus();
}

void AccountStatusPrefsController::viewDidDisappear() {
    shown_ = false;
    // An answer still under way is of no use to a pane nobody sees.
    ++lastRequest_;
    // Clearing the status as well means the next appearance starts from the loading or placeholder
    // view rather than an old status.
    setFetching(false);
    setStatus(std::nullopt, std::nullopt);
}

// The e-mail and the hasCredentials notice go first, so the content view matches the signed-in
// state even when no request is made.
void AccountStatusPrefsController::refreshAccountStatus() {
    setAccountEmail(services_.defaults().stringForKey(kVeltUserEmailKey));
    // Signed in or out decides between "no internet" and the placeholder: read it again.
    willChangeValueForKey("hasCredentials");
    didChangeValueForKey("hasCredentials");
    // When signed out, no request is made and no loading is shown. With no status,
    // computedContentView gives placeholderView.
    if (!services_.hasCredentials()) {
        ui_->form.signInSignOutButton->hide();
        return;
    }
    ui_->form.signInSignOutButton->setText(account::text("Sign out"));
    ui_->form.signInSignOutButton->show();
    setFetching(true);
    // Only the last request's answer counts: an earlier one that comes back meanwhile neither
    // ends the loading nor shows an older status.
    const std::uint64_t request = ++lastRequest_;
    // The weak reference to alive_ lets the callback test through lock() whether the controller is
    // gone before it touches this.
    services_.fetchAccountStatus([this, alive = std::weak_ptr<int>(alive_), request](
                                     std::optional<QLKAccountStatus> status,
                                     std::optional<QLKAccountStatusContent> content,
                                     std::optional<plat::Error> error) {
        // For example, requests 1 and 2 are sent, and answer 1 arrives while lastRequest_ is 2: it
        // is dropped, and only answer 2 ends the loading.
        if (!alive.lock() || request != lastRequest_) {
            return;
        }
        setFetching(false);
        // If the credentials went while the request was under way, the e-mail is cleared and the
        // answer is dropped.
        if (!services_.hasCredentials()) {
            setAccountEmail(std::nullopt);
            return;
        }
        // The alert is modal, and the status is left as it was; if none had been set, the pane
        // falls to noInternetView once fetching ends.
        if (error) {
            services_.runModalAlert(AlertRequest{
                account::text("Unable to retrieve account status.").toStdString(),
                account::text("Check your Internet connection or try again later. You may also "
                              "visit ")
                        .toStdString() +
                    Theme::supportLink(),
                {account::text("OK").toStdString()}});
            return;
        }
        // The e-mail follows the status only when a status came; without one, the stored address
        // stays.
        if (status) {
            setAccountEmail(status->email);
        }
        setStatus(std::move(status), std::move(content));
    });
}

// With no credentials the button does nothing here; refreshAccountStatus hides it in that state.
void AccountStatusPrefsController::signInOut() {
    if (services_.hasCredentials()) {
        logOut();
    }
}

void AccountStatusPrefsController::logOut() {
    QLKLogger::logOfType(QLKLogger::kInfo, "AccountStatusPrefsController", "logout");
    // The service forgets the device, the store and its timer go, the e-mail address, then the
    // credentials: the application's one sign-out.
    services_.signOut();
    // The shown status is cleared before the refresh; if signOut has removed the credentials, the
    // refresh then hides the button.
    setStatus(std::nullopt, std::nullopt);
    refreshAccountStatus();
}

void AccountStatusPrefsController::manageAccount() {
    services_.openURL(Theme::manageAccountURL());
}

// Unchanged values return early, so no redundant change notice reaches the content-view binding.
void AccountStatusPrefsController::setFetching(bool fetching) {
    if (fetching == fetching_) {
        return;
    }
    willChangeValueForKey("fetching");
    fetching_ = fetching;
    didChangeValueForKey("fetching");
}

// The will notices for both keys go out before either field changes and the did notices after
// both, so observers are told only once both fields hold their new values.
void AccountStatusPrefsController::setStatus(std::optional<QLKAccountStatus> status,
                                             std::optional<QLKAccountStatusContent> content) {
    willChangeValueForKey("accountStatus");
    willChangeValueForKey("accountStatusContent");
    accountStatus_ = std::move(status);
    accountStatusContent_ = std::move(content);
    didChangeValueForKey("accountStatusContent");
    didChangeValueForKey("accountStatus");
}

void AccountStatusPrefsController::setAccountEmail(std::optional<std::string> email) {
    if (email == accountEmail_) {
        return;
    }
    willChangeValueForKey("accountEmail");
    accountEmail_ = std::move(email);
    didChangeValueForKey("accountEmail");
}

// The order of precedence is loading, then a status, then the credentials. For example, signed in,
// not fetching and with no status gives noInternetView.
std::string AccountStatusPrefsController::computedContentView() const {
    if (fetching_) {
        return "loadingView";
    }
    if (accountStatus_) {
        return "accountStatusView";
    }
    return services_.hasCredentials() ? "noInternetView" : "placeholderView";
}

// Empty when no content view is set.
std::string AccountStatusPrefsController::contentViewName() const {
    return contentView_ ? contentView_->objectName().toStdString() : std::string();
}

// Matches by objectName, so the names returned by computedContentView must equal the form widgets'
// object names; no match gives nullptr.
QWidget* AccountStatusPrefsController::viewNamed(const std::string& name) const {
    for (QWidget* view :
         {placeholderView(), noInternetView(), loadingView(), accountStatusView()}) {
        if (view->objectName().toStdString() == name) {
            return view;
        }
    }
    return nullptr;
}

// The same view returns early without a notice, and a nullptr view leaves the wrapper empty. The
// contentView notice is what recomputes computedButtons.
void AccountStatusPrefsController::setContentView(QWidget* view) {
    if (view == contentView_) {
        return;
    }
    willChangeValueForKey("contentView");
    auto* layout = ui_->form.contentWrapperLayout;
    if (contentView_ != nullptr) {
        layout->removeWidget(contentView_);
        contentView_->hide();
    }
    contentView_ = view;
    if (contentView_ != nullptr) {
        layout->addWidget(contentView_);
        contentView_->show();
    }
    didChangeValueForKey("contentView");
}

// Every direct child widget of the container is removed and hidden, including ones missing from
// buttons, so the container ends up holding exactly the given buttons, in order.
void AccountStatusPrefsController::setButtons(const std::vector<QAbstractButton*>& buttons) {
    QWidget* container = ui_->form.buttonContainer;
    auto* layout = ui_->form.buttonContainerLayout;
    for (auto* child : container->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        layout->removeWidget(child);
        child->hide();
    }
    // Side by side, 8 apart, each centred on the container's height.
    for (QAbstractButton* button : buttons) {
        layout->addWidget(button, 0, Qt::AlignVCenter);
        button->show();
    }
}

QWidget* AccountStatusPrefsController::placeholderView() const {
    return ui_->form.placeholderView;
}
QWidget* AccountStatusPrefsController::noInternetView() const {
    return ui_->form.noInternetView;
}
QWidget* AccountStatusPrefsController::loadingView() const {
    return ui_->form.loadingView;
}
QWidget* AccountStatusPrefsController::accountStatusView() const {
    return ui_->form.accountStatusView;
}
QPushButton* AccountStatusPrefsController::signInSignOutButton() const {
    return ui_->form.signInSignOutButton;
}
QAbstractButton* AccountStatusPrefsController::manageAccountButton() const {
    return ui_->form.manageAccountButton;
}
ui::ColoredCircleView* AccountStatusPrefsController::statusDotView() const {
    return ui_->form.statusDotView;
}
ui::ColoredCircleView* AccountStatusPrefsController::loadingDotView() const {
    return ui_->form.loadingDotView;
}
QWidget* AccountStatusPrefsController::buttonContainer() const {
    return ui_->form.buttonContainer;
}

// Maps each observed key to the current state; unknown keys give an empty Value.
plat::Value AccountStatusPrefsController::valueForKey(std::string_view key) const {
    if (key == "fetching") {
        return plat::Value(fetching_);
    }
    if (key == "hasCredentials") {
        return plat::Value(services_.hasCredentials());
    }
    if (key == "accountStatus") {
        return accountStatus_ ? accountStatus_->toValue() : plat::Value();
    }
    if (key == "accountStatusContent") {
        return accountStatusContent_ ? accountStatusContent_->toValue() : plat::Value();
    }
    if (key == "accountEmail") {
        return accountEmail_ ? plat::Value(*accountEmail_) : plat::Value();
    }
    if (key == "contentView") {
        return plat::Value(contentViewName());
    }
    if (key == kContentViewKey) {
        return plat::Value(computedContentView());
    }
    // manageAccountButton is offered only while the account status view is the one shown.
    if (key == kButtonsKey) {
        plat::Value::Array names;
        if (contentView_ == accountStatusView()) {
            names.emplace_back("manageAccountButton");
        }
        return plat::Value(std::move(names));
    }
    // The colour is given as a #AARRGGBB string (QColor::HexArgb), or an empty Value when the
    // content has no icon colour.
    if (key == kStatusColorKey) {
        const auto& icon = accountStatusContent_ ? accountStatusContent_->icon : std::nullopt;
        return icon && icon->color
                   ? plat::Value(colorOf(*icon->color).name(QColor::HexArgb).toStdString())
                   : plat::Value();
    }
    return {};
}

// For each derived key, this lists the stored keys whose notices make the bindings re-read it. For
// example, setFetching(true) recomputes computedContentView, and the resulting contentView change
// then recomputes computedButtons.
std::vector<std::string> AccountStatusPrefsController::keysForValuesAffectingValueForKey(
    std::string_view key) const {
    if (key == kContentViewKey) {
        return {"fetching", "accountStatus", "accountStatusContent", "hasCredentials"};
    }
    if (key == kButtonsKey) {
        return {"contentView"};
    }
    if (key == kStatusColorKey) {
        return {"accountStatusContent"};
    }
    return {};
}

}  // namespace velt
