/*
 * Builds the About window from its interface file: the brand in the title, the application icon,
 * the host's version line, a terms-of-service link and a licence page read from resources. The
 * constructor loads the form, connects the link's clicked() to termsOfService and runs
 * awakeFromNib once, so the window is complete before any showWindow call. termsOfService hands
 * the URL to the desktop's handler.
 */
#include "dozakit/AboutWindowController.h"
#include "dozakit/WindowPlacement.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include "HostBundle.h"
#include "dozakit/ClickableTextField.h"
#include "ui_AboutWindowController.h"

namespace dozakit {

namespace {

const QString kLicensePage = QStringLiteral(":/dozakit/license.html");
constexpr int kLinkFontPoints = 13;

}  // namespace

AboutWindowController::AboutWindowController(const QString& brandName, const QString& tosURL,
                                             QObject* parent)
    : QObject(parent),
      brandName_(brandName),
      tosURL_(tosURL),
      window_(std::make_unique<QWidget>()),
      ui_(std::make_unique<Ui::AboutWindowController>()) {
    ui_->setupUi(window_.get());
    connect(ui_->termsLink, &ClickableTextField::clicked, this,
            &AboutWindowController::termsOfService);
    awakeFromNib();
}

AboutWindowController::~AboutWindowController() = default;

QLabel* AboutWindowController::versionInformation() const {
    return ui_->versionInformation;
}

ClickableTextField* AboutWindowController::termsLink() const {
    return ui_->termsLink;
}

QWidget* AboutWindowController::webViewContainer() const {
    return ui_->webViewContainer;
}

void AboutWindowController::showWindow() {
    // Qt sets WA_Moved once the window has been positioned, so only the first showing is centred;
    // later showings keep its place.
    if (!window_->testAttribute(Qt::WA_Moved)) {
        centreOnScreen(*window_);
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

bool AboutWindowController::termsOfService() {
    const QUrl url(tosURL_, QUrl::StrictMode);
    // Only an absolute URL that parses in strict mode is opened; "example/terms" is relative and
    // returns false without asking the desktop.
    if (tosURL_.isEmpty() || !url.isValid() || url.isRelative()) {
        return false;
    }
    return QDesktopServices::openUrl(url);
}

void AboutWindowController::awakeFromNib() {
    window_->setWindowTitle(QStringLiteral("About ") + brandName_);
    window_->setWindowIcon(QGuiApplication::windowIcon());
    ui_->appIcon->setPixmap(QGuiApplication::windowIcon().pixmap(48, 48));
    // With no application icon the icon label is hidden.
    ui_->appIcon->setVisible(!QGuiApplication::windowIcon().isNull());

    // The whole text of the terms field becomes the link.
    QFont linkFont = ui_->termsLink->font();
    linkFont.setPointSize(kLinkFontPoints);
    linkFont.setUnderline(true);
    ui_->termsLink->setLink(ClickableTextField::Link{
        tosURL_, QGuiApplication::palette().color(QPalette::Link), linkFont});

    // The licence page fills its container; without the page the view stays empty.
    webView_ = new QTextBrowser(ui_->webViewContainer);
    webView_->setObjectName(QStringLiteral("webView"));
    // Clicking a link in the licence page neither moves the view nor opens a browser.
    webView_->setOpenLinks(false);
    webView_->setOpenExternalLinks(false);
    auto* layout = new QVBoxLayout(ui_->webViewContainer);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(webView_);
    if (QFile::exists(kLicensePage)) {
        // The ":/dozakit/license.html" resource path becomes the URL "qrc:/dozakit/license.html",
        // the form setSource takes.
        webView_->setSource(QUrl(QStringLiteral("qrc") + kLicensePage));
    }

    ui_->versionInformation->setText(detail::hostVersionLine(brandName_));
}

}  // namespace dozakit
