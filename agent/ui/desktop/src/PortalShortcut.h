#pragma once
// The global hot key on a Wayland desktop: the desktop portal's global shortcuts
// (org.freedesktop.portal.GlobalShortcuts). One session of ours holds one shortcut,
// "toggle-connection", whose preferred trigger is the combination; the desktop may ask the person
// to confirm it or let them choose another. Binding is asynchronous and its failures are logged;
// unbinding closes the session.
//
// Threading: the main thread.

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <optional>

namespace velt::ui {

class PortalShortcut final : public QObject {
    Q_OBJECT

  public:
    PortalShortcut(QDBusConnection bus, std::function<void()> activated);
    ~PortalShortcut() override;

    // The desktop offers the portal's global shortcuts (asked once, bounded by a second).
    bool available();
    // Starts a session that binds the combination; false when the portal is missing or the key
    // has no name it knows.
    bool bind(std::uint16_t keyCode, std::uint16_t modifiers);
    void unbind();

    // "CTRL+ALT+SHIFT+c": the trigger of a stored combination in the shortcut notation of the
    // portal, or nullopt for a key it has no name for.
    static std::optional<QString> triggerFor(std::uint16_t keyCode, std::uint16_t modifiers);

  private Q_SLOTS:
    void callFailed(const QDBusError& error);
    void sessionCreated(uint response, const QVariantMap& results, const QDBusMessage& answer);
    void shortcutsBound(uint response, const QVariantMap& results, const QDBusMessage& answer);
    void shortcutActivated(const QDBusMessage& signal);

  private:
    // A request's token, and in `path` the object its answer comes from; the answer's slot is
    // connected before the call, so an early answer is not lost, and undone by answered().
    QString request(const char* slot, QString* path);
    void answered(const QDBusMessage& answer, const char* slot);
    void close(const QString& session);

    QDBusConnection bus_;
    std::function<void()> activated_;
    std::optional<bool> available_;
    QString trigger_;
    QString session_;
    // The request whose answer gives the session wanted now.
    QString pendingSession_;
    int requests_ = 0;
};

}  // namespace velt::ui
