#pragma once
// The captive-portal login window ("CaptivePortal"): a web view whose user agent carries the
// request's application name ("Velt Portal Agent", so that veltproxyd lets its requests through a
// lock), the address of the loaded page, and Cancel. It floats above normal windows. Its owner,
// the engine's CaptivePortalManager, tells it what to load and hears what happened: the main
// frame loaded (its address), a page that could not be reached (provisional failure) or failed
// while showing, the window closing (its close button, close()), the cancel button.
//
// The web view's requests go through the request's proxy (Qt's application proxy, which the web
// engine follows; this window is the process's only user of it). Each window has a profile of its
// own, kept in memory only: nothing the portal sets outlives the window.
//
// The page is anybody's: it goes to http and https addresses only (any other scheme is refused,
// never handed to the desktop's handler for it), and none of its requests goes to this machine
// itself (portal/LocalDestination.h), whose services are not its to call.
//
// The application runs the window in a program of its own (velt-portal-window, beside it in the
// bundle; agent/ui/portal_process): its web engine makes executable memory no file holds, which
// must stay out of the application's process.
//
// Threading: the GUI thread. The owner must outlive the window.

#include <QWidget>
#include <memory>

#include "engine/CaptivePortalWindow.h"

class QLabel;
class QPushButton;
class QWebEngineView;
class QWebEngineProfile;
class QWebEngineLoadingInfo;

namespace Ui {
class CaptivePortal;
}

namespace velt::ui {

class LocalRequestFilter;

class CaptivePortalWindowController final : public QWidget, public CaptivePortalWindow {
    Q_OBJECT

  public:
    CaptivePortalWindowController(CaptivePortalWindowOwner& owner,
                                  const CaptivePortalWindowRequest& request,
                                  QWidget* parent = nullptr);
    ~CaptivePortalWindowController() override;

    // Shows the window in front, as the key window.
    void showAsKeyWindow();

    // CaptivePortalWindow.
    void loadURL(const std::string& url) override;
    void setAddressText(const std::string& text) override;
    void stopLoading() override;
    void close() override;

    QWebEngineView* webView() const { return webView_; }
    QLabel* urlLabel() const;
    QPushButton* cancelButton() const;
    QWebEngineProfile* profile() const { return profile_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void loadingChanged(const QWebEngineLoadingInfo& info);

    CaptivePortalWindowOwner& owner_;
    std::unique_ptr<::Ui::CaptivePortal> ui_;
    QWebEngineView* webView_ = nullptr;
    QWebEngineProfile* profile_ = nullptr;
    LocalRequestFilter* filter_ = nullptr;  // the profile's child
    bool closing_ = false;
};

}  // namespace velt::ui
