#include "portal/CaptivePortalWindowController.h"

#include <QCloseEvent>
#include <QLabel>
#include <QNetworkProxy>
#include <QPushButton>
#include <QUrl>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <chrono>
#include <optional>
#include <set>

#include "portal/LocalDestination.h"
#include "ui_CaptivePortal.h"

namespace velt::ui {

namespace {

void useProxy(const std::optional<std::string>& proxy) {
    QNetworkProxy chosen(QNetworkProxy::NoProxy);
    if (proxy) {
        const QUrl url(QString::fromStdString(*proxy));
        chosen = QNetworkProxy(QNetworkProxy::HttpProxy, url.host(),
                               static_cast<quint16>(url.port(8080)));
    }
    QNetworkProxy::setApplicationProxy(chosen);
}

bool isWebScheme(const QUrl& url) {
    const QString scheme = url.scheme();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// The page goes to web pages only: any other scheme would hand the address to the desktop's
// handler for it, a program of the page's choosing.
class PortalPage final : public QWebEnginePage {
  public:
    using QWebEnginePage::QWebEnginePage;

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType /*type*/,
                                 bool /*isMainFrame*/) override {
        return isWebScheme(url);
    }
};

// Nothing the page asks for (its frames, images, scripts' requests, forms) goes to this machine
// itself: its local services are not the portal's to call. The proxy is not a request and stays
// reachable as the proxy.
}  // namespace

// Refuses every request that reaches this machine, but those to an origin the application itself
// sent the window to (the captive-portal test page, which a test or a local portal may serve from
// here): a page must not reach the machine's other services.
class LocalRequestFilter final : public QWebEngineUrlRequestInterceptor {
  public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

    void allowOrigin(const QUrl& url) { allowed_.insert(origin(url)); }

    // Called on the GUI thread.
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        // The machine's addresses change with its networks; a page loads in bursts of requests.
        const auto now = std::chrono::steady_clock::now();
        if (!machine_ || now - taken_ > std::chrono::seconds(1)) {
            machine_ = MachineAddresses::current();
            taken_ = now;
        }
        const QUrl& url = info.requestUrl();
        if (reachesThisMachine(url, *machine_) && allowed_.count(origin(url)) == 0) {
            info.block(true);
        }
    }

  private:
    static QString origin(const QUrl& url) {
        return url.scheme().toLower() + QLatin1String("://") + url.host().toLower() +
               QLatin1Char(':') +
               QString::number(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
    }

    std::optional<MachineAddresses> machine_;
    std::chrono::steady_clock::time_point taken_;
    std::set<QString> allowed_;
};

CaptivePortalWindowController::CaptivePortalWindowController(
    CaptivePortalWindowOwner& owner, const CaptivePortalWindowRequest& request, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint),
      owner_(owner),
      ui_(std::make_unique<::Ui::CaptivePortal>()) {
    ui_->setupUi(this);
    setObjectName(QStringLiteral("CaptivePortal"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    useProxy(request.proxy);

    // The view (and the page it will own) come before the profile among this window's
    // descendants, so they are destroyed first: a profile must outlive its pages.
    webView_ = new QWebEngineView(ui_->webViewContainer);
    webView_->setObjectName(QStringLiteral("webView"));
    ui_->webViewContainer->layout()->addWidget(webView_);
    profile_ = new QWebEngineProfile(this);
    profile_->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
    // The profile does not own its interceptor; as the profile's child it goes after it.
    filter_ = new LocalRequestFilter(profile_);
    profile_->setUrlRequestInterceptor(filter_);
    const QString agent = profile_->httpUserAgent();
    profile_->setHttpUserAgent(agent + QLatin1Char(' ') +
                               QString::fromStdString(request.applicationNameForUserAgent));
    auto* page = new PortalPage(profile_, webView_);
    webView_->setPage(page);
    connect(page, &QWebEnginePage::loadingChanged, this,
            [this](const QWebEngineLoadingInfo& info) { loadingChanged(info); });
    connect(ui_->cancelButton, &QPushButton::clicked, this, [this] { owner_.cancel(); });
}

CaptivePortalWindowController::~CaptivePortalWindowController() {
    // The page first, while its profile still lives.
    delete webView_;
}

void CaptivePortalWindowController::showAsKeyWindow() {
    show();
    raise();
    activateWindow();
}

QLabel* CaptivePortalWindowController::urlLabel() const {
    return ui_->urlLabel;
}

QPushButton* CaptivePortalWindowController::cancelButton() const {
    return ui_->cancelButton;
}

void CaptivePortalWindowController::loadURL(const std::string& url) {
    const QUrl address(QString::fromStdString(url));
    filter_->allowOrigin(address);
    webView_->page()->load(address);
}

void CaptivePortalWindowController::setAddressText(const std::string& text) {
    ui_->urlLabel->setText(QString::fromStdString(text));
}

void CaptivePortalWindowController::stopLoading() {
    webView_->stop();
}

void CaptivePortalWindowController::close() {
    QWidget::close();
}

void CaptivePortalWindowController::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (!closing_) {
        closing_ = true;
        owner_.windowWillClose();
    }
}

void CaptivePortalWindowController::loadingChanged(const QWebEngineLoadingInfo& info) {
    switch (info.status()) {
        case QWebEngineLoadingInfo::LoadSucceededStatus:
            owner_.webViewDidFinishLoad(info.url().toString(QUrl::FullyEncoded).toStdString());
            break;
        case QWebEngineLoadingInfo::LoadFailedStatus: {
            const std::string error = info.errorString().toStdString() + " (" +
                                      info.url().toString(QUrl::FullyEncoded).toStdString() + ")";
            // An HTTP error status still shows the server's page; any other failure showed
            // nothing of it.
            if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
                owner_.webViewDidFailLoad(error);
            } else {
                owner_.webViewDidFailProvisionalLoad(error);
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace velt::ui
