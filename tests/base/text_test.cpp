// The one UTF-8 rule, and the JSON codec and text writer that apply it.

#include <gtest/gtest.h>

#include <string>

#include "plat/text.h"
#include "plat/value.h"

namespace plat {
namespace {

struct Utf8Case {
    const char* name;
    std::string text;
    int firstLength;  // utf8SequenceLength(text, 0)
};

std::ostream& operator<<(std::ostream& os, const Utf8Case& c) {
    return os << c.name;
}

class Utf8Rule : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Rule, LengthValidityAndJsonAgree) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(utf8SequenceLength(c.text, 0), c.firstLength);
    const bool valid =
        c.firstLength > 0 && static_cast<std::size_t>(c.firstLength) == c.text.size();
    EXPECT_EQ(isValidUtf8(c.text), valid);
    // The same text after a valid prefix: the verdict does not depend on where it starts.
    EXPECT_EQ(isValidUtf8("a\xC3\xA9" + c.text), valid);
    // The JSON reader refuses exactly what the rule refuses; the writer keeps valid text as it is
    // and replaces invalid text rather than emit it.
    const auto read = fromJson("\"" + c.text + "\"");
    EXPECT_EQ(read.has_value(), valid);
    if (read) {
        EXPECT_EQ(*read->asString(), c.text);
    }
    EXPECT_TRUE(isValidUtf8(toJson(Value(c.text))));
    EXPECT_EQ(toJson(Value(c.text)) == "\"" + c.text + "\"", valid);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Rule,
    ::testing::Values(
        // Valid forms at the edges of each length.
        Utf8Case{"OneByteHighest", "\x7F", 1}, Utf8Case{"TwoBytesLowest", "\xC2\x80", 2},
        Utf8Case{"TwoBytesHighest", "\xDF\xBF", 2}, Utf8Case{"ThreeBytesLowest", "\xE0\xA0\x80", 3},
        Utf8Case{"BeforeSurrogates", "\xED\x9F\xBF", 3},
        Utf8Case{"AfterSurrogates", "\xEE\x80\x80", 3},
        Utf8Case{"ThreeBytesHighest", "\xEF\xBF\xBF", 3},
        Utf8Case{"FourBytesLowest", "\xF0\x90\x80\x80", 4},
        Utf8Case{"HighestScalar", "\xF4\x8F\xBF\xBF", 4},
        // Overlong forms.
        Utf8Case{"OverlongTwoBytesC0", "\xC0\x80", 0},
        Utf8Case{"OverlongTwoBytesC1", "\xC1\xBF", 0},
        Utf8Case{"OverlongThreeBytes", "\xE0\x9F\xBF", -1},
        Utf8Case{"OverlongFourBytes", "\xF0\x8F\xBF\xBF", -1},
        // Surrogates.
        Utf8Case{"LowestSurrogate", "\xED\xA0\x80", -1},
        Utf8Case{"HighestSurrogate", "\xED\xBF\xBF", -1},
        // Above U+10FFFF, and bytes that never start a sequence.
        Utf8Case{"AboveHighestScalar", "\xF4\x90\x80\x80", -1},
        Utf8Case{"LeadF5", "\xF5\x80\x80\x80", 0}, Utf8Case{"LeadFF", "\xFF", 0},
        Utf8Case{"LoneContinuation", "\x80", 0},
        // Truncated sequences, at the end and before an ASCII byte.
        Utf8Case{"TruncatedTwo", "\xC3", -1}, Utf8Case{"TruncatedThree", "\xE2\x82", -2},
        Utf8Case{"TruncatedFour", "\xF0\x9F\x98", -3},
        Utf8Case{"InterruptedThree",
                 "\xE2\x82"
                 "A",
                 -2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plat
