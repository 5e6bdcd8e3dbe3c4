// ActionButton: which of its six colours it draws in each state, read from the widget and from
// its pixels, and its outline.

#include "ui/ActionButton.h"

#include <gtest/gtest.h>

#include <string>

#include "uitest/widgets.h"

namespace {

using velt::ui::ActionButton;
using velt::ui::ActionButtonColors;

// The three fills and three borders are all different, so each colour read back identifies one
// state. kAll passes the borders first and then the fills, the same order the NoFill and NoBorder
// cases use when they blank one slot.
const QColor kFillNormal(20, 128, 230);
const QColor kFillHover(50, 150, 240);
const QColor kFillPressed(15, 100, 190);
const QColor kBorderNormal(161, 174, 181);
const QColor kBorderHover(148, 161, 167);
const QColor kBorderPressed(163, 176, 181);

const ActionButtonColors kAll{kBorderNormal, kBorderHover, kBorderPressed,
                              kFillNormal,   kFillHover,   kFillPressed};

// PressedWhileHovering checks which state wins when both apply. ReleasedHovering checks that the
// pointer staying inside after a release restores the hover state.
enum class State { Normal, Hover, Pressed, PressedWhileHovering, ReleasedHovering };

struct ColourCase {
    std::string name;
    std::optional<ActionButtonColors> colors;
    State state;
    std::optional<QColor> fill;
    std::optional<QColor> border;
};

class ActionButtonColourTest : public ::testing::TestWithParam<ColourCase> {};

// Each state is reached through real enter, press and release events from uitest, not by setting
// flags on the button.
void bringTo(ActionButton& b, State state) {
    switch (state) {
        case State::Normal:
            break;
        case State::Hover:
            uitest::enter(b);
            break;
        case State::Pressed:
            uitest::press(b, b.rect().center());
            break;
        case State::PressedWhileHovering:
            uitest::enter(b);
            uitest::press(b, b.rect().center());
            break;
        case State::ReleasedHovering:
            uitest::enter(b);
            uitest::press(b, b.rect().center());
            uitest::release(b, b.rect().center());
            break;
    }
}

TEST_P(ActionButtonColourTest, DrawsThePairOfItsState) {
    const ColourCase& c = GetParam();
    ActionButton b;
    // A height of 36 puts row 18 in the vertical middle, where the pixel reads below avoid the
    // rounded corners.
    b.resize(200, 36);
    b.setCornerRadius(5.5);
    b.setPathStroke(2);
    b.setColors(c.colors);
    bringTo(b, c.state);

    // The colours the widget reports are checked first; the pixels then confirm that the paint
    // code uses the same pair.
    const ActionButton::BezelColors bezel = b.currentBezelColors();
    EXPECT_EQ(bezel.fill, c.fill);
    EXPECT_EQ(bezel.border, c.border);

    // Pixels: the middle of the left edge is the border, a point inside is the fill; a colour not
    // set leaves the pixel clear.
    const QImage image = uitest::grab(b);
    // x = 0 lies under the 2-pixel stroke. x = 10 lies inside the stroke and beyond the 5.5 corner
    // radius, so it shows only the fill.
    const QColor edge = image.pixelColor(0, 18);
    const QColor inside = image.pixelColor(10, 18);
    if (c.border) {
        EXPECT_TRUE(uitest::near(edge, *c.border, 3)) << edge.name().toStdString();
    } else if (!c.fill) {
        EXPECT_EQ(edge.alpha(), 0);
    }
    if (c.fill) {
        EXPECT_TRUE(uitest::near(inside, *c.fill, 3)) << inside.name().toStdString();
    } else {
        EXPECT_EQ(inside.alpha(), 0);
    }
}

// The cases show that a state's missing colour stays missing rather than borrowing another state's
// value. For example, NoFillInThisState still has hover and pressed fills, yet the Normal state
// has no fill. With no colours at all, every state reports none.
INSTANTIATE_TEST_SUITE_P(
    Cases, ActionButtonColourTest,
    ::testing::Values(ColourCase{"Normal", kAll, State::Normal, kFillNormal, kBorderNormal},
                      ColourCase{"Hover", kAll, State::Hover, kFillHover, kBorderHover},
                      ColourCase{"Pressed", kAll, State::Pressed, kFillPressed, kBorderPressed},
                      ColourCase{"PressedWinsOverHover", kAll, State::PressedWhileHovering,
                                 kFillPressed, kBorderPressed},
                      ColourCase{"ReleaseReturnsToHover", kAll, State::ReleasedHovering, kFillHover,
                                 kBorderHover},
                      ColourCase{"NoFillInThisState",
                                 ActionButtonColors{kBorderNormal, kBorderHover, kBorderPressed,
                                                    std::nullopt, kFillHover, kFillPressed},
                                 State::Normal, std::nullopt, kBorderNormal},
                      ColourCase{"NoBorderInThisState",
                                 ActionButtonColors{kBorderNormal, std::nullopt, kBorderPressed,
                                                    kFillNormal, kFillHover, kFillPressed},
                                 State::Hover, kFillHover, std::nullopt},
                      ColourCase{"NoColourSet", std::nullopt, State::Pressed, std::nullopt,
                                 std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(ActionButtonTest, PressedLastsWhileTheMouseIsHeldAndTheClickStillComes) {
    ActionButton b;
    b.resize(120, 30);
    int clicks = 0;
    QObject::connect(&b, &QAbstractButton::clicked, [&] { ++clicks; });
    uitest::press(b, b.rect().center());
    // The pressed state lasts from the press until the release, not just for the click.
    EXPECT_TRUE(b.isPressed());
    uitest::release(b, b.rect().center());
    EXPECT_FALSE(b.isPressed());
    EXPECT_EQ(clicks, 1);

    // A disabled button is never pressed.
    b.setEnabled(false);
    uitest::press(b, b.rect().center());
    EXPECT_FALSE(b.isPressed());
    uitest::release(b, b.rect().center());
    // The release on a disabled button sends no click, so the count stays at 1 from the enabled
    // round.
    EXPECT_EQ(clicks, 1);
}

TEST(ActionButtonTest, DisabledIsDrawnFadedInItsNormalColours) {
    ActionButton b;
    b.resize(200, 36);
    b.setColors(kAll);
    b.normalTitle = velt::ui::ButtonTitle{QStringLiteral("Connect"), std::nullopt, Qt::white};
    // refresh applies the newly assigned normalTitle; the white title is what the opaque-white
    // scan below looks for.
    b.refresh();
    // Disabling a hovered button ends the hover; the pointer coming back does not start it.
    uitest::enter(b);
    b.setEnabled(false);
    EXPECT_FALSE(b.isHovering());
    uitest::leave(b);
    uitest::enter(b);
    EXPECT_FALSE(b.isHovering());
    const QColor inside = uitest::pixel(b, QPoint(10, 18));
    // Faded means half opacity on the normal fill's colour, even though the pointer is inside and
    // the hover fill would otherwise apply.
    EXPECT_NEAR(inside.alphaF(), 0.5, 0.02);
    EXPECT_TRUE(uitest::near(QColor(inside.red(), inside.green(), inside.blue()), kFillNormal, 3));
    // The title fades as well: no pixel of it is fully opaque white.
    const QImage image = uitest::grab(b);
    bool opaqueWhite = false;
    // Row 18 runs through the middle of the title, so any fully opaque white pixel there would be
    // unfaded title text.
    for (int x = 0; x < image.width(); ++x) {
        opaqueWhite = opaqueWhite || image.pixelColor(x, 18) == QColor(Qt::white);
    }
    EXPECT_FALSE(opaqueWhite);
}

TEST(ActionButtonTest, OutlineIsARoundedRectangleOverTheFrame) {
    ActionButton b;
    b.setCornerRadius(8);
    const QRectF frame(0, 0, 100, 40);
    const QPainterPath path = b.bezelPathWithFrame(frame);
    EXPECT_EQ(path.boundingRect(), frame);
    // With radius 8, the point (0.5, 0.5) lies outside the rounded corner. At radius 0 below, the
    // same point falls inside the square corner.
    EXPECT_FALSE(path.contains(QPointF(0.5, 0.5))) << "corners are rounded";
    EXPECT_TRUE(path.contains(QPointF(50, 20)));
    // The line width stays at kDefaultLineWidth until setPathStroke sets it.
    EXPECT_DOUBLE_EQ(b.lineWidth(), ActionButton::kDefaultLineWidth);
    b.setPathStroke(3);
    EXPECT_DOUBLE_EQ(b.lineWidth(), 3);
    b.setCornerRadius(0);
    EXPECT_TRUE(b.bezelPathWithFrame(frame).contains(QPointF(0.5, 0.5)));
}

}  // namespace
