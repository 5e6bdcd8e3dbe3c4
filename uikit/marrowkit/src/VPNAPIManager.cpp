/*
 * Implements the manager's file-backed state, the observer centre that delivers connection
 * changes, and the JSON conversion of option values. A change made through VPNConfiguration or the
 * manager first updates memory; save() then rewrites the whole Configuration.json through
 * QSaveFile, the event is logged, and a connection change is posted to the centre last. log() and
 * helperLog() both stamp each line with the local time and append it, and log level 0 silences
 * both.
 */
#include "marrowkit/VPNAPIManager.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <algorithm>
#include <cmath>

namespace marrowkit {

namespace {

const QString kConfigurationFile = QStringLiteral("Configuration.json");
const QString kLogFolder = QStringLiteral("Logs");
const QString kLogName = QStringLiteral("VPNManager.log");
constexpr int kLevelOff = 0;
constexpr int kLevelNormal = 10;

// The integral kinds listed become JSON integers through qint64, so they read back as qint64; a
// QStringList becomes a string array, and everything else, including an invalid QVariant, which
// becomes null, uses Qt's own conversion.
QJsonValue toJson(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::Bool:
            return value.toBool();
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
            return value.toLongLong();
        case QMetaType::QStringList:
            return QJsonArray::fromStringList(value.toStringList());
        default:
            return QJsonValue::fromVariant(value);
    }
}

QVariant fromJson(const QJsonValue& value) {
    if (value.isBool()) {
        return value.toBool();
    }
    // A whole-valued Double under 9e15 in magnitude, which is below 2^53 where every integer is
    // exact, becomes qint64: 7.0 gives 7, while 2.5 and 1e16 stay Double; a number Qt already
    // returns as an integer passes through.
    if (value.isDouble()) {
        QVariant number = value.toVariant();
        if (number.typeId() == QMetaType::Double) {
            const double d = number.toDouble();
            if (std::floor(d) == d && std::fabs(d) < 9.0e15) {
                return static_cast<qint64>(d);
            }
        }
        return number;
    }
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        // An empty array passes all_of and reads back as an empty QStringList; an array with any
        // non-string item keeps the QVariantList form.
        if (std::all_of(array.begin(), array.end(),
                        [](const QJsonValue& item) { return item.isString(); })) {
            QStringList names;
            for (const QJsonValue& item : array) {
                names.append(item.toString());
            }
            return names;
        }
    }
    return value.toVariant();
}

QString stamped(const QString& message) {
    return QDateTime::currentDateTime().toString(Qt::ISODateWithMs) + QLatin1Char(' ') + message +
           QLatin1Char('\n');
}

bool append(const QString& path, const QString& text) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        return false;
    }
    const QByteArray bytes = text.toUtf8();
    // A short write counts as a failure, like a failed open.
    return file.write(bytes) == bytes.size();
}

// Opening for truncation empties the file, or creates it empty when it is missing, without writing
// anything.
bool truncate(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate);
}

}  // namespace

VPNStatusCenter& VPNStatusCenter::defaultCenter() {
    // Constructed on the first call and shared by every manager given no centre of its own.
    static VPNStatusCenter center;
    return center;
}

void VPNStatusCenter::addObserverForVPNStatusReporting(VPNConnectionStatusReporting* observer) {
    // Null and an observer already present are ignored, so a single remove undoes any number of
    // adds.
    if (observer != nullptr && !isObserving(observer)) {
        observers_.push_back(observer);
    }
}

void VPNStatusCenter::removeObserverForVPNStatusReporting(VPNConnectionStatusReporting* observer) {
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

bool VPNStatusCenter::isObserving(const VPNConnectionStatusReporting* observer) const {
    return std::find(observers_.begin(), observers_.end(), observer) != observers_.end();
}

void VPNStatusCenter::postDidConnect(const VPNStatusNotification& notification) {
    // A copy: observers may come and go while they are told.
    const auto observers = observers_;
    for (VPNConnectionStatusReporting* observer : observers) {
        // Rechecking the live list skips observers removed by an earlier callback; observers added
        // during delivery are not in the copy.
        if (isObserving(observer)) {
            observer->statusConnectionDidConnect(notification);
        }
    }
}

void VPNStatusCenter::postDidDisconnect(const VPNStatusNotification& notification) {
    const auto observers = observers_;
    for (VPNConnectionStatusReporting* observer : observers) {
        if (isObserving(observer)) {
            observer->statusConnectionDidDisconnect(notification);
        }
    }
}

QString helperDiagnosticsDirectory(const QString& helperBundleID) {
    QString root = qEnvironmentVariable("VELT_ROOT");
    if (root.isEmpty()) {
        root = QStringLiteral("/");
    }
    // cleanPath folds the double slash that the default root makes, so "/" gives
    // /var/lib/<id>/Diagnostics and "/opt/velt" gives /opt/velt/var/lib/<id>/Diagnostics.
    return QDir::cleanPath(root + QStringLiteral("/var/lib/") + helperBundleID +
                           QStringLiteral("/Diagnostics"));
}

QVariant VPNConfiguration::getOptionForKey(const QString& key) const {
    return options_.value(key);
}

void VPNConfiguration::setOption(const QVariant& value, const QString& key) {
    if (value.isValid()) {
        // Kept as it reads back from the file, so that reads before and after a restart agree.
        options_.insert(key, fromJson(toJson(value)));
    } else {
        options_.remove(key);
    }
    manager_.save();
    // The value is wrapped in a one-element array because a JSON document must be an array or an
    // object; removing an option therefore logs [null].
    manager_.log(VPNAPIManager::Detail::Advanced,
                 QStringLiteral("Option %1 set to %2")
                     .arg(key, QString::fromUtf8(QJsonDocument(QJsonArray{toJson(value)})
                                                     .toJson(QJsonDocument::Compact))));
}

void VPNConfiguration::setSelectedProtocol(unsigned protocol) {
    selectedProtocol_ = protocol;
    manager_.save();
    manager_.log(VPNAPIManager::Detail::Normal,
                 QStringLiteral("Selected protocol %1").arg(protocol));
}

VPNAPIManager::VPNAPIManager(Settings settings)
    : settings_(std::move(settings)), configuration_(*this) {
    QDir().mkpath(settings_.stateDirectory);
    load();
}

VPNAPIManager::~VPNAPIManager() = default;

void VPNAPIManager::load() {
    QFile file(QDir(settings_.stateDirectory).filePath(kConfigurationFile));
    // A missing file is not logged, and the defaults stay.
    if (!file.open(QIODevice::ReadOnly)) {
        return;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        // This runs before LogLevel is read, so the default level 10 decides whether it is
        // written.
        log(Detail::Normal, QStringLiteral("Configuration unreadable (%1); defaults used")
                                .arg(error.errorString()));
        return;
    }
    const QJsonObject root = document.object();
    logLevel_ = root.value(QStringLiteral("LogLevel")).toInt(kLevelNormal);
    const qint64 protocol = root.value(QStringLiteral("SelectedProtocol")).toInteger(3);
    // A missing, fractional or negative protocol falls back to 3.
    configuration_.selectedProtocol_ = protocol >= 0 ? static_cast<unsigned>(protocol) : 3U;
    connected_ = root.value(QStringLiteral("Connected")).toBool(false);
    helperInstalled_ = root.value(QStringLiteral("HelperInstalled")).toBool(false);
    const QJsonObject options = root.value(QStringLiteral("Options")).toObject();
    for (auto it = options.begin(); it != options.end(); ++it) {
        configuration_.options_.insert(it.key(), fromJson(it.value()));
    }
}

void VPNAPIManager::save() {
    QJsonObject options;
    for (auto it = configuration_.options_.cbegin(); it != configuration_.options_.cend(); ++it) {
        options.insert(it.key(), toJson(it.value()));
    }
    const QJsonObject root{
        {QStringLiteral("LogLevel"), logLevel_},
        {QStringLiteral("SelectedProtocol"), static_cast<qint64>(configuration_.selectedProtocol_)},
        {QStringLiteral("Connected"), connected_},
        {QStringLiteral("HelperInstalled"), helperInstalled_},
        {QStringLiteral("Options"), options},
    };
    QSaveFile file(QDir(settings_.stateDirectory).filePath(kConfigurationFile));
    // Without commit the temporary file is discarded, so any failure leaves the previous
    // Configuration.json untouched.
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QJsonDocument(root).toJson(QJsonDocument::Indented)) < 0 || !file.commit()) {
        log(Detail::Normal, QStringLiteral("Configuration not saved: %1").arg(file.errorString()));
    }
}

void VPNAPIManager::setLogLevel(int level) {
    logLevel_ = level;
    save();
    // The level is stored before logging, so setting 0 writes no line, and leaving 0 writes one at
    // the new level.
    log(Detail::Normal, QStringLiteral("Log level set to %1").arg(level));
}

std::optional<QString> VPNAPIManager::logFile() const {
    const QString path =
        QDir(settings_.stateDirectory).filePath(kLogFolder + QLatin1Char('/') + kLogName);
    // The file appears with the first line log() writes, so this stays nullopt until something has
    // been logged.
    if (!QFile::exists(path)) {
        return std::nullopt;
    }
    return path;
}

void VPNAPIManager::clearLogs() {
    if (const auto path = logFile()) {
        // Truncating rather than removing keeps the file, so logFile() goes on returning its path.
        truncate(*path);
    }
    if (settings_.helperBundleID.isEmpty()) {
        return;
    }
    const QDir helper(helperDiagnosticsDirectory(settings_.helperBundleID));
    // Only files are emptied, hidden ones included; subfolders are left alone.
    for (const QString& name : helper.entryList(QDir::Files | QDir::Hidden)) {
        truncate(helper.filePath(name));
    }
}

void VPNAPIManager::disconnect() {
    // When the connection is already down, nothing is saved, logged or posted.
    if (!connected_) {
        return;
    }
    connected_ = false;
    save();
    log(Detail::Normal, QStringLiteral("Disconnected"));
    helperLog(QStringLiteral("Tunnel down"));
    // Posted last, so observers find isConnectedToVPN() false and the new state already saved.
    center().postDidDisconnect(VPNStatusNotification{this});
}

void VPNAPIManager::installHelperAndConnectOnInstall(bool connectOnInstall) {
    // Installation is recorded and saved on every call; connecting saves a second time, and an
    // existing connection posts nothing.
    helperInstalled_ = true;
    save();
    log(Detail::Normal, QStringLiteral("Helper installed"));
    helperLog(QStringLiteral("Installed"));
    if (!connectOnInstall || connected_) {
        return;
    }
    connected_ = true;
    save();
    log(Detail::Normal, QStringLiteral("Connected"));
    helperLog(QStringLiteral("Tunnel up"));
    center().postDidConnect(VPNStatusNotification{this});
}

void VPNAPIManager::log(Detail detail, const QString& message) {
    // Only exactly 10 hides Advanced lines: 20 or -1 writes both kinds, and 0 writes neither.
    if (logLevel_ == kLevelOff || (detail == Detail::Advanced && logLevel_ == kLevelNormal)) {
        return;
    }
    const QString folder = QDir(settings_.stateDirectory).filePath(kLogFolder);
    // The folder is made on each call, so a deleted Logs folder is made again.
    QDir().mkpath(folder);
    append(QDir(folder).filePath(kLogName), stamped(message));
}

void VPNAPIManager::helperLog(const QString& message) {
    if (settings_.helperBundleID.isEmpty() || logLevel_ == kLevelOff) {
        return;
    }
    const QString folder = helperDiagnosticsDirectory(settings_.helperBundleID);
    // The name comes from the local date in ISO form, so each day starts a new file.
    const QString path = QDir(folder).filePath(
        QStringLiteral("diagnostics-%1.log").arg(QDate::currentDate().toString(Qt::ISODate)));
    if (!QDir().mkpath(folder) || !append(path, stamped(message))) {
        // The failure is reported in the application log instead, subject to its level.
        log(Detail::Normal, QStringLiteral("Helper diagnostics not written to %1").arg(folder));
    }
}

VPNStatusCenter& VPNAPIManager::center() const {
    return settings_.statusCenter != nullptr ? *settings_.statusCenter
                                             : VPNStatusCenter::defaultCenter();
}

}  // namespace marrowkit
