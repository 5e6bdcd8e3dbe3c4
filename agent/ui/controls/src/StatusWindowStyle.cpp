/*
 * Fonts and a paragraph style for the status window, held by a single shared instance. Each font
 * getter fills its slot on first use and returns the cached font afterwards: the named family in
 * the asked face and size when installed, else the general system font at that size and a fallback
 * weight.
 */
#include "ui/StatusWindowStyle.h"

#include <QFontDatabase>
#include <QStringList>

namespace velt::ui {

namespace {

const QString kFamily = QStringLiteral("Helvetica Neue");

// The system font of `size` points and `weight`.
QFont systemFont(double size, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSizeF(size);
    font.setWeight(weight);
    return font;
}

// A slot, once filled, is never rebuilt, so later changes to the installed fonts are not picked
// up.
const QFont& make(std::optional<QFont>& slot, const std::optional<QString>& face, unsigned traits,
                  double size, QFont::Weight fallbackWeight) {
    if (!slot) {
        slot = StatusWindowStyle::helveticaNeueWithFace(face, traits, size);
        if (!slot) {
            slot = systemFont(size, fallbackWeight);
        }
    }
    return *slot;
}

}  // namespace

StatusWindowStyle& StatusWindowStyle::sharedStyle() {
    static StatusWindowStyle style;
    return style;
}

std::optional<QFont> StatusWindowStyle::helveticaNeueWithFace(const std::optional<QString>& face,
                                                              unsigned traits, double size) {
    // A missing family, or a face it does not offer, gives nullopt, so the caller falls back to
    // the system font.
    if (!QFontDatabase::families().contains(kFamily)) {
        return std::nullopt;
    }
    if (face && !QFontDatabase::styles(kFamily).contains(*face)) {
        return std::nullopt;
    }
    // The face lookup takes a whole point size, so the exact fractional size is set afterwards.
    QFont font = face ? QFontDatabase::font(kFamily, *face, qRound(size)) : QFont(kFamily);
    font.setPointSizeF(size);
    if ((traits & kBoldTrait) != 0) {
        font.setBold(true);
    }
    return font;
}

const QFont& StatusWindowStyle::normalStatusFont() {
    return make(normalStatusFont_, std::nullopt, 0, 13, QFont::Normal);
}

const QFont& StatusWindowStyle::boldStatusFont() {
    return make(boldStatusFont_, std::nullopt, kBoldTrait, 13, QFont::Bold);
}

const QFont& StatusWindowStyle::tallSkinnyStatusFont() {
    return make(tallSkinnyStatusFont_, QStringLiteral("UltraLight"), 0, 29, QFont::ExtraLight);
}

const QFont& StatusWindowStyle::normalButtonFont() {
    return make(normalButtonFont_, std::nullopt, 0, 16, QFont::Normal);
}

const QFont& StatusWindowStyle::smallButtonFont() {
    return make(smallButtonFont_, QStringLiteral("Light"), 0, 11, QFont::Light);
}

// Built once on first use and cached like the fonts.
const QTextOption& StatusWindowStyle::paragraphStyleCentered() {
    if (!paragraphStyleCentered_) {
        paragraphStyleCentered_ = QTextOption(Qt::AlignHCenter);
    }
    return *paragraphStyleCentered_;
}

}  // namespace velt::ui
