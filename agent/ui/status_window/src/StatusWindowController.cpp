/*
 * Drives the status popover. It owns the client-status content, which evaluates its rules against
 * the real status or, while the simulator window is open, a simulated copy. From that content, the
 * login state, the appearance and the open state, it computes the observable keys that valueForKey
 * reports. When an underlying key changes, prior and after observations announce the derived keys,
 * and bindings, the Touch Bar, the menu bar delegate and the frame animator follow them. Content
 * controllers are made lazily and swapped into the content wrapper. newWithDataManager constructs
 * the controller and then runs setUp, and callbacks that can outlive the controller check `alive_`
 * first.
 */
#include "statuswindow/StatusWindowController.h"

#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QColor>
#include <QMenu>
#include <QPalette>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>
#include <array>
#include <tuple>

#include <QLineEdit>
#include "StatusWindowArt.h"
#include "StatusWindowSimulator.h"
#include "StatusWindowViews.h"
#include "dozakit/DarkMode.h"
#include "dozakit/WindowPlacement.h"
#include "plat/localizer.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKClientStatus.h"
#include "qlnkit/QLKClientStatusContent.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "qlnkit/QLKLogger.h"
#include "qlnkit/QLKTransporterManager.h"
#include "statuswindow/StatusWindowTourViewController.h"
#include "statuswindow/StatusWindowViewControllers.h"
#include "ui/ArrayAnimator.h"
#include "ui/Binding.h"
#include "ui/HoverButton.h"
#include "ui/PlatMenu.h"
#include "ui/SolidColorView.h"
#include "ui_StatusWindowController.h"
#include "velt/Theme.h"
#include "velt/settings_table.h"

namespace velt {

namespace {

// Indexed by the content's status icon, 0 to 5. Index 4 is the ellipsis, the only icon that
// animates; here it names the still first frame.
constexpr std::array<const char*, 6> kStatusImages{
    "status-window-cross", "status-window-exclamation", "status-window-question",
    "status-window-check", "status-window-ellipsis-1",  "status-window-velt"};
// Kept in step with kStatusImages: the same index gives the base name handed to the menu bar
// delegate, so icon 4 gives "ellipsis".
constexpr std::array<const char*, 6> kBaseNames{"cross", "exclamation", "question",
                                                "check", "ellipsis",    "velt"};

std::string localized(std::string_view key) {
    return plat::Localizer::main().localizedString(key);
}

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// The content's delegate: the content holds its delegate weakly, the controller owns this one.
class StatusWindowContentDelegate final : public QLKClientStatusContentDelegate {
  public:
    // The single callback gets false before an evaluation and true after it.
    explicit StatusWindowContentDelegate(std::function<void(bool)> call) : call_(std::move(call)) {}
    void clientStatusContentWillUpdate(QLKClientStatusContent&) override { call_(false); }
    void clientStatusContentDidUpdate(QLKClientStatusContent&) override { call_(true); }

  private:
    std::function<void(bool)> call_;
};

// The tour's delegate: its state changes rebuild the Touch Bar.
class StatusWindowTourDelegate final : public StatusWindowTourViewDelegate {
  public:
    explicit StatusWindowTourDelegate(StatusWindowController& controller)
        : controller_(controller) {}
    void updateTouchBar() override { controller_.updateTouchBar(); }

  private:
    StatusWindowController& controller_;
};

struct StatusWindowController::Ui {
    ::Ui::StatusWindowController form;
    std::shared_ptr<StatusWindowContentDelegate> contentDelegate;
    std::unique_ptr<StatusWindowTourDelegate> tourDelegate;
    // The header buttons' artwork as last made: colour, appearance, direction.
    std::optional<std::tuple<QRgb, bool, Qt::LayoutDirection>> headerLook;
};

struct StatusWindowController::Animator {
    ui::PixmapArrayAnimator animator;
};

struct StatusWindowController::Simulator {
    std::unique_ptr<StatusWindowSimulator> window;
};

// Icons out of range, 6 or above, give nullopt, which the delegate receives as is.
std::optional<std::string> StatusWindowController::menubarBaseNameForIcon(std::uint64_t icon) {
    if (icon >= kBaseNames.size()) {
        return std::nullopt;
    }
    return kBaseNames[icon];
}

std::optional<std::string> StatusWindowController::statusImageNameForIcon(std::uint64_t icon) {
    if (icon >= kStatusImages.size()) {
        return std::nullopt;
    }
    return kStatusImages[icon];
}

const std::vector<std::string>& StatusWindowController::ellipsisFrameNames() {
    // Built once, 20 names. Frames 1, 3 and 5 are held for four entries each and 2 and 4 for one,
    // so the dots pulse up and back. Index 0 gives "status-window-ellipsis-1" and index 9 gives
    // "status-window-ellipsis-4".
    static const std::vector<std::string> names = [] {
        std::vector<std::string> result;
        for (int frame : {1, 1, 1, 1, 2, 3, 3, 3, 3, 4, 5, 5, 5, 5, 4, 3, 3, 3, 3, 2}) {
            result.push_back("status-window-ellipsis-" + std::to_string(frame));
        }
        return result;
    }();
    return names;
}

std::unique_ptr<StatusWindowController> StatusWindowController::newWithDataManager(
    Dependencies dependencies) {
    std::unique_ptr<StatusWindowController> controller(
        new StatusWindowController(std::move(dependencies)));
    // setUp runs only once the object sits at its final address, because it hands `this` to
    // observers, delegates and signal connections.
    controller->setUp();
    return controller;
}

// Each missing dependency falls back to the process-wide shared instance. The references are bound
// once, so whatever they name must outlive the controller.
StatusWindowController::StatusWindowController(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      credentials_(deps_.credentials ? *deps_.credentials : QLKDeviceCredentials::credentials()),
      defaults_(deps_.defaults ? *deps_.defaults : plat::UserDefaults::standardUserDefaults()),
      center_(deps_.center ? *deps_.center : plat::NotificationCenter::defaultCenter()) {}

StatusWindowController::~StatusWindowController() {
    // Observations and bindings first: nothing may call back into a half-destroyed controller.
    for (auto* binding : findChildren<ui::Binding*>(Qt::FindDirectChildrenOnly)) {
        binding->unbind();
    }
    observations_.clear();
    notifications_.clear();
    if (view_) {
        view_->removeEventFilter(this);
    }
    touchBar_.reset();
    if (clientStatusContent_) {
        // Disabled before the content controllers go, so the content stops evaluating and stops
        // calling back into them.
        clientStatusContent_->setEnabled(false);
    }
    simulator_.reset();
    // The content views live in the popover's view; their controllers go first, then the view.
    if (active_ != nullptr && active_->view() != nullptr) {
        // A Qt parent deletes its children, and the content controller's pointer would delete the
        // same view again. Unparenting it first leaves the controller as its only owner.
        active_->view()->setParent(nullptr);
    }
    standard_.reset();
    noInternet_.reset();
    tour_.reset();
}

void StatusWindowController::setUp() {
    installStatusWindowAccessibility();
    QLKClientStatusContent::Dependencies contentDeps;
    contentDeps.center = &center_;
    // The content asks this at each evaluation, so it always reads the credentials' current answer
    // rather than a copy.
    contentDeps.hasCredentials = [credentials = &credentials_] {
        return credentials->hasCredentials();
    };
    clientStatusContent_ =
        std::make_unique<QLKClientStatusContent>(deps_.initialClientStatus, contentDeps);
    // Recorded so that a later setClientStatus with the same pointer is a no-op.
    clientStatus_ = deps_.initialClientStatus;
    clientStatusContent_->setEnabled(true);
    // Assigned directly without change notices, since nothing observes the controller yet.
    isLoggedIn_ = credentials_.hasCredentials();

    // Each token lives in notifications_, which the destructor clears before anything else is torn
    // down.
    notifications_.push_back(center_.addObserver(
        kVeltCredentialsChangedNotification, nullptr,
        [this](const plat::Notification&) { setIsLoggedIn(credentials_.hasCredentials()); }));
    notifications_.push_back(center_.addObserver(kVeltInterfaceSettingsChanged, nullptr,
                                                 [this](const plat::Notification&) {
                                                     // The flag is read from the defaults on each request
                                                     // and never stored, so the will/did pair only tells
                                                     // observers to read it again.
                                                     willChangeValueForKey("isMenubarMonochrome");
                                                     didChangeValueForKey("isMenubarMonochrome");
                                                 }));
    // Without an injected appearance source, the process dark-mode object is used. Its signal is
    // connected with `this` as context, so the connection is dropped when the controller is
    // destroyed.
    if (!deps_.isDarkAppearance) {
        deps_.isDarkAppearance = [] { return dozakit::DarkMode::shared().isDarkMode(); };
        deps_.observeAppearance = [this](std::function<void()> changed) {
            connect(&dozakit::DarkMode::shared(), &dozakit::DarkMode::isDarkModeChanged, this,
                    [changed = std::move(changed)](bool) { changed(); });
        };
    }
    isDarkMode_ = deps_.isDarkAppearance();
    if (deps_.observeAppearance) {
        // The weak pointer expires with the controller, so an appearance change that arrives
        // afterwards is ignored.
        deps_.observeAppearance([alive = std::weak_ptr<int>(alive_), this] {
            if (alive.lock() && deps_.isDarkAppearance) {
                setIsDarkMode(deps_.isDarkAppearance());
            }
        });
    }

    // The animator must exist before the frames are made and before derive observes the
    // "statusImageAnimator." paths.
    animator_ = std::make_unique<Animator>();
    // This is only the first guess; updateImageRatio replaces it with the view's own screen scale
    // once the view is shown.
    imageRatio_ = qGuiApp != nullptr ? qGuiApp->devicePixelRatio() : 1.0;
    makeStatusImageFrames();

    ui_ = std::make_unique<Ui>();
    ui_->tourDelegate = std::make_unique<StatusWindowTourDelegate>(*this);
    ui_->contentDelegate = std::make_shared<StatusWindowContentDelegate>(
        [this](bool did) { did ? contentDidUpdate() : contentWillUpdate(); });
    clientStatusContent_->setDelegate(ui_->contentDelegate);

    // Keys derived from other objects' keys announce their own change around the change of what
    // they read.
    auto derive = [this](std::string path, std::vector<std::string> keys) {
        // Runs twice per underlying change, first before it (isPrior, sending will for every
        // derived key) and then after it (sending did), so observers see each derived key
        // bracketed around the change.
        auto bracket = [this, keys](const plat::KeyValueChange& change) {
            for (const auto& key : keys) {
                if (change.isPrior) {
                    willChangeValueForKey(key);
                } else {
                    didChangeValueForKey(key);
                }
            }
        };
        // Animator paths are observed on the animator itself with the prefix stripped, so
        // "statusImageAnimator.currentObject" becomes "currentObject". Every other path is
        // observed from this object.
        if (path.rfind("statusImageAnimator.", 0) == 0) {
            observations_.push_back(animator_->animator.addObserver(
                path.substr(std::string("statusImageAnimator.").size()), {.prior = true}, bracket));
        } else {
            observations_.push_back(addObserver(std::move(path), {.prior = true}, bracket));
        }
    };
    // A change in connectivity can switch the content between no-internet and the others.
    derive("clientStatusContent.clientStatus.networkConnectivity",
           {"computedContentViewController"});
    derive("clientStatusContent.colorFamily", {"backgroundColor"});
    derive("activeContentViewController.backgroundColor", {"backgroundColor"});
    derive("statusImageAnimator.currentObject", {"statusImage"});
    derive("clientStatusContent.statusIcon",
           {"statusImage", "shouldAnimateMenubarImage", "shouldAnimateStatusImage"});
    // Observed before the tour exists; tourContentViewController announces its creation, so the
    // path picks up the new tour.
    derive("tourContentViewController.state", {"isTourVisible"});

    // Every evaluation assigns the icon, inside a status batch or not: the tray hears of each.
    observations_.push_back(
        addObserver("clientStatusContent.statusIcon", {},
                    [this](const plat::KeyValueChange&) { contentWillUpdate(); }));

    // The content assigns its icon at every evaluation: only a change of the flag is acted on.
    for (const char* key : {"shouldAnimateMenubarImage", "shouldAnimateStatusImage"}) {
        observations_.push_back(addObserver(
            key, {}, [this, key = std::string(key)](const plat::KeyValueChange& change) {
                // The icon is assigned at every evaluation, which brackets these keys each time;
                // comparing the values stops an icon that stays 4 from restarting the animation.
                if (change.oldValue != change.newValue) {
                    animationKeyChanged(key);
                }
            }));
    }

    // The Touch Bar, rebuilt whenever what it shows may have changed.
    ui::StatusWindowTouchBar::Dependencies touchBarDeps;
    touchBarDeps.center = &center_;
    touchBar_ = std::make_unique<ui::StatusWindowTouchBar>(*this, touchBarDeps);
    // Both changes request a rebuild, but updateTouchBar does nothing while the popover is closed.
    for (const char* key : {"backgroundColor", "isLoggedIn"}) {
        observations_.push_back(
            addObserver(key, {}, [this](const plat::KeyValueChange&) { updateTouchBar(); }));
    }

    // The layout file.
    auto root = std::make_unique<StatusWindowRootView>();
    ui_->form.setupUi(root.get());
    // rootView_ is a second, typed pointer to the object view_ owns, used for its own calls such
    // as the accessibility outlets.
    rootView_ = root.get();
    view_ = std::move(root);
    settingsMenu_ = std::make_unique<QMenu>();
    auto& form = ui_->form;
    settingsMenu_->addAction(form.preferencesItem);
    settingsMenu_->addAction(form.manageAccountItem);
    settingsMenu_->addAction(form.reportProblemItem);
    settingsMenu_->addSeparator();
    settingsMenu_->addAction(form.aboutItem);
    settingsMenu_->addAction(form.simulatorItem);
    settingsMenu_->addSeparator();
    settingsMenu_->addAction(form.logoutItem);
    settingsMenu_->addAction(form.quitItem);
    connect(form.preferencesItem, &QAction::triggered, this, [this] { preferences(); });
    connect(form.manageAccountItem, &QAction::triggered, this, [this] { manageAccount(); });
    connect(form.reportProblemItem, &QAction::triggered, this, [this] { reportProblem(); });
    connect(form.aboutItem, &QAction::triggered, this, [this] { about(); });
    connect(form.simulatorItem, &QAction::triggered, this, [this] { openSimulator(); });
    connect(form.logoutItem, &QAction::triggered, this, [this] { logout(); });
    connect(form.quitItem, &QAction::triggered, this, [this] { quit(); });
    connect(form.transporterButton, &QAbstractButton::clicked, this,
            [this] { showTransporterMenu(ui_->form.transporterButton); });
    connect(form.settingsButton, &QAbstractButton::clicked, this,
            [this] { showSettingsMenu(ui_->form.settingsButton); });
    rootView_->setAccessibilityOutlets(
        {form.contentWrapper, form.settingsButton, form.transporterButton});
    // The filter catches Show, Hide and screen changes for the image scale and the Touch Bar.
    view_->installEventFilter(this);
    // Titles are looked up before viewDidLoad binds anything.
    awakeFromNib();
    viewDidLoad();
}

void StatusWindowController::awakeFromNib() {
    // The current title serves as the string-table key. This also runs again whenever makeContent
    // makes a content and when the simulator opens.
    for (QAction* item : settingsMenu_->actions()) {
        if (!item->isSeparator()) {
            item->setText(statuswindow::brandedText(item->text().toStdString()));
        }
    }
    QColor grey(Qt::gray);
    grey.setAlphaF(0.2f);
    // A 1.0-wide border in grey at 20 % alpha.
    ui_->form.contentWrapper->setBorder(grey, 1.0);
}

void StatusWindowController::viewDidLoad() {
    auto& form = ui_->form;
    // Image-only buttons: the title is what assistive technology reads.
    statuswindow::setButtonTitle(*form.transporterButton, statuswindow::localizedText("Region"),
                                 Qt::white, Qt::white);
    statuswindow::setButtonTitle(*form.settingsButton, statuswindow::localizedText("Settings"),
                                 Qt::white, Qt::white);
    for (ui::HoverButton* button : {form.transporterButton, form.settingsButton}) {
        button->setImagePosition(ui::HoverButton::ImagePosition::ImageOnly);
        button->setHighlightsByContents(true);
        button->hoverCursor = QCursor(Qt::PointingHandCursor);
    }
    form.headerView->setHeaderTitle(form.titleLabel);
    form.backgroundView->setCornerRadius(1.0);
    ui::Binding::bind(form.backgroundView, *this, "backgroundColor", [this](const plat::Value&) {
        // An invalid colour (no content colour and no status colour) clears the animated
        // background colour.
        const QColor color = backgroundColorValue();
        ui_->form.backgroundView->setAnimatedColor(color.isValid() ? std::optional(color)
                                                                   : std::nullopt);
        // White on the status colours; the header's own text colour on a light background.
        HeaderView& header = *ui_->form.headerView;
        header.setDarkAppearance(isDarkMode_);
        // Lightness above 0.75 counts as light: white (1.0) keeps the header's named text colour,
        // while a mid-tone status colour around 0.5, or no colour, forces white.
        const bool light = color.isValid() && color.lightnessF() > 0.75f;
        header.setTitleColorOverride(light ? std::nullopt : std::optional<QColor>(Qt::white));
        // Run after the override is set, so titleColor already reflects it.
        showHeaderButtons(header.titleColor());
    });
    ui::Binding::bind(form.titleLabel, *this, "titleString", [this](const plat::Value&) {
        ui_->form.titleLabel->setText(qs(titleString()));
    });
    // Every change of the content choice replaces the view shown.
    ui::Binding::bind(this, *this, "computedContentViewController", [this](const plat::Value&) {
        // The getter makes the chosen content on first use; setActiveContentViewController ignores
        // a choice that is already shown.
        setActiveContentViewController(&computedContentViewController());
    });
}

// The header's artwork is white, for the status colours; on a light background (the tour's) it
// is drawn in the text colour.
void StatusWindowController::showHeaderButtons(const QColor& color) {
    auto& form = ui_->form;
    const bool dark = isDarkMode_;
    const auto direction = view_->layoutDirection();
    // Most status changes keep the header white: the artwork is made again only when it differs.
    const auto look = std::make_tuple(color.rgba(), dark, direction);
    // For example, two different dark status colours both leave the header white, so the look
    // tuple matches and the artwork is kept.
    if (ui_->headerLook == look) {
        return;
    }
    ui_->headerLook = look;
    const struct {
        ui::HoverButton* button;
        const char* normal;
        const char* hover;
    } buttons[] = {
        {form.transporterButton, "status-window-transporter-button",
         "status-window-transporter-button-hover"},
        {form.settingsButton, "status-window-gear-button", "status-window-gear-button-hover"},
    };
    for (const auto& entry : buttons) {
        QIcon normal = statuswindow::assetIcon(entry.normal, dark, direction);
        QIcon hover = statuswindow::assetIcon(entry.hover, dark, direction);
        // The artwork is drawn white: white uses it as it is, and any other colour tints it at the
        // button's icon size.
        if (color != QColor(Qt::white)) {
            normal = statuswindow::tinted(normal, color, entry.button->iconSize());
            hover = statuswindow::tinted(hover, color, entry.button->iconSize());
        }
        entry.button->normalImage = normal;
        entry.button->hoverImage = hover;
        // The pressed state shows the hover artwork.
        entry.button->pressedImage = hover;
        entry.button->refresh();
    }
}

QWidget* StatusWindowController::view() const {
    return view_.get();
}

QMenu* StatusWindowController::transporterMenu() const {
    return transporterMenu_.get();
}

QMenu* StatusWindowController::settingsMenu() const {
    return settingsMenu_.get();
}

QWidget* StatusWindowController::simulatorWindow() const {
    // Null whenever no simulator window is open.
    return simulator_ && simulator_->window ? simulator_->window->window() : nullptr;
}

void StatusWindowController::setClientStatus(std::shared_ptr<QLKClientStatus> clientStatus) {
    if (clientStatus == clientStatus_) {
        return;
    }
    clientStatus_ = std::move(clientStatus);
    // A fresh simulated wrapper is made for each new real status, so the simulator always edits
    // the latest one; a null status gives a null simulated status.
    auto simulated = clientStatus_
                         ? std::make_shared<QLKSimulatedClientStatus>(clientStatus_, center_)
                         : nullptr;
    const bool simulating = simulator_ && simulator_->window;
    simulatedClientStatus_ = std::move(simulated);
    // While the simulator is open, the content reads the simulated status; otherwise it reads the
    // real one.
    clientStatusContent_->setClientStatus(simulating ? simulatedClientStatus_ : clientStatus_);
    if (simulating) {
        simulator_->window->setClientStatus(simulatedClientStatus_);
    }
}

void StatusWindowController::setDelegate(StatusWindowControllerDelegate* delegate) {
    // A null delegate just clears it. A new delegate missed every earlier change, so it is sent
    // the current icon name at once and, when the icon is the ellipsis, told to start animating.
    delegate_ = delegate;
    if (delegate_ == nullptr) {
        return;
    }
    contentWillUpdate();
    if (shouldAnimateMenubarImage()) {
        delegate_->startAnimatingStatus();
    }
}

// Animation keys (self-observation).
void StatusWindowController::animationKeyChanged(const std::string& key) {
    if (key == "shouldAnimateMenubarImage") {
        if (delegate_ == nullptr) {
            return;
        }
        if (shouldAnimateMenubarImage()) {
            delegate_->startAnimatingStatus();
        } else {
            delegate_->stopAnimatingStatus();
        }
        return;
    }
    // The other flag drives the popover's own frame animator; stopping also resets it.
    if (shouldAnimateStatusImage()) {
        animator_->animator.start();
    } else {
        animator_->animator.stop();
        animator_->animator.reset();
    }
}

void StatusWindowController::contentWillUpdate() {
    if (delegate_ != nullptr) {
        // Also reached after each evaluation and on every icon assignment, so the delegate can
        // receive the same name repeatedly; an out-of-range icon arrives as nullopt.
        delegate_->propagateStatusIconName(
            menubarBaseNameForIcon(clientStatusContent_->statusIcon()));
    }
}

void StatusWindowController::contentDidUpdate() {
    contentWillUpdate();
    // Only the standard content is told directly, and only when it already exists; the other
    // contents follow through bindings.
    if (standard_) {
        standard_->clientStatusContentDidUpdate();
    }
}

// Derived values.
bool StatusWindowController::shouldAnimateMenubarImage() const {
    return clientStatusContent_->statusIcon() == 4;
}

bool StatusWindowController::shouldAnimateStatusImage() const {
    // Animates only while the popover is open, so a closed popover runs no frames.
    return clientStatusContent_->statusIcon() == 4 && isOpen_;
}

bool StatusWindowController::isMenubarMonochrome() const {
    const auto value = defaults_.objectForKey(kDefaultBlackAndWhiteIcon);
    // A missing key or a non-boolean value counts as false.
    return value && value->boolValue().value_or(false);
}

bool StatusWindowController::isTourVisible() {
    // Non-const: it makes the tour content if needed, whereas the "isTourVisible" key answers
    // false without making it.
    return tourContentViewController().state() == 0;
}

std::string StatusWindowController::titleString() const {
    return isLoggedIn_ ? localized(Theme::brandName()) : localized("Welcome");
}

QColor StatusWindowController::backgroundColorValue() const {
    // The active content's own colour wins. Otherwise the colour family's primary is resolved for
    // the appearance; otherwise the colour is invalid, which valueForKey reports as null.
    if (active_ != nullptr && active_->backgroundColor()) {
        return *active_->backgroundColor();
    }
    const auto& family = clientStatusContent_->colorFamily();
    if (family && family->primary()) {
        return statuswindow::resolveColor(*family->primary(), isDarkMode_);
    }
    return {};
}

std::string StatusWindowController::statusImageName() const {
    if (shouldAnimateStatusImage()) {
        // A missing frame index gives an empty name, which valueForKey reports as null. Index 9
        // gives "status-window-ellipsis-4".
        const auto index = animator_->animator.currentIndex();
        return index ? ellipsisFrameNames()[*index] : std::string();
    }
    return statusImageNameForIcon(clientStatusContent_->statusIcon()).value_or("");
}

QPixmap StatusWindowController::statusImagePixmap() const {
    if (shouldAnimateStatusImage()) {
        return animator_->animator.currentObject();
    }
    const auto name = statusImageNameForIcon(clientStatusContent_->statusIcon());
    // assetImage caches, so repeated reads of the same icon cost one lookup.
    return name ? statuswindow::assetImage(*name, isDarkMode_, imageRatio_) : QPixmap();
}

namespace {

enum class ContentChoice { noInternet, standard, tour };

// No network wins over the login state: a signed-in user with connectivity 0 gets the no-internet
// content. Without a status, only the login state decides.
ContentChoice choose(const QLKClientStatusContent& content, bool loggedIn) {
    const auto& status = content.clientStatus();
    if (status && status->networkConnectivity() == 0) {
        return ContentChoice::noInternet;
    }
    return loggedIn ? ContentChoice::standard : ContentChoice::tour;
}

const char* choiceName(ContentChoice choice) {
    switch (choice) {
        case ContentChoice::noInternet:
            return "StatusWindowNoInternetViewController";
        case ContentChoice::standard:
            return "StatusWindowStandardViewController";
        case ContentChoice::tour:
            return "StatusWindowTourViewController";
    }
    // Reached only for a value outside the enum.
    return "";
}

}  // namespace

StatusWindowViewController& StatusWindowController::computedContentViewController() {
    // Uses the same choose() as valueForKey, so the observed name and the controller returned
    // always agree.
    switch (choose(*clientStatusContent_, isLoggedIn_)) {
        case ContentChoice::noInternet:
            return noInternetContentViewController();
        case ContentChoice::standard:
            return standardContentViewController();
        case ContentChoice::tour:
            break;
    }
    return tourContentViewController();
}

template <class T>
T& StatusWindowController::makeContent(std::unique_ptr<T>& slot) {
    // Each content is made once and kept for the controller's life, and it receives the content
    // before anyone can read it.
    if (!slot) {
        auto made = std::make_unique<T>(*this);
        made->setClientStatusContent(clientStatusContent_.get());
        slot = std::move(made);
        // A later layout file wakes the owner again: the settings titles stay as they are.
        awakeFromNib();
    }
    return *slot;
}

StatusWindowStandardViewController& StatusWindowController::standardContentViewController() {
    return makeContent(standard_);
}

StatusWindowNoInternetViewController& StatusWindowController::noInternetContentViewController() {
    return makeContent(noInternet_);
}

StatusWindowTourViewController& StatusWindowController::tourContentViewController() {
    if (!tour_) {
        // The will/did pair lets observers of paths through this key, such as the tour's state,
        // attach to the new object.
        willChangeValueForKey("tourContentViewController");
        makeContent(tour_);
        // From now on, the tour's state changes rebuild the Touch Bar.
        tour_->setDelegate(ui_->tourDelegate.get());
        didChangeValueForKey("tourContentViewController");
    }
    return *tour_;
}

void StatusWindowController::setActiveContentViewController(
    StatusWindowViewController* controller) {
    if (controller == active_) {
        return;
    }
    auto* layout = ui_->form.contentWrapper->layout();
    willChangeValueForKey("activeContentViewController");
    // The old view leaves the layout and is unparented, so the wrapper cannot delete it; its
    // controller still owns it.
    if (active_ != nullptr && active_->view() != nullptr) {
        layout->removeWidget(active_->view());
        active_->view()->hide();
        active_->view()->setParent(nullptr);
    }
    active_ = controller;
    if (active_ != nullptr && active_->view() != nullptr) {
        active_->view()->setParent(ui_->form.contentWrapper);
        layout->addWidget(active_->view());
        active_->view()->show();
    }
    didChangeValueForKey("activeContentViewController");
    // ObjectReorder tells assistive technology that the popover's children have changed.
    QAccessibleEvent event(view_.get(), QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&event);
}

// Popover life.
void StatusWindowController::viewWillAppear() {
    if (deps_.services != nullptr) {
        // The application is activated before the popover counts as open, so it can take keyboard
        // focus.
        deps_.services->activateApplication();
    }
    setIsOpen(true);
    // Signed out: typing goes to the sign-in form when it is shown.
    if (tour_ && active_ == tour_.get()) {
        tour_->viewWillAppear();
    }
    if (QWidget* window = view_->window()) {
        QAccessibleEvent event(window, QAccessible::ObjectShow);
        QAccessible::updateAccessibility(&event);
    }
    updateTouchBar();
}

void StatusWindowController::viewDidAppear() {
    // At most one device refresh runs at a time, and only while open. The result's error is
    // ignored: the loading flag clears either way, unless the controller is already gone.
    if (isOpen_ && !isLoadingDevice_ && deps_.coreDataManager != nullptr) {
        setIsLoadingDevice(true);
        deps_.coreDataManager->updateDeviceWithCompletionBlock(
            [this, alive = std::weak_ptr<int>(alive_)](std::optional<plat::Error>) {
                if (alive.lock()) {
                    setIsLoadingDevice(false);
                }
            });
    }
}

void StatusWindowController::viewDidDisappear() {
    setIsOpen(false);
    // The bar belongs to the open popover, whichever way it closed.
    touchBar_->hide();
}

void StatusWindowController::makeStatusImageFrames() {
    std::vector<QPixmap> frames;
    for (const auto& name : ellipsisFrameNames()) {
        frames.push_back(statuswindow::assetImage(name, isDarkMode_, imageRatio_));
    }
    animator_->animator.setObjects(std::move(frames), 2.0, true);
}

void StatusWindowController::updateImageRatio() {
    // The status image and its frames are drawn for the popover's screen: a window moved to a
    // screen of another scale gets them drawn again.
    const qreal ratio = view_->devicePixelRatioF();
    // An unchanged scale keeps the frames already drawn.
    if (ratio == imageRatio_) {
        return;
    }
    // The pair brackets the redraw, so observers of statusImage read the new frames.
    willChangeValueForKey("statusImage");
    imageRatio_ = ratio;
    makeStatusImageFrames();
    didChangeValueForKey("statusImage");
}

bool StatusWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view_.get() &&
        (event->type() == QEvent::Show || event->type() == QEvent::ScreenChangeInternal)) {
        updateImageRatio();
    }
    // A closed popover has no bar: only an open one's is rebuilt.
    if (watched == view_.get() &&
        (event->type() == QEvent::Show || event->type() == QEvent::Hide) && isOpen_) {
        touchBar_->windowDidChangeOcclusionState();
    }
    return QObject::eventFilter(watched, event);
}

void StatusWindowController::updateTouchBar() {
    if (isOpen_) {
        touchBar_->updateTouchBar();
    }
}

void StatusWindowController::hide() {
    // Without credentials this does nothing, so the signed-out popover stays put.
    if (!credentials_.hasCredentials()) {
        return;
    }
    // The application's toggle would open a closed popover: only an open one is toggled.
    const bool wasOpen = isOpen_;
    setIsOpen(false);
    touchBar_->hide();
    if (wasOpen && delegate_ != nullptr) {
        delegate_->toggleStatusView(*this);
    }
}

// Menus.

void StatusWindowController::popUpMenu(QMenu& menu, QWidget* sender) {
    // Emitted before the popup, so listeners can adjust the menu first.
    Q_EMIT menuAboutToPopUp(&menu);
    QPoint at(0, 0);
    if (sender != nullptr) {
        // The menu opens under the sender's bottom-left corner; without a sender, at the popover's
        // top-left; with neither, at screen origin.
        at = sender->mapToGlobal(QPoint(0, sender->height()));
    } else if (view_) {
        at = view_->mapToGlobal(QPoint(0, 0));
    }
    menu.popup(at);
}

void StatusWindowController::showTransporterMenu(QWidget* sender) {
    if (!credentials_.hasCredentials() || !deps_.transporterManager) {
        return;
    }
    const auto& source = deps_.transporterManager->transporterMenu();
    if (!source) {
        return;
    }
    auto menu = std::make_unique<QMenu>();
    // Rebuilt from a copy on every open, so it shows the manager's current list and the source
    // menu is left as it was; the previous menu is destroyed on replacement.
    ui::fillQMenu(*menu, *source->copy());
    menu->setLayoutDirection(view_->layoutDirection());
    transporterMenu_ = std::move(menu);
    popUpMenu(*transporterMenu_, sender);
}

void StatusWindowController::showSettingsMenu(QWidget* sender) {
    // Sign-out is offered only while signed in.
    ui_->form.logoutItem->setVisible(isLoggedIn_);
    settingsMenu_->setLayoutDirection(view_->layoutDirection());
    popUpMenu(*settingsMenu_, sender);
}

// Actions.
void StatusWindowController::editDestinations() {
    hide();
}

void StatusWindowController::preferences() {
    if (deps_.services != nullptr) {
        deps_.services->bringPreferencesToFront();
    }
    hide();
}

void StatusWindowController::reportProblem() {
    if (deps_.services != nullptr) {
        deps_.services->reportProblem();
    }
    hide();
}

void StatusWindowController::logout() {
    // Unlike the other actions, this one does not hide the popover.
    QLKLogger::logOfType(QLKLogger::kInfo, "StatusWindowController", "logout");
    if (deps_.services != nullptr) {
        deps_.services->signOut();
    }
}

void StatusWindowController::about() {
    if (deps_.services != nullptr) {
        deps_.services->showAbout();
    }
}

void StatusWindowController::openSimulator() {
    // Only one simulator window exists at a time; asking again does nothing.
    if (simulator_ && simulator_->window) {
        return;
    }
    simulator_ = std::make_unique<Simulator>();
    simulator_->window = std::make_unique<StatusWindowSimulator>(
        simulatedClientStatus_, [this, alive = std::weak_ptr<int>(alive_)] {
            if (alive.lock()) {
                simulatorClosed();
            }
        });
    awakeFromNib();
    willChangeValueForKey("isSimulatorOpen");
    // Without a simulated status (none was ever set), the content keeps reading the real one.
    clientStatusContent_->setClientStatus(simulatedClientStatus_ ? simulatedClientStatus_
                                                                 : clientStatus_);
    didChangeValueForKey("isSimulatorOpen");
    // On the popover's screen, where the person asked for it.
    dozakit::centreOnScreen(*simulator_->window->window(),
                            view_ != nullptr ? view_->screen() : nullptr);
    simulator_->window->show();
}

void StatusWindowController::simulatorClosed() {
    if (!simulator_ || !simulator_->window) {
        return;
    }
    // The window is closing: it goes once the event that closes it is done.
    simulator_->window.release()->deleteLater();
    simulator_.reset();
    willChangeValueForKey("isSimulatorOpen");
    // The content returns to the real status.
    clientStatusContent_->setClientStatus(clientStatus_);
    didChangeValueForKey("isSimulatorOpen");
}

void StatusWindowController::resetSimulator() {
    if (simulatedClientStatus_) {
        simulatedClientStatus_->reset();
    }
}

void StatusWindowController::toggleConnection() {
    if (deps_.services != nullptr) {
        deps_.services->toggleConnection();
    }
}

void StatusWindowController::manageAccount() {
    if (deps_.services != nullptr) {
        deps_.services->openURL(Theme::manageAccountURL());
    }
    hide();
}

// What the Touch Bar asks for.
std::uint64_t StatusWindowController::veltConnectionStatus() const {
    const auto& status = clientStatusContent_->clientStatus();
    // Reports 0 when there is no status.
    return status ? status->veltConnectionStatus() : 0;
}

void StatusWindowController::performLogin() {
    // Makes the tour content if it does not exist yet.
    tourContentViewController().performLogin();
}

void StatusWindowController::toggleLoginViewWithCompletion(std::function<void()> completion) {
    tourContentViewController().toggleLoginViewWithCompletion(std::move(completion));
}

void StatusWindowController::openURL(const std::string& url) {
    if (deps_.services != nullptr) {
        deps_.services->openURL(url);
    }
}

void StatusWindowController::bringPreferencesToFrontWithItem(const std::string& item) {
    if (deps_.services != nullptr) {
        deps_.services->bringPreferencesToFrontWithItem(item);
    }
}

void StatusWindowController::quit() {
    if (deps_.services != nullptr) {
        deps_.services->quit();
    }
}

// Setters of observable state.
void StatusWindowController::setIsLoggedIn(bool value) {
    // Like every setter below, an equal value sends no notices, so observers fire only on real
    // changes.
    if (value == isLoggedIn_) {
        return;
    }
    willChangeValueForKey("isLoggedIn");
    isLoggedIn_ = value;
    didChangeValueForKey("isLoggedIn");
}

void StatusWindowController::setIsOpen(bool value) {
    if (value == isOpen_) {
        return;
    }
    willChangeValueForKey("isOpen");
    isOpen_ = value;
    didChangeValueForKey("isOpen");
}

void StatusWindowController::setIsDarkMode(bool value) {
    if (value == isDarkMode_) {
        return;
    }
    willChangeValueForKey("isDarkMode");
    isDarkMode_ = value;
    didChangeValueForKey("isDarkMode");
}

void StatusWindowController::setIsLoadingDevice(bool value) {
    if (value == isLoadingDevice_) {
        return;
    }
    willChangeValueForKey("isLoadingDevice");
    isLoadingDevice_ = value;
    didChangeValueForKey("isLoadingDevice");
}

// plat::Observable.
plat::Value StatusWindowController::valueForKey(std::string_view key) const {
    if (key == "computedContentViewController") {
        // The choice is reported by name, computed without making the content.
        return plat::Value(choiceName(choose(*clientStatusContent_, isLoggedIn_)));
    }
    if (key == "activeContentViewController") {
        return active_ ? plat::Value(active_->name()) : plat::Value();
    }
    if (key == "titleString") {
        return plat::Value(titleString());
    }
    if (key == "backgroundColor") {
        const QColor color = backgroundColorValue();
        // For example, opaque red gives "#ffff0000"; an invalid colour gives null.
        return color.isValid() ? plat::Value(color.name(QColor::HexArgb).toStdString())
                               : plat::Value();
    }
    if (key == "statusImage") {
        const auto name = statusImageName();
        return name.empty() ? plat::Value() : plat::Value(name);
    }
    if (key == "shouldAnimateMenubarImage") {
        return plat::Value(shouldAnimateMenubarImage());
    }
    if (key == "shouldAnimateStatusImage") {
        return plat::Value(shouldAnimateStatusImage());
    }
    if (key == "isTourVisible") {
        // Reading this key never creates the tour; before it exists, the answer is false.
        return tour_ ? plat::Value(tour_->state() == 0) : plat::Value(false);
    }
    if (key == "isMenubarMonochrome") {
        return plat::Value(isMenubarMonochrome());
    }
    if (key == "isLoggedIn") {
        return plat::Value(isLoggedIn_);
    }
    if (key == "isOpen") {
        return plat::Value(isOpen_);
    }
    if (key == "isDarkMode") {
        return plat::Value(isDarkMode_);
    }
    if (key == "isLoadingDevice") {
        return plat::Value(isLoadingDevice_);
    }
    if (key == "isSimulatorOpen") {
        return plat::Value(static_cast<bool>(simulator_ && simulator_->window));
    }
    return {};
}

plat::Observable* StatusWindowController::observableForKey(std::string_view key) const {
    // These are the sub-objects that key paths step through; the tour is null until made, and the
    // animator until setUp creates it.
    if (key == "clientStatusContent") {
        return clientStatusContent_.get();
    }
    if (key == "activeContentViewController") {
        return active_;
    }
    if (key == "tourContentViewController") {
        return tour_.get();
    }
    if (key == "statusImageAnimator") {
        return animator_ ? &animator_->animator : nullptr;
    }
    return nullptr;
}

std::vector<std::string> StatusWindowController::keysForValuesAffectingValueForKey(
    std::string_view key) const {
    if (key == "computedContentViewController" || key == "titleString") {
        // A change of isLoggedIn also announces these two keys.
        return {"isLoggedIn"};
    }
    if (key == "backgroundColor") {
        // Named status colours resolve per appearance, so a change of dark mode changes the colour
        // too.
        return {"isDarkMode", "activeContentViewController"};
    }
    if (key == "shouldAnimateStatusImage" || key == "statusImage") {
        return {"isOpen", "isDarkMode"};
    }
    return {};
}

}  // namespace velt
