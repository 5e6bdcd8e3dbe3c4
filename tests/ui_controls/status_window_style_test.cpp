// StatusWindowStyle: the fonts it hands out, made once, with the system font standing in when the
// family is missing (as on this machine, which has no such family).

#include "ui/StatusWindowStyle.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QStringList>

namespace {

using velt::ui::StatusWindowStyle;

TEST(StatusWindowStyleTest, FontsHaveTheirSizesAndWeightsAndAreKept) {
    auto& style = StatusWindowStyle::sharedStyle();
    EXPECT_EQ(&style, &StatusWindowStyle::sharedStyle());
    const bool hasFamily = QFontDatabase::families().contains(QStringLiteral("Helvetica Neue"));
    EXPECT_EQ(StatusWindowStyle::helveticaNeueWithFace(std::nullopt, 0, 13).has_value(), hasFamily);

    struct Case {
        const QFont& font;
        double size;
        QFont::Weight fallbackWeight;
    };
    const Case cases[] = {
        {style.normalStatusFont(), 13, QFont::Normal},
        {style.boldStatusFont(), 13, QFont::Bold},
        {style.tallSkinnyStatusFont(), 29, QFont::ExtraLight},
        {style.normalButtonFont(), 16, QFont::Normal},
        {style.smallButtonFont(), 11, QFont::Light},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(c.font.pointSizeF(), c.size);
        if (!hasFamily) {
            EXPECT_EQ(c.font.weight(), c.fallbackWeight);
            EXPECT_EQ(c.font.family(),
                      QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
        }
    }
    // Made once: the same object on every read.
    EXPECT_EQ(&style.boldStatusFont(), &style.boldStatusFont());
    EXPECT_EQ(style.paragraphStyleCentered().alignment(), Qt::AlignHCenter);
}

TEST(StatusWindowStyleTest, ASetFontIsReturnedFromThenOn) {
    auto& style = StatusWindowStyle::sharedStyle();
    const QFont original = style.smallButtonFont();
    QFont mine(QStringLiteral("DejaVu Sans"));
    mine.setPointSizeF(9);
    style.setSmallButtonFont(mine);
    EXPECT_EQ(style.smallButtonFont(), mine);
    style.setSmallButtonFont(original);
}

}  // namespace
