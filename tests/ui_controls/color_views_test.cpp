// SolidColorView's colour and its fade on the main run loop's clock, and the dot.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include "plat/run_loop.h"
#include "ui/ColoredCircleView.h"
#include "ui/SolidColorView.h"
#include "ui/StatusItemView.h"
#include "uitest/widgets.h"

namespace {

using velt::ui::ColoredCircleView;
using velt::ui::SolidColorView;

const QColor kBlue(20, 128, 230);
const QColor kRed(224, 66, 79);

// The pixel at the middle of the widget, read back through uitest::pixel.
QColor centre(QWidget& w) {
    return uitest::pixel(w, w.rect().center());
}

TEST(SolidColorViewTest, FirstAnimatedColourShowsAtOnceLaterOnesFade) {
    SolidColorView view;
    view.resize(100, 60);
    EXPECT_EQ(centre(view).alpha(), 0) << "no colour: clear";
    EXPECT_FALSE(view.animatedColor().has_value());

    // With no colour yet, the first animated colour is applied at once, with no fade and no timer.
    view.setAnimatedColor(kBlue);
    EXPECT_EQ(view.color(), kBlue);
    EXPECT_FALSE(view.isFading());
    EXPECT_TRUE(uitest::near(centre(view), kBlue));

    // With a colour already shown, a new one starts a fade. color() keeps the old value until the
    // clock moves, and animatedColor() stays empty while the fade runs.
    view.setAnimatedColor(kRed);
    EXPECT_TRUE(view.isFading());
    EXPECT_EQ(view.color(), kBlue) << "nothing moves until the clock does";
    EXPECT_FALSE(view.animatedColor().has_value());

    // Halfway through the ease-in-ease-out curve is halfway between the colours.
    uitest::advance(plat::seconds(0.125));
    const QColor mid = centre(view);
    EXPECT_TRUE(uitest::near(mid, QColor((20 + 224) / 2, (128 + 66) / 2, (230 + 79) / 2), 3))
        << mid.name().toStdString();
    // Early on the curve eases in: less than a straight line would have moved.
    SolidColorView early;
    early.setColor(QColor(0, 0, 0));
    early.setAnimatedColor(QColor(200, 0, 0));
    // 0.05 s is one fifth of the fade. A straight line would reach red 40, so eased-in progress
    // must land between 0 and 40. This advance also moves the first view's fade on, to 0.175 s.
    uitest::advance(plat::seconds(0.05));
    ASSERT_TRUE(early.color().has_value());
    EXPECT_LT(early.color()->red(), 200 * 0.2);
    EXPECT_GT(early.color()->red(), 0);

    // The shared clock now stands at 0.375 s into the first view's fade, past its end.
    uitest::advance(plat::seconds(0.2));
    EXPECT_EQ(view.color(), kRed) << "ends exactly on the colour asked for";
    EXPECT_FALSE(view.isFading()) << "no timer once the fade is over";
    // A tolerance of 0 means the final pixels are exactly red, with no leftover blend.
    EXPECT_TRUE(uitest::near(centre(view), kRed, 0));
}

TEST(SolidColorViewTest, ANewColourDuringAFadeStartsFromTheColourShown) {
    SolidColorView view;
    view.setColor(QColor(0, 0, 0));
    view.setAnimatedColor(QColor(200, 200, 200));
    // At 0.125 s, the view shows a colour halfway between black and grey; this is the start point
    // the next fade must use.
    uitest::advance(plat::seconds(0.125));
    const QColor shown = *view.color();
    view.setAnimatedColor(QColor(0, 0, 200));
    uitest::advance(plat::seconds(0.001));
    // One millisecond into the new fade, the colour is still within 2 of what was shown, so the
    // fade did not jump back to black or ahead to the target.
    EXPECT_TRUE(uitest::near(*view.color(), shown, 2));
    uitest::advance(plat::seconds(0.3));
    EXPECT_EQ(view.color(), QColor(0, 0, 200));

    // setColor stops a fade at once.
    view.setAnimatedColor(QColor(10, 10, 10));
    view.setColor(QColor(1, 2, 3));
    EXPECT_FALSE(view.isFading());
    uitest::advance(plat::seconds(0.3));
    EXPECT_EQ(view.color(), QColor(1, 2, 3));
}

// Radius 0 leaves the corner pixel blue. Radius 12 clears it while the middle keeps the colour,
// and no colour clears everything.
TEST(SolidColorViewTest, CornerRadiusClipsOnlyWhenPositive) {
    SolidColorView view;
    view.resize(100, 60);
    view.setColor(kBlue);
    EXPECT_TRUE(uitest::near(uitest::pixel(view, QPoint(0, 0)), kBlue)) << "radius 0: square";
    view.setCornerRadius(12);
    EXPECT_EQ(uitest::pixel(view, QPoint(0, 0)).alpha(), 0);
    EXPECT_TRUE(uitest::near(centre(view), kBlue));
    view.setColor(std::nullopt);
    EXPECT_EQ(centre(view).alpha(), 0);
}

// Rounded corners are drawn as a fill clipped to the rounded rectangle draws them, whatever the
// size, radius, colour (opaque or not) and part repainted.
TEST(SolidColorViewTest, RoundedCornersAreTheClippedFillsPixels) {
    struct Row {
        QSize size;
        double radius;
        QColor color;
        // An empty rectangle stands for a repaint of the whole view.
        QRect dirty;  // empty: the whole view
    };
    const Row rows[] = {
        {{320, 380}, 1.0, kRed, {}},
        {{301, 97}, 1.5, kBlue, {}},
        {{40, 33}, 4.0, QColor(10, 200, 90, 128), {}},
        {{120, 80}, 5.5, kBlue, {}},
        {{120, 80}, 5.5, kRed, QRect(110, 0, 10, 7)},  // one corner alone
        {{120, 80}, 5.5, kRed, QRect(3, 20, 60, 70)},  // an edge and a corner in part
        {{9, 9}, 4.0, kBlue, {}},                      // smaller than its corners
    };
    for (const Row& row : rows) {
        SolidColorView view;
        view.resize(row.size);
        view.setColor(row.color);
        view.setCornerRadius(row.radius);
        const QRect dirty = row.dirty.isEmpty() ? QRect(QPoint(), row.size) : row.dirty;
        // An opaque grey backdrop makes the half-transparent row blend the same way in both
        // images, so they can be compared pixel for pixel.
        QImage drawn(row.size, QImage::Format_RGB32);
        drawn.fill(QColor(30, 30, 30));
        // Only the dirty region is rendered, at its own position. Empty render flags leave out the
        // widget's background, so the backdrop shows wherever the view paints nothing.
        view.render(&drawn, dirty.topLeft(), QRegion(dirty), {});
        QImage expected(row.size, QImage::Format_RGB32);
        expected.fill(QColor(30, 30, 30));
        {
            // The reference is an antialiased fill of only the dirty rectangle, clipped to a
            // rounded rectangle covering the whole view; equality requires the view's partial
            // repaint to clip identically.
            QPainter painter(&expected);
            painter.setRenderHint(QPainter::Antialiasing);
            QPainterPath clip;
            clip.addRoundedRect(QRect(QPoint(), row.size), row.radius, row.radius);
            painter.setClipPath(clip);
            painter.fillRect(dirty, row.color);
        }
        EXPECT_EQ(drawn, expected)
            << row.size.width() << "x" << row.size.height() << " radius " << row.radius;
    }
}

TEST(ColoredCircleViewTest, DrawsAnInscribedDotAndIsIgnoredByAccessibility) {
    ColoredCircleView dot;
    dot.resize(20, 20);
    EXPECT_EQ(centre(dot).alpha(), 0);
    dot.setColor(kRed);
    EXPECT_TRUE(uitest::near(centre(dot), kRed));
    // (0, 0) and (19, 19) are corners of the 20-pixel square that lie outside the inscribed
    // circle.
    EXPECT_EQ(uitest::pixel(dot, QPoint(0, 0)).alpha(), 0);
    EXPECT_EQ(uitest::pixel(dot, QPoint(19, 19)).alpha(), 0);

    // The dot does have an accessible interface, but with no role, no children and the invisible
    // state set.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&dot);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::NoRole);
    EXPECT_EQ(accessible->childCount(), 0);
    EXPECT_TRUE(accessible->state().invisible);
}

TEST(StatusItemViewTest, SelectedDrawsTheHighlightAndAClickIsSent) {
    velt::ui::StatusItemView view;
    view.resize(24, 24);
    // (1, 1) is clear until selection, then takes the palette's Highlight colour.
    EXPECT_EQ(uitest::pixel(view, QPoint(1, 1)).alpha(), 0);
    view.setSelected(true);
    EXPECT_TRUE(
        uitest::near(uitest::pixel(view, QPoint(1, 1)), view.palette().color(QPalette::Highlight)));
    int clicks = 0;
    QObject::connect(&view, &velt::ui::StatusItemView::clicked, [&] { ++clicks; });
    // A press alone, with no release, is enough to send clicked.
    uitest::press(view, QPoint(12, 12));
    EXPECT_EQ(clicks, 1);
}

}  // namespace
