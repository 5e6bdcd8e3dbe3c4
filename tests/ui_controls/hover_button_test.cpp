// HoverButton: the content of its normal, hovering and pressed states, its cursor, and what
// hiding and the interface file's set-up do.

#include "ui/HoverButton.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <vector>

#include "uitest/widgets.h"

namespace {

using velt::ui::ButtonTitle;
using velt::ui::HoverButton;

// Builds a 16x16 icon filled with one colour, so that imageShows can tell which state's image the
// button draws by looking for that colour.
QIcon swatch(const QColor& color) {
    QPixmap pixmap(16, 16);
    pixmap.fill(color);
    return QIcon(pixmap);
}

// Fixture button whose three states differ by colour: a red, green and blue image and differently
// coloured titles for normal, hover and pressed, with the image trailing the title; refresh() runs
// only after every field is set.
struct Configured {
    HoverButton button;
    Configured() {
        button.resize(160, 30);
        button.setIconSize(QSize(16, 16));
        button.normalTitle = ButtonTitle{QStringLiteral("Manage account"), std::nullopt, Qt::white};
        // The hover title has the same text as the normal one and differs only in alpha (191 of
        // 255), so the EXPECT_EQ checks on shownTitle compare the whole ButtonTitle, not just its
        // text.
        button.hoverTitle =
            ButtonTitle{QStringLiteral("Manage account"), std::nullopt, QColor(255, 255, 255, 191)};
        button.pressedTitle = ButtonTitle{QStringLiteral("Pressed"), std::nullopt, Qt::yellow};
        button.normalImage = swatch(Qt::red);
        button.hoverImage = swatch(Qt::green);
        button.pressedImage = swatch(Qt::blue);
        button.hoverCursor = QCursor(Qt::PointingHandCursor);
        button.setImagePosition(HoverButton::ImagePosition::ImageTrailing);
        button.refresh();
    }
};

// The colour of the image's middle, wherever the layout put it.
bool imageShows(HoverButton& button, const QColor& color) {
    const QImage image = uitest::grab(button);
    // Scans the whole middle row because the image's x position depends on the layout; any pixel
    // there that uitest::near accepts for the colour, with tolerance argument 2, counts as a
    // match.
    for (int x = 0; x < image.width(); ++x) {
        if (uitest::near(image.pixelColor(x, image.height() / 2), color, 2)) {
            return true;
        }
    }
    return false;
}

TEST(HoverButtonTest, PointerSwitchesContentAndCursor) {
    Configured c;
    HoverButton& b = c.button;
    // Before any pointer event the button shows its normal title and image and keeps the default
    // arrow cursor, not hoverCursor.
    EXPECT_FALSE(b.isHovering());
    EXPECT_EQ(b.shownTitle(), b.normalTitle);
    EXPECT_TRUE(imageShows(b, Qt::red));
    EXPECT_EQ(b.cursor().shape(), Qt::ArrowCursor);

    uitest::enter(b);
    EXPECT_TRUE(b.isHovering());
    EXPECT_EQ(b.shownTitle(), b.hoverTitle);
    EXPECT_TRUE(imageShows(b, Qt::green));
    // Checking that red is gone as well shows the hover image replaces the normal one instead of
    // being drawn beside it.
    EXPECT_FALSE(imageShows(b, Qt::red));
    EXPECT_EQ(b.cursor().shape(), Qt::PointingHandCursor);

    uitest::leave(b);
    EXPECT_FALSE(b.isHovering());
    EXPECT_EQ(b.shownTitle(), b.normalTitle);
    EXPECT_TRUE(imageShows(b, Qt::red));
    EXPECT_EQ(b.cursor().shape(), Qt::ArrowCursor) << "the hover cursor is taken back";

    // A cursor of the button's own comes back after hovering.
    b.setCursor(Qt::IBeamCursor);
    // The button's own I-beam cursor is set before hovering: hovering still shows hoverCursor, and
    // leaving restores the I-beam rather than the arrow.
    uitest::enter(b);
    EXPECT_EQ(b.cursor().shape(), Qt::PointingHandCursor);
    uitest::leave(b);
    EXPECT_EQ(b.cursor().shape(), Qt::IBeamCursor);
}

TEST(HoverButtonTest, PressedContentShowsOnlyWhenTheButtonHighlightsByContents) {
    // Runs the same press with highlightsByContents off and then on. The blue pressed image may
    // appear only when it is on; when it is off, the green hover image stays while pressed. Each
    // pass builds a new Configured, so the two passes share no state.
    for (const bool byContents : {false, true}) {
        Configured c;
        c.button.setHighlightsByContents(byContents);
        uitest::enter(c.button);
        uitest::press(c.button, c.button.rect().center());
        EXPECT_EQ(imageShows(c.button, Qt::blue), byContents);
        EXPECT_EQ(imageShows(c.button, Qt::green), !byContents);
        // Releasing at the centre while the pointer is still inside returns to the hover image in
        // both passes.
        uitest::release(c.button, c.button.rect().center());
        EXPECT_TRUE(imageShows(c.button, Qt::green)) << "back to hovering";
    }
}

TEST(HoverButtonTest, HidingAHoveredButtonReturnsItToNormal) {
    Configured c;
    // show() comes first so that setHidden(true) is a real change from visible to hidden.
    c.button.show();
    uitest::enter(c.button);
    ASSERT_EQ(c.button.cursor().shape(), Qt::PointingHandCursor);
    // Hiding a hovered button ends its hover: the state, the title and the cursor all go back to
    // normal, and after it is shown again the red normal image is drawn.
    c.button.setHidden(true);
    EXPECT_FALSE(c.button.isHovering());
    EXPECT_EQ(c.button.shownTitle(), c.button.normalTitle);
    EXPECT_EQ(c.button.cursor().shape(), Qt::ArrowCursor);
    c.button.setHidden(false);
    EXPECT_TRUE(imageShows(c.button, Qt::red));
}

TEST(HoverButtonTest, InterfaceFileTitleAndImageServeBothStates) {
    // Title and image come only from setText and setIcon here; awakeFromNib() copies them into
    // both normalTitle and hoverTitle, and the magenta icon is still drawn after enter.
    HoverButton b;
    b.resize(120, 30);
    b.setIconSize(QSize(16, 16));
    b.setText(QStringLiteral("Next"));
    b.setIcon(swatch(Qt::magenta));
    b.awakeFromNib();
    // ASSERT stops the test if either title is empty, because the next lines dereference both
    // optionals.
    ASSERT_TRUE(b.normalTitle && b.hoverTitle);
    EXPECT_EQ(b.normalTitle->text, QStringLiteral("Next"));
    EXPECT_EQ(b.hoverTitle->text, QStringLiteral("Next"));
    EXPECT_TRUE(imageShows(b, Qt::magenta));
    uitest::enter(b);
    EXPECT_TRUE(imageShows(b, Qt::magenta));
    EXPECT_EQ(b.shownTitle()->text, QStringLiteral("Next"));
    // A button without a hover cursor keeps its own.
    EXPECT_EQ(b.cursor().shape(), Qt::ArrowCursor);

    // What code set before the set-up stays.
    HoverButton set;
    // A hoverTitle set before awakeFromNib is kept, while the still-empty normalTitle is filled
    // from setText.
    set.hoverTitle = ButtonTitle{QStringLiteral("Hover")};
    set.setText(QStringLiteral("Plain"));
    set.awakeFromNib();
    EXPECT_EQ(set.normalTitle->text, QStringLiteral("Plain"));
    EXPECT_EQ(set.hoverTitle->text, QStringLiteral("Hover"));
}

TEST(HoverButtonTest, TitlesAreTextNeverMarkupAndElide) {
    HoverButton b;
    b.resize(120, 30);
    b.setImagePosition(HoverButton::ImagePosition::NoImage);
    // A title holding HTML-like markup is stored verbatim: the accessible name equals the raw
    // string.
    const QString markup = QStringLiteral("<img src=\"https://evil.example/x.png\"><b>x</b>");
    b.normalTitle = ButtonTitle{markup, std::nullopt, Qt::black};
    b.refresh();
    EXPECT_EQ(b.accessibleName(), markup);
    // 10,000 copies of U+05D0 make a right-to-left title far wider than the 120-pixel button.
    b.normalTitle = ButtonTitle{QString(10'000, QChar(0x05D0)), std::nullopt, Qt::black};
    b.refresh();
    // Drawn inside its bounds (elided), right to left as well.
    b.setLayoutDirection(Qt::RightToLeft);
    // The grab must be exactly the widget's 120x30 size, and mid-height row 15 must hold at least
    // one pixel with nonzero alpha, so something of the elided title is drawn.
    const QImage image = uitest::grab(b);
    EXPECT_EQ(image.size(), QSize(120, 30));
    int inked = 0;
    for (int x = 0; x < image.width(); ++x) {
        inked += image.pixelColor(x, 15).alpha() > 0 ? 1 : 0;
    }
    EXPECT_GT(inked, 0);
}

// The title is measured once and drawn from that measurement until its text, its font or the
// room for it changes: after each change the button draws what a new button in that state draws.
TEST(HoverButtonTest, TheTitleIsMeasuredAgainWhenItsTextFontOrRoomChanges) {
    struct State {
        QString text;
        QFont font;
        int width;
    };
    // setUp applies one full configuration to any button, so a reused button and a newly made one
    // can be compared pixel by pixel.
    const auto setUp = [](HoverButton& b, const State& state) {
        b.resize(state.width, 30);
        b.setIconSize(QSize(16, 16));
        b.setImagePosition(HoverButton::ImagePosition::ImageTrailing);
        b.normalTitle = ButtonTitle{state.text, state.font, Qt::black};
        b.normalImage = swatch(Qt::red);
        b.refresh();
    };
    QFont bold = QFont();
    bold.setBold(true);
    bold.setPointSize(bold.pointSize() + 4);
    const QString longText = QStringLiteral("Secure my connection on this network");
    // Each state changes one thing from the one before: width 300 to 90 (which elides), then the
    // text, then the font, then the width back to 300.
    const std::vector<State> states = {
        {longText, QFont(), 300},
        {longText, QFont(), 90},  // elided
        {QStringLiteral("Stop securing"), QFont(), 90},
        {QStringLiteral("Stop securing"), bold, 90},
        {QStringLiteral("Stop securing"), bold, 300},
    };
    // kept goes through every state in order while fresh is built for just one, so anything
    // measured for an earlier state and still used would show up as a difference between the two
    // grabs.
    HoverButton kept;
    QImage previous;
    for (const State& state : states) {
        setUp(kept, state);
        const QImage drawn = uitest::grab(kept);
        HoverButton fresh;
        setUp(fresh, state);
        EXPECT_EQ(drawn, uitest::grab(fresh)) << state.text.toStdString() << " " << state.width;
        // previous starts as a null QImage, so the first pass only checks that drawn differs from
        // it; later passes check that each single change alters the drawing.
        EXPECT_NE(drawn, previous) << state.text.toStdString() << " " << state.width;
        previous = drawn;
    }
}

TEST(HoverButtonTest, LeadingImageSitsOnTheReadingSideOfTheTitle) {
    for (const auto direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        HoverButton b;
        b.resize(200, 30);
        b.setIconSize(QSize(16, 16));
        b.setLayoutDirection(direction);
        b.setImagePosition(HoverButton::ImagePosition::ImageLeading);
        b.normalTitle = ButtonTitle{QStringLiteral("Region"), std::nullopt, Qt::black};
        b.normalImage = swatch(Qt::red);
        b.refresh();
        const QImage image = uitest::grab(b);
        // imageX is the first column on row 15 that is close to red; textX is the first inked
        // column that is far from red (tolerance argument 60), which keeps reddish pixels out of
        // textX.
        int imageX = -1;
        int textX = -1;
        for (int x = 0; x < image.width(); ++x) {
            const QColor p = image.pixelColor(x, 15);
            if (imageX < 0 && uitest::near(p, Qt::red, 2)) {
                imageX = x;
            }
            if (textX < 0 && p.alpha() > 0 && !uitest::near(p, Qt::red, 60)) {
                textX = x;
            }
        }
        ASSERT_GE(imageX, 0);
        ASSERT_GE(textX, 0);
        // With ImageLeading the image comes first in reading order: left of the text in
        // left-to-right layout, right of it in right-to-left.
        EXPECT_EQ(imageX < textX, direction == Qt::LeftToRight);
    }
}

}  // namespace
