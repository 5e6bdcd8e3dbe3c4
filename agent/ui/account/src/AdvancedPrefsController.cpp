/*
 * Drives the Advanced preferences pane: three check boxes and an export button. Each check box is
 * bound both ways to a key whose value is computed from the user defaults on every read. Toggling
 * a box calls a setter that writes the defaults, and the defaults observers set up in viewDidLoad
 * then announce the key again, so changes made elsewhere reach the boxes too. Export Diagnostics
 * asks the services for a report, writes it to the desktop on a background queue, and reports the
 * outcome on the main queue.
 */
#include "account/AdvancedPrefsController.h"

#include <QCheckBox>
#include <QDir>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QWidget>
#include <algorithm>
#include <ctime>

#include "AccountText.h"
#include "account/AccountServices.h"
#include "engine/ConnectionNotices.h"
#include "plat/file_io.h"
#include "plat/queues.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKAccountStatus.h"
#include "qlnkit/QLKLogger.h"
#include "ui/Binding.h"
#include "ui_AdvancedPrefsController.h"
#include "velt/settings_table.h"

namespace velt {

namespace {

constexpr const char* kClassName = "AdvancedPrefsController";

// Callers log through this and then fall back to the off or empty value.
void logMalformed(const char* key) {
    QLKLogger::logOfType(QLKLogger::kError, kClassName,
                         std::string("the user default ") + key + " has a value of the wrong type");
}

// The routing exceptions as stored; empty (and logged) when they are no list.
plat::Value::Array routingExceptions(plat::UserDefaults& defaults) {
    // A missing value is not an error and is not logged; only a value that is present but is not
    // an array gets logged.
    const auto value = defaults.objectForKey(kDefaultRoutingExceptions);
    if (!value) {
        return {};
    }
    if (const auto* list = value->asArray()) {
        return *list;
    }
    logMalformed(kDefaultRoutingExceptions);
    return {};
}

// Only a string entry equal to kAppleRoutingException counts. Entries of any other kind are kept
// but ignored.
bool isAppleException(const plat::Value& entry) {
    return entry.asString() && *entry.asString() == kAppleRoutingException;
}

}  // namespace

struct AdvancedPrefsController::Ui {
    Ui_AdvancedPrefsController form;
};

// setupUi must come before viewDidLoad, which reads and binds the form's widgets.
AdvancedPrefsController::AdvancedPrefsController(AccountServices& services)
    : services_(services), ui_(std::make_unique<Ui>()) {
    ui_->form.setupUi(this);
    setObjectName("AdvancedPrefsController");
    viewDidLoad();
}

AdvancedPrefsController::~AdvancedPrefsController() = default;

QString AdvancedPrefsController::paneTitle() const {
    return account::text("Advanced");
}

void AdvancedPrefsController::viewDidLoad() {
    auto& form = ui_->form;
    form.exportDiagnosticsButton->setText(account::text("Export Diagnostics"));
    form.locationServicesCheckBox->setText(account::text("Use location services"));
    form.ignoreAppleCheckBox->setText(account::text("Allow Apple services to bypass [product]"));
    form.generateLogsCheckBox->setText(account::text("Generate OpenVPN logs"));
    // The progress bar is shown only while an export runs.
    form.progressIndicator->hide();

    // Builds the display half of a binding for one box: boolValueOf turns the bound Value into the
    // checked state.
    auto showChecked = [](QCheckBox* box) {
        return [box](const plat::Value& value) { box->setChecked(boolValueOf(value)); };
    };
    // bindControl pairs the display callback with the box's toggled signal, whose handler writes
    // through the setter.
    ui::Binding::bindControl(this, *this, "locationServicesEnabled",
                             showChecked(form.locationServicesCheckBox),
                             form.locationServicesCheckBox, &QCheckBox::toggled,
                             [this](bool on) { setLocationServicesEnabled(on); });
    ui::Binding::bindControl(this, *this, "ignoreApple", showChecked(form.ignoreAppleCheckBox),
                             form.ignoreAppleCheckBox, &QCheckBox::toggled,
                             [this](bool on) { setIgnoreApple(on); });
    ui::Binding::bind(this, *this, "ignoreAppleTooltip", [this](const plat::Value& tip) {
        ui_->form.ignoreAppleCheckBox->setToolTip(
            QString::fromStdString(tip.asString() ? *tip.asString() : ""));
    });
    ui::Binding::bindControl(this, *this, "generateLogs", showChecked(form.generateLogsCheckBox),
                             form.generateLogsCheckBox, &QCheckBox::toggled,
                             [this](bool on) { setGenerateLogs(on); });
    QObject::connect(form.exportDiagnosticsButton, &QPushButton::clicked, this,
                     [this] { didSelectExportDiagnostics(); });

    // Changes of the defaults, from the pane or from elsewhere, reach the check boxes.
    for (const auto& [defaultsKey, key] :
         {std::pair{kDefaultUseLocationServices, "locationServicesEnabled"},
          std::pair{kDefaultRoutingExceptions, "ignoreApple"},
          std::pair{kDefaultOpenVPNLoggingLevel, "generateLogs"}}) {
        // Each observer only re-announces its pane key; valueForKey then reads the value again
        // from the defaults. For example, a new routing-exceptions list announces ignoreApple,
        // which also re-reads ignoreAppleTooltip.
        defaultsObservers_.push_back(services_.defaults().addObserver(
            defaultsKey, [this, key = std::string(key)](const std::string&, const auto&) {
                willChangeValueForKey(key);
                didChangeValueForKey(key);
            }));
    }
}

// A missing value reads as off.
bool AdvancedPrefsController::locationServicesEnabled() const {
    const auto value = services_.defaults().objectForKey(kDefaultUseLocationServices);
    return value && boolValueOf(*value);
}

// Both the stored default and the services are updated, in that order.
void AdvancedPrefsController::setLocationServicesEnabled(bool enabled) {
    services_.defaults().setObject(plat::Value(enabled), kDefaultUseLocationServices);
    services_.setLocationServicesEnabled(enabled);
}

bool AdvancedPrefsController::ignoreApple() const {
    const auto list = routingExceptions(services_.defaults());
    return std::any_of(list.begin(), list.end(), isAppleException);
}

// Returns early when the list already agrees, so nothing is written. Adding appends one entry, and
// removing erases every matching entry, duplicates included, while the other entries keep their
// order. A malformed stored value is read as empty and replaced by a list.
void AdvancedPrefsController::setIgnoreApple(bool ignore) {
    auto list = routingExceptions(services_.defaults());
    const bool present = std::any_of(list.begin(), list.end(), isAppleException);
    if (present == ignore) {
        return;
    }
    if (ignore) {
        list.emplace_back(kAppleRoutingException);
    } else {
        std::erase_if(list, isAppleException);
    }
    services_.defaults().setObject(plat::Value(std::move(list)), kDefaultRoutingExceptions);
}

// The second sentence depends on the current state, which is why ignoreAppleTooltip is listed as
// affected by ignoreApple.
std::string AdvancedPrefsController::ignoreAppleTooltip() const {
    return account::text(
               "Apple services such as iMessage don't always work well with VPNs. Because "
               "Apple services implement their own security, it is generally safe to "
               "exclude them from [product]'s protection.")
               .toStdString() +
           account::text(ignoreApple() ? " Uncheck this option if you want to force Apple services "
                                         "to go through [product] anyway."
                                       : " Check this option to allow Apple services to bypass "
                                         "[product].")
               .toStdString();
}

// Any level above zero counts as on, whether it is stored as an integer or a double: 2 or 0.5 give
// true, while 0 or -1 give false. Any other type is logged and read as off.
bool AdvancedPrefsController::generateLogs() const {
    const auto value = services_.defaults().objectForKey(kDefaultOpenVPNLoggingLevel);
    if (!value) {
        return false;
    }
    if (const auto* level = value->asInt()) {
        return *level > 0;
    }
    if (const auto* level = value->asDouble()) {
        return *level > 0;
    }
    logMalformed(kDefaultOpenVPNLoggingLevel);
    return false;
}

// On writes the integer 2 and off writes 0, both as int64 values.
void AdvancedPrefsController::setGenerateLogs(bool generate) {
    services_.defaults().setObject(plat::Value(std::int64_t{generate ? 2 : 0}),
                                   kDefaultOpenVPNLoggingLevel);
}

// localtime_r uses the local time zone, and %z appends its offset, giving the shape
// YYYY-MM-DDTHH:MM:SS+HHMM. That is far shorter than the 64-byte buffer.
std::string AdvancedPrefsController::exportFileName(std::chrono::system_clock::time_point when) {
    const std::time_t time = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&time, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &local);
    return std::string("quillon_diagnostic_") + stamp + ".txt";
}

std::string AdvancedPrefsController::desktopFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation).toStdString();
}

// exporting_ turns away a second request until finishExport clears it, and the disabled button
// makes the same point on screen.
void AdvancedPrefsController::didSelectExportDiagnostics() {
    if (exporting_) {
        return;
    }
    exporting_ = true;
    auto& form = ui_->form;
    form.progressIndicator->show();
    form.exportDiagnosticsButton->setEnabled(false);
    // The name and folder are taken when the person asked, in the main thread's environment.
    const std::string folder = desktopFolder();
    const std::string path = folder + "/" + exportFileName(std::chrono::system_clock::now());
    services_.diagnostics(
        [this, alive = std::weak_ptr<int>(alive_), folder, path](std::string report) {
            if (!alive.lock()) {
                return;
            }
            // The file is written off the main thread. this is only used again on the main queue,
            // after alive has been checked there.
            plat::BackgroundQueue::post([this, alive, folder, path, report = std::move(report)] {
                bool written = false;
                // The report quotes the person's logs and network: theirs alone to read.
                if (!report.empty() && QDir().mkpath(QString::fromStdString(folder))) {
                    written = plat::writeFileAtomically(path, report, 0600);
                }
                // `alive` is read on the main thread only, where the controller is destroyed.
                plat::MainQueue::post([this, alive, written] {
                    if (alive.lock()) {
                        finishExport(written);
                    }
                });
            });
        });
}

// Runs on the main queue. One of two modal alerts is shown, each with an empty button list, and
// only after it returns are the button re-enabled and exporting_ cleared.
void AdvancedPrefsController::finishExport(bool written) {
    auto& form = ui_->form;
    form.progressIndicator->hide();
    if (written) {
        services_.runModalAlert(AlertRequest{
            account::text("Diagnostic exported successfully").toStdString(),
            account::text("Diagnostic file was exported to your desktop").toStdString(),
            {}});
    } else {
        services_.runModalAlert(AlertRequest{
            account::text("Problem exporting diagnostic file").toStdString(),
            account::text("There was a problem trying to export diagnostic file to your computer, "
                          "please try again")
                .toStdString(),
            {}});
    }
    form.exportDiagnosticsButton->setEnabled(true);
    exporting_ = false;
}

QCheckBox* AdvancedPrefsController::locationServicesCheckBox() const {
    return ui_->form.locationServicesCheckBox;
}
QCheckBox* AdvancedPrefsController::ignoreAppleCheckBox() const {
    return ui_->form.ignoreAppleCheckBox;
}
QCheckBox* AdvancedPrefsController::generateLogsCheckBox() const {
    return ui_->form.generateLogsCheckBox;
}
QPushButton* AdvancedPrefsController::exportDiagnosticsButton() const {
    return ui_->form.exportDiagnosticsButton;
}
QProgressBar* AdvancedPrefsController::progressIndicator() const {
    return ui_->form.progressIndicator;
}

// Each key is computed afresh from the defaults; unknown keys give an empty Value.
plat::Value AdvancedPrefsController::valueForKey(std::string_view key) const {
    if (key == "locationServicesEnabled") {
        return plat::Value(locationServicesEnabled());
    }
    if (key == "ignoreApple") {
        return plat::Value(ignoreApple());
    }
    if (key == "ignoreAppleTooltip") {
        return plat::Value(ignoreAppleTooltip());
    }
    if (key == "generateLogs") {
        return plat::Value(generateLogs());
    }
    return {};
}

// Only the tooltip is derived, and only from ignoreApple.
std::vector<std::string> AdvancedPrefsController::keysForValuesAffectingValueForKey(
    std::string_view key) const {
    if (key == "ignoreAppleTooltip") {
        return {"ignoreApple"};
    }
    return {};
}

}  // namespace velt
