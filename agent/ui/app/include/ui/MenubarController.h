#pragma once
// The menu-bar item of the application: its tray icon, the icon's image and animation, and the
// status popover it opens.
//
// The icon shows `menubarImage`: while the icon animates, the animator's current frame; otherwise
// the cache's image for the current base name, selected while the popover is open, in the dark
// appearance when the bar is dark, black and white when the person chose so. menubarImage is an
// observable key (its value: the image's cache key) that changes with each of those inputs, the
// base name included, so the icon never lags one status behind; the tray icon is bound to it.
//
// The animation frames are taken once, at initMenubarImageAnimation(): ellipsis-left x4,
// ellipsis, ellipsis-middle x4, ellipsis, ellipsis-right x4, ellipsis, ellipsis-middle x4,
// ellipsis, over 2.0 s, repeating. Frames are set on the tray icon only while animating; at rest
// nothing runs.
//
// The popover: toggleStatusView() opens it at the item or closes it. A click on the item opens it
// at the point the tray host passed with Activate when it passed one (not (0, 0)); otherwise at the
// item's geometry where the tray tells it, else at the pointer's position, where a click on the
// item leaves it.
// applicationDidMoveToBackground() closes it. Its window is made at the first opening and kept
// (hidden while closed), so later openings cost no new native window.
//
// Threading: the main thread. Lifetime: made before the start-up's status-item step, destroyed
// after the application's quit steps; the content view and observable outlive it.

#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/observable.h"
#include "plat/run_loop.h"
#include "statuswindow/StatusWindowController.h"
#include "ui/ArrayAnimator.h"
#include "ui/MenubarIconCache.h"
#include "ui/PopoverWindow.h"
#include "ui/StatusContent.h"

class QMenu;

namespace velt::ui {

class MenubarController final : public QObject,
                                public plat::Observable,
                                public velt::StatusWindowControllerDelegate {
    Q_OBJECT

  public:
    struct Options {
        // The artwork, in exact variants (see MenubarIconCache).
        MenubarIconCache::ImageLookup images;
        // The item's menu (context click); may be null.
        QMenu* menu = nullptr;
        // nullptr: the main run loop (the animator's timer).
        plat::RunLoop* loop = nullptr;
    };

    explicit MenubarController(Options options);
    ~MenubarController() override;

    // The popover's content (its keys "isDarkMode" and "isMenubarMonochrome" choose the icon).
    // Set once, before initStatusItem(); it outlives the controller.
    void setContent(StatusContent& content);

    // The start-up steps, in this order.
    void initMenubarIconCache();
    void initMenubarImageAnimation();
    void initStatusItem();

    QIcon menubarImage() const;
    bool shouldAnimateMenubarImage() const { return shouldAnimate_; }
    const std::string& menuBarIconBaseName() const { return baseName_; }
    bool isOpen() const { return open_; }
    ArrayAnimator& menubarImageAnimator() { return *animator_; }
    QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
    // The popover while shown, else null.
    PopoverWindow* popover() const { return open_ ? window_.get() : nullptr; }

    // Opens the popover when closed (at `anchor` when given), closes it when open.
    void toggleStatusView(std::optional<QRect> anchor);
    void openPopover();
    void closePopover();
    // The application resigned active: the popover closes.
    void applicationDidMoveToBackground();
    // From now on the application's resigning active closes a popover that has been active.
    void observeApplicationState();

    // StatusWindowControllerDelegate. No base name shows the images of "check".
    void startAnimatingStatus() override;
    void stopAnimatingStatus() override;
    void propagateStatusIconName(const std::optional<std::string>& baseName) override;
    void toggleStatusView(StatusWindowController&) override { toggleStatusView(std::nullopt); }

    // plat::Observable: "menubarImage", "shouldAnimateMenubarImage", "menuBarIconBaseName",
    // "isOpen".
    plat::Value valueForKey(std::string_view key) const override;
    plat::Observable* observableForKey(std::string_view key) const override;
    std::vector<std::string> keysForValuesAffectingValueForKey(std::string_view key) const override;

  signals:
    // The popover opened (its window shown) or closed.
    void popoverChanged(bool open);

  private:
    QIcon image(const std::string& baseName) const;
    bool contentFlag(const char* key) const;
    QRect anchorRect() const;
    void set(const char* key, const std::function<void()>& change);

    Options options_;
    StatusContent* content_ = nullptr;
    std::unique_ptr<MenubarIconCache> cache_;
    std::unique_ptr<ArrayAnimator> animator_;
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    std::unique_ptr<PopoverWindow> window_;
    bool open_ = false;
    std::string baseName_;
    bool shouldAnimate_ = false;
    plat::ObserverToken frameToken_;
    std::vector<plat::ObserverToken> contentTokens_;
    // The image the tray shows (menubarImage's key value).
    plat::Value shownImage_;
};

}  // namespace velt::ui
