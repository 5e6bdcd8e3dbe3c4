#pragma once
// The popover's look: artwork and named colours from the application's asset table, the status
// content's colours resolved, the titles and colour sets of its buttons, and the About window.
//
// Main thread only.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <optional>
#include <string>
#include <string_view>

namespace velt {

class QLKColor;

namespace ui {
class ActionButton;
class HoverButton;
}  // namespace ui

namespace statuswindow {

// A key of the application's string table, looked up (a missing key shows itself); the branded
// form also replaces "[product]" by the brand name.
QString localizedText(std::string_view key);
QString brandedText(std::string_view key);

// The image of that asset name at the popover's image size (96 x 96), drawn for a window of
// `devicePixelRatio` (sharp at every scale); null when there is none.
QPixmap assetImage(const std::string& name, bool dark, qreal devicePixelRatio = 1.0);
// The image, scalable, mirrored ("-flipped") for right-to-left layouts; null when none.
QIcon assetIcon(const std::string& name, bool dark,
                Qt::LayoutDirection direction = Qt::LeftToRight);
// `icon` redrawn in one colour (its alpha kept), at `size`; for the white header artwork on a
// light background.
QIcon tinted(const QIcon& icon, const QColor& color, QSize size);
// The named colour of the asset table; nullopt when there is none.
std::optional<QColor> namedColor(const std::string& name, bool dark);
// A status colour: a named one from the table, calibrated components as they are. Invalid for a
// name the table does not have.
QColor resolveColor(const QLKColor& color, bool dark);

// The same plain-text title in every state of the button, in `color` (`hoverColor` under the
// pointer), and `font` when given.
void setButtonTitle(ui::HoverButton& button, const QString& text, const QColor& color,
                    const QColor& hoverColor, const std::optional<QFont>& font = std::nullopt);
// The connect button's look: solid white fills (alpha 1.0, 0.9, 0.68) without borders, or hollow
// white outlines (alpha 0.45, 0.45, 0.68) over faint fills (0.0, 0.15, 0.68); corner radius 5.5.
void styleConnectButton(ui::ActionButton& button, bool hollow);

// A new About window with the brand name and the terms-of-service address; it deletes itself
// when closed.
void showAboutWindow();

}  // namespace statuswindow
}  // namespace velt
