/*
 * Puts a dark or a standard palette on the whole application when DarkMode reports a preferred
 * scheme that the current palette does not already match, and gives the replaced palette back
 * later. The constructor connects to colorSchemeChanged and follows the current scheme at once.
 * follow always restores first, then compares the wanted scheme with how dark the restored palette
 * looks, keeping that palette in saved_ whenever it replaces it. restore is the only place saved_
 * is emptied, and the destructor calls it, so the application leaves with the palette it had
 * before.
 */
#include "dozakit/ApplicationPalette.h"

#include <QApplication>
#include <QStyle>

#include "dozakit/DarkMode.h"

namespace dozakit {

namespace {
// follow acts only on these two scheme values; any other scheme leaves the application palette as
// it is after restore.
constexpr int kPreferDark = 1;
constexpr int kPreferLight = 2;
}  // namespace

ApplicationPalette::ApplicationPalette(DarkMode& mode, QObject* parent) : QObject(parent) {
    connect(&mode, &DarkMode::colorSchemeChanged, this, &ApplicationPalette::follow);
    follow(mode.colorScheme());
}

ApplicationPalette::~ApplicationPalette() {
    restore();
}

QPalette ApplicationPalette::darkPalette() {
    const QColor window(53, 53, 53);
    const QColor base(42, 42, 42);
    const QColor text(236, 236, 236);
    const QColor disabled(127, 127, 127);
    const QColor highlight(42, 130, 218);
    // The one-colour constructor fills every role from `window`; the calls below then replace most
    // of them.
    QPalette palette(window);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, QColor(66, 66, 66));
    palette.setColor(QPalette::ToolTipBase, QColor(25, 25, 25));
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, disabled);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, window);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, QColor(255, 80, 80));
    palette.setColor(QPalette::Light, QColor(80, 80, 80));
    palette.setColor(QPalette::Midlight, QColor(66, 66, 66));
    palette.setColor(QPalette::Mid, QColor(40, 40, 40));
    palette.setColor(QPalette::Dark, QColor(30, 30, 30));
    palette.setColor(QPalette::Shadow, QColor(20, 20, 20));
    palette.setColor(QPalette::Link, QColor(86, 156, 238));
    palette.setColor(QPalette::LinkVisited, QColor(160, 120, 230));
    palette.setColor(QPalette::Highlight, highlight);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    // Only the Disabled group of these text roles is dimmed; Active and Inactive keep `text`.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, disabled);
    }
    palette.setColor(QPalette::Disabled, QPalette::Highlight, QColor(80, 80, 80));
    palette.setColor(QPalette::Disabled, QPalette::HighlightedText, disabled);
    return palette;
}

void ApplicationPalette::restore() {
    if (saved_) {
        // Copied out and cleared before setPalette, so saved_ is already empty when the palette
        // change reaches other code.
        const QPalette saved = *saved_;
        saved_.reset();
        QApplication::setPalette(saved);
    }
}

void ApplicationPalette::follow(int scheme) {
    // Back to the palette of before first, so that a desktop theme's own dark palette is not
    // taken for ours.
    restore();
    const QPalette current = QApplication::palette();
    // isDarkMode is false on systems without a dark appearance, so there a light preference never
    // replaces the palette.
    const bool dark = DarkMode::isDarkMode(current);
    // For example, scheme 1 with a window lightness of 128 or more saves the palette and applies
    // darkPalette; scheme 1 on an already dark theme saves nothing and keeps the theme's palette.
    if (scheme == kPreferDark && !dark) {
        saved_ = current;
        QApplication::setPalette(darkPalette());
    } else if (scheme == kPreferLight && dark) {
        saved_ = current;
        QApplication::setPalette(QApplication::style()->standardPalette());
    }
}

}  // namespace dozakit
