// Observable properties: what observers of keys, dependent keys and key paths see, and observers
// that change values and observers while they are called.

#include "plat/observable.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace plat {
namespace {

// A record with plain keys, a key derived from two of them, one derived from that, and a
// replaceable child record under "partner".
class Person : public Observable {
  public:
    Value valueForKey(std::string_view key) const override {
        if (key == "fullName") {
            return Value(text("first") + " " + text("last"));
        }
        if (key == "greeting") {
            return Value("Hello " + *valueForKey("fullName").asString());
        }
        auto it = values.find(key);
        return it == values.end() ? Value() : it->second;
    }
    Observable* observableForKey(std::string_view key) const override {
        return key == "partner" ? partner : nullptr;
    }
    std::vector<std::string> keysForValuesAffectingValueForKey(
        std::string_view key) const override {
        if (key == "fullName") {
            return {"first", "last"};
        }
        if (key == "greeting") {
            return {"fullName"};
        }
        return {};
    }
    void set(const std::string& key, Value value) {
        willChangeValueForKey(key);
        values[key] = std::move(value);
        didChangeValueForKey(key);
    }
    void setPartner(Person* p) {
        willChangeValueForKey("partner");
        partner = p;
        didChangeValueForKey("partner");
    }
    std::string text(const std::string& key) const {
        auto it = values.find(key);
        return it != values.end() && it->second.asString() ? *it->second.asString() : "";
    }

    Value::Dict values{{"first", "Ada"}, {"last", "Byron"}, {"age", 36}};
    Person* partner = nullptr;
};

struct World {
    Person ada;
    Person william;
    Person charles;
    World() {
        william.values = {{"first", "William"}, {"last", "King"}, {"age", 40}};
        charles.values = {{"first", "Charles"}, {"last", "Babbage"}, {"age", 50}};
        ada.partner = &william;
    }
};

std::string describe(const KeyValueChange& c) {
    return c.isPrior ? "prior " + c.keyPath + " " + toJson(c.oldValue)
                     : c.keyPath + " " + toJson(c.oldValue) + "->" + toJson(c.newValue);
}

struct Row {
    std::string name;
    std::string keyPath;
    ObservingOptions options;
    std::function<void(World&)> act;
    std::vector<std::string> expected;
};

class ObservationTable : public ::testing::TestWithParam<Row> {};

TEST_P(ObservationTable, ObserverSeesExactlyTheExpectedCallbacks) {
    const Row& row = GetParam();
    World world;
    std::vector<std::string> seen;
    auto token = world.ada.addObserver(
        row.keyPath, row.options, [&](const KeyValueChange& c) { seen.push_back(describe(c)); });
    row.act(world);
    EXPECT_EQ(seen, row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Observable, ObservationTable,
    ::testing::Values(
        Row{"PlainKeyWithPrior",
            "age",
            {.prior = true},
            [](World& w) { w.ada.set("age", 37); },
            {"prior age 36", "age 36->37"}},
        Row{"PlainKeyWithoutPriorAndInitial",
            "age",
            {.initial = true},
            [](World& w) { w.ada.set("age", 37); },
            {"age null->36", "age 36->37"}},
        Row{"OtherKeysAreNotReported",
            "age",
            {},
            [](World& w) { w.ada.set("first", "Augusta"); },
            {}},
        Row{"NestedChangesOfOneKeyAnnounceOnce",
            "age",
            {.prior = true},
            [](World& w) {
                w.ada.willChangeValueForKey("age");
                w.ada.set("age", 37);
                w.ada.set("age", 38);
                w.ada.didChangeValueForKey("age");
            },
            {"prior age 36", "age 36->38"}},
        Row{"DidWithoutWillIsIgnored",
            "age",
            {},
            [](World& w) { w.ada.didChangeValueForKey("age"); },
            {}},
        Row{"DependentKeyFollowsEachAffectingKey",
            "fullName",
            {},
            [](World& w) {
                w.ada.set("first", "Augusta");
                w.ada.set("last", "King");
            },
            {"fullName \"Ada Byron\"->\"Augusta Byron\"",
             "fullName \"Augusta Byron\"->\"Augusta King\""}},
        Row{"DependenciesAreTransitive",
            "greeting",
            {},
            [](World& w) { w.ada.set("last", "King"); },
            {"greeting \"Hello Ada Byron\"->\"Hello Ada King\""}},
        Row{"DependentKeyInsideAnOuterChangeOfItselfAnnouncesOnce",
            "fullName",
            {.prior = true},
            [](World& w) {
                w.ada.willChangeValueForKey("fullName");
                w.ada.set("first", "Augusta");
                w.ada.didChangeValueForKey("fullName");
            },
            {"prior fullName \"Ada Byron\"", "fullName \"Ada Byron\"->\"Augusta Byron\""}},
        Row{"PathReportsAChangeAtItsEnd",
            "partner.age",
            {.prior = true},
            [](World& w) { w.william.set("age", 41); },
            {"prior partner.age 40", "partner.age 40->41"}},
        Row{"PathFollowsAReplacedObject",
            "partner.first",
            {},
            [](World& w) {
                w.ada.setPartner(&w.charles);
                w.william.set("first", "Will");  // no longer on the path
                w.charles.set("first", "Chas");
            },
            {"partner.first \"William\"->\"Charles\"", "partner.first \"Charles\"->\"Chas\""}},
        Row{"PathThroughAMissingObjectReadsNull",
            "partner.age",
            {},
            [](World& w) {
                w.ada.setPartner(nullptr);
                w.ada.setPartner(&w.charles);
            },
            {"partner.age 40->null", "partner.age null->50"}},
        Row{"PathEndingInADependentKey",
            "partner.fullName",
            {},
            [](World& w) { w.william.set("last", "Lovelace"); },
            {"partner.fullName \"William King\"->\"William Lovelace\""}}),
    [](const auto& info) { return info.param.name; });

// Two keys declared as affecting each other: a change of either announces both, once.
class Mirror : public Observable {
  public:
    Value valueForKey(std::string_view) const override { return Value(celsius); }
    std::vector<std::string> keysForValuesAffectingValueForKey(
        std::string_view key) const override {
        return {key == "celsius" ? "kelvin" : "celsius"};
    }
    int celsius = 0;
};

TEST(Observable, MutuallyDependentKeysAnnounceEachChangeOnce) {
    Mirror mirror;
    std::vector<std::string> seen;
    auto a = mirror.addObserver("celsius", {.prior = true},
                                [&](const auto& c) { seen.push_back(describe(c)); });
    auto b = mirror.addObserver("kelvin", {}, [&](const auto& c) { seen.push_back(describe(c)); });
    mirror.willChangeValueForKey("celsius");
    mirror.celsius = 5;
    mirror.didChangeValueForKey("celsius");
    EXPECT_EQ(seen, (std::vector<std::string>{"prior celsius 0", "kelvin 0->5", "celsius 0->5"}));
}

TEST(Observable, ObserversAreCalledInOrderAndMayRemoveOthersAndThemselves) {
    World world;
    std::vector<std::string> calls;
    ObserverToken first;
    ObserverToken second;
    ObserverToken third;
    first = world.ada.addObserver("age", {}, [&](const KeyValueChange&) {
        calls.push_back("first");
        first.reset();  // itself
        third.reset();  // one not yet called in this delivery
    });
    second =
        world.ada.addObserver("age", {}, [&](const KeyValueChange&) { calls.push_back("second"); });
    third =
        world.ada.addObserver("age", {}, [&](const KeyValueChange&) { calls.push_back("third"); });
    world.ada.set("age", 37);
    world.ada.set("age", 38);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "second"}));
}

TEST(Observable, AnObserverAddedDuringADeliveryIsCalledFromTheNextChangeOn) {
    World world;
    std::vector<std::string> calls;
    std::vector<ObserverToken> added;
    auto token = world.ada.addObserver("age", {}, [&](const KeyValueChange&) {
        calls.push_back("outer");
        if (added.empty()) {
            added.push_back(world.ada.addObserver(
                "age", {}, [&](const KeyValueChange&) { calls.push_back("added"); }));
        }
    });
    world.ada.set("age", 37);
    world.ada.set("age", 38);
    EXPECT_EQ(calls, (std::vector<std::string>{"outer", "outer", "added"}));
}

TEST(Observable, AnObserverMayChangeTheValueItWatchesAndEveryChangeIsAnnounced) {
    World world;
    std::vector<std::string> seen;
    // Clamps the age to 100 from inside the callback.
    auto clamp = world.ada.addObserver("age", {}, [&](const KeyValueChange& c) {
        seen.push_back(describe(c));
        if (*c.newValue.asInt() > 100) {
            world.ada.set("age", 100);
        }
    });
    world.ada.set("age", 150);
    EXPECT_EQ(seen, (std::vector<std::string>{"age 36->150", "age 150->100"}));
    EXPECT_EQ(world.ada.valueForKey("age"), Value(100));
}

TEST(Observable, EndedObservationsStopCallbacksAndDependencies) {
    World world;
    int calls = 0;
    {
        auto dependent = world.ada.addObserver("greeting", {}, [&](const auto&) { ++calls; });
        auto path = world.ada.addObserver("partner.age", {}, [&](const auto&) { ++calls; });
        world.ada.set("first", "Augusta");
        world.william.set("age", 41);
        EXPECT_EQ(calls, 2);
    }
    world.ada.set("first", "Ada");
    world.william.set("age", 42);
    world.ada.setPartner(&world.charles);
    EXPECT_EQ(calls, 2);
    // A token outliving its object ends quietly.
    ObserverToken late;
    {
        Person gone;
        late = gone.addObserver("age", {}, [&](const auto&) { ++calls; });
    }
    late.reset();
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace plat
