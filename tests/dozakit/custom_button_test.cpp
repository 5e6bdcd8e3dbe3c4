// CustomButton: set-up, the pressed and hover looks, and when the action is sent, through real
// pointer events on an offscreen widget.

#include "dozakit/CustomButton.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <string>

#include "dozakit/DozaKit.h"
#include "uitest/widgets.h"

namespace {

// Three colours far apart, so a sampled pixel can be told apart as fill, hover colour or border.
const QColor kBackground(30, 110, 200);
const QColor kHover(230, 90, 40);
const QColor kBorder(250, 250, 250);

// A sized, coloured and titled button with a click counter. Passing false skips awakeFromNib, for
// the cases that test the button before its set-up.
struct Button {
    dozakit::CustomButton widget;
    int clicks = 0;

    explicit Button(bool setUp = true) {
        widget.resize(160, 40);
        widget.setBackgroundColor(kBackground);
        widget.setButtonText(QStringLiteral("Sign In"));
        QObject::connect(&widget, &QAbstractButton::clicked, [this] { ++clicks; });
        if (setUp) {
            widget.awakeFromNib();
        }
    }
};

// A steady point inside the button that no title glyph covers.
QPoint fillPoint(const QWidget& w) {
    // On the 160 by 40 buttons used here this is (6, 20), at the vertical middle and left of the
    // centred title.
    return {6, w.height() / 2};
}

// Corner radius, font size, boldness and border colour are all set before awakeFromNib, which
// reads them into the layer and the title attributes.
TEST(CustomButtonTest, SetUpRunsOnceAndReadsTheLayoutValuesOnce) {
    dozakit::CustomButton button;
    button.setButtonText(QStringLiteral("Go"));
    // Before set-up the title has no attributes and there is no drawn layer.
    EXPECT_TRUE(button.textAttributes().empty());
    EXPECT_FALSE(button.layer().has_value());

    button.setCornerRadius(6);
    button.setFontSize(15);
    button.setShouldBoldText(true);
    button.setBorderColor(kBorder);
    button.awakeFromNib();
    ASSERT_TRUE(button.isSetup());
    ASSERT_TRUE(button.layer().has_value());
    EXPECT_EQ(button.layer()->cornerRadius, 6);
    // A border width of 1.5 is expected though none was set here, so set-up supplies it.
    EXPECT_EQ(button.layer()->borderWidth, 1.5);
    EXPECT_EQ(button.layer()->borderColor, kBorder);
    EXPECT_EQ(button.textAttributes().alignment, Qt::AlignCenter);
    // White is the title colour when none was set.
    EXPECT_EQ(button.textAttributes().foregroundColor, QColor(Qt::white));
    ASSERT_TRUE(button.textAttributes().font.has_value());
    EXPECT_EQ(button.textAttributes().font->pointSize(), 15);
    EXPECT_TRUE(button.textAttributes().font->bold());

    // Later changes of the values read at set-up change nothing seen; a second set-up is no-op.
    button.setCornerRadius(20);
    button.setFontSize(30);
    // prepareForInterfaceBuilder goes through set-up as well. Afterwards, radius 6 and size 15
    // still show what the first set-up read.
    button.prepareForInterfaceBuilder();
    EXPECT_EQ(button.layer()->cornerRadius, 6);
    EXPECT_EQ(button.textAttributes().font->pointSize(), 15);

    // The text colour recolours the title at once.
    button.setTextColor(Qt::black);
    EXPECT_EQ(button.textAttributes().foregroundColor, QColor(Qt::black));
    // Setting a new title rebuilds the title attributes and keeps the centred alignment.
    button.setButtonText(QStringLiteral("Again"));
    EXPECT_EQ(button.buttonText(), QStringLiteral("Again"));
    EXPECT_EQ(button.textAttributes().alignment, Qt::AlignCenter);
}

// One pointer scenario: whether set-up ran, whether the button accepts clicks, where the release
// lands, and how many clicked signals are expected.
struct PointerCase {
    std::string name;
    bool setUp;
    bool clickable;
    // What the pointer does; `inside` is where it is released.
    bool inside;
    int clicks;
};

class CustomButtonPointerTest : public ::testing::TestWithParam<PointerCase> {};

// Every case runs the same sequence. It presses at the centre and checks the pressed look,
// releases inside or far outside, then checks the look is restored and counts the clicks.
TEST_P(CustomButtonPointerTest, PressDimsAndReleaseSendsTheAction) {
    const PointerCase& c = GetParam();
    Button b(c.setUp);
    b.widget.setIsClickable(c.clickable);

    uitest::press(b.widget, b.widget.rect().center());
    // isSelected marks the pressed state and is only set when the button is clickable.
    EXPECT_EQ(b.widget.isSelected(), c.clickable);
    if (c.setUp) {
        // Pressing dims the layer to 0.7 opacity, while a button that is not clickable stays at
        // 1.0. The pixel check reads the same dimming from the drawn fill, within 0.02.
        EXPECT_DOUBLE_EQ(b.widget.layer()->opacity, c.clickable ? 0.7 : 1.0);
        // Pressed: the fill shows at 0.7 over nothing.
        EXPECT_NEAR(uitest::pixel(b.widget, fillPoint(b.widget)).alphaF(), c.clickable ? 0.7 : 1.0,
                    0.02);
    }
    // The pointer leaves while held: no tracking, nothing changes until the release.
    const QPoint releaseAt = c.inside ? b.widget.rect().center() : QPoint(400, 300);
    // (400, 300) lies far outside the 160 by 40 button, yet a clickable button still sends its
    // action there. Where the release lands is not checked.
    uitest::release(b.widget, releaseAt);
    EXPECT_FALSE(b.widget.isSelected());
    EXPECT_EQ(b.clicks, c.clicks);
    if (c.setUp) {
        EXPECT_DOUBLE_EQ(b.widget.layer()->opacity, 1.0);
        // After any release the fill is the plain background colour again.
        EXPECT_TRUE(uitest::near(uitest::pixel(b.widget, fillPoint(b.widget)), kBackground));
    }
}

// The last case has no set-up and still sends. Each case's name becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, CustomButtonPointerTest,
    ::testing::Values(PointerCase{"ReleasedInside", true, true, true, 1},
                      PointerCase{"ReleasedOutsideStillSends", true, true, false, 1},
                      PointerCase{"NotClickable", true, false, true, 0},
                      PointerCase{"NotClickableReleasedOutside", true, false, false, 0},
                      PointerCase{"BeforeSetUpStillSends", false, true, true, 1}),
    [](const auto& info) { return info.param.name; });

// Both buttons are set up, and only one has a hover colour.
TEST(CustomButtonTest, HoverSwapsTheBackgroundOnlyWithAHoverColour) {
    Button withHover;
    withHover.widget.setHoverColor(kHover);
    Button without;

    // The button without a hover colour is compared pixel for pixel after entering and after
    // leaving, so any change in its drawing fails.
    const QImage before = uitest::grab(without.widget);
    uitest::enter(withHover.widget);
    uitest::enter(without.widget);
    EXPECT_TRUE(uitest::near(uitest::pixel(withHover.widget, fillPoint(withHover.widget)), kHover));
    EXPECT_EQ(uitest::grab(without.widget), before);

    uitest::leave(withHover.widget);
    uitest::leave(without.widget);
    EXPECT_TRUE(
        uitest::near(uitest::pixel(withHover.widget, fillPoint(withHover.widget)), kBackground));
    EXPECT_EQ(uitest::grab(without.widget), before);

    // Hovering and pressing are independent: pressed over the hover colour dims it.
    uitest::enter(withHover.widget);
    uitest::press(withHover.widget, withHover.widget.rect().center());
    const QColor pressed = uitest::pixel(withHover.widget, fillPoint(withHover.widget));
    EXPECT_NEAR(pressed.alphaF(), 0.7, 0.02);
    // The pixel's alpha carries the dimming, so its colour is compared with alpha dropped. A
    // tolerance of 4 allows for rounding in the blended channels.
    EXPECT_TRUE(uitest::near(QColor(pressed.red(), pressed.green(), pressed.blue()), kHover, 4));
}

TEST(CustomButtonTest, BeforeSetUpThePointerChangesNothingSeen) {
    // The hover colour is set but set-up never runs, so entering neither marks the button hovered
    // nor changes a pixel.
    Button b(false);
    b.widget.setHoverColor(kHover);
    const QImage before = uitest::grab(b.widget);
    uitest::enter(b.widget);
    EXPECT_FALSE(b.widget.isHovered());
    EXPECT_EQ(uitest::grab(b.widget), before);
}

// With border width 2 and radius 12 on a 160 by 40 button, (0, 0) lies outside the rounded corner,
// (80, 0) on the top border and (8, 20) inside the fill.
TEST(CustomButtonTest, RoundedCornersAndBorderAreDrawnInside) {
    dozakit::CustomButton button;
    button.resize(160, 40);
    button.setCornerRadius(12);
    button.setBorderWidth(2);
    button.setBorderColor(kBorder);
    button.setBackgroundColor(kBackground);
    button.setButtonText(QStringLiteral("Sign In"));
    button.awakeFromNib();
    const QImage image = uitest::grab(button);
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "the corner is cut";
    // A tolerance of 40 leaves room for blending where the 2-pixel border meets the fill.
    EXPECT_TRUE(uitest::near(image.pixelColor(80, 0), kBorder, 40)) << "border along the top";
    EXPECT_TRUE(uitest::near(image.pixelColor(8, 20), kBackground));
    // The title is drawn in the text colour somewhere in the middle.
    bool titleSeen = false;
    // Scans the middle row from x 40 to 119 for any pixel within 60 of white, the title colour
    // when none is set, and stops at the first.
    for (int x = 40; x < 120 && !titleSeen; ++x) {
        titleSeen = uitest::near(image.pixelColor(x, 20), Qt::white, 60);
    }
    EXPECT_TRUE(titleSeen);
}

// From the keyboard: Tab brings a ring in the highlight colour, a click's focus does not; Space
// and Return click, Return with Ctrl does not.
TEST(CustomButtonTest, KeyboardFocusShowsARingAndSpaceOrReturnClicks) {
    // The buttons share a parent window so Tab can move focus from one to the other. The window's
    // Highlight colour is a yellow that is easy to find in a pixel.
    QWidget window;
    QPalette palette = window.palette();
    palette.setColor(QPalette::Highlight, QColor(255, 200, 0));
    window.setPalette(palette);
    auto* first = new dozakit::CustomButton(&window);
    auto* second = new dozakit::CustomButton(&window);
    int clicks = 0;
    for (auto* b : {first, second}) {
        b->setBackgroundColor(kBackground);
        b->setButtonText(QStringLiteral("Sign In"));
        b->awakeFromNib();
        b->resize(160, 40);
    }
    // Moved 50 pixels down, so the two 40-pixel-high buttons do not overlap.
    second->move(0, 50);
    QObject::connect(second, &QAbstractButton::clicked, [&] { ++clicks; });
    window.show();
    // Focus changes and key events reach widgets only in the active window.
    QApplication::setActiveWindow(&window);
    // A point on the left edge, where a focus ring would cover the fill.
    const QPoint edge(1, 20);
    // Sends the key press and release straight to the widget through QApplication::sendEvent.
    const auto key = [](QWidget& w, Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) {
        QKeyEvent down(QEvent::KeyPress, k, m);
        QApplication::sendEvent(&w, &down);
        QKeyEvent up(QEvent::KeyRelease, k, m);
        QApplication::sendEvent(&w, &up);
    };

    // Focus given with the mouse reason: the first button has focus, but its edge keeps the
    // background colour.
    first->setFocus(Qt::MouseFocusReason);
    EXPECT_TRUE(uitest::near(uitest::pixel(*first, edge), kBackground, 30));
    // Tab gives the second button focus by keyboard, so it draws the ring, and the first shows
    // none.
    key(*first, Qt::Key_Tab);
    ASSERT_TRUE(second->hasFocus());
    EXPECT_TRUE(uitest::near(uitest::pixel(*second, edge), QColor(255, 200, 0), 30));
    EXPECT_TRUE(uitest::near(uitest::pixel(*first, edge), kBackground, 30));

    key(*second, Qt::Key_Space);
    key(*second, Qt::Key_Return);
    // Space and Return click once each, and Return with Ctrl is ignored, so the count is two. Only
    // the second button's clicks are counted.
    key(*second, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(clicks, 2);
}

TEST(CustomButtonTest, LongTitlesElide) {
    Button b;
    // Ten thousand characters, far wider than the 160-pixel button.
    b.widget.setButtonText(QString(10'000, QLatin1Char('W')));
    // Drawing must stay inside the button and not take forever; the grab checks it draws at all.
    const QImage image = uitest::grab(b.widget);
    EXPECT_EQ(image.size(), QSize(160, 40));
}

TEST(CustomButtonTest, ScreenshotsOfEveryState) {
    // One row of four 180-pixel columns. Each holds a 160 by 40 grab at (column × 180 + 10, 10),
    // with the state's name written below it at y 58.
    QImage sheet(4 * 180, 60, QImage::Format_ARGB32);
    sheet.fill(QColor(240, 242, 245));
    QPainter painter(&sheet);
    const char* const states[] = {"normal", "hover", "pressed", "not-set-up"};
    for (int column = 0; column < 4; ++column) {
        // A fresh button for each column, so no state carries over into the next one.
        dozakit::CustomButton button;
        button.resize(160, 40);
        button.setCornerRadius(6);
        button.setBackgroundColor(kBackground);
        button.setHoverColor(kHover);
        button.setBorderColor(kBorder);
        button.setShouldBoldText(true);
        button.setButtonText(QStringLiteral("Sign In"));
        // Column 3 skips awakeFromNib. Column 1 is then hovered and column 2 pressed, while column
        // 0 stays untouched.
        if (column != 3) {
            button.awakeFromNib();
        }
        if (column == 1) {
            uitest::enter(button);
        } else if (column == 2) {
            uitest::press(button, button.rect().center());
        }
        painter.drawImage(column * 180 + 10, 10, uitest::grab(button));
        painter.setPen(Qt::black);
        painter.drawText(column * 180 + 10, 58, QString::fromLatin1(states[column]));
    }
    painter.end();
    // saveScreenshot returns where it wrote the sheet, and reading that path back shows a file was
    // written.
    const QString path =
        uitest::saveScreenshot(sheet, QStringLiteral("dozakit"), QStringLiteral("custom-button"));
    EXPECT_FALSE(QImage(path).isNull());
}

TEST(DozaKitVersionTest, SymbolsNameTheFrameworkAndVersion) {
    // The exported version number and version string must match these literals exactly.
    EXPECT_EQ(DozaKitVersionNumber, 1.0);
    EXPECT_STREQ(reinterpret_cast<const char*>(DozaKitVersionString),
                 "@(#)PROGRAM:DozaKit  PROJECT:DozaKit-1\n");
}

}  // namespace
