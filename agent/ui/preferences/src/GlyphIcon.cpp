/*
 * Icons for toolbar glyphs that are recoloured at each painting. The engine keeps the SVG's bytes
 * and its ink text and reads the application palette each time it draws. On a dark palette, every
 * occurrence of the ink text is replaced by the palette's text colour before rendering.
 */
#include "GlyphIcon.h"

#include <QFile>
#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QSvgRenderer>

namespace velt::ui {

namespace {

class GlyphIconEngine final : public QIconEngine {
  public:
    GlyphIconEngine(QByteArray svg, QString ink) : svg_(std::move(svg)), ink_(std::move(ink)) {}

    QIconEngine* clone() const override { return new GlyphIconEngine(svg_, ink_); }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        // rect is in logical pixels. A 16×16 rect at ratio 2 renders a 32×32 pixmap marked with
        // ratio 2, so it draws back at 16×16 at full sharpness.
        const qreal scale =
            painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(rect, scaledPixmap(rect.size() * scale, mode, state, scale));
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    // `size` in device pixels, as QIcon asks for it.
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override {
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QSvgRenderer renderer(inked(mode));
        {
            QPainter painter(&pixmap);
            renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
        }
        pixmap.setDevicePixelRatio(scale);
        return pixmap;
    }

  private:
    // The drawing with the ink of the application's palette now.
    QByteArray inked(QIcon::Mode mode) const {
        const QPalette palette = QGuiApplication::palette();
        const bool dark = palette.color(QPalette::Window).lightnessF() <
                          palette.color(QPalette::WindowText).lightnessF();
        if (!dark) {
            return svg_;
        }
        const QPalette::ColorGroup group =
            mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active;
        QByteArray svg = svg_;
        // This is a plain byte replacement, so the ink must appear in the SVG exactly as given:
        // with ink "#000000", only that spelling becomes the text colour's "#rrggbb".
        return svg.replace(
            ink_.toLatin1(),
            palette.color(group, QPalette::WindowText).name(QColor::HexRgb).toLatin1());
    }

    QByteArray svg_;
    QString ink_;
};

}  // namespace

// The file is read once, here; an unreadable path gives a null icon.
QIcon glyphIcon(const QString& path, const QString& ink) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QIcon(new GlyphIconEngine(file.readAll(), ink));
}

}  // namespace velt::ui
