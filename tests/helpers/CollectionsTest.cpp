#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plat/value.h"
#include "velt/array_functional.h"
#include "velt/null_safe.h"

namespace {

TEST(ArrayFunctional, UnlinesJoinsWithNewlines) {
    EXPECT_EQ(velt::unlines({"a", "", "b"}), "a\n\nb");
    EXPECT_EQ(velt::unlines({"a"}), "a");
    EXPECT_EQ(velt::unlines({}), "");
}

TEST(DictionaryNSNull, NullAndAbsentValuesReadAsAbsent) {
    const auto parsed = plat::fromJson(R"({"name": "x", "gone": null, "n": 0})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(velt::nonNullObjectForKey(*parsed, "name"), plat::Value("x"));
    EXPECT_EQ(velt::nonNullObjectForKey(*parsed, "gone"), std::nullopt);
    EXPECT_EQ(velt::nonNullObjectForKey(*parsed, "missing"), std::nullopt);
    EXPECT_EQ(velt::nonNullObjectForKey(*parsed, "n"), plat::Value(0));
    EXPECT_EQ(velt::nonNullObjectForKey(plat::Value("not a dict"), "name"), std::nullopt);
}

}  // namespace
