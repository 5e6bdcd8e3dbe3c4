#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plat/value.h"
#include "velt/CycleEnumerator.h"
#include "velt/array_functional.h"
#include "velt/map_functional.h"
#include "velt/null_safe.h"
#include "velt/set_operations.h"

namespace {

using Strings = std::vector<std::string>;

TEST(ArrayFunctional, FirstAnyAllAndFilterFollowArrayOrder) {
    const std::vector<int> xs{1, 4, 6, 7};
    EXPECT_EQ(velt::firstToSatisfyBlock(xs, [](int x) { return x % 2 == 0; }), 4);
    EXPECT_EQ(velt::firstToSatisfyBlock(xs, [](int x) { return x > 10; }), std::nullopt);
    EXPECT_TRUE(velt::anySatisfyBlock(xs, [](int x) { return x == 7; }));
    EXPECT_FALSE(velt::allSatisfyBlock(xs, [](int x) { return x < 7; }));
    EXPECT_EQ(velt::filterWithBlock(xs, [](int x) { return x > 3; }), (std::vector<int>{4, 6, 7}));

    const std::vector<int> none;
    EXPECT_FALSE(velt::anySatisfyBlock(none, [](int) { return true; }));
    EXPECT_TRUE(velt::allSatisfyBlock(none, [](int) { return false; }));
}

TEST(ArrayFunctional, MapLeavesOutAbsentResults) {
    const std::vector<int> xs{1, 2, 3, 4};
    const auto evens = velt::mapWithBlock(xs, [](int x) -> std::optional<std::string> {
        if (x % 2 != 0) {
            return std::nullopt;
        }
        return std::to_string(x * 10);
    });
    EXPECT_EQ(evens, (Strings{"20", "40"}));
    EXPECT_EQ(velt::mapWithBlock(xs, [](int x) { return x + 1; }), (std::vector<int>{2, 3, 4, 5}));
}

TEST(ArrayFunctional, ReduceStartsFromTheInitialValueOrAbsent) {
    const Strings xs{"a", "b", "c"};
    EXPECT_EQ(
        velt::reduceWithCurrent(xs, std::string(">"),
                                [](const std::string& e, std::string acc) { return acc + e; }),
        ">abc");
    EXPECT_EQ(
        velt::reduceWithCurrent(Strings{}, std::string("init"),
                                [](const std::string& e, std::string acc) { return acc + e; }),
        "init");
    // With an absent start the block sees nullopt first.
    const auto joined = velt::reduceWithBlock<std::string>(
        xs, [](const std::string& e, std::optional<std::string> acc) -> std::optional<std::string> {
            return acc ? *acc + "," + e : e;
        });
    EXPECT_EQ(joined, "a,b,c");
    EXPECT_EQ(
        velt::reduceWithBlock<std::string>(Strings{},
                                           [](const std::string& e, std::optional<std::string>) {
                                               return std::optional<std::string>(e);
                                           }),
        std::nullopt);
}

TEST(ArrayFunctional, ZipStopsAtTheShorterArrayAndDropsAbsentResults) {
    const std::vector<int> three{1, 2, 3};
    const std::vector<int> two{10, 20};
    int calls = 0;
    const auto sums = velt::zipWith(three, two, [&](int a, int b) {
        ++calls;
        return a + b;
    });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(sums, (std::vector<int>{11, 22}));
    EXPECT_EQ(velt::zipWith(two, three,
                            [](int a, int b) -> std::optional<int> {
                                return a == 10 ? std::nullopt : std::optional<int>(a * b);
                            }),
              (std::vector<int>{40}));
}

TEST(ArrayFunctional, SlicesClampTheirIndex) {
    const std::vector<int> five{1, 2, 3, 4, 5};
    EXPECT_TRUE(velt::subarrayFrom(five, 7).empty());
    EXPECT_EQ(velt::subarrayTo(five, 7), five);
    EXPECT_EQ(velt::subarrayFrom(five, 3), (std::vector<int>{4, 5}));
    EXPECT_EQ(velt::subarrayTo(five, 2), (std::vector<int>{1, 2}));
    EXPECT_EQ(velt::reversedArray(five), (std::vector<int>{5, 4, 3, 2, 1}));
    EXPECT_EQ(velt::firstObject(five), 1);
    EXPECT_EQ(velt::firstObject(std::vector<int>{}), std::nullopt);
    EXPECT_EQ(velt::arrayWithCount(3, [](std::size_t i) { return static_cast<int>(i * i); }),
              (std::vector<int>{0, 1, 4}));
    EXPECT_EQ(velt::unlines({"a", "", "b"}), "a\n\nb");
    EXPECT_EQ(velt::unlines({}), "");
}

TEST(DictionaryFunctional, MapKeepsKeysAndDropsAbsentResults) {
    const std::map<std::string, int> d{{"a", 1}, {"b", 2}, {"c", 3}};
    const auto odd = velt::mapWithBlock(d, [](const std::string&, int v) -> std::optional<int> {
        return v % 2 ? std::optional<int>(v * 100) : std::nullopt;
    });
    EXPECT_EQ(odd, (std::map<std::string, int>{{"a", 100}, {"c", 300}}));
    EXPECT_TRUE(velt::anySatisfyBlock(d, [](const std::string& k, int) { return k == "b"; }));
    EXPECT_FALSE(velt::allSatisfyBlock(d, [](const std::string&, int v) { return v < 3; }));
    EXPECT_FALSE(velt::anySatisfyBlock(std::map<std::string, int>{},
                                       [](const std::string&, int) { return true; }));
    EXPECT_TRUE(velt::allSatisfyBlock(std::map<std::string, int>{},
                                      [](const std::string&, int) { return false; }));
}

TEST(DictionaryFunctional, MapToArrayStopsWhenTheBlockSetsStop) {
    const std::map<std::string, int> d{{"a", 1}, {"b", 2}, {"c", 3}};
    int calls = 0;
    const auto keys = velt::mapToArrayWithBlock(d, [&](const std::string& k, int v, bool& stop) {
        ++calls;
        stop = v == 2;
        return k;
    });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(keys, (Strings{"a", "b"}));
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

TEST(SetOperations, RemovesTheOtherSetsMembers) {
    const std::set<std::string> a{"en0", "en1", "utun2"};
    EXPECT_EQ(velt::setByRemovingObjectsFromSet(a, {"en1", "lo0"}),
              (std::set<std::string>{"en0", "utun2"}));
    EXPECT_EQ(velt::setByRemovingObjectsFromSet(a, {}), a);
}

TEST(CycleEnumerator, RepeatsItsItemsEndlessly) {
    auto items = std::make_shared<const Strings>(Strings{"a", "b"});
    velt::CycleEnumerator<std::string> e(items);
    Strings seen;
    for (int i = 0; i < 5; ++i) {
        seen.push_back(e.nextObject().value_or("<nil>"));
    }
    EXPECT_EQ(seen, (Strings{"a", "b", "a", "b", "a"}));
}

TEST(CycleEnumerator, SetItemsContinuesWithTheSameArrayAndRestartsWithAnother) {
    auto items = std::make_shared<const Strings>(Strings{"a", "b", "c"});
    velt::CycleEnumerator<std::string> e(items);
    EXPECT_EQ(e.nextObject(), "a");
    e.setItems(items);
    EXPECT_EQ(e.nextObject(), "b");
    // Equal contents but another array object: a new pass.
    e.setItems(std::make_shared<const Strings>(Strings{"a", "b", "c"}));
    EXPECT_EQ(e.nextObject(), "a");
    e.reset();
    EXPECT_EQ(e.nextObject(), "a");
}

TEST(CycleEnumerator, AnswersNothingWithoutItemsAndKeepsOwnerFields) {
    velt::CycleEnumerator<int> empty(std::make_shared<const std::vector<int>>());
    EXPECT_EQ(empty.nextObject(), std::nullopt);
    velt::CycleEnumerator<int> none(nullptr);
    EXPECT_EQ(none.nextObject(), std::nullopt);

    auto e = velt::CycleEnumerator<int>::enumeratorWithItems(
        std::make_shared<const std::vector<int>>(std::vector<int>{7}));
    e->setCycles(true);
    e->setContext(std::string("spinner"));
    EXPECT_TRUE(e->cycles());
    EXPECT_EQ(std::any_cast<std::string>(e->context()), "spinner");
    EXPECT_EQ(e->nextObject(), 7);
    EXPECT_EQ(e->nextObject(), 7);
}

}  // namespace
