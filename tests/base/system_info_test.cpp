/*
 * Checks OSVersion parsing, ordering and printing, and how SystemInfo picks the reported system
 * version. A setVersion override comes first, then the VELT_SYSTEM_VERSION variable, then a
 * default of 10.15.7. Parsing accepts one to three dot-separated non-negative integers and fills
 * missing parts with zero. Anything else, including kernel-style suffixes, empty parts, spaces and
 * numbers too large to hold, gives nullopt.
 */
#include <gtest/gtest.h>

#include "plat/system_info.h"
#include "testsupport/scoped_env.h"

namespace plat {
namespace {

struct ParseCase {
    const char* name;
    const char* text;
    std::optional<OSVersion> expected;
    friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class OSVersionParse : public ::testing::TestWithParam<ParseCase> {};

// The refused cases expect nullopt, so a partial read, such as 10 taken from "10.x", would fail
// this comparison.
TEST_P(OSVersionParse, AcceptsOneToThreeNumericParts) {
    EXPECT_EQ(OSVersion::parse(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, OSVersionParse,
                         ::testing::Values(ParseCase{"Full", "10.15.7", OSVersion{10, 15, 7}},
                                           ParseCase{"MajorMinor", "10.11", OSVersion{10, 11, 0}},
                                           ParseCase{"MajorOnly", "11", OSVersion{11, 0, 0}},
                                           ParseCase{"BigSurPoint", "11.2.3", OSVersion{11, 2, 3}},
                                           ParseCase{"Empty", "", std::nullopt},
                                           ParseCase{"FourParts", "10.15.7.1", std::nullopt},
                                           ParseCase{"TrailingDot", "10.", std::nullopt},
                                           ParseCase{"LeadingDot", ".10", std::nullopt},
                                           ParseCase{"Letters", "10.x", std::nullopt},
                                           ParseCase{"Negative", "-1.0", std::nullopt},
                                           ParseCase{"Space", "10. 15", std::nullopt},
                                           ParseCase{"KernelStyle", "6.1.0-13-amd64", std::nullopt},
                                           ParseCase{"Overflow", "99999999999999999999999",
                                                     std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ordering is numeric part by part: 9 sorts before 13 in the minor field, and a higher major wins
// whatever the other parts hold.
TEST(OSVersion, OrdersAndPrintsLikeVersionNumbers) {
    EXPECT_LT((OSVersion{10, 9, 5}), (OSVersion{10, 13, 0}));
    EXPECT_LT((OSVersion{10, 15, 7}), (OSVersion{11, 0, 0}));
    EXPECT_EQ((OSVersion{10, 15, 7}).string(), "10.15.7");
}

// The override is shared state, so the middle block clears it with setVersion(nullopt) before the
// last block expects the default again. An unparsable variable value falls back to the default,
// not to its leading digits.
TEST(SystemInfo, VersionComesFromOverrideThenEnvironmentThenDefault) {
    {
        testsupport::ScopedEnv env("VELT_SYSTEM_VERSION", std::nullopt);
        EXPECT_EQ(SystemInfo::operatingSystemVersion(), (OSVersion{10, 15, 7}));
    }
    {
        testsupport::ScopedEnv env("VELT_SYSTEM_VERSION", "10.11");
        EXPECT_EQ(SystemInfo::operatingSystemVersion(), (OSVersion{10, 11, 0}));
        SystemInfo::setVersion(OSVersion{11, 2, 0});
        EXPECT_EQ(SystemInfo::operatingSystemVersion(), (OSVersion{11, 2, 0}));
        SystemInfo::setVersion(std::nullopt);
        EXPECT_EQ(SystemInfo::operatingSystemVersion(), (OSVersion{10, 11, 0}));
    }
    // A value that does not parse is ignored rather than half-read.
    testsupport::ScopedEnv env("VELT_SYSTEM_VERSION", "6.1.0-13-amd64");
    EXPECT_EQ(SystemInfo::operatingSystemVersion(), (OSVersion{10, 15, 7}));
}

}  // namespace
}  // namespace plat
