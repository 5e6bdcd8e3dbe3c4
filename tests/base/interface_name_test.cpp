/*
 * Table test for plat::isValidInterfaceName: each row gives a name and whether it must be
 * accepted, and its label becomes the test's name.
 */
#include "plat/interface_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NameRow {
    const char* label;
    std::string name;
    bool valid;
};

class InterfaceNameTest : public testing::TestWithParam<NameRow> {};

TEST_P(InterfaceNameTest, FollowsTheOneRule) {
    EXPECT_EQ(plat::isValidInterfaceName(GetParam().name), GetParam().valid) << GetParam().name;
}

// Accepted rows use letters, digits, '.', '-' and '_' in 1 to 15 bytes; refused rows are empty,
// "." or "..", 16 bytes long, or contain a slash, whitespace, ':', '@', a control character,
// quotes, punctuation, non-ASCII bytes or NUL.
INSTANTIATE_TEST_SUITE_P(
    Names, InterfaceNameTest,
    testing::Values(NameRow{"Ethernet", "eth0", true}, NameRow{"Loopback", "lo", true},
                    NameRow{"PredictableName", "enp0s31f6", true},
                    NameRow{"VlanWithDotAndDash", "veth-a.100", true},
                    NameRow{"Underscore", "br_0", true}, NameRow{"OneLetter", "a", true},
                    NameRow{"FifteenBytes", "abcdefghijklmno", true}, NameRow{"Empty", "", false},
                    NameRow{"Dot", ".", false}, NameRow{"DotDot", "..", false},
                    NameRow{"SixteenBytes", "abcdefghijklmnop", false},
                    NameRow{"Slash", "eth0/..", false}, NameRow{"Blank", "a b", false},
                    NameRow{"TrailingBlank", "en0 ", false}, NameRow{"Alias", "eth0:1", false},
                    NameRow{"At", "br_0@x", false}, NameRow{"LineFeed", "en0\npass out all", false},
                    NameRow{"Tab", "a\tb", false}, NameRow{"Quote", "\"en0\"", false},
                    NameRow{"Semicolon", "en0;", false}, NameRow{"Brace", "en0}", false},
                    NameRow{"NonAscii", "caf\xc3\xa9", false},
                    NameRow{"Nul", std::string("en\0", 3), false}),
    [](const testing::TestParamInfo<NameRow>& info) { return std::string(info.param.label); });

}  // namespace
