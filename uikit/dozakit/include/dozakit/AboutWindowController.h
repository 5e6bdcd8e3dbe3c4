#pragma once
// The About window: "About <brand>" in the title, the version line "<brand> Version <short>
// (<build>)" from the host application, DozaKit's licence page, and a terms-of-service link that
// opens the address in the default browser (QDesktopServices, so xdg-open).
//
// The host's versions are the application object's properties "CFBundleShortVersionString" (or,
// when unset, QCoreApplication::applicationVersion()) and "CFBundleVersion". A missing build
// version leaves " (<build>)" out; a missing short version leaves the version line empty.
//
// Ownership: the controller owns its window (made from the interface file AboutWindowController
// when the controller is made); the window closes with the controller. Main thread only.

#include <QObject>
#include <QString>
#include <memory>

class QLabel;
class QTextBrowser;
class QWidget;

namespace Ui {
class AboutWindowController;
}

namespace dozakit {

class ClickableTextField;

class AboutWindowController : public QObject {
    Q_OBJECT

  public:
    AboutWindowController(const QString& brandName, const QString& tosURL,
                          QObject* parent = nullptr);
    ~AboutWindowController() override;

    const QString& brandName() const { return brandName_; }
    const QString& tosURL() const { return tosURL_; }

    QWidget* window() const { return window_.get(); }
    QLabel* versionInformation() const;
    ClickableTextField* termsLink() const;
    QWidget* webViewContainer() const;
    // The licence page's view; empty when DozaKit ships no licence page.
    QTextBrowser* webView() const { return webView_; }

    // Shows the window and brings it to the front.
    void showWindow();

  public slots:
    // Opens tosURL when it is a valid absolute address; otherwise does nothing. True when opened.
    bool termsOfService();

  private:
    void awakeFromNib();

    QString brandName_;
    QString tosURL_;
    std::unique_ptr<QWidget> window_;
    std::unique_ptr<Ui::AboutWindowController> ui_;
    QTextBrowser* webView_ = nullptr;
};

}  // namespace dozakit
