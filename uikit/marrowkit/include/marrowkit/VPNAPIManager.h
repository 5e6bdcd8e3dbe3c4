#pragma once
// MarrowKit's VPN manager: the operations the VPN preference panes of DozaKit call, over a state
// folder of its own.
//
// State folder (made when missing):
//   Configuration.json   {"LogLevel": int, "SelectedProtocol": int, "Connected": bool,
//                         "HelperInstalled": bool, "Options": {key: value}}
//                        written whole and atomically (a temporary file renamed) after every change
//   Logs/VPNManager.log  the application log (logFile() once it exists)
// The privileged helper's diagnostics go to helperDiagnosticsDirectory(helperBundleID), one file a
// day named "diagnostics-<yyyy-MM-dd>.log", so the newest sorts last.
//
// Option values keep their JSON kind: a Bool reads back as a Bool (QMetaType::Bool), an integral
// number as qint64, a string as QString, an array of strings as QStringList; other JSON (objects,
// mixed arrays, fractions) reads back as QVariant's own form of it. A Configuration.json that
// cannot be read or parsed counts as empty (defaults) and is left as it is until the next write
// replaces it; a write that fails leaves the last good file and logs the failure.
//
// Log levels: 0 writes nothing, 10 ("normal") writes the manager's events and failures, any other
// value writes details as well.
//
// Status: disconnect() and a connecting installHelperAndConnectOnInstall(true) change the
// connection at once and tell the observers of the status centre before they return.
//
// Threading: main thread only (the observers are called on it too). Not copyable.

#include <QString>
#include <QVariant>
#include <optional>
#include <vector>

namespace marrowkit {

class VPNAPIManager;

// Which connection a status callback is about.
struct VPNStatusNotification {
    const VPNAPIManager* manager = nullptr;
};

// The VPN's status callbacks; an observer overrides the ones it answers.
class VPNConnectionStatusReporting {
  public:
    virtual ~VPNConnectionStatusReporting() = default;
    virtual void statusConnectionDidConnect(const VPNStatusNotification& /*notification*/) {}
    // The VPN connection has gone down.
    virtual void statusConnectionDidDisconnect(const VPNStatusNotification& /*notification*/) {}
};

// Where the VPN's status callbacks are delivered. An observer is called until it is removed; one
// removed (or added) while a callback is delivered is not called (is called from the next one on).
// An observer must be removed before it is destroyed. Main thread only.
class VPNStatusCenter {
  public:
    VPNStatusCenter() = default;
    VPNStatusCenter(const VPNStatusCenter&) = delete;
    VPNStatusCenter& operator=(const VPNStatusCenter&) = delete;

    // The process's centre, the one managers use unless given another.
    static VPNStatusCenter& defaultCenter();

    // Adding an observer twice keeps one registration.
    void addObserverForVPNStatusReporting(VPNConnectionStatusReporting* observer);
    void removeObserverForVPNStatusReporting(VPNConnectionStatusReporting* observer);
    bool isObserving(const VPNConnectionStatusReporting* observer) const;

    void postDidConnect(const VPNStatusNotification& notification);
    void postDidDisconnect(const VPNStatusNotification& notification);

  private:
    std::vector<VPNConnectionStatusReporting*> observers_;
};

// The folder the privileged helper of that bundle identifier writes its diagnostics to:
// <local application support>/<helperBundleID>/Diagnostics, local application support being
// $VELT_ROOT/var/lib (VELT_ROOT defaulting to "/"), as every absolute path of the system is rooted.
QString helperDiagnosticsDirectory(const QString& helperBundleID);

// The VPN configuration: options by key, and the selected protocol (3 and 4 are the IKEv2/IPSec
// ones). Owned by its manager; every change is saved before the call returns.
class VPNConfiguration {
  public:
    // The option's value; an invalid QVariant (nil) when it was never set.
    QVariant getOptionForKey(const QString& key) const;
    // Stores `value` (an invalid QVariant removes the option); a later getOptionForKey returns it.
    void setOption(const QVariant& value, const QString& key);

    unsigned selectedProtocol() const { return selectedProtocol_; }
    void setSelectedProtocol(unsigned protocol);

  private:
    friend class VPNAPIManager;
    explicit VPNConfiguration(VPNAPIManager& manager) : manager_(manager) {}

    VPNAPIManager& manager_;
    QVariantMap options_;
    unsigned selectedProtocol_ = 3;
};

class VPNAPIManager {
  public:
    struct Settings {
        QString stateDirectory;
        // Empty: no helper (no helper diagnostics are written).
        QString helperBundleID;
        // nullptr: VPNStatusCenter::defaultCenter().
        VPNStatusCenter* statusCenter = nullptr;
    };

    explicit VPNAPIManager(Settings settings);
    ~VPNAPIManager();
    VPNAPIManager(const VPNAPIManager&) = delete;
    VPNAPIManager& operator=(const VPNAPIManager&) = delete;

    int logLevel() const { return logLevel_; }
    // Applies the level (from the next log line on) and saves it.
    void setLogLevel(int level);
    // The application log's path; nullopt while there is none.
    std::optional<QString> logFile() const;
    // Empties the application log and every file of the helper's diagnostics folder.
    void clearLogs();

    VPNConfiguration& vpnConfiguration() { return configuration_; }
    const VPNConfiguration& vpnConfiguration() const { return configuration_; }

    bool isConnectedToVPN() const { return connected_; }
    // Takes the connection down (tells the observers when it was up).
    void disconnect();
    // Installs the privileged helper (again when it is installed) and, when `connectOnInstall`,
    // brings the connection up (telling the observers when it was down).
    void installHelperAndConnectOnInstall(bool connectOnInstall);
    bool isHelperInstalled() const { return helperInstalled_; }

    const Settings& settings() const { return settings_; }

  private:
    friend class VPNConfiguration;
    enum class Detail { Normal, Advanced };

    void load();
    void save();
    void log(Detail detail, const QString& message);
    void helperLog(const QString& message);
    VPNStatusCenter& center() const;

    Settings settings_;
    VPNConfiguration configuration_;
    int logLevel_ = 10;
    bool connected_ = false;
    bool helperInstalled_ = false;
};

}  // namespace marrowkit
