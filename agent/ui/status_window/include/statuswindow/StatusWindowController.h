#pragma once
// StatusWindowController: the view the tray popover shows. It owns the client-status content
// through which the whole popover reads the engine's state, chooses which of three content views
// fills it (no network, the signed-in standard view, the tour with its sign-in form), keeps the
// background colour, the title and the status image in step with the status, plays the ellipsis
// animation of the "working" icon while the popover is open, offers the region and settings menus,
// and tells its delegate when the tray icon must animate and which icon base name it shows.
//
// Observable keys (plat::Observable; observe them or bind them with the binding helper):
//   computedContentViewController  the content choice (value: the controller's name)
//   activeContentViewController    the content shown (value: the controller's name)
//   titleString                    "Welcome" signed out, else the brand name
//   backgroundColor                value: "#aarrggbb"; backgroundColorValue() gives the QColor
//   statusImage                    value: the asset name of the image shown; statusImagePixmap()
//   shouldAnimateMenubarImage      status icon 4
//   shouldAnimateStatusImage       status icon 4 and the popover open
//   isTourVisible                  the tour content is in its tour state (not sign-in)
//   isMenubarMonochrome            the user default "BlackAndWhiteIcon" (re-announced on
//                                  kVeltInterfaceSettingsChanged)
//   isLoggedIn, isOpen, isDarkMode, isLoadingDevice, isSimulatorOpen
//   clientStatusContent            leads (observableForKey) to the QLKClientStatusContent, so
//                                  paths such as "clientStatusContent.statusIcon" can be observed
//
// Touch Bar: the controller keeps the popover's Touch Bar model (ui/StatusWindowTouchBar.h; Linux
// shows none) and is its owner. The bar is rebuilt, on a later turn of the main loop, when the
// popover is about to show, when its background colour or the sign-in state changes, when the
// tour (its delegate) turns between its tour and sign-in states, and when the popover's window
// is shown or hidden while it is open; its connect button follows every client-status update in
// place; the bar is dropped when the popover closes.
//
// Ownership: the application makes one controller at start-up and keeps it for the life of the
// process; the controller owns its view (view()), its content controllers (made on first use) and
// the simulator window while it is open. The delegate and the application services are not owned
// and must outlive the controller.
//
// Threading: the main thread only (the Qt GUI thread, which also runs the platform main loop).

#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/error.h"
#include "plat/notification_center.h"
#include "plat/observable.h"
#include "plat/value.h"
#include "ui/StatusWindowTouchBar.h"

class QColor;
class QMenu;
class QWidget;

namespace plat {
class Menu;
class UserDefaults;
}  // namespace plat

namespace velt {

class DeviceCredentials;
class QLKClientStatus;
class QLKClientStatusContent;
class QLKCoreDataManager;
class QLKSimulatedClientStatus;
class QLKTransporterManager;
class StatusWindowController;
class StatusWindowViewController;
class AccessibilityContainerView;
class StatusWindowStandardViewController;
class StatusWindowNoInternetViewController;
class StatusWindowTourViewController;

// Posted by the preferences' General pane when the tray icon's look changed.
inline constexpr const char* kVeltInterfaceSettingsChanged = "kVeltInterfaceSettingsChanged";

// What the application delegate does for the popover (implemented by the application).
class StatusWindowControllerDelegate {
  public:
    virtual ~StatusWindowControllerDelegate() = default;
    // The tray icon starts / stops its ellipsis animation.
    virtual void startAnimatingStatus() = 0;
    virtual void stopAnimatingStatus() = 0;
    // The base name of the tray icon ("cross", "check", ...); nullopt for a status icon without
    // an entry.
    virtual void propagateStatusIconName(const std::optional<std::string>& baseName) = 0;
    // Opens the popover when closed, closes it when open.
    virtual void toggleStatusView(StatusWindowController& sender) = 0;
};

// The application's services the popover calls: the engine's commands and the screen's windows.
// StatusWindowEngineServices (statuswindow/StatusWindowEngineServices.h) is the application's
// implementation over the engine's seam.
class StatusWindowServices {
  public:
    using Done = std::function<void(std::optional<plat::Error>)>;
    virtual ~StatusWindowServices() = default;
    // Connects when off, disconnects otherwise.
    virtual void toggleConnection() = 0;
    // Brings the preferences window to the front.
    virtual void bringPreferencesToFront() = 0;
    // Brings the preferences window to the front on the pane with this identifier ("Region").
    virtual void bringPreferencesToFrontWithItem(const std::string& item) = 0;
    // The application's problem report (the support window).
    virtual void reportProblem() = 0;
    // Opens an address in the browser.
    virtual void openURL(const std::string& url) = 0;
    // Signs in; `done` runs later on the main loop, never inside the call.
    virtual void signIn(const std::string& email, const std::string& password, Done done) = 0;
    // The application's sign-out: the service forgets the device (not awaited), the stored
    // device and its revocation-list timer go, the e-mail address and the account status are
    // cleared, then the credentials (which announces kVeltCredentialsChangedNotification).
    virtual void signOut() = 0;
    // Brings the application to the front.
    virtual void activateApplication() = 0;
    // Shows the About window (a new one each time; it deletes itself when closed).
    virtual void showAbout() = 0;
    // Asks the application to quit.
    virtual void quit() = 0;
};

class StatusWindowController final : public QObject,
                                     public plat::Observable,
                                     public ui::StatusWindowTouchBarOwner {
    Q_OBJECT

  public:
    struct Dependencies {
        // Required, not owned: the device store (device refresh), the region menu's source.
        QLKCoreDataManager* coreDataManager = nullptr;
        std::shared_ptr<QLKTransporterManager> transporterManager;
        // Required, not owned.
        StatusWindowServices* services = nullptr;
        // The status source the content reads until setClientStatus() (the connection
        // controller); may be null.
        std::shared_ptr<QLKClientStatus> initialClientStatus;
        // nullptr: the process's own (shared credentials, standard defaults, default centre).
        DeviceCredentials* credentials = nullptr;
        plat::UserDefaults* defaults = nullptr;
        plat::NotificationCenter* center = nullptr;
        // Whether the desktop's appearance is dark, and a way to hear of its changes (the
        // callback is called on the main thread). Null: DozaKit's dark-appearance test
        // (dozakit::DarkMode::shared(): the settings portal, else the palette).
        std::function<bool()> isDarkAppearance;
        std::function<void(std::function<void()> changed)> observeAppearance;
    };

    static std::unique_ptr<StatusWindowController> newWithDataManager(Dependencies dependencies);
    ~StatusWindowController() override;

    // The popover's content view (made with the controller).
    QWidget* view() const;

    // The real status source: handed to the content and wrapped in a new simulated status. The
    // same source again changes nothing.
    void setClientStatus(std::shared_ptr<QLKClientStatus> clientStatus);
    const std::shared_ptr<QLKClientStatus>& clientStatus() const { return clientStatus_; }
    const std::shared_ptr<QLKSimulatedClientStatus>& simulatedClientStatus() const {
        return simulatedClientStatus_;
    }
    QLKClientStatusContent& clientStatusContent() const { return *clientStatusContent_; }

    // The new delegate is told the current icon at once (its base name, and the animation when
    // the icon is the working one): a status that settled before it came tells it nothing else.
    // From then on it hears of every evaluation of the content, batched or not (the simulator's
    // opening and closing evaluate outside a batch).
    void setDelegate(StatusWindowControllerDelegate* delegate);
    StatusWindowServices* services() const { return deps_.services; }
    plat::UserDefaults& defaults() const { return defaults_; }

    // The popover's life: the application calls viewWillAppear() when it shows the view,
    // viewDidAppear() once its first frame is on screen (the device refresh starts there: its
    // answer must not hold that frame back) and viewDidDisappear() when it closed it (by any
    // path).
    void viewWillAppear();
    void viewDidAppear();
    void viewDidDisappear();
    // Closes the popover (signed in only: the tour and sign-in keep it open).
    void hide() override;

    bool isOpen() const { return isOpen_; }
    bool isDarkMode() const { return isDarkMode_; }
    bool isMenubarMonochrome() const;
    bool isLoggedIn() const override { return isLoggedIn_; }
    bool isLoadingDevice() const { return isLoadingDevice_; }
    bool shouldAnimateMenubarImage() const;
    bool shouldAnimateStatusImage() const;
    bool isTourVisible() override;

    // The popover's Touch Bar; updateTouchBar() queues a rebuild while the popover is open (the
    // tour calls it too), and does nothing while it is closed.
    ui::StatusWindowTouchBar& touchBar() const { return *touchBar_; }
    void updateTouchBar();
    std::string titleString() const;
    QColor backgroundColorValue() const;
    // The asset name of the status image shown, empty for none.
    std::string statusImageName() const;
    QPixmap statusImagePixmap() const;
    // The base name for the tray icon of a status icon number (nullopt outside the table).
    static std::optional<std::string> menubarBaseNameForIcon(std::uint64_t icon);
    static std::optional<std::string> statusImageNameForIcon(std::uint64_t icon);
    // The 20 asset names of the ellipsis animation, in playing order.
    static const std::vector<std::string>& ellipsisFrameNames();

    // The content chosen now, and the one shown; made on first request.
    StatusWindowViewController& computedContentViewController();
    StatusWindowViewController* activeContentViewController() const { return active_; }
    StatusWindowStandardViewController& standardContentViewController();
    StatusWindowNoInternetViewController& noInternetContentViewController();
    StatusWindowTourViewController& tourContentViewController();

    // Menus: the last region menu shown (null before), and the settings menu.
    QMenu* transporterMenu() const;
    QMenu* settingsMenu() const;
    QWidget* simulatorWindow() const;

    // plat::Observable.
    plat::Value valueForKey(std::string_view key) const override;
    plat::Observable* observableForKey(std::string_view key) const override;
    std::vector<std::string> keysForValuesAffectingValueForKey(std::string_view key) const override;

    // ui::StatusWindowTouchBarOwner: what the Touch Bar reads and asks for.
    std::uint64_t veltConnectionStatus() const override;
    void performLogin() override;
    void toggleLoginViewWithCompletion(std::function<void()> completion) override;
    void openURL(const std::string& url) override;
    void bringPreferencesToFrontWithItem(const std::string& item) override;

  public Q_SLOTS:
    // Actions, each taking the sender (may be null).
    void showTransporterMenu(QWidget* sender = nullptr);
    void showSettingsMenu(QWidget* sender = nullptr);
    void editDestinations();
    void preferences() override;
    void reportProblem() override;
    void logout() override;
    void about();
    void openSimulator();
    void resetSimulator();
    void toggleConnection() override;
    void manageAccount();
    void quit();

  Q_SIGNALS:
    // A menu is about to pop up (tests look at it before it runs).
    void menuAboutToPopUp(QMenu* menu);

  protected:
    // The popover's view shown or hidden: the window's occlusion changed.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void makeStatusImageFrames();
    void updateImageRatio();
    explicit StatusWindowController(Dependencies dependencies);
    void setUp();
    void awakeFromNib();
    void viewDidLoad();
    void setActiveContentViewController(StatusWindowViewController* controller);
    void setIsLoggedIn(bool value);
    void setIsOpen(bool value);
    void setIsDarkMode(bool value);
    void setIsLoadingDevice(bool value);
    void contentWillUpdate();
    void contentDidUpdate();
    void animationKeyChanged(const std::string& key);
    void popUpMenu(QMenu& menu, QWidget* sender);
    void showHeaderButtons(const QColor& color);
    void simulatorClosed();
    template <class T>
    T& makeContent(std::unique_ptr<T>& slot);

    Dependencies deps_;
    DeviceCredentials& credentials_;
    plat::UserDefaults& defaults_;
    plat::NotificationCenter& center_;
    StatusWindowControllerDelegate* delegate_ = nullptr;

    struct Ui;
    std::unique_ptr<Ui> ui_;
    std::unique_ptr<QWidget> view_;
    AccessibilityContainerView* rootView_ = nullptr;
    std::unique_ptr<QMenu> settingsMenu_;
    std::unique_ptr<QMenu> transporterMenu_;
    struct Simulator;
    std::unique_ptr<Simulator> simulator_;

    std::shared_ptr<QLKClientStatus> clientStatus_;
    std::shared_ptr<QLKSimulatedClientStatus> simulatedClientStatus_;
    std::unique_ptr<QLKClientStatusContent> clientStatusContent_;
    std::unique_ptr<StatusWindowStandardViewController> standard_;
    std::unique_ptr<StatusWindowNoInternetViewController> noInternet_;
    std::unique_ptr<StatusWindowTourViewController> tour_;
    StatusWindowViewController* active_ = nullptr;

    struct Animator;
    std::unique_ptr<Animator> animator_;
    std::unique_ptr<ui::StatusWindowTouchBar> touchBar_;

    bool isOpen_ = false;
    bool isDarkMode_ = false;
    // The device pixel ratio the status image and its frames are drawn for.
    qreal imageRatio_ = 1.0;
    bool isLoggedIn_ = false;
    bool isLoadingDevice_ = false;
    std::vector<plat::ObserverToken> observations_;
    std::vector<plat::NotificationCenter::Token> notifications_;
    // Expires with the controller: a device refresh that ends later finds nothing to update.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velt
