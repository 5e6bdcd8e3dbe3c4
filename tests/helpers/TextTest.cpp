#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "velt/branding.h"
#include "velt/substrings.h"
#include "velt/url_hostname.h"

namespace {

using Strings = std::vector<std::string>;

TEST(Substrings, Contains) {
    EXPECT_TRUE(velt::contains("utun3", "tun"));
    EXPECT_FALSE(velt::contains("utun3", "en0"));
    EXPECT_FALSE(velt::contains("abc", ""));
}

TEST(Substrings, ReplacingOccurrencesScansLeftToRightWithoutRescanning) {
    EXPECT_EQ(velt::stringByReplacingOccurrencesOfString("aaa", "aa", "X"), "Xa");
    // The replacement holds the target: it is not replaced again (no endless growth).
    EXPECT_EQ(velt::stringByReplacingOccurrencesOfString("a-a", "a", "aa"), "aa-aa");
    EXPECT_EQ(velt::stringByReplacingOccurrencesOfString("abc", "", "X"), "abc");
    EXPECT_EQ(velt::stringByReplacingOccurrencesOfString("", "a", "X"), "");
    EXPECT_EQ(velt::stringByReplacingOccurrencesOfString("[d] to [l]", "[d]", ""), " to [l]");
}

TEST(Substrings, MaximumCharactersCutsWholeCharacters) {
    EXPECT_EQ(velt::linesWithMaximumCharacters("abcdefg", 3), (Strings{"abc", "def", "g"}));
    EXPECT_EQ(velt::linesWithMaximumCharacters("abcdef", 3), (Strings{"abc", "def"}));
    EXPECT_TRUE(velt::linesWithMaximumCharacters("", 4).empty());
    // Two-byte characters are never split.
    EXPECT_EQ(velt::linesWithMaximumCharacters("\xc3\xa9\xc3\xa9\xc3\xa9", 2),
              (Strings{"\xc3\xa9\xc3\xa9", "\xc3\xa9"}));
    EXPECT_THROW(velt::linesWithMaximumCharacters("abc", 0), std::invalid_argument);
}

TEST(Branding, ReplacesTheProductPlaceholderAndTheDisplayName) {
    EXPECT_EQ(velt::brandLocalizableString("[product] is on. [product]!"),
              "Quillon is on. Quillon!");
    EXPECT_EQ(velt::brandLocalizableString("no placeholder"), "no placeholder");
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

}  // namespace
