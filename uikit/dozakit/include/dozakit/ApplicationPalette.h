#pragma once
// The application's palette following the desktop's colour scheme (the settings portal's
// "color-scheme", read by DarkMode): while the desktop prefers dark and the palette in effect is
// light, the whole application (menus, dialogs, the preferences) gets a dark palette; while it
// prefers light and the palette is dark, the style's standard light one. When the preference
// changes or ends, the palette in effect before is put back. No preference leaves the palette
// alone.
//
// Threading: main thread only. Lifetime: the palette is put back when the object goes.

#include <QObject>
#include <QPalette>
#include <optional>

namespace dozakit {

class DarkMode;

class ApplicationPalette final : public QObject {
    Q_OBJECT

  public:
    // Applies `mode`'s current scheme at once and follows its changes; `mode` outlives this.
    explicit ApplicationPalette(DarkMode& mode, QObject* parent = nullptr);
    ~ApplicationPalette() override;
    ApplicationPalette(const ApplicationPalette&) = delete;
    ApplicationPalette& operator=(const ApplicationPalette&) = delete;

    // The dark palette it applies.
    static QPalette darkPalette();
    // Whether a palette of its own is in effect.
    bool isApplied() const { return saved_.has_value(); }

  private:
    void follow(int scheme);
    void restore();

    std::optional<QPalette> saved_;
};

}  // namespace dozakit
