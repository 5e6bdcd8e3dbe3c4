/*
 * A preferences pane that shows the application's and the helper's diagnostic logs, sets the log
 * level, clears the logs and saves them as a zip archive. view() builds the widgets on first call
 * and wires the pop-up and buttons; other methods call it first so the ui_ widgets exist.
 * viewWillAppear reloads at once and starts a repeating timer that reloads every kReloadInterval
 * seconds until viewWillDisappear drops it. The level lives in apiManager_; the helpers below map
 * it to pop-up positions and item tags.
 */
#include "dozakit/DiagnosticsController.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTabWidget>
#include <algorithm>

#include "HostBundle.h"
#include "dozakit/ZipArchive.h"
#include "marrowkit/VPNAPIManager.h"
#include "plat/run_loop.h"
#include "ui_DiagnosticsController.h"

namespace dozakit {

namespace {

using detail::hostLocalized;

// Three numberings: levels as apiManager_ keeps them, tags stored as the pop-up items' data, and
// the items' positions.
constexpr int kLevelOff = 0;
constexpr int kLevelNormal = 10;
constexpr int kLevelAdvanced = 30;
constexpr int kTagNormal = 10;
constexpr int kTagAdvanced = 20;
constexpr int kIndexOff = 0;
constexpr int kIndexNormal = 1;
constexpr int kIndexAdvanced = 2;

// Any level other than off or normal shows as Advanced, e.g. 20 gives index 2.
int popupIndexForLevel(int level) {
    if (level == kLevelOff) {
        return kIndexOff;
    }
    return level == kLevelNormal ? kIndexNormal : kIndexAdvanced;
}

// Any other tag, including the Off item's data 0, means off.
int levelForTag(int tag) {
    if (tag == kTagNormal) {
        return kLevelNormal;
    }
    return tag == kTagAdvanced ? kLevelAdvanced : kLevelOff;
}

// The file's text: UTF-8, or Latin-1 when it is not valid UTF-8.
QString decode(const QByteArray& bytes) {
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8.decode(bytes);
    // One invalid sequence anywhere sends the whole file through Latin-1, which accepts any bytes.
    return utf8.hasError() ? QString::fromLatin1(bytes) : text;
}

}  // namespace

// The widgets are only set up by view(); apiManager_ is used without a null check, so it must be
// set before the pane is shown.
DiagnosticsController::DiagnosticsController(const QString& brandName,
                                             const QString& helperBundleID,
                                             std::shared_ptr<marrowkit::VPNAPIManager> apiManager)
    : brandName_(brandName),
      helperBundleID_(helperBundleID),
      apiManager_(std::move(apiManager)),
      ui_(std::make_unique<Ui::DiagnosticsController>()) {}

DiagnosticsController::~DiagnosticsController() = default;

void DiagnosticsController::setApiManager(std::shared_ptr<marrowkit::VPNAPIManager> apiManager) {
    apiManager_ = std::move(apiManager);
}

QString DiagnosticsController::viewIdentifier() const {
    return QStringLiteral("Diagnostics");
}

QString DiagnosticsController::toolbarItemLabel() const {
    return QStringLiteral("Diagnostics");
}

QIcon DiagnosticsController::toolbarItemImage() const {
    return QIcon(QStringLiteral(":/dozakit/Preferences_Diagnostics.svg"));
}

QWidget* DiagnosticsController::view() {
    if (!view_) {
        view_ = std::make_unique<QWidget>();
        ui_->setupUi(view_.get());
        // The pop-up's item tags belong with its items.
        ui_->diagnosticsLevelPopup->setItemData(kIndexOff, 0);
        ui_->diagnosticsLevelPopup->setItemData(kIndexNormal, kTagNormal);
        ui_->diagnosticsLevelPopup->setItemData(kIndexAdvanced, kTagAdvanced);
        // activated fires only on a user's choice, so setting the index in viewWillAppear writes
        // no level back.
        connect(ui_->diagnosticsLevelPopup, &QComboBox::activated, this,
                [this] { changeDiagnosticsLevel(ui_->diagnosticsLevelPopup); });
        connect(ui_->clearLogsButton, &QPushButton::clicked, this,
                &DiagnosticsController::clearDiagnostics);
        connect(ui_->archiveForSupportButton, &QPushButton::clicked, this,
                &DiagnosticsController::archiveForSupport);
        viewDidLoad();
    }
    return view_.get();
}

void DiagnosticsController::viewDidLoad() {
    ui_->tabView->setTabText(ui_->tabView->indexOf(ui_->applicationTab),
                             hostLocalized("Application"));
    ui_->tabView->setTabText(ui_->tabView->indexOf(ui_->helperTab), hostLocalized("Helper"));
    ui_->diagnosticLevelLabel->setText(hostLocalized("Diagnostics Level") + QLatin1Char(':'));
    ui_->diagnosticsLevelPopup->setItemText(kIndexOff, hostLocalized("Off"));
    ui_->diagnosticsLevelPopup->setItemText(kIndexNormal, hostLocalized("Normal"));
    ui_->diagnosticsLevelPopup->setItemText(kIndexAdvanced, hostLocalized("Advanced"));
    ui_->clearLogsButton->setText(hostLocalized("Clear"));
    ui_->archiveForSupportButton->setText(hostLocalized("Archive For Support"));
    // Logs read best with aligned columns.
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    ui_->applicationTextView->setFont(fixed);
    ui_->helperTextView->setFont(fixed);
}

void DiagnosticsController::viewWillAppear() {
    // Makes sure the widgets exist before they are filled.
    view();
    ui_->versionLabel->setText(detail::hostVersionLine(brandName_));
    reloadDiagnostics();
    // Replacing the handle cancels a timer a previous appearance left.
    reloadTimer_ = plat::RunLoop::current().addTimer(plat::seconds(kReloadInterval),
                                                     plat::seconds(kReloadInterval),
                                                     [this](plat::Timer&) { reloadDiagnostics(); });
    // The pop-up is brought in line with the stored level on each appearance.
    ui_->diagnosticsLevelPopup->setCurrentIndex(popupIndexForLevel(apiManager_->logLevel()));
}

void DiagnosticsController::viewWillDisappear() {
    // Dropping the handle stops reloads while hidden; the timer's callback holds `this`.
    reloadTimer_.reset();
}

std::optional<QString> DiagnosticsController::helperLogPath() const {
    const QDir folder(marrowkit::helperDiagnosticsDirectory(helperBundleID_));
    // Hidden and system entries count too; the name that sorts last is used, e.g. of log.1 and
    // log.2, log.2. A missing or empty folder gives no path.
    QStringList names = folder.entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    if (names.isEmpty()) {
        return std::nullopt;
    }
    std::sort(names.begin(), names.end());
    return folder.filePath(names.last());
}

// For brand Foo, "Foo_Diagnostics.zip".
QString DiagnosticsController::archiveFileName() const {
    return QStringLiteral("%1_Diagnostics.zip").arg(brandName_);
}

void DiagnosticsController::reloadDiagnostics() {
    view();
    fill(*ui_->applicationTextView, apiManager_->logFile(),
         hostLocalized("No application diagnostics were found."));
    fill(*ui_->helperTextView, helperLogPath(), hostLocalized("No helper diagnostics were found."));
}

void DiagnosticsController::fill(QPlainTextEdit& textView, const std::optional<QString>& path,
                                 const QString& placeholder) {
    QScrollBar& bar = *textView.verticalScrollBar();
    const int position = bar.value();
    // A view scrolled to the end follows the log's new end after reloading; otherwise the old
    // position is put back.
    const bool atEnd = position == bar.maximum();

    QString text;
    if (path) {
        QFile file(*path);
        // A file that cannot be opened, or is empty, shows the placeholder.
        if (file.open(QIODevice::ReadOnly)) {
            text = decode(file.readAll());
        }
    }
    if (text.isEmpty()) {
        text = placeholder;
    }
    // An unchanged log keeps its place and the user's selection.
    if (text == textView.toPlainText()) {
        return;
    }
    textView.setPlainText(text);
    // Set after the new text, so maximum is the new document's.
    bar.setValue(atEnd ? bar.maximum() : position);
}

void DiagnosticsController::changeDiagnosticsLevel(QComboBox* sender) {
    // Index -1 means the pop-up has no current item.
    if (sender == nullptr || sender->currentIndex() < 0) {
        return;
    }
    // Reloaded so the views show what the new level writes.
    apiManager_->setLogLevel(levelForTag(sender->currentData().toInt()));
    reloadDiagnostics();
}

void DiagnosticsController::clearDiagnostics() {
    apiManager_->clearLogs();
    reloadDiagnostics();
}

std::optional<QString> DiagnosticsController::writeArchive(const QString& path) const {
    QStringList files;
    // Only logs that exist go in; with neither, an empty list is passed.
    if (const auto logFile = apiManager_->logFile()) {
        files.append(*logFile);
    }
    if (const auto helperLog = helperLogPath()) {
        files.append(*helperLog);
    }
    // A returned string is a failure message for the user; no value means the archive was written.
    return writeZipArchive(path, files);
}

void DiagnosticsController::archiveForSupport() {
    // The save panel is window-modal on the pane's window, so nothing happens unless that window
    // is visible.
    if (!view_ || !view_->window()->isVisible()) {
        return;
    }
    QWidget* window = view_->window();
    auto* panel = new QFileDialog(window);
    panel->setObjectName(QStringLiteral("archiveSavePanel"));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(Qt::WindowModal);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setDirectory(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
    panel->selectFile(archiveFileName());
    // The panel reports through finished, since open() returns at once.
    connect(panel, &QFileDialog::finished, this, [this, panel, window](int result) {
        const QStringList chosen = panel->selectedFiles();
        // A cancelled panel or no chosen file writes nothing.
        if (result != QDialog::Accepted || chosen.isEmpty()) {
            return;
        }
        const auto failure = writeArchive(chosen.first());
        if (!failure) {
            return;
        }
        auto* alert =
            new QMessageBox(QMessageBox::Warning, hostLocalized("The archive could not be saved."),
                            QString(), QMessageBox::Ok, window);
        alert->setObjectName(QStringLiteral("archiveFailedAlert"));
        alert->setText(hostLocalized("The archive could not be saved."));
        alert->setInformativeText(*failure);
        alert->setAttribute(Qt::WA_DeleteOnClose);
        alert->setWindowModality(Qt::WindowModal);
        // Window-modal and deleted on close, like the panel.
        alert->open();
    });
    panel->open();
}

// These accessors return the widgets that view() sets up, so call view() before using them.
QComboBox* DiagnosticsController::diagnosticsLevelPopup() const {
    return ui_->diagnosticsLevelPopup;
}
QPushButton* DiagnosticsController::clearLogsButton() const {
    return ui_->clearLogsButton;
}
QLabel* DiagnosticsController::versionLabel() const {
    return ui_->versionLabel;
}
QPushButton* DiagnosticsController::archiveForSupportButton() const {
    return ui_->archiveForSupportButton;
}
QLabel* DiagnosticsController::diagnosticLevelLabel() const {
    return ui_->diagnosticLevelLabel;
}
QPlainTextEdit* DiagnosticsController::applicationTextView() const {
    return ui_->applicationTextView;
}
QPlainTextEdit* DiagnosticsController::helperTextView() const {
    return ui_->helperTextView;
}
QTabWidget* DiagnosticsController::tabView() const {
    return ui_->tabView;
}

}  // namespace dozakit
