/*
 * Checks a JSON update feed for a version newer than the running one and tells the user. check
 * fetches the resolved feed address with a shared session, parseFeed turns the body into a result,
 * and finished emits checked for every result. It then shows a dialog when the user asked or a
 * newer version exists. Callbacks carry a weak copy of lifetime_, so an answer arriving after
 * lifetime_ is released is dropped. show keeps one dialog in window_, replacing any earlier one.
 */
#include "preferences/UpdateChecker.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>

#include "engine/AppDelegate.h"
#include "plat/http.h"
#include "qlnkit/QLKVeltURL.h"
#include "velt/Logger.h"
#include "velt/Theme.h"

namespace velt::ui {

namespace {

bool isWebURL(const std::string& text) {
    // Strict parsing plus a required host and an http or https scheme reject relative, hostless
    // and other-scheme addresses.
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() && (scheme == "https" || scheme == "http");
}

// A version is digits and dots (and a suffix after a hyphen), at most 64 characters.
bool isVersion(const std::string& text) {
    // The code also allows letters anywhere and '+' and '~': "2.4.1-beta+3" passes, while "v2.4"
    // and "" fail.
    if (text.empty() || text.size() > 64 || !std::isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '+' || c == '~';
    });
}

}  // namespace

UpdateChecker::UpdateChecker(Options options) : options_(std::move(options)) {
    feedURL_ = Theme::updateFeedURL();
}

UpdateChecker::~UpdateChecker() = default;

void UpdateChecker::setFeedURL(const std::string& url) {
    // A malformed address falls back to the theme feed, not to whatever was set before.
    if (!isWebURL(url)) {
        Logger::shared().error("The update feed address is malformed; the public feed is used");
        feedURL_ = Theme::updateFeedURL();
        return;
    }
    feedURL_ = url;
}

std::string UpdateChecker::resolvedFeedURL() const {
    // Theme's feeds live on the service's web site: follow the framework's site base.
    const QUrl feed(QString::fromStdString(feedURL_));
    const QUrl themeFeed(QString::fromStdString(Theme::updateFeedURL()));
    // Only feeds on the theme feed's host are rebased; any other feed is used as given.
    if (feed.host() != themeFeed.host()) {
        return feedURL_;
    }
    const QUrl base(QString::fromStdString(QLKVeltURL::veltSiteBaseURLString()));
    QUrl relative;
    relative.setPath(feed.path());
    relative.setQuery(feed.query());
    return base.resolved(relative).toString().toStdString();
}

void UpdateChecker::checkForUpdatesInBackground() {
    check(false);
}

void UpdateChecker::checkForUpdates() {
    check(true);
}

void UpdateChecker::check(bool userInitiated) {
    plat::http::Request request;
    request.url = resolvedFeedURL();
    request.timeoutInterval = plat::http::Seconds(30);
    Logger::shared().info("Checking for updates at {}", request.url);
    // The current version is captured by value, so the answer is compared with the version as it
    // stood when the check began.
    const std::string current = options_.currentVersion;
    // A feed is a few hundred bytes: a larger answer is not a feed.
    static const auto session = [] {
        plat::http::Configuration configuration;
        configuration.maximumResponseSize = 1 << 20;
        return plat::http::Session::create(configuration);
    }();
    session->dataTask(std::move(request),
                      [this, alive = std::weak_ptr<char>(lifetime_), current, userInitiated](
                          std::optional<plat::http::Response> response, plat::http::Data data,
                          std::optional<plat::Error> error) {
                          if (alive.expired()) {
                              return;
                          }
                          UpdateCheckResult result;
                          // A transport error wins over status; a missing response is reported as
                          // status 0.
                          if (error) {
                              result.error = error->localizedDescription();
                          } else if (!response || response->statusCode != 200) {
                              result.error = "the feed answered with status " +
                                             std::to_string(response ? response->statusCode : 0);
                          } else {
                              result = parseFeed(std::string(data.begin(), data.end()), current);
                          }
                          finished(std::move(result), userInitiated);
                      });
}

UpdateCheckResult UpdateChecker::parseFeed(const std::string& body,
                                           const std::string& currentVersion) {
    UpdateCheckResult result;
    // Passing false disables exceptions, so malformed JSON comes back discarded instead of
    // throwing.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        result.error = "the feed is not a JSON object";
        return result;
    }
    const auto version = json.find("version");
    const auto download = json.find("download_url");
    if (version == json.end() || !version->is_string() || !isVersion(version->get<std::string>())) {
        result.error = "the feed has no usable version";
        return result;
    }
    result.version = version->get<std::string>();
    if (const auto notes = json.find("notes"); notes != json.end() && notes->is_string()) {
        // Only the first 2000 bytes of the notes are kept.
        result.notes = notes->get<std::string>().substr(0, 2000);
    }
    // Up to date is decided before download_url is checked, so a feed that is not newer needs no
    // download address.
    if (compareNumeric(result.version, currentVersion) <= 0) {
        result.kind = UpdateCheckResult::Kind::UpToDate;
        return result;
    }
    if (download == json.end() || !download->is_string() ||
        !isWebURL(download->get<std::string>())) {
        result.error = "the feed has no usable download page";
        // The version is cleared so that a failed result carries no version.
        result.version.clear();
        return result;
    }
    result.kind = UpdateCheckResult::Kind::Newer;
    result.downloadURL = download->get<std::string>();
    return result;
}

void UpdateChecker::finished(UpdateCheckResult result, bool userInitiated) {
    // Failures are logged here whichever way the check began; a background failure is otherwise
    // only signalled.
    if (result.kind == UpdateCheckResult::Kind::Failed) {
        Logger::shared().error("The update check failed: {}", result.error);
    }
    Q_EMIT checked(result, userInitiated);
    if (userInitiated || result.kind == UpdateCheckResult::Kind::Newer) {
        show(result);
    }
}

void UpdateChecker::show(const UpdateCheckResult& result) {
    // One window at a time: a new result replaces the last one.
    window_ = std::make_unique<QDialog>();
    QDialog* window = window_.get();
    window->setObjectName("SoftwareUpdateWindow");
    window->setWindowTitle(QStringLiteral("Software Update"));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(24, 20, 24, 16);
    auto* title = new QLabel(window);
    title->setObjectName("title");
    title->setTextFormat(Qt::PlainText);
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.15);
    title->setFont(bold);
    auto* message = new QLabel(window);
    message->setObjectName("message");
    // Plain text keeps notes and error text from the feed from being read as markup.
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    message->setMinimumWidth(360);
    const QString brand = QString::fromStdString(Theme::brandName());
    const QString version = QString::fromStdString(result.version);
    const QString current = QString::fromStdString(options_.currentVersion);
    auto* buttons = new QDialogButtonBox(window);
    switch (result.kind) {
        case UpdateCheckResult::Kind::Newer: {
            title->setText(QStringLiteral("A new version of %1 is available!").arg(brand));
            QString text = QStringLiteral(
                               "%1 %2 is available; you have %3. Install it with "
                               "your package manager or from the download page.")
                               .arg(brand, version, current);
            if (!result.notes.empty()) {
                text += "\n\n" + QString::fromStdString(result.notes);
            }
            message->setText(text);
            QPushButton* download = buttons->addButton(QStringLiteral("Open Download Page"),
                                                       QDialogButtonBox::AcceptRole);
            download->setObjectName("download");
            download->setDefault(true);
            const std::string url = result.downloadURL;
            // The lambda is tied to the window, so the connection ends when that dialog is
            // destroyed. Without an openURL function, the button only closes the window.
            connect(download, &QPushButton::clicked, window, [this, window, url] {
                if (options_.openURL) {
                    options_.openURL(url);
                }
                window->close();
            });
            buttons->addButton(QStringLiteral("Later"), QDialogButtonBox::RejectRole)
                ->setObjectName("later");
            break;
        }
        case UpdateCheckResult::Kind::UpToDate:
            title->setText(QStringLiteral("You're up to date!"));
            message->setText(
                QStringLiteral("%1 %2 is the newest version available.").arg(brand, current));
            buttons->addButton(QDialogButtonBox::Ok);
            break;
        case UpdateCheckResult::Kind::Failed:
            title->setText(QStringLiteral("Update Error!"));
            message->setText(QStringLiteral("The update information could not be read (%1). "
                                            "Please try again later.")
                                 .arg(QString::fromStdString(result.error)));
            buttons->addButton(QDialogButtonBox::Ok);
            break;
    }
    // Every button closes the dialog; the download button's accept role closes it too.
    connect(buttons, &QDialogButtonBox::rejected, window, &QDialog::close);
    connect(buttons, &QDialogButtonBox::accepted, window, &QDialog::close);
    layout->addWidget(title);
    layout->addWidget(message);
    layout->addWidget(buttons);
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace velt::ui
