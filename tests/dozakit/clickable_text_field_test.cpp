// ClickableTextField: plain text whatever it holds, a click sends at once, and its colour is the
// application's "primaryText" for the appearance.

#include "dozakit/ClickableTextField.h"

#include <gtest/gtest.h>

#include <QApplication>

#include "dozakit/DarkMode.h"
#include "dozakit/NamedColors.h"
#include "uitest/widgets.h"

namespace {

// Each case looks a name up in the application's colour table, for the light or the dark
// appearance. Names with no usable entry give std::nullopt rather than a fallback colour.
TEST(NamedColorsTest, ReadsTheApplicationsTable) {
    struct Case {
        const char* name;
        bool dark;
        std::optional<QColor> color;
    };
    const Case cases[] = {
        {"primaryText", false, QColor(0x10, 0x20, 0x30)},
        {"primaryText", true, QColor(0xe0, 0xd0, 0xc0)},
        // No dark value: the light one serves both; the alpha byte comes last.
        {"lightOnly", true, QColor(0x40, 0x50, 0x60, 0x80)},
        {"broken", false, std::nullopt},
        {"missing", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const Case& c : cases) {
        // The case name goes into the failure message, so a failing row says which lookup it was.
        EXPECT_EQ(dozakit::namedColor(QString::fromLatin1(c.name), c.dark), c.color) << c.name;
    }
}

TEST(ClickableTextFieldTest, ShowsMarkupAsTextAndSendsOnPress) {
    dozakit::ClickableTextField field;
    // The text carries rich-text tags. With the plain format checked below, they stay literal
    // characters instead of being rendered.
    field.setText(QStringLiteral("<b>Terms</b> <img src=\"https://evil.example/x.png\">"));
    int clicks = 0;
    QObject::connect(&field, &dozakit::ClickableTextField::clicked, [&] { ++clicks; });
    EXPECT_EQ(field.textFormat(), Qt::PlainText);
    EXPECT_EQ(field.cursor().shape(), Qt::PointingHandCursor);
    // Only a press is sent, so a count of one shows the signal comes from the press itself. That
    // press must not start a text selection either.
    uitest::press(field, QPoint(2, 2));
    EXPECT_EQ(clicks, 1) << "sent on the press, before any release";
    EXPECT_FALSE(field.hasSelectedText());
}

TEST(ClickableTextFieldTest, ColourFollowsTheAppearance) {
    // The tests run without a portal: the palette decides.
    const QPalette original = QApplication::palette();
    dozakit::ClickableTextField field;
    // With no portal, the test's default light palette decides, so the field takes the light entry
    // of primaryText. It uses that colour as its textColor and as the WindowText of its own
    // palette.
    EXPECT_FALSE(dozakit::DarkMode::shared().isDarkMode());
    EXPECT_EQ(field.textColor(), QColor(0x10, 0x20, 0x30));
    EXPECT_EQ(field.palette().color(QPalette::WindowText), QColor(0x10, 0x20, 0x30));

    QPalette dark = original;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    // Only the application palette changes here, and the field's colour follows with no call on
    // the field once the shared DarkMode instance reads dark.
    QApplication::setPalette(dark);
    EXPECT_TRUE(dozakit::DarkMode::shared().isDarkMode());
    EXPECT_EQ(field.textColor(), QColor(0xe0, 0xd0, 0xc0));

    QApplication::setPalette(original);
    EXPECT_EQ(field.textColor(), QColor(0x10, 0x20, 0x30));
}

TEST(ClickableTextFieldTest, ALinkKeepsItsOwnColourAndFont) {
    dozakit::ClickableTextField field;
    field.setText(QStringLiteral("Terms of Service"));
    QFont font = field.font();
    font.setPointSize(13);
    // The link's colour and 13-point font replace the appearance's colour and the field's font.
    // The later modeDidChange call must leave the link colour in place.
    field.setLink({QStringLiteral("https://example.net/tos"), QColor(0, 90, 200), font});
    EXPECT_EQ(field.palette().color(QPalette::WindowText), QColor(0, 90, 200));
    EXPECT_EQ(field.font().pointSize(), 13);
    field.modeDidChange();
    EXPECT_EQ(field.palette().color(QPalette::WindowText), QColor(0, 90, 200));
}

}  // namespace
