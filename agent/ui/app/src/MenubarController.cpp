#include "ui/MenubarController.h"

#include <QCursor>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <chrono>
#include <utility>
#include <vector>

#include "ui/Binding.h"
#include "ui/PopoverWindow.h"

// QtDBus's message spies (exported, without a public header): called on the main thread with
// each method call that arrives from the bus, before Qt dispatches it to the object.
using QDBusSpyHook = void (*)(const QDBusMessage&);
void qDBusAddSpyHook(QDBusSpyHook);

namespace velt::ui {

namespace {
// Where the tray host last said the person clicked the item: the Activate call that carries it
// reaches the spy before Qt turns it into activated(), which drops the point. The spy takes no
// context, so the point is kept here; the main thread alone reads and writes it.
std::optional<QPoint>& hostActivatePoint() {
    static std::optional<QPoint> point;
    return point;
}

// The host's point is in the window system's pixels; Qt places windows in its own (scaled) units.
QPoint fromNative(const QPoint& native) {
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QPoint origin = screen->geometry().topLeft();
        const qreal ratio = screen->devicePixelRatio();
        const QRect nativeArea(origin, screen->geometry().size() * ratio);
        if (nativeArea.contains(native)) {
            return origin + (native - origin) / ratio;
        }
    }
    return native;
}

void recordActivate(const QDBusMessage& message) {
    if (message.path() != QLatin1String("/StatusNotifierItem") ||
        message.interface() != QLatin1String("org.kde.StatusNotifierItem") ||
        message.member() != QLatin1String("Activate") ||
        message.signature() != QLatin1String("ii")) {
        return;
    }
    const int x = message.arguments().at(0).toInt();
    const int y = message.arguments().at(1).toInt();
    // Hosts that do not know where the item is send (0, 0).
    hostActivatePoint() =
        x == 0 && y == 0 ? std::nullopt : std::optional<QPoint>(fromNative(QPoint(x, y)));
}

constexpr const char* kMenubarImage = "menubarImage";
constexpr const char* kShouldAnimate = "shouldAnimateMenubarImage";
constexpr const char* kBaseName = "menuBarIconBaseName";
constexpr const char* kIsOpen = "isOpen";
// Announced for each frame while animating.
constexpr const char* kFrame = "menubarImageFrame";
constexpr const char* kContent = "statusWindowController";
// Announced when the content's dark or black-and-white choice changes.
constexpr const char* kAppearance = "menubarImageAppearance";
constexpr double kAnimationDuration = 2.0;
}  // namespace

MenubarController::MenubarController(Options options) : options_(std::move(options)) {}

void MenubarController::setContent(StatusContent& content) {
    content_ = &content;
    contentTokens_.clear();
    for (const char* key : {"isDarkMode", "isMenubarMonochrome"}) {
        contentTokens_.push_back(content.observable().addObserver(
            key, {}, [this](const plat::KeyValueChange&) { set(kAppearance, [] {}); }));
    }
    set(kAppearance, [] {});
}

MenubarController::~MenubarController() {
    closePopover();
    // The content outlives the window: it is handed back before the window goes.
    if (window_) {
        window_->release();
    }
}

void MenubarController::initMenubarIconCache() {
    cache_ = std::make_unique<MenubarIconCache>(options_.images);
}

void MenubarController::initMenubarImageAnimation() {
    animator_ = std::make_unique<ArrayAnimator>(options_.loop);
    // The appearance of this moment: the frames are not made again.
    const QIcon e = image("ellipsis");
    const QIcon l = image("ellipsis-left");
    const QIcon m = image("ellipsis-middle");
    const QIcon r = image("ellipsis-right");
    animator_->setObjects({l, l, l, l, e, m, m, m, m, e, r, r, r, r, e, m, m, m, m, e},
                          kAnimationDuration, true);
    frameToken_ = animator_->addObserver("currentObject", {}, [this](const plat::KeyValueChange&) {
        if (shouldAnimate_) {
            set(kFrame, [] {});
        }
    });
}

void MenubarController::initStatusItem() {
    shouldAnimate_ = false;
    static const bool spying = [] {
        qDBusAddSpyHook(recordActivate);
        return true;
    }();
    (void)spying;
    hostActivatePoint().reset();
    statusItem_ = std::make_unique<QSystemTrayIcon>();
    statusItem_->setToolTip(QStringLiteral("Quillon"));
    statusItem_->setIcon(animator_->currentObject());
    if (options_.menu != nullptr) {
        statusItem_->setContextMenu(options_.menu);
    }
    connect(statusItem_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // The point belongs to this activation only.
                const std::optional<QPoint> point = std::exchange(hostActivatePoint(), {});
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                    toggleStatusView(point ? std::optional<QRect>(QRect(*point, QSize(1, 1)))
                                           : std::nullopt);
                }
            });
    Binding::bind(this, *this, kMenubarImage, [this](const plat::Value& key) {
        // Inputs that change and leave the same image (no selected variant) send nothing.
        if (key != shownImage_) {
            shownImage_ = key;
            statusItem_->setIcon(menubarImage());
        }
    });
    statusItem_->show();
}

QIcon MenubarController::image(const std::string& baseName) const {
    return cache_->imageForBaseName(baseName, isOpen(), contentFlag("isDarkMode"),
                                    contentFlag("isMenubarMonochrome"));
}

bool MenubarController::contentFlag(const char* key) const {
    return content_ != nullptr &&
           content_->observable().valueForKey(key).boolValue().value_or(false);
}

QIcon MenubarController::menubarImage() const {
    if (shouldAnimate_) {
        return animator_->currentObject();
    }
    return image(baseName_);
}

void MenubarController::set(const char* key, const std::function<void()>& change) {
    willChangeValueForKey(key);
    change();
    didChangeValueForKey(key);
}

void MenubarController::startAnimatingStatus() {
    set(kShouldAnimate, [this] { shouldAnimate_ = true; });
    animator_->start();
}

void MenubarController::stopAnimatingStatus() {
    set(kShouldAnimate, [this] { shouldAnimate_ = false; });
    animator_->stop();
    animator_->reset();
}

void MenubarController::propagateStatusIconName(const std::optional<std::string>& baseName) {
    const std::string name = baseName.value_or(std::string());
    if (name != baseName_) {
        set(kBaseName, [&] { baseName_ = name; });
    }
}

QRect MenubarController::anchorRect() const {
    // Under a StatusNotifierItem host that passed no point with Activate the tray cannot say
    // where the item is; the click that activated it left the pointer there.
    const QRect item = statusItem_ ? statusItem_->geometry() : QRect();
    if (item.isValid() && !item.isEmpty()) {
        return item;
    }
    return {QCursor::pos(), QSize(1, 1)};
}

namespace {
constexpr std::chrono::milliseconds kOneFrame{16};
}  // namespace

void MenubarController::toggleStatusView(std::optional<QRect> anchor) {
    if (isOpen()) {
        closePopover();
        return;
    }
    if (content_ != nullptr) {
        content_->viewWillAppear();
    }
    set(kIsOpen, [&] {
        // One window, made at the first opening and shown again after: a new native window for
        // each opening would cost the person a visible delay at every click.
        if (!window_) {
            window_ =
                std::make_unique<PopoverWindow>(content_ != nullptr ? content_->view() : nullptr);
            // A frame after the first one was painted: by then the window system has it on
            // screen (the painted image leaves with the loop's next flush, which the content's
            // work must not hold back).
            connect(window_.get(), &PopoverWindow::firstFrame, this, [this] {
                QTimer::singleShot(kOneFrame, this, [this] {
                    if (open_ && content_ != nullptr) {
                        content_->viewDidAppear();
                    }
                });
            });
            connect(window_.get(), &PopoverWindow::closeRequested, this,
                    &MenubarController::closePopover);
        }
        open_ = true;
        window_->showAt(anchor.value_or(anchorRect()));
    });
    emit popoverChanged(true);
}

void MenubarController::openPopover() {
    if (!isOpen()) {
        toggleStatusView(std::nullopt);
    }
}

void MenubarController::closePopover() {
    if (!isOpen()) {
        return;
    }
    set(kIsOpen, [&] {
        open_ = false;
        window_->hide();
    });
    if (content_ != nullptr) {
        content_->viewDidDisappear();
    }
    emit popoverChanged(false);
}

void MenubarController::observeApplicationState() {
    // Only a popover that has been active closes: the deactivation of a window closed just
    // before (its focus change still on the way) must not close the one opening now.
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                if (state != Qt::ApplicationActive && isOpen() && window_->wasActivated()) {
                    applicationDidMoveToBackground();
                }
            });
}

void MenubarController::applicationDidMoveToBackground() {
    closePopover();
}

plat::Value MenubarController::valueForKey(std::string_view key) const {
    if (key == kMenubarImage) {
        const QIcon icon = menubarImage();
        return icon.isNull() ? plat::Value()
                             : plat::Value(static_cast<std::int64_t>(icon.cacheKey()));
    }
    if (key == kShouldAnimate) {
        return shouldAnimate_;
    }
    if (key == kBaseName) {
        return baseName_;
    }
    if (key == kIsOpen) {
        return isOpen();
    }
    return {};
}

plat::Observable* MenubarController::observableForKey(std::string_view key) const {
    return key == kContent && content_ != nullptr ? &content_->observable() : nullptr;
}

std::vector<std::string> MenubarController::keysForValuesAffectingValueForKey(
    std::string_view key) const {
    if (key == kMenubarImage) {
        return {kShouldAnimate, kFrame, kBaseName, kIsOpen, kAppearance};
    }
    return {};
}

}  // namespace velt::ui
