#pragma once
// The dark-appearance test (isDarkMode) for the application and for a palette.
//
// The desktop's choice comes from the XDG settings portal on the session bus:
// org.freedesktop.portal.Settings, namespace "org.freedesktop.appearance", key "color-scheme"
// (0 no preference, 1 prefer dark, 2 prefer light), read once when the object is made (ReadOne,
// or Read on portals older than version 2) and followed through the portal's SettingChanged
// signal (only from the connection that owns the portal's name, not from any program of the
// session). When no portal answers, or it answers "no preference", the application palette decides:
// a window colour darker than mid-grey is dark, and palette changes are followed. On a configured
// system version before 10.14 (plat::SystemInfo), which has no dark appearance, both tests answer
// false whatever the portal or the palette say.
//
// Threading: main thread only (the thread of the QGuiApplication). The portal is asked with a
// blocking call bounded by a short time-out, so a missing or hung portal delays the first answer
// by at most that time-out and never blocks later.

#include <QObject>
#include <QPalette>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>

namespace dozakit {

class DarkMode : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isDarkMode READ isDarkMode NOTIFY isDarkModeChanged)

  public:
    // Where the answer comes from at the moment.
    enum class Source { Portal, Palette };

    // Reads the portal on `bus` (pass a private bus in tests). Needs a QGuiApplication.
    explicit DarkMode(const QDBusConnection& bus, QObject* parent = nullptr);
    ~DarkMode() override;
    DarkMode(const DarkMode&) = delete;
    DarkMode& operator=(const DarkMode&) = delete;

    // The application's one instance, on the session bus, made on first use. Its lifetime ends
    // with the QGuiApplication's.
    static DarkMode& shared();

    bool isDarkMode() const { return dark_; }
    Source source() const { return source_; }
    // The portal's last "color-scheme" value; -1 while no portal has answered.
    int colorScheme() const { return scheme_; }

    // The test on a palette alone (the appearance of one window or widget).
    static bool isDarkMode(const QPalette& palette);

  signals:
    // Emitted once per change of isDarkMode(), on the main thread.
    void isDarkModeChanged(bool dark);
    // The portal's "color-scheme" changed (sent before isDarkMode() is worked out again).
    void colorSchemeChanged(int scheme);

  private slots:
    void settingChanged(const QDBusMessage& message);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void readPortal();
    void applyScheme(int scheme);
    void update();

    QDBusConnection bus_;
    int scheme_ = -1;
    bool dark_ = false;
    Source source_ = Source::Palette;
};

}  // namespace dozakit
