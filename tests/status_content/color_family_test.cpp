// Colours and colour families: the six families' exact values, keyed coding with nil colours left
// out, copies, and parsing colours from "#RRGGBB" text.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <ostream>
#include <string>

#include "qlnkit/QLKClientStatusColorFamily.h"
#include "qlnkit/QLKClientStatusContent.h"
#include "qlnkit/QLKColor.h"

namespace velt {
namespace {

// A colour as a text: "name" or "r,g,b[,alpha]" with r, g, b on the 0-255 scale.
std::string describe(const std::optional<QLKColor>& color) {
    // Checks the colour types: each of the six families against a table of expected colours, the
    // keyed coder form and its JSON round trip, copies that stay independent, partial coder
    // dictionaries, the shared family instances, hex parsing, and the keyed form of a single
    // colour. describe turns an optional colour into comparable text, writing "nil" when the
    // colour is absent.
    if (!color) {
        return "nil";
    }
    // A named colour is described by its name; otherwise its components are written out.
    if (const std::string* name = color->name()) {
        return *name;
    }
    const RGBAColor& c = *color->components();
    // Scales a component to 0–255 and rounds it. The EXPECT_NEAR fails the test unless the
    // component is exactly n/255; for example 128/255.0 becomes "128".
    const auto byte = [](double component) {
        const double scaled = component * 255.0;
        const long rounded = std::lround(scaled);
        EXPECT_NEAR(scaled, static_cast<double>(rounded), 1e-9);  // an exact n/255
        return std::to_string(rounded);
    };
    std::string text = byte(c.red) + "," + byte(c.green) + "," + byte(c.blue);
    // Alpha is shown only when it is not 1. std::to_string gives six decimals, and substr(0, 3)
    // keeps "0.5" from "0.500000".
    if (c.alpha != 1.0) {
        text += "," + std::to_string(c.alpha).substr(0, 3);
    }
    return text;
}

struct FamilyRow {
    const char* name;
    // A pointer to a static factory, so each call builds a fresh family to compare against.
    QLKClientStatusColorFamily (*make)();
    // primary, primaryTop, primaryBottom, desaturated, buttonTitle, buttonTitleHover,
    // buttonTitlePressed
    std::array<const char*, 7> colors;
};

void PrintTo(const FamilyRow& row, std::ostream* out) {
    *out << row.name;
}

// Each row lists the expected descriptions in the order given in FamilyRow. For example, Orange
// uses the named colour "bottom_orange" everywhere except desaturated.
const FamilyRow kFamilies[] = {
    {"Blue",
     &QLKClientStatusColorFamily::veltBlueColorFamily,
     {"blue", "18,128,236", "22,191,239", "36,119,167", "255,255,255", "255,255,255,0.5",
      "56,122,158"}},
    {"Gray",
     &QLKClientStatusColorFamily::veltGrayColorFamily,
     {"gray", "84,84,84", "108,108,108", "gray", "gray", "69,69,69", "69,69,69"}},
    {"Green",
     &QLKClientStatusColorFamily::veltGreenColorFamily,
     {"green", "87,189,91", "127,210,102", "97,138,104", "green", "121,187,132", "113,164,122"}},
    {"Orange",
     &QLKClientStatusColorFamily::veltOrangeColorFamily,
     {"bottom_orange", "bottom_orange", "bottom_orange", "165,149,69", "bottom_orange",
      "bottom_orange", "bottom_orange"}},
    {"Red",
     &QLKClientStatusColorFamily::veltRedColorFamily,
     {"red", "243,48,86", "251,82,81", "151,89,77", "red", "209,110,91", "183,107,93"}},
    {"Black",
     &QLKClientStatusColorFamily::veltBlackColorFamily,
     {"black", "84,84,84", "108,108,108", "black", "black", "69,69,69", "69,69,69"}},
};

class ColorFamilies : public ::testing::TestWithParam<FamilyRow> {};

TEST_P(ColorFamilies, HaveTheirColoursAndSurviveCodingAndCopying) {
    const QLKClientStatusColorFamily family = GetParam().make();
    const std::array<std::string, 7> actual{
        describe(family.primary()),           describe(family.primaryTop()),
        describe(family.primaryBottom()),     describe(family.desaturated()),
        describe(family.buttonTitle()),       describe(family.buttonTitleHover()),
        describe(family.buttonTitlePressed())};
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i], GetParam().colors[i]) << "colour " << i;
    }

    plat::Value::Dict coder;
    family.encodeWithCoder(coder);
    // Every family in the table has all seven colours set, so encoding writes seven keys.
    EXPECT_EQ(coder.size(), 7u);
    EXPECT_EQ(QLKClientStatusColorFamily::initWithCoder(coder), family);
    // Through the keyed archive's JSON form as well.
    const auto reread = plat::fromJson(plat::toJson(coder));
    ASSERT_TRUE(reread && reread->asDict());
    EXPECT_EQ(QLKClientStatusColorFamily::initWithCoder(*reread->asDict()), family);

    // Changing the copy must leave the original equal to a freshly made family, showing that the
    // copy shares no colour with it.
    QLKClientStatusColorFamily copy = family;
    copy.setDesaturated(QLKColor::colorNamed("changed"));
    EXPECT_EQ(family, GetParam().make());
    EXPECT_NE(copy, family);
}

// Uses the row name as the test-name suffix; PrintTo also prints only that name.
INSTANTIATE_TEST_SUITE_P(Table, ColorFamilies, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ColorFamily, CodingLeavesNilColoursOutAndReadsMissingOnesAsNil) {
    // buttonTitle holds a dictionary with only "red", and "unrelated" is not a colour key. The
    // test expects both to be ignored on decoding, and re-encoding to write back only "primary".
    plat::Value::Dict partial{{"primary", QLKColor::colorNamed("blue").toValue()},
                              {"buttonTitle", plat::Value::Dict{{"red", 1.0}}},  // malformed
                              {"unrelated", 1}};
    const auto family = QLKClientStatusColorFamily::initWithCoder(partial);
    EXPECT_EQ(describe(family.primary()), "blue");
    EXPECT_EQ(family.buttonTitle(), std::nullopt);
    EXPECT_EQ(family.primaryTop(), std::nullopt);
    plat::Value::Dict coder;
    family.encodeWithCoder(coder);
    EXPECT_EQ(coder, (plat::Value::Dict{{"primary", QLKColor::colorNamed("blue").toValue()}}));
}

TEST(ColorFamily, TheContentSharesOneInstanceOfEachFamily) {
    const auto& shared = QLKClientStatusContent::sharedColorFamilies();
    // Equal addresses show that sharedColorFamilies returns the same object on every call.
    EXPECT_EQ(&shared, &QLKClientStatusContent::sharedColorFamilies());
    EXPECT_EQ(*shared.gray, QLKClientStatusColorFamily::veltGrayColorFamily());
    EXPECT_EQ(*shared.red, QLKClientStatusColorFamily::veltRedColorFamily());
    EXPECT_EQ(*shared.orange, QLKClientStatusColorFamily::veltOrangeColorFamily());
    EXPECT_EQ(*shared.green, QLKClientStatusColorFamily::veltGreenColorFamily());
    EXPECT_EQ(*shared.blue, QLKClientStatusColorFamily::veltBlueColorFamily());
    EXPECT_EQ(*shared.black, QLKClientStatusColorFamily::veltBlackColorFamily());
}

struct HexRow {
    const char* name;
    const char* text;
    std::optional<RGBAColor> color;
};

void PrintTo(const HexRow& row, std::ostream* out) {
    *out << row.name;
}

// Only the two rows with '#' followed by six hex digits expect a colour. For example, "#FF8000"
// gives red 1.0, green 128/255, blue 0.0 and alpha 1.0. A missing '#', seven or three digits,
// non-hex text, a "0x" prefix and a sign are all expected to fail.
const HexRow kHexRows[] = {
    {"Orange", "#FF8000", RGBAColor{1.0, 128 / 255.0, 0.0, 1.0}},
    {"LowerCase", "#0a0b0c", RGBAColor{10 / 255.0, 11 / 255.0, 12 / 255.0, 1.0}},
    {"WithoutNumberSign", "FF8000", std::nullopt},
    {"TooLong", "#FF80001", std::nullopt},
    {"TooShort", "#FFF", std::nullopt},
    {"Empty", "", std::nullopt},
    {"NotHexadecimal", "#GG0000", std::nullopt},
    {"PartlyHexadecimal", "#12zzzz", std::nullopt},
    {"HexadecimalPrefix", "#0x1234", std::nullopt},
    {"Signed", "#-12345", std::nullopt},
};

class HexColors : public ::testing::TestWithParam<HexRow> {};

TEST_P(HexColors, Parse) {
    const auto color = QLKColor::crossPlatformColorWithHexString(GetParam().text);
    if (!GetParam().color) {
        EXPECT_EQ(color, std::nullopt);
        return;
    }
    ASSERT_TRUE(color);
    ASSERT_NE(color->components(), nullptr);
    // The components are compared for exact equality, with no tolerance.
    EXPECT_EQ(*color->components(), *GetParam().color);
}

INSTANTIATE_TEST_SUITE_P(Table, HexColors, ::testing::ValuesIn(kHexRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Color, KeyedFormRoundTripsAndRefusesOtherShapes) {
    for (const QLKColor& color : {QLKColor::colorNamed("bottom_orange"),
                                  QLKColor::crossPlatformColorWithRed(0.1, 0.2, 0.3, 0.4)}) {
        EXPECT_EQ(QLKColor::fromValue(color.toValue()), color);
    }
    // Each of these shapes is expected to decode to nullopt: a bare string, a numeric "name", a
    // component dictionary with red 2.0, and a component dictionary without alpha.
    for (const plat::Value& bad :
         {plat::Value("blue"), plat::Value(plat::Value::Dict{{"name", 3}}),
          plat::Value(plat::Value::Dict{{"red", 2.0}, {"green", 0}, {"blue", 0}, {"alpha", 1}}),
          plat::Value(plat::Value::Dict{{"red", 0.5}, {"green", 0}, {"blue", 0}})}) {
        EXPECT_EQ(QLKColor::fromValue(bad), std::nullopt) << bad.description();
    }
}

}  // namespace
}  // namespace velt
