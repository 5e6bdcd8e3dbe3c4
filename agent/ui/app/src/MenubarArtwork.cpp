/*
 * Draws the menu-bar icons in code instead of loading them from files. A name of the form
 * "menubar-<glyph>", optionally ending in "-monochrome", picks a glyph from a fixed table. That
 * glyph is painted inside a shield outline at 22 and 44 pixels, in light or dark ink. Names that
 * don't match, and selected images, get a null icon, so the caller can fall back to other artwork.
 */
#include "ui/MenubarArtwork.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <map>

namespace velt::ui {

namespace {

enum class Glyph {
    Check,
    Cross,
    Exclamation,
    Question,
    Dots,
    DotsLeft,
    DotsMiddle,
    DotsRight,
    Shield
};

// Base names (after the prefix and any monochrome suffix are removed) mapped to glyphs; a name
// missing from this table yields no drawn icon.
const std::map<std::string, Glyph>& glyphs() {
    static const std::map<std::string, Glyph> table = {{"check", Glyph::Check},
                                                       {"cross", Glyph::Cross},
                                                       {"exclamation", Glyph::Exclamation},
                                                       {"question", Glyph::Question},
                                                       {"ellipsis", Glyph::Dots},
                                                       {"ellipsis-left", Glyph::DotsLeft},
                                                       {"ellipsis-middle", Glyph::DotsMiddle},
                                                       {"ellipsis-right", Glyph::DotsRight},
                                                       {"velt", Glyph::Shield}};
    return table;
}

// The glyph's own colour, used only when the image is not monochrome; every dots variant and the
// shield share the default blue.
QColor accent(Glyph glyph) {
    switch (glyph) {
        case Glyph::Check:
            return QColor(0x2e, 0xa0, 0x43);
        case Glyph::Cross:
            return QColor(0xd0, 0x3b, 0x2f);
        case Glyph::Exclamation:
        case Glyph::Question:
            return QColor(0xe0, 0x8a, 0x12);
        default:
            return QColor(0x2f, 0x6f, 0xd6);
    }
}

// A shield outline with the glyph in its lower right, on a `size` square.
QPixmap draw(Glyph glyph, bool dark, bool monochrome, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // All coordinates below are on a 22-unit grid scaled to the pixmap: at size 44, u is 2, so the
    // shield's top point lands at (22, 4).
    const qreal u = size / 22.0;
    const QColor ink = dark ? QColor(0xf2, 0xf2, 0xf2) : QColor(0x20, 0x20, 0x20);
    const QColor mark = monochrome ? ink : accent(glyph);

    QPainterPath shield;
    shield.moveTo(11 * u, 2 * u);
    shield.lineTo(18 * u, 4.5 * u);
    shield.lineTo(18 * u, 10 * u);
    shield.cubicTo(18 * u, 15 * u, 14.5 * u, 18.5 * u, 11 * u, 20 * u);
    shield.cubicTo(7.5 * u, 18.5 * u, 4 * u, 15 * u, 4 * u, 10 * u);
    shield.lineTo(4 * u, 4.5 * u);
    shield.closeSubpath();
    p.setPen(QPen(ink, 1.6 * u));
    // Only the bare shield image is filled with the mark colour; every other glyph leaves the
    // shield hollow and draws its mark inside it.
    p.setBrush(glyph == Glyph::Shield ? mark : Qt::transparent);
    p.drawPath(shield);

    p.setPen(QPen(mark, 2.0 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(mark);
    // Takes its centre and radius in grid units, like the rest of the drawing.
    const auto dot = [&](qreal x, qreal y, qreal r) {
        p.drawEllipse(QPointF(x * u, y * u), r * u, r * u);
    };
    switch (glyph) {
        case Glyph::Check:
            p.drawPolyline(QPolygonF(
                {QPointF(7.5 * u, 11 * u), QPointF(10 * u, 13.5 * u), QPointF(14.5 * u, 8 * u)}));
            break;
        case Glyph::Cross:
            p.drawLine(QPointF(8 * u, 8 * u), QPointF(14 * u, 14 * u));
            p.drawLine(QPointF(14 * u, 8 * u), QPointF(8 * u, 14 * u));
            break;
        case Glyph::Exclamation:
            p.drawLine(QPointF(11 * u, 6.5 * u), QPointF(11 * u, 12 * u));
            dot(11, 15, 1.1);
            break;
        case Glyph::Question: {
            QPainterPath q;
            q.moveTo(8.5 * u, 8.5 * u);
            q.cubicTo(8.5 * u, 5.5 * u, 13.5 * u, 5.5 * u, 13.5 * u, 8.5 * u);
            q.cubicTo(13.5 * u, 10.5 * u, 11 * u, 10.5 * u, 11 * u, 12.5 * u);
            // The question mark's curve is stroked without a fill, and the brush is restored
            // afterwards so that the dot beneath it comes out solid.
            p.setBrush(Qt::transparent);
            p.drawPath(q);
            p.setBrush(mark);
            dot(11, 15.5, 1.1);
            break;
        }
        case Glyph::Dots:
        case Glyph::DotsLeft:
        case Glyph::DotsMiddle:
        case Glyph::DotsRight: {
            // Index of the enlarged dot; plain Dots gets -1, which matches no index, so all three
            // dots stay small. For example, DotsMiddle enlarges dot 1, at x = 11, to radius 1.7.
            const int big = glyph == Glyph::DotsLeft     ? 0
                            : glyph == Glyph::DotsMiddle ? 1
                            : glyph == Glyph::DotsRight  ? 2
                                                         : -1;
            for (int i = 0; i < 3; ++i) {
                // The three dots sit at x = 7.5, 11 and 14.5 on the grid's centre line.
                dot(7.5 + 3.5 * i, 11, i == big ? 1.7 : 1.0);
            }
            break;
        }
        case Glyph::Shield:
            break;
    }
    return pixmap;
}

}  // namespace

QIcon drawnMenubarImage(const std::string& imageName, bool darkMode, bool selected) {
    constexpr std::string_view prefix = "menubar-";
    constexpr std::string_view mono = "-monochrome";
    if (selected || imageName.rfind(prefix, 0) != 0) {
        return {};
    }
    std::string base = imageName.substr(prefix.size());
    // The suffix counts only when something comes before it. So "menubar-check-monochrome" becomes
    // "check" in monochrome, while a bare "-monochrome" base stays as it is and fails the lookup.
    const bool monochrome = base.size() > mono.size() &&
                            base.compare(base.size() - mono.size(), mono.size(), mono) == 0;
    if (monochrome) {
        base.resize(base.size() - mono.size());
    }
    const auto found = glyphs().find(base);
    if (found == glyphs().end()) {
        return {};
    }
    QIcon icon;
    // Both a 22 and a 44 pixel pixmap go into the icon, so that Qt can pick the one nearer the
    // size it draws at, including on scaled screens.
    for (int size : {22, 44}) {
        icon.addPixmap(draw(found->second, darkMode, monochrome, size));
    }
    return icon;
}

}  // namespace velt::ui
