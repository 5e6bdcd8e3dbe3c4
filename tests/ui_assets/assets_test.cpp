// The application's artwork and named colours, looked up by asset name through the real Qt
// resources.

#include "ui/assets.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <set>
#include <string>

#include "qlnkit/QLKColor.h"
#include "uitest/widgets.h"

namespace {

using velt::ui::Assets;
using velt::ui::ImageVariant;

constexpr ImageVariant kLight{};
constexpr ImageVariant kDark{true, false, Qt::LeftToRight};
constexpr ImageVariant kMono{false, true, Qt::LeftToRight};
constexpr ImageVariant kMonoDark{true, true, Qt::LeftToRight};
constexpr ImageVariant kRightToLeft{false, false, Qt::RightToLeft};

const char* const kMenubarBases[] = {
    "cross",    "exclamation",   "question",        "check",         "velt",
    "ellipsis", "ellipsis-left", "ellipsis-middle", "ellipsis-right"};

// Every image the popover, the menu-bar item and the application's windows ask for by name.
std::vector<QString> namesInUse() {
    std::vector<QString> names{QStringLiteral("app-icon")};
    for (const char* n : {"cross", "exclamation", "question", "check", "velt"}) {
        names.push_back(QStringLiteral("status-window-") + QLatin1String(n));
    }
    for (int frame = 1; frame <= 5; ++frame) {
        names.push_back(QStringLiteral("status-window-ellipsis-%1").arg(frame));
    }
    for (const char* n :
         {"status-window-transporter-button", "status-window-transporter-button-hover",
          "status-window-gear-button", "status-window-gear-button-hover",
          "status-window-account-arrow-normal", "status-window-account-arrow-hover",
          "status-window-account-arrow-pressed"}) {
        names.push_back(QLatin1String(n));
    }
    for (const char* base : kMenubarBases) {
        names.push_back(QStringLiteral("menubar-") + QLatin1String(base));
        names.push_back(QStringLiteral("menubar-") + QLatin1String(base) +
                        QStringLiteral("-monochrome"));
    }
    return names;
}

TEST(AssetsTest, EveryNameInUseHasAnImageThatDraws) {
    for (const QString& name : namesInUse()) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_TRUE(Assets::imagePath(name).has_value());
        EXPECT_FALSE(Assets::image(name).isNull());
        const QImage drawn = Assets::pixmap(name, QSize(24, 24)).toImage();
        ASSERT_EQ(drawn.size(), QSize(24, 24));
        int painted = 0;
        for (int y = 0; y < 24; ++y) {
            for (int x = 0; x < 24; ++x) {
                painted += drawn.pixelColor(x, y).alpha() > 0 ? 1 : 0;
            }
        }
        EXPECT_GT(painted, 24) << "draws something at tray size";
        // Drawn for the screen's pixels, not scaled up from a smaller drawing.
        const QPixmap sharp = Assets::pixmap(name, QSize(24, 24), {}, 2.0);
        EXPECT_EQ(sharp.size(), QSize(48, 48));
        EXPECT_EQ(sharp.deviceIndependentSize(), QSizeF(24, 24));
    }
    EXPECT_GE(Assets::imageNames().size(), namesInUse().size());
}

struct LookupCase {
    std::string name;
    QString asset;
    ImageVariant variant;
    // The resource chosen; empty for none.
    QString path;
};

class AssetLookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(AssetLookupTest, FallsBackToTheNearestDrawing) {
    const LookupCase& c = GetParam();
    const auto path = Assets::imagePath(c.asset, c.variant);
    if (c.path.isEmpty()) {
        EXPECT_FALSE(path.has_value()) << path.value_or(QString()).toStdString();
        EXPECT_TRUE(Assets::image(c.asset, c.variant).isNull());
        EXPECT_TRUE(Assets::pixmap(c.asset, QSize(16, 16), c.variant).isNull());
    } else {
        EXPECT_EQ(path, c.path);
    }
}

const QString kImages = QStringLiteral(":/assets/images/");
const QString kDarkImages = QStringLiteral(":/assets/images/dark/");

INSTANTIATE_TEST_SUITE_P(
    Cases, AssetLookupTest,
    ::testing::Values(
        LookupCase{"Light", QStringLiteral("menubar-check"), kLight,
                   kImages + QStringLiteral("menubar-check.svg")},
        LookupCase{"DarkMissingGivesLight", QStringLiteral("menubar-check"), kDark,
                   kImages + QStringLiteral("menubar-check.svg")},
        LookupCase{"MonochromeLight", QStringLiteral("menubar-check"), kMono,
                   kImages + QStringLiteral("menubar-check-monochrome.svg")},
        LookupCase{"MonochromeDark", QStringLiteral("menubar-check"), kMonoDark,
                   kDarkImages + QStringLiteral("menubar-check-monochrome.svg")},
        LookupCase{"MonochromeMissingGivesColour", QStringLiteral("status-window-check"), kMono,
                   kImages + QStringLiteral("status-window-check.svg")},
        LookupCase{"MonochromeAndDarkMissingGivesLightColour",
                   QStringLiteral("status-window-check"), kMonoDark,
                   kImages + QStringLiteral("status-window-check.svg")},
        LookupCase{"RightToLeftFlipped", QStringLiteral("status-window-account-arrow-hover"),
                   kRightToLeft,
                   kImages + QStringLiteral("status-window-account-arrow-hover-flipped.svg")},
        LookupCase{"RightToLeftWithoutFlippedGivesPlain", QStringLiteral("status-window-check"),
                   kRightToLeft, kImages + QStringLiteral("status-window-check.svg")},
        LookupCase{"UnknownName", QStringLiteral("status-window-nothing"), kLight, QString()},
        LookupCase{"UnknownNameAnyVariant", QStringLiteral("menubar-nothing"), kMonoDark,
                   QString()},
        LookupCase{"EmptyName", QString(), kLight, QString()},
        LookupCase{"PathLikeName", QStringLiteral("../assets/colors.json"), kLight, QString()},
        LookupCase{"NameIntoTheDarkFolder", QStringLiteral("dark/menubar-check-monochrome"), kLight,
                   QString()}),
    [](const auto& info) { return info.param.name; });

// The distinct colours (alpha aside) of the pixels a drawing covers fully.
std::set<QRgb> opaqueColours(const QImage& image) {
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() == 255) {
                colours.insert(c.rgb() & 0xffffffu);
            }
        }
    }
    return colours;
}

TEST(AssetsTest, MonochromeTrayIconsAreOneColourThatReadsOnTheirPanel) {
    for (const char* base : kMenubarBases) {
        const QString name = QStringLiteral("menubar-") + QLatin1String(base);
        SCOPED_TRACE(name.toStdString());
        const auto light = opaqueColours(Assets::pixmap(name, QSize(48, 48), kMono).toImage());
        const auto dark = opaqueColours(Assets::pixmap(name, QSize(48, 48), kMonoDark).toImage());
        EXPECT_EQ(light, (std::set<QRgb>{0x000000u}));
        EXPECT_EQ(dark, (std::set<QRgb>{0xffffffu}));
        // The colour drawing is more than one colour: its glyph stands on a tinted shield.
        EXPECT_GT(opaqueColours(Assets::pixmap(name, QSize(48, 48)).toImage()).size(), 1u);
    }
}

TEST(AssetsTest, FlippedDrawingsMirrorThePlainOnes) {
    for (const char* state : {"normal", "hover", "pressed"}) {
        const QString name = QStringLiteral("status-window-account-arrow-") + QLatin1String(state);
        const QImage plain = Assets::pixmap(name, QSize(32, 32)).toImage();
        const QImage flipped = Assets::pixmap(name, QSize(32, 32), kRightToLeft).toImage();
        EXPECT_NE(plain, flipped);
        // Mirrored within a pixel of anti-aliasing: compare the painted area's horizontal centre.
        const auto centreX = [](const QImage& image) {
            double sum = 0;
            double weight = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    sum += x * image.pixelColor(x, y).alphaF();
                    weight += image.pixelColor(x, y).alphaF();
                }
            }
            return sum / weight;
        };
        EXPECT_NEAR(centreX(plain) + centreX(flipped), 31.0, 1.0) << state;
    }
}

TEST(AssetsTest, NamedColoursHaveLightAndDarkValues) {
    const char* const names[] = {"blue",
                                 "gray",
                                 "green",
                                 "bottom_orange",
                                 "red",
                                 "black",
                                 "status_header_color",
                                 "status_header_text_color",
                                 "status_window_background_color",
                                 "primaryText",
                                 "actionbutton_fill_color",
                                 "actionbutton_highlight_color",
                                 "actionbutton_pressed_color",
                                 "actionbutton_hollow_fill_color",
                                 "actionbutton_hollow_highlight_color",
                                 "actionbutton_hollow_pressed_color",
                                 "actionbutton_normal_border_color"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const auto light = Assets::color(QString::fromLatin1(name), false);
        const auto dark = Assets::color(QString::fromLatin1(name), true);
        ASSERT_TRUE(light.has_value());
        ASSERT_TRUE(dark.has_value());
        EXPECT_TRUE(light->isValid());
    }
    // Text and background colours swap their lightness in the dark.
    for (const char* name : {"primaryText", "status_header_text_color"}) {
        EXPECT_LT(Assets::color(QString::fromLatin1(name), false)->lightness(), 128) << name;
        EXPECT_GT(Assets::color(QString::fromLatin1(name), true)->lightness(), 128) << name;
    }
    for (const char* name : {"status_header_color", "status_window_background_color"}) {
        EXPECT_GT(Assets::color(QString::fromLatin1(name), false)->lightness(), 128) << name;
        EXPECT_LT(Assets::color(QString::fromLatin1(name), true)->lightness(), 128) << name;
    }
    EXPECT_EQ(Assets::color(u"actionbutton_hollow_fill_color", false)->alpha(), 0);
    EXPECT_FALSE(Assets::color(u"no_such_colour", false).has_value());
}

TEST(AssetsTest, StatusContentColoursResolve) {
    struct Case {
        velt::QLKColor color;
        bool dark;
        std::optional<QColor> resolved;
    };
    const Case cases[] = {
        {velt::QLKColor::colorNamed("blue"), false, Assets::color(u"blue", false)},
        {velt::QLKColor::colorNamed("blue"), true, Assets::color(u"blue", true)},
        {velt::QLKColor::colorNamed("no_such_colour"), false, std::nullopt},
        {velt::QLKColor::crossPlatformColorWithRed(1.0, 128 / 255.0, 0.0, 0.5), true,
         QColor::fromRgbF(1.0f, 128 / 255.0f, 0.0f, 0.5f)},
        {*velt::QLKColor::crossPlatformColorWithHexString("#FF8000"), false, QColor(255, 128, 0)},
    };
    for (const Case& c : cases) {
        const auto resolved = Assets::resolve(c.color, c.dark);
        ASSERT_EQ(resolved.has_value(), c.resolved.has_value());
        if (resolved) {
            EXPECT_TRUE(uitest::near(*resolved, *c.resolved, 1))
                << resolved->name(QColor::HexArgb).toStdString();
        }
    }
    EXPECT_NE(Assets::resolve(velt::QLKColor::colorNamed("blue"), false),
              Assets::resolve(velt::QLKColor::colorNamed("blue"), true));
}

// A sheet of every drawing at tray and popover sizes, on a light panel, a dark panel and the
// popover's status colours, for people to look at.
TEST(AssetsTest, ContactSheet) {
    const QStringList names = Assets::imageNames();
    const int cell = 80;
    QImage sheet(cell * 6, cell * names.size() / 2 + cell, QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    QFont font = painter.font();
    font.setPointSize(6);
    painter.setFont(font);
    int row = 0;
    for (const QString& name : names) {
        const int y = (row / 2) * cell;
        const int x0 = (row % 2) * cell * 3;
        const bool tray = name.startsWith(QStringLiteral("menubar-"));
        const QColor backs[] = {QColor(235, 235, 235), QColor(40, 42, 46),
                                *Assets::color(u"blue", false)};
        for (int i = 0; i < 3; ++i) {
            painter.fillRect(x0 + i * cell, y, cell, cell, backs[i]);
            const ImageVariant variant{i == 1, false, Qt::LeftToRight};
            const QSize size = tray ? QSize(24, 24) : QSize(48, 48);
            painter.drawPixmap(x0 + i * cell + (cell - size.width()) / 2, y + 8,
                               Assets::pixmap(name, size, variant));
            if (tray) {
                painter.drawPixmap(x0 + i * cell + 4, y + 8,
                                   Assets::pixmap(name, QSize(16, 16), variant));
            }
        }
        painter.setPen(Qt::red);
        painter.drawText(QRect(x0, y + cell - 14, cell * 3, 14), Qt::AlignCenter, name);
        ++row;
    }
    painter.end();
    const QString path =
        uitest::saveScreenshot(sheet, QStringLiteral("assets"), QStringLiteral("contact-sheet"));
    EXPECT_FALSE(QImage(path).isNull());
}

}  // namespace
