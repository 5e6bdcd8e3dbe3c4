#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "plat/localizer.h"
#include "velt/branding.h"
#include "velt/scanner.h"
#include "velt/substrings.h"
#include "velt/url_hostname.h"

namespace {

using Strings = std::vector<std::string>;

TEST(Substrings, DelimiterHelpersKeepTheDelimiterOnTheLeft) {
    const std::string contentType = "text/html; charset=utf-8";
    EXPECT_EQ(velt::stringUpToDelimiter(contentType, ";"), "text/html;");
    EXPECT_EQ(velt::stringFollowingDelimiter(contentType, ";"), " charset=utf-8");
    EXPECT_EQ(velt::stringUpToDelimiter("text/html", ";"), "text/html");
    EXPECT_EQ(velt::stringFollowingDelimiter("text/html", ";"), std::nullopt);
    EXPECT_EQ(velt::stringFollowingDelimiter("a=b=c", "="), "b=c");
    EXPECT_EQ(velt::stringFollowingDelimiter("a;", ";"), "");
}

TEST(Substrings, ContainsAndRange) {
    EXPECT_TRUE(velt::contains("utun3", "tun"));
    EXPECT_FALSE(velt::contains("utun3", "en0"));
    EXPECT_FALSE(velt::contains("abc", ""));
    EXPECT_EQ(velt::rangeOfString("h\xc3\xa9"), (velt::Range{0, 3}));
}

TEST(Substrings, ReplacingOccurrencesScansLeftToRightWithoutRescanning) {
    EXPECT_EQ(velt::stringByReplacingOccurrencesOfString("aaa", "aa", "X"), "Xa");
    // The replacement holds the target: it is not replaced again (no endless growth).
    EXPECT_EQ(velt::stringByReplacingOccurrencesOfString("a-a", "a", "aa"), "aa-aa");
    EXPECT_EQ(velt::stringByReplacingOccurrencesOfString("abc", "", "X"), "abc");
    EXPECT_EQ(velt::stringByReplacingOccurrencesOfString("", "a", "X"), "");
    EXPECT_EQ(velt::stringByReplacingOccurrencesOfString("[d] to [l]", "[d]", ""), " to [l]");
}

struct LinesRow {
    const char* name;
    std::string text;
    Strings pieces;
};

class Lines : public ::testing::TestWithParam<LinesRow> {};

TEST_P(Lines, SplitAtEveryNewlineCharacterKeepingEmptyPieces) {
    EXPECT_EQ(velt::lines(GetParam().text), GetParam().pieces);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Lines,
    ::testing::Values(LinesRow{"plain", "a\nb", {"a", "b"}},
                      LinesRow{"crlf_gives_empty_piece", "a\r\nb", {"a", "", "b"}},
                      LinesRow{"trailing_newline", "a\n", {"a", ""}}, LinesRow{"empty", "", {""}},
                      LinesRow{"vertical_tab_and_form_feed", "a\vb\fc", {"a", "b", "c"}},
                      LinesRow{"next_line_u0085",
                               "a\xc2\x85"
                               "b",
                               {"a", "b"}},
                      LinesRow{"line_and_paragraph_separators",
                               "a\xe2\x80\xa8"
                               "b\xe2\x80\xa9"
                               "c",
                               {"a", "b", "c"}},
                      LinesRow{"multibyte_text_kept", "caf\xc3\xa9\nx", {"caf\xc3\xa9", "x"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Substrings, MaximumCharactersCutsWholeCharacters) {
    EXPECT_EQ(velt::linesWithMaximumCharacters("abcdefg", 3), (Strings{"abc", "def", "g"}));
    EXPECT_EQ(velt::linesWithMaximumCharacters("abcdef", 3), (Strings{"abc", "def"}));
    EXPECT_TRUE(velt::linesWithMaximumCharacters("", 4).empty());
    // Two-byte characters are never split.
    EXPECT_EQ(velt::linesWithMaximumCharacters("\xc3\xa9\xc3\xa9\xc3\xa9", 2),
              (Strings{"\xc3\xa9\xc3\xa9", "\xc3\xa9"}));
    EXPECT_EQ(velt::stringWithMaximumCharactersPerLine("abcdefg", 3), "abc\ndef\ng");
    EXPECT_EQ(velt::stringWithMaximumCharactersPerLine("", 3), "");
    EXPECT_THROW(velt::linesWithMaximumCharacters("abc", 0), std::invalid_argument);
}

TEST(Scanner, ScanUpToLengthTakesAtMostTheRemainder) {
    velt::Scanner scanner{
        "ab\xc3\xa9"
        "cd"};
    std::optional<std::string> out;
    EXPECT_TRUE(velt::scanUpToLength(scanner, 3, &out));
    EXPECT_EQ(out, "ab\xc3\xa9");
    EXPECT_EQ(scanner.scanLocation, 4u);
    EXPECT_TRUE(velt::scanUpToLength(scanner, 10, &out));
    EXPECT_EQ(out, "cd");
    EXPECT_TRUE(scanner.isAtEnd());
    EXPECT_FALSE(velt::scanUpToLength(scanner, 1, &out));
    EXPECT_EQ(out, std::nullopt);

    velt::Scanner zero{"xy"};
    out = "untouched";
    EXPECT_FALSE(velt::scanUpToLength(zero, 0, &out));
    EXPECT_EQ(out, std::nullopt);
    EXPECT_TRUE(velt::scanUpToLength(zero, 1, nullptr));
    EXPECT_EQ(zero.scanLocation, 1u);
}

TEST(Scanner, ScanRemainderNeedsAtLeastOneCharacter) {
    velt::Scanner scanner{"key: value"};
    scanner.scanLocation = 5;
    std::string rest = "before";
    EXPECT_TRUE(velt::scanRemainderIntoString(scanner, &rest));
    EXPECT_EQ(rest, "value");
    EXPECT_TRUE(scanner.isAtEnd());
    rest = "before";
    EXPECT_FALSE(velt::scanRemainderIntoString(scanner, &rest));
    EXPECT_EQ(rest, "before");
    velt::Scanner other{"x"};
    EXPECT_TRUE(velt::scanRemainderIntoString(other, nullptr));
}

TEST(Branding, ReplacesTheProductPlaceholderAndTheDisplayName) {
    EXPECT_EQ(velt::brandLocalizableString("[product] is on. [product]!"),
              "Quillon is on. Quillon!");
    EXPECT_EQ(velt::brandLocalizableString("no placeholder"), "no placeholder");
    EXPECT_EQ(velt::replaceQLNSubstring("Quillon and Quillon"), "[product] and [product]");
}

TEST(Branding, ReplaceAndBrandLooksUpThePlaceholderKey) {
    const plat::Localizer localizer({{"Quit [product]", "[product] beenden"},
                                     {"About",
                                      "\xc3\x9c"
                                      "ber"}});
    EXPECT_EQ(velt::replaceAndBrandString("Quit Quillon", localizer), "Quillon beenden");
    // A missing key shows itself, branded.
    EXPECT_EQ(velt::replaceAndBrandString("Open Quillon", localizer), "Open Quillon");
    EXPECT_EQ(velt::replaceAndBrandString("About", localizer),
              "\xc3\x9c"
              "ber");
}

struct HostRow {
    const char* name;
    std::string url;
    std::optional<std::string> host;
};

class Hostname : public ::testing::TestWithParam<HostRow> {};

TEST_P(Hostname, IsTheHostWithoutPort) {
    EXPECT_EQ(velt::hostname(GetParam().url), GetParam().host);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Hostname,
    ::testing::Values(HostRow{"plain", "https://www.quillon.example/terms/", "www.quillon.example"},
                      HostRow{"with_port", "http://example:8080/x", "example"},
                      HostRow{"with_user", "http://me:pw@host.example:81/", "host.example"},
                      HostRow{"query_without_path", "http://h.example?q=1", "h.example"},
                      HostRow{"ipv6_literal", "http://[fe80::1]:8080/", "fe80::1"},
                      HostRow{"empty_host", "file:///etc/hosts", std::nullopt},
                      HostRow{"host_begins_with_colon", "http://:80/", std::nullopt},
                      HostRow{"no_scheme", "www.quillon.example", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostnameURL, MadeFromPartsAndRehosted) {
    const std::string url = velt::initWithScheme("http", "example", 8080, "/path");
    EXPECT_EQ(url, "http://example:8080/path");
    EXPECT_EQ(velt::hostname(url), "example");
    EXPECT_EQ(velt::initWithScheme("https", "h.example", std::nullopt, "/"), "https://h.example/");
    EXPECT_EQ(velt::initWithScheme("http", "::1", 80, "x"), "http://[::1]:80/x");
    EXPECT_EQ(velt::hostname(velt::initWithScheme("http", "::1", 80, "x")), "::1");

    EXPECT_EQ(velt::urlByReplacingHostname("http://old.example:8080/a/b?q=1#f", "10.0.0.1"),
              "http://10.0.0.1:8080/a/b");
    EXPECT_EQ(velt::urlByReplacingHostname("https://old.example", "new.example"),
              "https://new.example");
    EXPECT_EQ(velt::urlByReplacingHostname("not a url", "new.example"), std::nullopt);
}

}  // namespace
