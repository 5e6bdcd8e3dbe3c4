/*
 * Builds the preferences pane for picking a region: a branded header, a button whose drop-down
 * menu mirrors the transporter manager's menu, and a hint line with an inline icon. refresh
 * rebuilds that menu from the manager and puts the chosen entry's title on the button. It runs
 * when the pane appears, when a settings-changed notification arrives, and whenever any top-level
 * menu in the app is shown, through an application-wide event filter installed on first
 * appearance. Opening the pane's own menu also asks the core data manager to update the device,
 * with isLoading_ stopping overlapping requests.
 */
#include "preferences/RegionPane.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "plat/menu.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKTransporterManager.h"
#include "ui/PlatMenu.h"

namespace velt::ui {

namespace {

// The text is taken by value, so the caller's string is untouched; every "[product]" is replaced,
// not just the first.
QString branded(QString text, const QString& brand) {
    return text.replace(QStringLiteral("[product]"), brand);
}

// The text as rich text, escaped, with the first "[icon]" made an inline image.
QString withInlineIcon(const QString& text) {
    const QString marker = QStringLiteral("[icon]");
    // Only the first marker becomes an image; a later "[icon]" stays in the text as literal
    // characters.
    const int at = text.indexOf(marker);
    if (at < 0) {
        return text.toHtmlEscaped();
    }
    // Both halves are escaped so a brand name holding markup characters shows as text. For
    // example, "Switch directly from the [icon] menu" becomes the escaped "Switch directly from
    // the ", the image tag, then the escaped " menu".
    return text.left(at).toHtmlEscaped() +
           QStringLiteral(
               "<img src=\":/preferences/transporter-embedded.svg\" width=\"16\" "
               "height=\"16\" style=\"vertical-align: middle\">") +
           text.mid(at + marker.size()).toHtmlEscaped();
}

}  // namespace

RegionPane::RegionPane(Options options, QWidget* parent)
    : PreferencesPane(parent), options_(std::move(options)) {
    setObjectName("TransporterPrefsController");
    preferencesIcon(kPreferencesRegion);  // the inline icon's resource
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 24, 40, 28);
    layout->setSpacing(14);
    header_ = new QLabel(branded(QStringLiteral("Find the fastest [product] server in your area, "
                                                "or make a secure connection directly to another "
                                                "country."),
                                 options_.brandName),
                         this);
    header_->setObjectName("transporterHeaderMessage");
    header_->setTextFormat(Qt::PlainText);
    header_->setWordWrap(true);
    header_->setMinimumWidth(420);
    layout->addWidget(header_);
    button_ = new QPushButton(this);
    button_->setObjectName("transporterMenuButton");
    button_->setMinimumWidth(260);
    menu_ = new QMenu(button_);
    menu_->setObjectName("transporterMenu");
    button_->setMenu(menu_);
    layout->addWidget(button_, 0, Qt::AlignLeft);
    text_ = new QLabel(this);
    text_->setObjectName("transporterMenuTextField");
    text_->setTextFormat(Qt::RichText);
    text_->setText(withInlineIcon(
        branded(QStringLiteral("Switch directly from the [icon] menu in the main [product] app"),
                options_.brandName)));
    text_->setStyleSheet(QStringLiteral("color: #5d6b74;"));
    layout->addWidget(text_);
    layout->addStretch();
    connect(menu_, &QMenu::aboutToShow, this, [this] { willPopUp(menu_); });
    auto& center =
        options_.center != nullptr ? *options_.center : plat::NotificationCenter::defaultCenter();
    settingsObserver_ = center.addObserver(
        kVeltTransporterSettingsChanged, nullptr,
        [this, alive = std::weak_ptr<char>(lifetime_)](const plat::Notification&) {
            if (!alive.expired()) {
                refresh();
            }
        });
}

RegionPane::~RegionPane() {
    // The filter is installed on the application only by viewWillAppear, so it is removed only
    // when observing_ shows it was installed.
    if (observing_) {
        qApp->removeEventFilter(this);
    }
}

void RegionPane::setTransporterManager(std::weak_ptr<QLKTransporterManager> manager) {
    transporterManager_ = std::move(manager);
}

void RegionPane::viewWillAppear() {
    refresh();
    // Every other menu that opens refreshes this one too (once the pane has been shown).
    if (!observing_) {
        qApp->installEventFilter(this);
        observing_ = true;
    }
}

void RegionPane::refresh() {
    // The menu is emptied first; if the manager is gone or has no menu, it stays empty and the
    // button reads "Choose a region".
    menu_->clear();
    QString title = QStringLiteral("Choose a region");
    if (const auto manager = transporterManager_.lock(); manager && manager->transporterMenu()) {
        const auto copy = manager->transporterMenu()->copy();
        fillQMenu(*menu_, *copy);
        // The button shows the chosen target, as the menu marks it.
        std::function<bool(const plat::Menu&)> findChosen = [&](const plat::Menu& menu) {
            for (const auto& item : menu.items()) {
                if (item->hasSubmenu() ? findChosen(*item->submenu())
                                       : item->state() == plat::ControlState::on) {
                    if (!item->hasSubmenu()) {
                        title = QString::fromStdString(item->title()).trimmed();
                    }
                    return true;
                }
            }
            return false;
        };
        findChosen(*copy);
    }
    button_->setText(title);
}

bool RegionPane::eventFilter(QObject* watched, QEvent* event) {
    // Only menus with no parent count; menu_ is parented to button_, and it is also excluded here
    // so it is not handled twice, since aboutToShow already covers it.
    if (event->type() == QEvent::Show && watched != menu_) {
        if (auto* menu = qobject_cast<QMenu*>(watched);
            menu != nullptr && menu->parent() == nullptr) {
            willPopUp(menu);
        }
    }
    // Returning false lets every event carry on to its target; the filter only watches.
    return false;
}

void RegionPane::willPopUp(QMenu* menu) {
    // Every call refreshes, but only the pane's own menu goes on to start a device update.
    refresh();
    if (menu != menu_ || isLoading_ || coreDataManager_ == nullptr) {
        return;
    }
    // Set before the request so that opening the menu again while it runs starts no second update;
    // the completion clears it whatever the error.
    isLoading_ = true;
    coreDataManager_->updateDeviceWithCompletionBlock(
        [this, alive = std::weak_ptr<char>(lifetime_)](std::optional<plat::Error>) {
            if (!alive.expired()) {
                isLoading_ = false;
            }
        });
}

}  // namespace velt::ui
