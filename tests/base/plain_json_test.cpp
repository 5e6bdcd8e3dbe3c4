// The plain JSON reader for outside answers: no special member names, bounded nesting.

#include <gtest/gtest.h>

#include "plat/plain_json.h"

namespace plat {
namespace {

// Unlike fromJson, this reader keeps "$data" and "$date" as ordinary members, here a string and an
// integer. An integer beyond the int64 range, such as 2^64-1, is read as a double.
TEST(PlainJson, ReadsJsonOneToOneWithoutTaggedNames) {
    const auto v = parsePlainJson(R"({"$data": "AA==", "$date": 5, "n": 18446744073709551615,
                                      "i": -3, "d": 1.5, "z": null, "a": [true]})");
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->find("$data"));
    EXPECT_EQ(*v->find("$data")->asString(), "AA==");
    EXPECT_EQ(*v->find("$date")->asInt(), 5);
    EXPECT_TRUE(v->find("n")->asDouble());
    EXPECT_EQ(*v->find("i")->asInt(), -3);
    EXPECT_EQ(*v->find("d")->asDouble(), 1.5);
    EXPECT_TRUE(v->find("z")->isNull());
    EXPECT_EQ(*(*v->find("a")->asArray())[0].asBool(), true);
}

// A missing value and a second top-level value are both refused. 500 levels of nesting pass, while
// 100000 levels are refused with a message of their own, distinct from the one for broken syntax.
TEST(PlainJson, RefusesBrokenTextAndDeepNesting) {
    std::string error;
    EXPECT_FALSE(parsePlainJson("{\"a\": }", &error));
    EXPECT_EQ(error, "not valid JSON");
    EXPECT_FALSE(parsePlainJson("{} {}"));
    EXPECT_TRUE(parsePlainJson(std::string(500, '[') + std::string(500, ']')));
    EXPECT_FALSE(parsePlainJson(std::string(100000, '[') + std::string(100000, ']'), &error));
    EXPECT_EQ(error, "JSON nested too deeply");
}

}  // namespace
}  // namespace plat
