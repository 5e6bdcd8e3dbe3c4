// The one base64: strict decoding accepts exactly the canonical padded text of the standard table;
// lenient decoding and the encoder agree with it on every such text.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plat/base64.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One row of the strict table: name becomes the test's name, and decoded is std::nullopt when
// strict decoding must refuse the text.
struct StrictCase {
    const char* name;
    std::string text;
    std::optional<Bytes> decoded;
};

class StrictBase64 : public testing::TestWithParam<StrictCase> {};

TEST_P(StrictBase64, DecodesOnlyCanonicalText) {
    // Comparing the whole optional checks both at once: refusal on bad rows and the exact bytes on
    // good ones.
    EXPECT_EQ(plat::base64Decode(GetParam().text), GetParam().decoded);
}

// The accepted rows cover zero, one and two pad characters; the refused rows break one rule each:
// length, number or place of pads, leftover bits, whitespace, the other alphabet, or bytes outside
// ASCII.
INSTANTIATE_TEST_SUITE_P(
    Rows, StrictBase64,
    testing::Values(StrictCase{"Empty", "", Bytes{}}, StrictCase{"TwoPads", "AA==", Bytes{0}},
                    StrictCase{"OnePad", "AAE=", Bytes{0, 1}},
                    StrictCase{"NoPad", "AAH/", Bytes{0, 1, 255}},
                    StrictCase{"LengthNotAMultipleOfFour", "AAE", std::nullopt},
                    StrictCase{"ThreePads", "A===", std::nullopt},
                    StrictCase{"OnlyPads", "====", std::nullopt},
                    StrictCase{"PadInTheMiddle", "A=AA", std::nullopt},
                    StrictCase{"PadBeforeTheLastQuartet", "AA==AAAA", std::nullopt},
                    StrictCase{"BitsAfterTheLastByteWithTwoPads", "AB==", std::nullopt},
                    StrictCase{"BitsAfterTheLastByteWithOnePad", "AAF=", std::nullopt},
                    StrictCase{"Space", "AA A", std::nullopt},
                    StrictCase{"LineBreak", "AAAA\nAAAA", std::nullopt},
                    StrictCase{"UrlSafeCharacters", "-_-_", std::nullopt},
                    StrictCase{"NotAscii", "AA\xc3\xa9", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

class Base64RoundTrip : public testing::TestWithParam<std::size_t> {};

TEST_P(Base64RoundTrip, EncodedTextReadsBackStrictlyAndLenientlyInEitherTable) {
    // The standard alphabet with its last two characters replaced by '-' and '_'.
    constexpr std::string_view kUrlSafe =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::size_t length = GetParam();
    Bytes data;
    for (std::size_t i = 0; i < length; ++i) {
        // Steps down by 37 from 0xF7 and wraps through the cast, giving varied bytes: i = 1 gives
        // 210, i = 2 gives 173.
        data.push_back(static_cast<std::uint8_t>(0xF7 - 37 * i));
    }
    const std::string text = plat::base64Encode(data);
    // Padded output is four characters per started group of three bytes, e.g. length 4 gives (4 +
    // 2) / 3 * 4 = 8.
    EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
    EXPECT_EQ(plat::base64Decode(text), data);
    EXPECT_EQ(plat::base64DecodeLenient(text), data);
    // Encoding and lenient decoding with the same custom alphabet must also give back the original
    // bytes.
    EXPECT_EQ(plat::base64DecodeLenient(plat::base64Encode(data, kUrlSafe), kUrlSafe), data);
}

// Every remainder of the length by 3, each at two lengths.
INSTANTIATE_TEST_SUITE_P(Lengths, Base64RoundTrip, testing::Range<std::size_t>(0, 7));

}  // namespace
