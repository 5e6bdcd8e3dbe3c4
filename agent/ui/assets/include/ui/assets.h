#pragma once
// The application's artwork and named colours, by asset name.
//
// Images are SVG files compiled into the program as Qt resources, one per asset name, with an
// optional variant for the dark appearance. A look-up takes the name and the variant wanted
// (dark, monochrome, right to left) and falls back, in this order, until a file exists:
//   - right to left: "<name>-flipped" first, then the name itself;
//   - monochrome: "<name>-monochrome" first, then the colour image of the name;
//   - dark: the dark drawing of each candidate first, then its light drawing.
// The flipped and monochrome suffixes combine as "<name>-monochrome-flipped". An unknown name,
// and a name with a "/" (never a path into the resources), gives no image.
//
// Colours come from one table with a light and (where it differs) a dark value per name; see
// dozakit/NamedColors.h for the table's form.
//
// Threading: main thread only (QIcon and the table are made there).

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QStringView>
#include <optional>

namespace velt {
class QLKColor;
}

namespace velt::ui {

struct ImageVariant {
    bool dark = false;
    bool monochrome = false;
    Qt::LayoutDirection direction = Qt::LeftToRight;
};

class Assets {
  public:
    // The resource path of the drawing chosen for `name` and `variant`; nullopt when none.
    static std::optional<QString> imagePath(QStringView name, const ImageVariant& variant = {});
    // The image, scalable; a null icon when there is none.
    static QIcon image(QStringView name, const ImageVariant& variant = {});
    // The image drawn at `size` (device-independent pixels) for `devicePixelRatio`; null when none.
    // Drawn once per drawing, size and ratio, then served from the pixmap cache.
    static QPixmap pixmap(QStringView name, QSize size, const ImageVariant& variant = {},
                          qreal devicePixelRatio = 1.0);
    // Every image asset name (without variants), sorted.
    static QStringList imageNames();

    // The named colour for the appearance; nullopt for an unknown name.
    static std::optional<QColor> color(QStringView name, bool dark);
    // A colour of the status content: a named one from the table for the appearance (nullopt
    // when the table has no such name), calibrated components as they are (clamped to 0-1).
    static std::optional<QColor> resolve(const QLKColor& color, bool dark);
};

}  // namespace velt::ui
