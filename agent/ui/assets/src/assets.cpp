#include "ui/assets.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>
#include <algorithm>

#include "dozakit/NamedColors.h"
#include "qlnkit/QLKColor.h"

// The resources of a static library register only when asked; this file is linked whenever the
// look-up is, so its start-up registers them.
static int registerAssetResources() {
    Q_INIT_RESOURCE(assets);
    return 0;
}
[[maybe_unused]] static const int assetResourcesRegistered = registerAssetResources();

namespace velt::ui {

namespace {

const QString kImages = QStringLiteral(":/assets/images/");
const QString kDarkImages = QStringLiteral(":/assets/images/dark/");
const QString kSuffix = QStringLiteral(".svg");

}  // namespace

std::optional<QString> Assets::imagePath(QStringView name, const ImageVariant& variant) {
    // A name is one file name: never a path into another folder of the resources.
    if (name.isEmpty() || name.contains(u'/')) {
        return std::nullopt;
    }
    QStringList names;
    const QString base = name.toString();
    const bool flipped = variant.direction == Qt::RightToLeft;
    const QString mono = base + QStringLiteral("-monochrome");
    const QString flip = QStringLiteral("-flipped");
    if (variant.monochrome) {
        if (flipped) {
            names << mono + flip;
        }
        names << mono;
    }
    if (flipped) {
        names << base + flip;
    }
    names << base;
    for (const QString& candidate : names) {
        if (variant.dark && QFile::exists(kDarkImages + candidate + kSuffix)) {
            return kDarkImages + candidate + kSuffix;
        }
        if (QFile::exists(kImages + candidate + kSuffix)) {
            return kImages + candidate + kSuffix;
        }
    }
    return std::nullopt;
}

QIcon Assets::image(QStringView name, const ImageVariant& variant) {
    const auto path = imagePath(name, variant);
    return path ? QIcon(*path) : QIcon();
}

QPixmap Assets::pixmap(QStringView name, QSize size, const ImageVariant& variant,
                       qreal devicePixelRatio) {
    const auto path = imagePath(name, variant);
    if (!path || size.isEmpty()) {
        return {};
    }
    // The popover asks for the same few images at every status change and every opening:
    // rendering the vector art once per size keeps that off the path to the first frame.
    const QString key = QStringLiteral("velt-asset:%1:%2x%3@%4")
                            .arg(*path)
                            .arg(size.width())
                            .arg(size.height())
                            .arg(devicePixelRatio);
    if (QPixmap cached; QPixmapCache::find(key, &cached)) {
        return cached;
    }
    QSvgRenderer renderer(*path);
    if (!renderer.isValid()) {
        return {};
    }
    QImage image(size * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
    }
    image.setDevicePixelRatio(devicePixelRatio);
    QPixmap pixmap = QPixmap::fromImage(std::move(image));
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

QStringList Assets::imageNames() {
    QStringList names;
    for (const QString& file : QDir(kImages).entryList({QStringLiteral("*.svg")}, QDir::Files)) {
        names << file.chopped(kSuffix.size());
    }
    names.sort();
    return names;
}

std::optional<QColor> Assets::color(QStringView name, bool dark) {
    return dozakit::namedColor(name, dark);
}

std::optional<QColor> Assets::resolve(const QLKColor& color, bool dark) {
    if (const std::string* name = color.name()) {
        return Assets::color(QString::fromStdString(*name), dark);
    }
    const RGBAColor& c = *color.components();
    const auto unit = [](double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); };
    return QColor::fromRgbF(unit(c.red), unit(c.green), unit(c.blue), unit(c.alpha));
}

}  // namespace velt::ui
