/*
 * Puts the application on the session bus so that another start can hand it a URL, and lets the
 * bus read and set the enabled flag. ApplicationBus exports its adaptor's property and OpenURL
 * method under a fixed object path, then claim() tries to own the well-known name. openURL queues
 * URLs until setURLHandler supplies a handler, which then drains the queue. handOverURL is the
 * other side: a starting process with no Qt event loop calls OpenURL on the running instance
 * through sd-bus and reports whether the call went through. The destructor gives back only what
 * claim() obtained.
 */
#include "ui/ApplicationBus.h"

#include <systemd/sd-bus.h>

#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <cstring>

#include "velt/Logger.h"

namespace velt::ui {

namespace {

// The interface as the bus sees it; the ApplicationBus holds what it serves.
class ApplicationAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.orvale.velt.agent")
    Q_PROPERTY(bool veltEnabled READ veltEnabled WRITE setVeltEnabled)

  public:
    // Parenting the adaptor to the bus object means Qt deletes it with that object. The
    // ExportAdaptors flag in claim() is what exposes it on the bus.
    explicit ApplicationAdaptor(ApplicationBus* bus) : QDBusAbstractAdaptor(bus), bus_(bus) {}

    // Reads and writes go straight through to the ApplicationBus. Until setScriptingTarget
    // supplies the callbacks, reads answer false and writes are ignored.
    bool veltEnabled() const { return bus_->veltEnabled(); }
    void setVeltEnabled(bool enabled) { bus_->setVeltEnabled(enabled); }

  public Q_SLOTS:
    // The slot's name is the D-Bus method name that handOverURL calls.
    void OpenURL(const QString& url) { bus_->openURL(url); }

  private:
    ApplicationBus* bus_;
};

// Deleter for the handover connection: it flushes queued messages, then closes the connection and
// drops the reference.
struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

}  // namespace

ApplicationBus::ApplicationBus(QDBusConnection connection) : connection_(std::move(connection)) {
    // The adaptor must exist as a Qt child before registerObject runs, so that ExportAdaptors has
    // something to export.
    new ApplicationAdaptor(this);
}

ApplicationBus::~ApplicationBus() {
    // Each release mirrors what claim() recorded, so a refused claim never unregisters a name that
    // another instance owns.
    if (owner_) {
        connection_.unregisterService(kApplicationBusName);
    }
    if (served_) {
        connection_.unregisterObject(kApplicationObjectPath);
    }
}

ApplicationBus::Claim ApplicationBus::claim() {
    if (!connection_.isConnected()) {
        Logger::shared().warning(
            "no session bus: URLs and the scripting key do not reach "
            "this instance");
        return Claim::kNoBus;
    }
    // The object is registered at most once, even when claim() is called again after kTaken. A
    // failed registration is tried again on the next call.
    if (!served_) {
        served_ = connection_.registerObject(kApplicationObjectPath, this,
                                             QDBusConnection::ExportAdaptors);
    }
    // DontQueueService makes the bus refuse a second instance at once instead of queueing it for
    // the name. DontAllowReplacement keeps a later instance from taking the name over.
    const auto reply = connection_.interface()->registerService(
        kApplicationBusName, QDBusConnectionInterface::DontQueueService,
        QDBusConnectionInterface::DontAllowReplacement);
    // An invalid reply, such as a bus error, is answered as kTaken, just like a refusal.
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        owner_ = true;
        return Claim::kOwner;
    }
    return Claim::kTaken;
}

// Passing nullptr, as the entry points' destructor does, makes later URLs queue again.
void ApplicationBus::setURLHandler(std::function<void(const QString&)> handler) {
    urlHandler_ = std::move(handler);
    // A handler may be replaced while it runs: deliver from a copy of what waits.
    const QStringList pending = std::exchange(pendingURLs_, {});
    // For example, if two URLs arrive before any handler exists, this call delivers both in
    // arrival order. If the new handler is null, they go back into the queue.
    for (const QString& url : pending) {
        openURL(url);
    }
}

void ApplicationBus::openURL(const QString& url) {
    if (!urlHandler_) {
        pendingURLs_ << url;
        return;
    }
    urlHandler_(url);
}

void ApplicationBus::setScriptingTarget(std::function<bool()> veltEnabled,
                                        std::function<void(bool)> setVeltEnabled) {
    veltEnabled_ = std::move(veltEnabled);
    setVeltEnabled_ = std::move(setVeltEnabled);
}

bool ApplicationBus::veltEnabled() const {
    // With no getter set, the property reads false.
    return veltEnabled_ && veltEnabled_();
}

void ApplicationBus::setVeltEnabled(bool enabled) {
    if (setVeltEnabled_) {
        setVeltEnabled_(enabled);
    }
}

// Skips argv[0] and answers the first argument that does not start with '-' and holds a colon. For
// example, {prog, "--verbose", "scheme:x"} yields "scheme:x".
std::optional<std::string> urlArgument(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-' && std::strchr(argv[i], ':') != nullptr) {
            return std::string(argv[i]);
        }
    }
    return std::nullopt;
}

bool handOverURL(const std::string& url, int timeoutMs) {
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0) {
        return false;
    }
    // Owning the connection this way means every early return below closes it.
    const std::unique_ptr<sd_bus, BusUnref> bus(raw);
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &call, kApplicationBusName,
                                       kApplicationObjectPath, kApplicationInterface,
                                       "OpenURL") < 0) {
        return false;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // No activation: only a running instance takes it.
    sd_bus_message_set_auto_start(call, 0);
    int result = sd_bus_message_append(call, "s", url.c_str());
    if (result >= 0) {
        // sd_bus_call takes microseconds, so 2000 ms becomes 2,000,000 µs.
        result = sd_bus_call(bus.get(), call, static_cast<std::uint64_t>(timeoutMs) * 1000, &error,
                             &reply);
    }
    // reply is still null when the call was not made or failed.
    sd_bus_message_unref(call);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    // Answers false for no user bus, a failed append, a bus error or a timeout.
    return result >= 0;
}

}  // namespace velt::ui

#include "ApplicationBus.moc"
