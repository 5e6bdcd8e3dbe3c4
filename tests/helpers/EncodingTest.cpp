#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "velt/base64.h"
#include "velt/basic_auth.h"
#include "velt/credential_encoding.h"
#include "velt/hex.h"
#include "velt/text_encodings.h"
#include "velt/url_arguments.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// ---- base64 -------------------------------------------------------------------------------------

struct Base64Row {
    const char* name;
    std::string plain;
    std::string encoded;
};

class Base64RoundTrip : public ::testing::TestWithParam<Base64Row> {};

TEST_P(Base64RoundTrip, EncodesWithPaddingAndDecodesBack) {
    const Base64Row& row = GetParam();
    EXPECT_EQ(velt::base64Encoding(bytes(row.plain)), row.encoded);
    EXPECT_EQ(velt::dataWithBase64EncodedString(row.encoded), bytes(row.plain));
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, Base64RoundTrip,
    ::testing::Values(Base64Row{"empty", "", ""}, Base64Row{"one", "f", "Zg=="},
                      Base64Row{"two", "fo", "Zm8="}, Base64Row{"three", "foo", "Zm9v"},
                      Base64Row{"four", "foob", "Zm9vYg=="}, Base64Row{"five", "fooba", "Zm9vYmE="},
                      Base64Row{"six", "foobar", "Zm9vYmFy"},
                      Base64Row{"high_bytes", std::string("\xfb\xff\x00", 3), "+/8A"}),
    [](const auto& info) { return std::string(info.param.name); });

struct LenientRow {
    const char* name;
    std::string text;
    std::optional<std::string> plain;  // nullopt: the decoder answers nil
};

class Base64Lenient : public ::testing::TestWithParam<LenientRow> {};

TEST_P(Base64Lenient, FollowsTheLenientRules) {
    const LenientRow& row = GetParam();
    const auto decoded = velt::dataWithBase64EncodedString(row.text);
    if (row.plain) {
        ASSERT_TRUE(decoded) << row.text;
        EXPECT_EQ(*decoded, bytes(*row.plain));
    } else {
        EXPECT_FALSE(decoded) << row.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Base64Lenient,
                         ::testing::Values(LenientRow{"padded_single_byte", "Zg==", "f"},
                                           LenientRow{"lone_sextet", "Z", std::nullopt},
                                           LenientRow{"line_break_inside", "Zm9v\nYmFy", "foobar"},
                                           LenientRow{"all_c_spaces", " Zm\t9v\r\n\v\fYg ", "foob"},
                                           LenientRow{"equals_anywhere", "Z=m=8", "fo"},
                                           LenientRow{"missing_padding", "Zm8", "fo"},
                                           LenientRow{"exclamation_mark", "Zm9v!", std::nullopt},
                                           LenientRow{"url_safe_character", "Zm-v", std::nullopt},
                                           LenientRow{"not_ascii", "Zm9v\xc3\xa9", std::nullopt},
                                           LenientRow{"only_padding_and_space", "== \n", ""},
                                           LenientRow{"five_sextets", "Zm9vY", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Base64Table, EncodesAndDecodesWithTheTablePassedIn) {
    constexpr std::string_view urlSafe =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const Bytes data{0xfb, 0xff, 0xbf};
    EXPECT_EQ(velt::base64EncodingWithEncodingTable(data, urlSafe), "-_-_");
    EXPECT_EQ(velt::dataWithBase64EncodedString("-_-_", urlSafe), data);
    // The reverse table comes from the table of the call: "+" is not in this one.
    EXPECT_FALSE(velt::dataWithBase64EncodedString("+/+/", urlSafe));
    EXPECT_THROW(velt::base64EncodingWithEncodingTable(data, "short"), std::invalid_argument);
    EXPECT_THROW(velt::dataWithBase64EncodedString("AAAA", "short"), std::invalid_argument);
}

// ---- credential -------------------------------------------------------------------------------

struct CredentialRow {
    const char* name;
    std::string plain;
    std::string encoded;
};

class VeltCredential : public ::testing::TestWithParam<CredentialRow> {};

TEST_P(VeltCredential, EncodesWithThePrefixAndReplacements) {
    const CredentialRow& row = GetParam();
    EXPECT_EQ(velt::stringByEncodingVeltCredential(row.plain), row.encoded);
}

INSTANTIATE_TEST_SUITE_P(Vectors, VeltCredential,
                         ::testing::Values(CredentialRow{"user", "user", "__NGTV_VFGT55__dXNlcg--"},
                                           // base64 "Pz8/" and "Pz4+": slash and plus are replaced.
                                           CredentialRow{"slash", "???", "__NGTV_VFGT55__Pz8."},
                                           CredentialRow{"plus", "?>>", "__NGTV_VFGT55__Pz4@"},
                                           CredentialRow{"empty", "", "__NGTV_VFGT55__"},
                                           CredentialRow{"utf8", "p\xc3\xa4ss",
                                                         "__NGTV_VFGT55__cMOkc3M-"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- hex --------------------------------------------------------------------------------------

TEST(Utf8Replacing, KeepsValidTextAndReplacesOnlyBadBytes) {
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain ASCII", "plain ASCII"},
        {"Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80",
         "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a real " + r + " stays", "a real " + r + " stays"},
        {"cut \xE2\x82", "cut " + r + r},  // a sequence cut at the end
        {"\xFFx\xC3", r + "x" + r},
        {"over\xC0\xAFlong", "over" + r + r + "long"},  // overlong form of "/"
        {"\xED\xA0\x80", r + r + r},                    // a surrogate
        // Past the first eight-byte word, and at each offset within one.
        {"0123456789\xFF"
         "abcdefgh",
         "0123456789" + r + "abcdefgh"},
        {"12345678\xE2\x82\xAC"
         "12345678\xC3",
         "12345678\xE2\x82\xAC"
         "12345678" +
             r},
        {"1234567\xE2\x82\xAC"
         "1234567",
         "1234567\xE2\x82\xAC"
         "1234567"},
    };
    for (const auto& [in, expected] : cases) {
        EXPECT_EQ(velt::utf8TextReplacingInvalidBytes(in), expected) << in;
    }
}

TEST(Hex, EncodesLowerCaseHighNibbleFirst) {
    const Bytes data{0x00, 0x0a, 0xf0, 0xff, 0x5c};
    EXPECT_EQ(velt::hexString(data), "000af0ff5c");
    EXPECT_EQ(velt::hexStringWithBytes(data.data(), 0), "");
    EXPECT_EQ(velt::hexString({}), "");
}

struct HexRow {
    const char* name;
    std::string text;
    Bytes data;
};

class HexDecoding : public ::testing::TestWithParam<HexRow> {};

TEST_P(HexDecoding, IsLenient) {
    EXPECT_EQ(velt::dataWithHex(GetParam().text), GetParam().data);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HexDecoding,
    ::testing::Values(HexRow{"mixed_case_and_invalid", "0aFg", {0x0a, 0xf0}},
                      HexRow{"single_character", "a", {}}, HexRow{"empty", "", {}},
                      HexRow{"odd_trailing_ignored", "abc", {0xab}},
                      HexRow{"not_ascii", "ab\xc3\xa9", {}},
                      HexRow{"round_trip", "000af0ff5c", {0x00, 0x0a, 0xf0, 0xff, 0x5c}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- URL arguments ----------------------------------------------------------------------------

TEST(URLArguments, EscapesExactlyTheNineteenCharacters) {
    EXPECT_EQ(velt::stringByEscapingForURLArgument("!*'();:@&=+$,/?%#[]"),
              "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D");
    EXPECT_EQ(velt::stringByEscapingForURLArgument("a&b=c/d"), "a%26b%3Dc%2Fd");
    // Everything else stays: blanks, accented letters, other punctuation.
    const std::string untouched = "caf\xc3\xa9 au lait~-_.\"<>{}|\\^`";
    EXPECT_EQ(velt::stringByEscapingForURLArgument(untouched), untouched);
}

TEST(URLArguments, QueryStringEscapesKeysAndValues) {
    const std::map<std::string, std::string, std::less<>> args{{"a b", "x&y"}, {"email", "me@x"}};
    EXPECT_EQ(velt::URLQueryString(args), "a b=x%26y&email=me%40x");
    EXPECT_EQ(velt::URLQueryData(args), bytes("a b=x%26y&email=me%40x"));
    EXPECT_EQ(velt::URLQueryString(std::map<std::string, std::string, std::less<>>{}), "");

    plat::Value::Dict dict{{"k", plat::Value("v=1")}};
    EXPECT_EQ(velt::URLQueryString(dict), "k=v%3D1");
    dict.emplace("n", plat::Value(3));
    EXPECT_EQ(velt::URLQueryString(dict), std::nullopt);
    EXPECT_EQ(velt::URLQueryData(dict), std::nullopt);
}

// ---- text encodings ---------------------------------------------------------------------------

struct CharsetRow {
    const char* name;
    std::optional<std::string> charset;
    Bytes data;
    std::optional<std::string> text;
};

class CharsetDecoding : public ::testing::TestWithParam<CharsetRow> {};

TEST_P(CharsetDecoding, DecodesIntoUTF8OrAnswersNothing) {
    const CharsetRow& row = GetParam();
    EXPECT_EQ(velt::stringWithData(row.data, row.charset), row.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CharsetDecoding,
    ::testing::Values(CharsetRow{"no_name_is_utf8", std::nullopt, {0x63, 0xc3, 0xa9}, "c\xc3\xa9"},
                      CharsetRow{"latin1", "ISO-8859-1", {0x63, 0xe9}, "c\xc3\xa9"},
                      CharsetRow{"lower_case_name", "iso-8859-1", {0xe9}, "\xc3\xa9"},
                      CharsetRow{"windows_1252_euro", "windows-1252", {0x80}, "\xe2\x82\xac"},
                      CharsetRow{"utf16be", "UTF-16BE", {0x00, 0x41, 0x00, 0xe9}, "A\xc3\xa9"},
                      CharsetRow{"bad_utf8", "utf-8", {0x63, 0xc3}, std::nullopt},
                      CharsetRow{"bad_ascii", "us-ascii", {0x41, 0x80}, std::nullopt},
                      CharsetRow{"unknown_name", "x-no-such-charset", {0x41}, std::nullopt},
                      CharsetRow{
                          "iconv_suffix_refused", "UTF-8//IGNORE", {0x41, 0xff}, std::nullopt},
                      CharsetRow{"empty_data", "utf-8", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StringEncodings, DecodeByConstant) {
    EXPECT_EQ(velt::stringWithData({0xe9}, velt::StringEncoding::ISOLatin1), "\xc3\xa9");
    EXPECT_EQ(velt::stringWithEncoding({0x41, 0x80}, velt::StringEncoding::ASCII), std::nullopt);
    EXPECT_EQ(velt::stringWithEncoding({0x41, 0x00}, velt::StringEncoding::UTF16LittleEndian), "A");
    EXPECT_EQ(velt::stringWithEncoding({0xff}, velt::StringEncoding::UTF8), std::nullopt);
}

// ---- Basic auth -------------------------------------------------------------------------------

TEST(BasicAuth, SetsTheHeaderOnlyWithBothParts) {
    std::map<std::string, std::string, std::less<>> headers;
    velt::addBasicAuth(headers, "Aladdin", "open sesame");
    EXPECT_EQ(headers["Authorization"], "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

    std::map<std::string, std::string, std::less<>> none;
    velt::addBasicAuth(none, std::nullopt, "pw");
    velt::addBasicAuth(none, "user", std::nullopt);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(velt::basicAuthorizationValue("", ""), "Basic Og==");
}

}  // namespace
