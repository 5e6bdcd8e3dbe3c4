/*
 * Helpers for the status popover's look: string lookups, asset images and icons, tinting, colour
 * resolution, button titles, the connect button's colours and the About window. Images go into the
 * process-wide QPixmapCache under a key built from the name, the appearance and the scale. Icons
 * go into a map that lives for the whole process, keyed by name, appearance and direction, and
 * loaded only on the first request. The About window's controller has no owner: a close filter
 * parented to it deletes it once its window closes.
 */
#include "StatusWindowArt.h"

#include <QEvent>
#include <QPainter>
#include <QPixmapCache>
#include <QWidget>
#include <map>
#include <tuple>

#include "dozakit/AboutWindowController.h"
#include "plat/localizer.h"
#include "qlnkit/QLKColor.h"
#include "ui/ActionButton.h"
#include "ui/HoverButton.h"
#include "ui/assets.h"
#include "velt/Theme.h"
#include "velt/branding.h"

namespace velt::statuswindow {

namespace {

// Every asset image is requested at this logical size; the device pixel ratio sets how many pixels
// are drawn, not this size.
constexpr QSize kImageSize(96, 96);

QColor white(double alpha) {
    QColor color(Qt::white);
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

// Ends an About window's controller when its window closes: the popover keeps no reference.
class CloseOwner final : public QObject {
  public:
    // The filter is a child of the controller, so it is destroyed together with it.
    explicit CloseOwner(QObject* owner) : QObject(owner) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) {
            // deleteLater rather than delete: the close event is still being delivered, and the
            // controller goes only once control returns to the event loop.
            parent()->deleteLater();
        }
        // The close is passed on unchanged; the filter never swallows it.
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

QString localizedText(std::string_view key) {
    return QString::fromStdString(plat::Localizer::main().localizedString(key));
}

QString brandedText(std::string_view key) {
    return QString::fromStdString(
        brandLocalizableString(plat::Localizer::main().localizedString(key)));
}

// Drawing an image from its vector source costs a good part of a frame: each one is drawn once
// per variant and kept (the popover names a few dozen).
QPixmap assetImage(const std::string& name, bool dark, qreal devicePixelRatio) {
    // The key holds all three inputs, so a dark or 2x image never answers a request for a light 1x
    // one.
    const QString key = QStringLiteral("statuswindow/%1/%2@%3")
                            .arg(QString::fromStdString(name))
                            .arg(dark)
                            .arg(devicePixelRatio);
    QPixmap pixmap;
    // The cache may evict entries at any time; a later miss just draws the image again.
    if (QPixmapCache::find(key, &pixmap)) {
        return pixmap;
    }
    ui::ImageVariant variant;
    variant.dark = dark;
    pixmap =
        ui::Assets::pixmap(QString::fromStdString(name), kImageSize, variant, devicePixelRatio);
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

QIcon assetIcon(const std::string& name, bool dark, Qt::LayoutDirection direction) {
    // The same icon object each time, so its drawn sizes are kept with it.
    static std::map<std::tuple<std::string, bool, Qt::LayoutDirection>, QIcon> icons;
    // try_emplace adds an empty icon only on the first request for this triple; `added` tells
    // whether it still has to be loaded.
    auto [it, added] = icons.try_emplace({name, dark, direction});
    if (added) {
        ui::ImageVariant variant;
        variant.dark = dark;
        variant.direction = direction;
        // Whatever the asset table returns stays in the map, even a null icon; later requests for
        // the same triple never retry the load.
        it->second = ui::Assets::image(QString::fromStdString(name), variant);
    }
    return it->second;
}

QIcon tinted(const QIcon& icon, const QColor& color, QSize size) {
    QIcon result;
    // Both 1x and 2x pixmaps are added, so the tinted icon stays sharp on either kind of screen.
    for (const qreal ratio : {1.0, 2.0}) {
        QPixmap pixmap = icon.pixmap(size, ratio);
        // A scale the icon cannot produce is skipped; an icon with neither scale gives an empty
        // QIcon.
        if (pixmap.isNull()) {
            continue;
        }
        QPainter painter(&pixmap);
        // SourceIn multiplies the fill by each pixel's existing alpha: transparent pixels stay
        // transparent and opaque ones take on `color`.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), color);
        painter.end();
        result.addPixmap(pixmap);
    }
    return result;
}

std::optional<QColor> namedColor(const std::string& name, bool dark) {
    return ui::Assets::color(QString::fromStdString(name), dark);
}

QColor resolveColor(const QLKColor& color, bool dark) {
    if (const auto* name = color.name()) {
        // A name that is missing from the table gives an invalid QColor rather than nullopt.
        return namedColor(*name, dark).value_or(QColor());
    }
    // A colour without a name is expected to carry components, because they are dereferenced
    // without a check.
    const RGBAColor& c = *color.components();
    return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green),
                            static_cast<float>(c.blue), static_cast<float>(c.alpha));
}

void setButtonTitle(ui::HoverButton& button, const QString& text, const QColor& color,
                    const QColor& hoverColor, const std::optional<QFont>& font) {
    button.setText(text);
    button.normalTitle = ui::ButtonTitle{text, font, color};
    button.hoverTitle = ui::ButtonTitle{text, font, hoverColor};
    // Pressed reuses the normal title, so a press shows the normal colour and not the hover one.
    button.pressedTitle = button.normalTitle;
    // The accessible name follows the title, so image-only buttons are still read aloud.
    button.setAccessibleName(text);
    // Called after all three titles are assigned, so the button is redrawn once with the complete
    // set.
    button.refresh();
}

void styleConnectButton(ui::ActionButton& button, bool hollow) {
    ui::ActionButtonColors colors;
    // The hollow look is an outline over a fill that is fully transparent at rest; the solid look
    // sets fills only.
    if (hollow) {
        colors.borderColorNormal = white(0.45);
        colors.borderColorHover = white(0.45);
        colors.borderColorPressed = white(0.68);
        colors.fillColorNormal = white(0.0);
        colors.fillColorHover = white(0.15);
        colors.fillColorPressed = white(0.68);
    } else {
        colors.fillColorNormal = white(1.0);
        colors.fillColorHover = white(0.9);
        colors.fillColorPressed = white(0.68);
    }
    button.setCornerRadius(5.5);
    button.setColors(colors);
}

void showAboutWindow() {
    auto* about = new dozakit::AboutWindowController(QString::fromStdString(Theme::brandName()),
                                                     QString::fromStdString(Theme::tosURL()));
    // The filter is installed before the window is shown, so even the first close is caught.
    about->window()->installEventFilter(new CloseOwner(about));
    about->showWindow();
}

}  // namespace velt::statuswindow
