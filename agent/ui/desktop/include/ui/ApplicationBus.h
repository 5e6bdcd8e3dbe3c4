#pragma once
// The application's place on the session bus: one running instance per session owns the name
// "com.orvale.velt.agent" and serves the object "/com/orvale/velt/agent" with the interface
// "com.orvale.velt.agent":
//   method   OpenURL(s url)             a URL given to another start of the application
//   property veltEnabled (b, read/write) the scripting key: the connection is on (not off);
//                                        writing true connects while off, false disconnects
//
// The object is served before the name is asked for, so whoever sees the name as owned can call
// it. URLs that arrive before a URL handler is set wait, in order, until one is. The scripting
// key reads false and ignores writes until its target is set (the scripting step of start-up).
// Only the session bus: the key can end the tunnel, and the system bus reaches other users.
//
// Threading: the main thread (QtDBus delivers calls there).

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>

namespace velt::ui {

inline constexpr const char* kApplicationBusName = "com.orvale.velt.agent";
inline constexpr const char* kApplicationObjectPath = "/com/orvale/velt/agent";
inline constexpr const char* kApplicationInterface = "com.orvale.velt.agent";

class ApplicationBus final : public QObject {
    Q_OBJECT

  public:
    enum class Claim {
        kOwner,  // this instance owns the name
        kTaken,  // another instance owns it
        kNoBus,  // no session bus: this instance runs alone, unreachable (logged)
    };

    explicit ApplicationBus(QDBusConnection connection = QDBusConnection::sessionBus());
    ~ApplicationBus() override;

    // Serves the object and asks for the name without queueing; once.
    Claim claim();

    void setURLHandler(std::function<void(const QString& url)> handler);
    // A URL this instance was started with: delivered like one handed over.
    void openURL(const QString& url);

    void setScriptingTarget(std::function<bool()> veltEnabled,
                            std::function<void(bool)> setVeltEnabled);
    bool veltEnabled() const;
    void setVeltEnabled(bool enabled);

  private:
    QDBusConnection connection_;
    bool served_ = false;
    bool owner_ = false;
    std::function<void(const QString&)> urlHandler_;
    QStringList pendingURLs_;
    std::function<bool()> veltEnabled_;
    std::function<void(bool)> setVeltEnabled_;
};

// The URL among a start's arguments (the first that is not an option), or nullopt.
std::optional<std::string> urlArgument(int argc, char** argv);

// Hands `url` to the instance that owns the name on the session bus (DBUS_SESSION_BUS_ADDRESS),
// waiting at most `timeoutMs` for its answer. True when it
// took the URL; false when no instance owns the name, there is no bus, or it did not answer.
// Qt-free (the second start hands over before the toolkit is loaded).
bool handOverURL(const std::string& url, int timeoutMs = 5000);

}  // namespace velt::ui
