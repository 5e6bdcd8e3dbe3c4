/*
 * Builds and runs the problem-report window: a topic list, a free-text description, a diagnostics
 * report that can be shown or hidden, and Send/Cancel, with a separate progress window shown while
 * a request is out. The constructor fills in default services, builds and wires the widgets, then
 * starts the diagnostics report and shows local topics, which a server answer may replace. Each
 * asynchronous answer (topics, diagnostics, send result) holds only a weak handle on alive_ and is
 * dropped once the controller is gone. Diagnostics and submissions also carry a number, so only
 * the latest answer is applied. Send checks credentials, submits and shows the progress window;
 * its button either stops listening for the answer or, after success, closes the support window.
 */
#include "support/SupportWindowController.h"

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "SupportTexts.h"
#include "dozakit/WindowPlacement.h"
#include "engine/ConnectionNotices.h"
#include "engine/EnginePrompts.h"
#include "plat/file_io.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKAPIManager.h"
#include "qlnkit/QLKAccountStatus.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "qlnkit/QLKVeltURL.h"
#include "support/SupportProgressWindow.h"
#include "support/SupportWindowRootView.h"
#include "velt/DeviceCredentials.h"
#include "velt/Theme.h"

namespace velt {

namespace {

// Converts UTF-8 text from the shared non-Qt code into a QString; used for every such string this
// window shows.
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// What the controller follows of its window: its closing (windowWillClose) and a change of its
// layout direction. Escape that nothing in the window took closes it, as its close button does
// (the progress sheet, a window of its own, takes its own Escape).
class WindowWatcher final : public QObject {
  public:
    WindowWatcher(QObject* parent, std::function<void()> closing,
                  std::function<void()> directionChanged)
        : QObject(parent),
          closing_(std::move(closing)),
          directionChanged_(std::move(directionChanged)) {}
    // Escape with no modifier is consumed (returns true); Shift+Escape and the like fall through.
    // The close() it calls sends a Close event back through this same filter, so closing_ also
    // runs for Escape. Close and LayoutDirectionChange are only observed: returning false lets the
    // window handle them, so the window still closes after closing_ has run.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
                static_cast<QWidget*>(watched)->close();
                return true;
            }
        }
        if (event->type() == QEvent::Close) {
            closing_();
        } else if (event->type() == QEvent::LayoutDirectionChange) {
            directionChanged_();
        }
        return false;
    }

  private:
    std::function<void()> closing_;
    std::function<void()> directionChanged_;
};

// The time of the proposed file name: "yyyy-MM-dd'T'HH:mm:ssZ" in the local time zone, the zone
// as "+hhmm".
QString fileNameTime(const QDateTime& now) {
    // offsetFromUtc() is in seconds, so this is minutes east of UTC. For a zone at UTC-3:30 it is
    // -210, magnitude 210, giving "-" then "03" and "30", that is "-0330"; UTC+5:45 gives 345 and
    // "+0545".
    const int offset = now.offsetFromUtc() / 60;
    const int magnitude = offset < 0 ? -offset : offset;
    return now.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")) + (offset < 0 ? '-' : '+') +
           QStringLiteral("%1%2")
               .arg(magnitude / 60, 2, 10, QLatin1Char('0'))
               .arg(magnitude % 60, 2, 10, QLatin1Char('0'));
}

// Returns the path the user chose, or nothing when the dialog is cancelled or closes with no
// selection. With the default suffix set, a name typed without an extension gets ".txt" added.
std::optional<std::string> runFileDialog(QWidget* parent, const SavePanelRequest& request) {
    QFileDialog dialog(parent, qs(request.title));
    dialog.setObjectName("SupportSavePanel");
    // Qt's own dialog, the same on every desktop, so it can carry the message; folders can be
    // made from it.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    dialog.selectFile(qs(request.proposedName));
    // The widget-based dialog lays itself out in a grid; the message goes in a new bottom row
    // spanning every column. If the layout is of another kind, the dialog opens without the
    // message.
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
        auto* message = new QLabel(qs(request.message), &dialog);
        message->setObjectName("message");
        message->setTextFormat(Qt::PlainText);
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().front().toStdString();
}

// Height in pixels of the diagnostics area when shown. Showing or hiding it without animation also
// grows or shrinks the window by this amount plus the layout's spacing.
constexpr int kDiagnosticsHeight = 220;

}  // namespace

// A single entry with code "other" that always sits at index 0 of the list loadTopics builds. This
// is why setSupportTopics treats index 0 as no choice. Being a function-local static, it is built
// once on the first call, and its text is translated at that moment.
const std::vector<QLKSupportTopic>& SupportWindowController::placeholderTopics() {
    static const std::vector<QLKSupportTopic> topics = {
        QLKSupportTopic::topicWithCode("other", support::text("Choose one").toStdString())};
    return topics;
}

// The fallback list, shown before the server answers and kept when the answer is empty or fails.
// Its last entry shares the code "other" with the placeholder.
const std::vector<QLKSupportTopic>& SupportWindowController::localTopics() {
    static const std::vector<QLKSupportTopic> topics = {
        QLKSupportTopic::topicWithCode("cant-connect",
                                       support::text("[product] can't connect").toStdString()),
        QLKSupportTopic::topicWithCode(
            "no-data",
            support::text("When [product] is connected, I can't reach any websites").toStdString()),
        QLKSupportTopic::topicWithCode(
            "blocked-site",
            support::text("When [product] is connected, I can't reach a specific website")
                .toStdString()),
        QLKSupportTopic::topicWithCode("other", support::text("Something else").toStdString()),
    };
    return topics;
}

// Missing services fall back to the shared instances. prompts and makeDiagnostics get no default,
// yet they are called without a check, so the caller must supply them.
SupportWindowController::SupportWindowController(Dependencies dependencies)
    : deps_(std::move(dependencies)) {
    if (deps_.api == nullptr) {
        deps_.api = &QLKAPIManager::sharedManager();
    }
    if (deps_.credentials == nullptr) {
        deps_.credentials = &QLKDeviceCredentials::credentials();
    }
    if (deps_.defaults == nullptr) {
        deps_.defaults = &plat::UserDefaults::standardUserDefaults();
    }
    // buildWindow must run first: both load steps use the widgets it creates and stores in root_.
    buildWindow();
    windowWillLoad();
    windowDidLoad();
}

SupportWindowController::~SupportWindowController() {
    // The window's own close while it goes does not reach an owner that is dropping it.
    if (window_ && windowWatcher_ != nullptr) {
        window_->removeEventFilter(windowWatcher_);
    }
}

// window_ owns the whole tree. Every other widget, the progress window and the watcher are
// parented to window_ or root_, so Qt deletes them with it. root_ keeps the control pointers that
// the accessibility order and the controller's accessors read.
void SupportWindowController::buildWindow() {
    window_ = std::make_unique<QWidget>();
    window_->setObjectName("SupportWindow");
    auto* windowLayout = new QVBoxLayout(window_.get());
    windowLayout->setContentsMargins(0, 0, 0, 0);
    root_ = new SupportWindowRootView(window_.get());
    windowLayout->addWidget(root_);

    auto* layout = new QVBoxLayout(root_);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(8);

    root_->title = new QLabel(support::text("Report a problem"), root_);
    root_->title->setObjectName("title");
    root_->title->setTextFormat(Qt::PlainText);
    QFont titleFont = root_->title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    root_->title->setFont(titleFont);
    layout->addWidget(root_->title);

    root_->subtitle = new QLabel(
        support::text("Tell us what went wrong and the support desk will answer by e-mail."),
        root_);
    root_->subtitle->setObjectName("subtitle");
    root_->subtitle->setTextFormat(Qt::PlainText);
    root_->subtitle->setWordWrap(true);
    layout->addWidget(root_->subtitle);

    emailSubtitle_ = new QLabel(
        support::text("You can also e-mail us at ") + qs(support::kSupportEmail) + ".", root_);
    emailSubtitle_->setObjectName("emailSubtitleText");
    emailSubtitle_->setTextFormat(Qt::PlainText);
    emailSubtitle_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(emailSubtitle_);

    auto* topicRow = new QHBoxLayout;
    auto* topicLabel = new QLabel(support::text("Type of problem:"), root_);
    root_->typeOfProblemPopup = new QComboBox(root_);
    root_->typeOfProblemPopup->setObjectName("typeOfProblemPopup");
    root_->typeOfProblemPopup->setAccessibleName(support::text("Type of problem"));
    topicLabel->setBuddy(root_->typeOfProblemPopup);
    topicRow->addWidget(topicLabel);
    topicRow->addWidget(root_->typeOfProblemPopup, 1);
    layout->addLayout(topicRow);

    root_->descriptionLabel = new QLabel(support::text("Describe the problem:"), root_);
    root_->descriptionLabel->setObjectName("descriptionLabel");
    layout->addWidget(root_->descriptionLabel);
    auto* notes = new QPlainTextEdit(root_);
    notes->setObjectName("notesView");
    notes->setAccessibleName(support::text("Problem description"));
    // Tab moves focus to the next control instead of inserting a tab character, so keyboard users
    // can leave the description.
    notes->setTabChangesFocus(true);
    notes->setMinimumHeight(120);
    root_->descriptionField = notes;
    root_->descriptionLabel->setBuddy(notes);
    layout->addWidget(notes, 1);

    auto* diagnosticsRow = new QHBoxLayout;
    // A disclosure triangle with its label: no button face, pressed or not.
    auto* disclosure = new QToolButton(root_);
    disclosure->setObjectName("disclosureButton");
    disclosure->setCheckable(true);
    disclosure->setToolButtonStyle(Qt::ToolButtonTextOnly);
    disclosure->setAutoRaise(true);
    disclosure->setCursor(Qt::PointingHandCursor);
    disclosure->setStyleSheet(
        QStringLiteral("QToolButton { border: none; background: transparent; padding: 2px 0px; }"));
    root_->disclosureButton = disclosure;
    // Must follow the assignment above: updateDisclosure reads root_->disclosureButton to set its
    // first text.
    updateDisclosure();
    root_->includeDiagnosticsCheckbox = new QCheckBox(support::text("Include diagnostics"), root_);
    root_->includeDiagnosticsCheckbox->setObjectName("includeDiagnosticsCheckbox");
    root_->refreshDiagnosticsButton = new QPushButton(support::text("Refresh"), root_);
    root_->refreshDiagnosticsButton->setObjectName("refreshDiagnosticsButton");
    root_->refreshDiagnosticsButton->setAutoDefault(false);
    exportButton_ = new QPushButton(support::text("Save..."), root_);
    exportButton_->setObjectName("exportButton");
    exportButton_->setAutoDefault(false);
    diagnosticsRow->addWidget(disclosure);
    diagnosticsRow->addStretch(1);
    diagnosticsRow->addWidget(root_->includeDiagnosticsCheckbox);
    diagnosticsRow->addWidget(root_->refreshDiagnosticsButton);
    diagnosticsRow->addWidget(exportButton_);
    layout->addLayout(diagnosticsRow);

    auto* diagnosticsView = new QPlainTextEdit(root_);
    diagnosticsView->setObjectName("diagnosticsView");
    diagnosticsView->setAccessibleName(support::text("Diagnostics"));
    diagnosticsView->setReadOnly(true);
    diagnosticsView->setLineWrapMode(QPlainTextEdit::NoWrap);
    diagnosticsView->setPlaceholderText(support::text("Collecting diagnostics..."));
    // The show and hide code changes this fixed height; the hidden state always restores it to
    // kDiagnosticsHeight.
    diagnosticsView->setFixedHeight(kDiagnosticsHeight);
    // The report's monospaced face; this system's fixed font where that one is missing.
    QFont mono = QFontDatabase::hasFamily(QStringLiteral("Monaco"))
                     ? QFont(QStringLiteral("Monaco"))
                     : QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSize(10);
    diagnosticsView->setFont(mono);
    root_->diagnosticsField = diagnosticsView;
    layout->addWidget(diagnosticsView);

    auto* bottomRow = new QHBoxLayout;
    root_->supportLink = new QLabel(root_);
    root_->supportLink->setObjectName("supportLink");
    root_->supportLink->setTextFormat(Qt::RichText);
    root_->supportLink->setTextInteractionFlags(Qt::LinksAccessibleByMouse |
                                                Qt::LinksAccessibleByKeyboard);
    // Links do not open by themselves. Activation goes to linkActivated and then to supportLink(),
    // which opens Theme::supportLink() through the prompts service, whatever the label's href
    // says.
    root_->supportLink->setOpenExternalLinks(false);
    root_->cancelButton = new QPushButton(support::text("Cancel"), root_);
    root_->cancelButton->setObjectName("cancelButton");
    root_->cancelButton->setAutoDefault(false);
    root_->okButton = new QPushButton(support::text("Send"), root_);
    root_->okButton->setObjectName("okButton");
    root_->okButton->setDefault(true);
    bottomRow->addWidget(root_->supportLink);
    bottomRow->addStretch(1);
    bottomRow->addWidget(root_->cancelButton);
    bottomRow->addWidget(root_->okButton);
    layout->addLayout(bottomRow);

    // The progress window gets a callback, so it reads the stored user e-mail each time it asks,
    // rather than a copy taken now.
    progress_ = new SupportProgressWindow(
        window_.get(), [this] { return deps_.defaults->stringForKey(kVeltUserEmailKey); });

    // toggleDiagnostics sets the button's checked state again with its signals blocked, so this
    // connection does not call itself.
    connect(disclosure, &QToolButton::toggled, this, [this](bool on) { toggleDiagnostics(on); });
    // setShouldSendDiagnostics also sets the checkbox with its signals blocked; a programmatic
    // change therefore never re-enters through this connection.
    connect(root_->includeDiagnosticsCheckbox, &QCheckBox::toggled, this,
            [this](bool on) { setShouldSendDiagnostics(on); });
    connect(root_->refreshDiagnosticsButton, &QPushButton::clicked, this,
            [this] { refreshDiagnostics(); });
    connect(exportButton_, &QPushButton::clicked, this, [this] { exportDiagnostic(); });
    connect(root_->supportLink, &QLabel::linkActivated, this,
            [this](const QString&) { supportLink(); });
    connect(root_->cancelButton, &QPushButton::clicked, this, [this] { closeWindow(); });
    connect(root_->okButton, &QPushButton::clicked, this, [this] { send(); });
    // The sheet's single button leads to closeSubmission, which acts on the sheet's status at that
    // moment.
    connect(progress_, &SupportProgressWindow::buttonPressed, this, [this] { closeSubmission(); });
    // The watcher is a child of window_ and dies with it. Closing is forwarded as windowWillClose.
    // A direction change redraws the disclosure triangle, which points differently right-to-left.
    windowWatcher_ = new WindowWatcher(
        window_.get(), [this] { Q_EMIT windowWillClose(); }, [this] { updateDisclosure(); });
    window_->installEventFilter(windowWatcher_);
}

// Diagnostics default to being sent, the first report is requested, and the topic popup is filled
// before the window is first shown.
void SupportWindowController::windowWillLoad() {
    setShouldSendDiagnostics(true);
    refreshDiagnostics();
    loadTopics();
}

// The theme's link text is HTML-escaped so it shows literally inside the anchor markup. The field
// starts visible from buildWindow; hiding it here without animation matches the unchecked
// disclosure and shrinks the stored geometry before adjustSize sizes the window to its content.
void SupportWindowController::windowDidLoad() {
    const QString linkText = qs(Theme::supportLinkText()).toHtmlEscaped();
    root_->setSupportTextAndShowEmail(QStringLiteral("<a href=\"%1\">%1</a>").arg(linkText),
                                      Theme::showSupportEmail());
    emailSubtitle_->setVisible(Theme::showSupportEmail());
    hideDiagnosticsAnimated(false);
    if (!deps_.credentials->hasCredentials()) {
        // After the window is on screen, as the next turn of the loop; not for a window closed
        // meanwhile.
        QTimer::singleShot(0, this, [this] {
            if (window_->isVisible()) {
                promptForCredentials();
            }
        });
    }
    window_->setWindowTitle(support::text("[product] Support"));
    window_->adjustSize();
}

QWidget* SupportWindowController::window() const {
    return window_.get();
}

void SupportWindowController::showWindow() {
    // Opened the first time on the screen the person works on; later it stays where it was put.
    if (!placed_) {
        placed_ = true;
        dozakit::centreOnScreen(*window_);
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

bool SupportWindowController::isWindowVisible() const {
    return window_->isVisible();
}

QComboBox* SupportWindowController::topicPopup() const {
    return root_->typeOfProblemPopup;
}

QPlainTextEdit* SupportWindowController::notesView() const {
    // descriptionField holds a generic widget pointer; the cast relies on buildWindow having
    // stored a QPlainTextEdit there. diagnosticsView() below relies on the same for
    // diagnosticsField.
    return static_cast<QPlainTextEdit*>(root_->descriptionField.data());
}

QPlainTextEdit* SupportWindowController::diagnosticsView() const {
    return static_cast<QPlainTextEdit*>(root_->diagnosticsField.data());
}

QCheckBox* SupportWindowController::includeDiagnosticsCheckbox() const {
    return root_->includeDiagnosticsCheckbox;
}

QPushButton* SupportWindowController::sendButton() const {
    return root_->okButton;
}

// Returns nothing only for an empty list. An index outside the list, such as -1 with no selection,
// falls back to the first entry, which in lists from loadTopics is the placeholder with code
// "other".
std::optional<QLKSupportTopic> SupportWindowController::selectedTopic() const {
    if (supportTopics_.empty()) {
        return std::nullopt;
    }
    const int index = root_->typeOfProblemPopup->currentIndex();
    if (index < 0 || index >= static_cast<int>(supportTopics_.size())) {
        return supportTopics_.front();
    }
    return supportTopics_[static_cast<std::size_t>(index)];
}

void SupportWindowController::setSupportTopics(std::vector<QLKSupportTopic> topics) {
    // A topic the user already chose stays chosen when the new list has its code (past the
    // placeholder); otherwise the first topic is.
    QComboBox* popup = root_->typeOfProblemPopup;
    std::optional<std::string> chosen;
    // Index 0 is the placeholder, so having it selected counts as no choice. Example: the old list
    // is placeholder, cant-connect, no-data, blocked-site, other, and the user is on 2 (no-data).
    // If the new list is placeholder, x, no-data, the loop finds no-data at 2 and keeps it.
    if (popup->currentIndex() > 0 &&
        popup->currentIndex() < static_cast<int>(supportTopics_.size())) {
        chosen = supportTopics_[static_cast<std::size_t>(popup->currentIndex())].code;
    }
    supportTopics_ = std::move(topics);
    // An empty list leaves the popup with no selection (-1).
    int index = supportTopics_.empty() ? -1 : 0;
    // The search starts at 1, so a chosen "Something else" (code "other") matches a later "other"
    // entry and never the placeholder, which shares that code.
    for (std::size_t i = 1; chosen && i < supportTopics_.size(); ++i) {
        if (supportTopics_[i].code == *chosen) {
            index = static_cast<int>(i);
            break;
        }
    }
    // Blocks signals until the end of the function, so anything connected to the popup never sees
    // the cleared, half-filled or reset states.
    const QSignalBlocker block(popup);
    popup->clear();
    for (const auto& topic : supportTopics_) {
        popup->addItem(qs(topic.topicDescription));
    }
    popup->setCurrentIndex(index);
}

void SupportWindowController::loadTopics() {
    // The local list is shown at once, so the popup is never empty while the server request is
    // pending.
    std::vector<QLKSupportTopic> topics = placeholderTopics();
    topics.insert(topics.end(), localTopics().begin(), localTopics().end());
    setSupportTopics(std::move(topics));
    // The weak copy expires when the controller's alive_ is released, and the callback then
    // returns without touching this.
    std::weak_ptr<void> alive = alive_;
    deps_.api->supportTopicsWithCompletionBlock(
        [this, alive](std::optional<std::vector<QLKSupportTopic>> answer,
                      std::optional<plat::Error>) {
            // An empty or failed answer keeps the local topics.
            if (alive.expired() || !answer || answer->empty()) {
                return;
            }
            // Server topics come after a fresh placeholder, with their descriptions passed through
            // replaceAndBrandString. The error argument is ignored; only an absent or empty answer
            // matters.
            std::vector<QLKSupportTopic> topics = placeholderTopics();
            for (const auto& topic : *answer) {
                topics.push_back(QLKSupportTopic::topicWithCode(
                    topic.code, support::replaceAndBrandString(topic.topicDescription)));
            }
            setSupportTopics(std::move(topics));
        });
}

void SupportWindowController::loadDiagnostics() {
    // Each request gets a new number. Example: two refreshes in a row give 1 and 2; if report 1
    // arrives after request 2 was made, it fails the check below and only report 2 is shown.
    const int generation = ++diagnosticsGeneration_;
    std::weak_ptr<void> alive = alive_;
    deps_.makeDiagnostics([this, alive, generation](std::string report) {
        // A report asked for before the last refresh is not this window's.
        if (alive.expired() || generation != diagnosticsGeneration_) {
            return;
        }
        setDiagnostics(std::move(report));
    });
}

void SupportWindowController::refreshDiagnostics() {
    // Clearing first empties the view, so its "Collecting diagnostics..." placeholder shows while
    // the new report is prepared, and the Send button is re-evaluated.
    setDiagnostics(std::nullopt);
    loadDiagnostics();
}

void SupportWindowController::setDiagnostics(std::optional<std::string> text) {
    diagnostics_ = std::move(text);
    // No report shows as empty text, which lets the field's placeholder text appear.
    diagnosticsView()->setPlainText(diagnostics_ ? qs(*diagnostics_) : QString());
    updateCanSend();
}

void SupportWindowController::setShouldSendDiagnostics(bool send) {
    shouldSendDiagnostics_ = send;
    {
        const QSignalBlocker block(root_->includeDiagnosticsCheckbox);
        root_->includeDiagnosticsCheckbox->setChecked(send);
    }
    updateCanSend();
}

// Called after every change to the report or the checkbox; listeners get diagnosticsChanged each
// time, even when the button state stays the same.
void SupportWindowController::updateCanSend() {
    root_->okButton->setEnabled(canSend());
    Q_EMIT diagnosticsChanged();
}

// A modal alert with one OK button; the answer is not used.
void SupportWindowController::alert(const std::string& message, const std::string& informative) {
    AlertRequest request;
    request.messageText = message;
    request.informativeText = informative;
    request.buttons = {support::text("OK").toStdString()};
    deps_.prompts->runModalAlert(request);
}

void SupportWindowController::closeWindow() {
    window_->close();
}

// A cancel explains that an account is needed and closes the window. Sign-up opens the sign-up
// page when its address is available, then closes. Not authorized or signed in leaves the window
// open.
void SupportWindowController::promptForCredentials() {
    switch (deps_.prompts->runCredentialsDialog()) {
        case CredentialsAnswer::kCancelled:
            alert(
                support::text("You need a [product] account before we can help you.").toStdString(),
                support::text("If you're having trouble logging in, email us at ").toStdString() +
                    support::kSupportEmail);
            closeWindow();
            break;
        case CredentialsAnswer::kSignUp:
            if (const auto url = QLKVeltURL::veltSiteSignUpURL()) {
                deps_.prompts->openURL(url->string());
            }
            closeWindow();
            break;
        case CredentialsAnswer::kNotAuthorized:
        case CredentialsAnswer::kSignedIn:
            break;
    }
}

// Returns true only when a request went out; send() then shows the sheet. A false return has
// either done nothing (a duplicate press) or shown the credentials prompt.
bool SupportWindowController::beginSubmission() {
    // A request whose sheet is still shown: this Send is the same one pressed again.
    if (progress_->isVisible() && progress_->status() == SupportProgressWindow::kWorking) {
        return false;
    }
    if (!deps_.credentials->hasCredentials()) {
        promptForCredentials();
        return false;
    }
    // With the checkbox on but the report not yet arrived, diagnostics_ is empty, so the request
    // goes without a report.
    const std::optional<std::string> diagnostics =
        shouldSendDiagnostics_ ? diagnostics_ : std::nullopt;
    const auto topic = selectedTopic();
    const std::string code = topic ? topic->code : "other";
    // The status is set before the request is made, so a completion that runs at once sets Sent or
    // Failed after Working and is not overwritten.
    progress_->setStatus(SupportProgressWindow::kWorking);
    progress_->updateViews();
    // Example: request 1 is out and the user dismisses the working sheet, so shownSubmission_
    // becomes 0. Request 2 then sets it to 2, and a late answer for 1 fails the check and leaves
    // the sheet alone.
    const int submission = ++submissions_;
    shownSubmission_ = submission;
    std::weak_ptr<void> alive = alive_;
    deps_.api->sendSupportRequestWithTopicCode(
        code, notesView()->toPlainText().toStdString(), diagnostics,
        [this, alive, submission](std::optional<plat::Error> error) {
            // A cancelled request still goes on; its late answer belongs to no sheet.
            if (alive.expired() || submission != shownSubmission_) {
                return;
            }
            progress_->setStatus(error ? SupportProgressWindow::kFailed
                                       : SupportProgressWindow::kSent);
        });
    return true;
}

// adjustSize runs first so the width used for centring is final. Example: a window at x 100 and
// 600 wide and a sheet 300 wide place the sheet at x 100 + 150 = 250, level with the window's top.
void SupportWindowController::showProgressSheet() {
    // Centred over the top of the support window, as a sheet hangs from it.
    progress_->adjustSize();
    const QRect frame = window_->geometry();
    progress_->move(frame.x() + (frame.width() - progress_->width()) / 2, frame.y());
    progress_->show();
    progress_->raise();
}

void SupportWindowController::send() {
    if (QWidget* focus = window_->focusWidget()) {
        focus->clearFocus();
    }
    if (beginSubmission()) {
        showProgressSheet();
    }
}

// The status is read before hiding. Working: the request goes on, but shownSubmission_ 0 matches
// no submission, so its answer is ignored. Failed: only the sheet hides and the window stays for
// another try. Sent: the support window closes as well.
void SupportWindowController::closeSubmission() {
    const std::int32_t code = progress_->status();
    if (code == SupportProgressWindow::kWorking) {
        shownSubmission_ = 0;
    }
    progress_->hide();
    if (code == SupportProgressWindow::kSent) {
        closeWindow();
    }
}

// Also runs on every layout direction change of the window, through the watcher.
void SupportWindowController::updateDisclosure() {
    QAbstractButton* disclosure = root_->disclosureButton;
    // Closed, the triangle points the way the text runs; open, down.
    const bool rightToLeft = disclosure->layoutDirection() == Qt::RightToLeft;
    const QString triangle = disclosure->isChecked() ? QStringLiteral("\u25BE")
                             : rightToLeft           ? QStringLiteral("\u25C2")
                                                     : QStringLiteral("\u25B8");
    disclosure->setText(triangle + ' ' +
                        (disclosure->isChecked() ? support::text("Hide diagnostics")
                                                 : support::text("Show diagnostics")));
}

// Called from the button's toggled signal and usable directly; setting the state under a blocker
// keeps the two in step without calling itself. deps_.animate chooses animated or immediate
// resizing.
void SupportWindowController::toggleDiagnostics(bool on) {
    {
        const QSignalBlocker block(root_->disclosureButton);
        root_->disclosureButton->setChecked(on);
    }
    updateDisclosure();
    if (on) {
        showDiagnosticsAnimated(deps_.animate);
    } else {
        hideDiagnosticsAnimated(deps_.animate);
    }
    // Assistive technology reads the root view's children again: the diagnostics field came or
    // went.
    if (QAccessible::isActive()) {
        QAccessibleEvent event(root_, QAccessible::ObjectReorder);
        QAccessible::updateAccessibility(&event);
    }
}

// Does nothing when already shown. An invisible window always takes the immediate path. Example
// without animation: a 400-pixel window becomes 400 + 220 + 8 = 628 high, 8 being the root
// layout's spacing. The layouts are activated before the new geometry is set, so the window's
// minimum size already includes the area.
void SupportWindowController::showDiagnosticsAnimated(bool animated) {
    QWidget* view = root_->diagnosticsField;
    if (!view->isHidden()) {
        return;
    }
    // The window grows downwards by the area's height: its top edge stays.
    if (animated && window_->isVisible()) {
        // Starting at 0 means the area grows from nothing instead of appearing at full height
        // before the animation's first step.
        view->setFixedHeight(0);
        view->show();
        animateDiagnosticsHeight(0, kDiagnosticsHeight, nullptr);
        return;
    }
    QRect frame = window_->geometry();
    frame.setHeight(frame.height() + kDiagnosticsHeight + root_->layout()->spacing());
    view->setFixedHeight(kDiagnosticsHeight);
    view->show();
    relayout();
    window_->setGeometry(frame);
}

// Does nothing when already hidden. The animated path hides the field only at the end, then
// restores its full height so the next show starts from a known value. The immediate path
// subtracts the field's current height, which may be a value left mid-animation, plus the spacing.
void SupportWindowController::hideDiagnosticsAnimated(bool animated) {
    QWidget* view = root_->diagnosticsField;
    if (view->isHidden()) {
        return;
    }
    if (animated && window_->isVisible()) {
        // The QPointer turns into null if the field is deleted before the animation ends, so the
        // finish step cannot touch a destroyed widget.
        QPointer<QWidget> guarded = view;
        animateDiagnosticsHeight(view->height(), 0, [guarded] {
            if (guarded) {
                guarded->hide();
                guarded->setFixedHeight(kDiagnosticsHeight);
            }
        });
        return;
    }
    QRect frame = window_->geometry();
    frame.setHeight(frame.height() - view->height() - root_->layout()->spacing());
    view->hide();
    relayout();
    window_->setGeometry(frame);
}

void SupportWindowController::relayout() {
    // The root view's layout first: the window's takes its minimum size from it.
    root_->layout()->activate();
    window_->layout()->activate();
}

// Each step sets the area's height, activates the layouts, then sets the window to the start
// geometry changed by the same amount. Example hiding from 220: at 110 the window is 110 shorter
// than at the start, and at 0 it is 220 shorter. The animation belongs to window_ and deletes
// itself when it stops. Its connections use view as context, so they end if the field goes first.
void SupportWindowController::animateDiagnosticsHeight(int from, int to,
                                                       std::function<void()> finished) {
    // The area and the window change together, so the layout never holds the window at a size
    // the area no longer needs; the window's top edge stays.
    QWidget* view = root_->diagnosticsField;
    const QRect start = window_->geometry();
    auto* animation = new QVariantAnimation(window_.get());
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->setDuration(250);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    connect(animation, &QVariantAnimation::valueChanged, view,
            [this, view, start, from](const QVariant& value) {
                const int height = value.toInt();
                view->setFixedHeight(height);
                relayout();
                QRect frame = start;
                frame.setHeight(start.height() + height - from);
                window_->setGeometry(frame);
            });
    if (finished) {
        connect(animation, &QVariantAnimation::finished, view, std::move(finished));
    }
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Opens the theme's support address through the prompts service, not the href placed in the label.
void SupportWindowController::supportLink() {
    deps_.prompts->openURL(Theme::supportLink());
}

// Does nothing when canSend() is false. A save-panel function in the dependencies replaces the Qt
// dialog when given. The proposed name is a fixed prefix, the local time from fileNameTime, and
// ".txt".
void SupportWindowController::exportDiagnostic() {
    if (!canSend()) {
        return;
    }
    SavePanelRequest request;
    request.message = "Please select a path where to save diagnostics.";
    request.title = "Saving diagnostics...";
    request.proposedName =
        "quillon_diagnostic_" + fileNameTime(QDateTime::currentDateTime()).toStdString() + ".txt";
    const auto path =
        deps_.runSavePanel ? deps_.runSavePanel(request) : runFileDialog(window_.get(), request);
    if (!path) {
        return;
    }
    bool written = false;
    // Without a report nothing is written, and the user sees the failure alert.
    if (diagnostics_) {
        // The report quotes the user's logs and network: theirs alone to read.
        written = plat::writeFileAtomically(*path, *diagnostics_, 0600);
    }
    if (written) {
        alert(support::text("Diagnostics exported successfully").toStdString(),
              support::text("Diagnostics file was exported to your selected destination")
                  .toStdString());
    } else {
        alert(support::text("Problem exporting diagnostics file").toStdString(),
              support::text("There was a problem trying to export diagnostics file to your "
                            "computer, please try again")
                  .toStdString());
    }
}

}  // namespace velt
