#pragma once
// The toolbar's glyphs: drawn in their one ink colour on a light palette, in the palette's text
// colour on a dark one (where the dark ink would vanish), so they follow the appearance at each
// painting.
//
// Main thread only.

#include <QIcon>
#include <QString>

namespace velt::ui {

// The icon of the SVG at `path`, whose glyph is drawn in `ink`; a null icon when it cannot be read.
QIcon glyphIcon(const QString& path, const QString& ink);

}  // namespace velt::ui
