#include "ui/MenubarController.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QTimer>
#include <chrono>
#include <vector>

#include "ui/Binding.h"
#include "ui/PopoverWindow.h"

namespace velt::ui {

namespace {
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
    statusItem_ = std::make_unique<QSystemTrayIcon>();
    statusItem_->setToolTip(QStringLiteral("Quillon"));
    statusItem_->setIcon(animator_->currentObject());
    if (options_.menu != nullptr) {
        statusItem_->setContextMenu(options_.menu);
    }
    connect(statusItem_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                    toggleStatusView(std::nullopt);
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
    // Under a StatusNotifierItem host the tray cannot say where the item is; the click that
    // activated it left the pointer there.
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
