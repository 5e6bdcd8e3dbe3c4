#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plat/value.h"

namespace plat {
namespace {

// Strict structural equality: the same types all the way down (operator== treats 1 and 1.0 as
// equal, which would hide a codec that turns integers into doubles).
bool sameTypes(const Value& a, const Value& b) {
    if (a.type() != b.type()) {
        return false;
    }
    if (auto* x = a.asArray()) {
        const auto& y = *b.asArray();
        if (x->size() != y.size())
            return false;
        for (std::size_t i = 0; i < x->size(); ++i) {
            if (!sameTypes((*x)[i], y[i]))
                return false;
        }
        return true;
    }
    if (auto* x = a.asDict()) {
        const auto& y = *b.asDict();
        if (x->size() != y.size())
            return false;
        for (auto i = x->begin(), j = y.begin(); i != x->end(); ++i, ++j) {
            if (i->first != j->first || !sameTypes(i->second, j->second))
                return false;
        }
        return true;
    }
    return a == b;
}

struct EqualityCase {
    const char* name;
    Value a;
    Value b;
    bool equal;
    friend void PrintTo(const EqualityCase& c, std::ostream* os) { *os << c.name; }
};

class ValueEquality : public ::testing::TestWithParam<EqualityCase> {};

TEST_P(ValueEquality, ComparesNumbersByValueAndEverythingElseByTypeAndContent) {
    const auto& c = GetParam();
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.description() << " vs " << c.b.description();
    EXPECT_EQ(c.b == c.a, c.equal) << "equality must be symmetric";
}

const double kTwo63 = 9223372036854775808.0;

INSTANTIATE_TEST_SUITE_P(
    Table, ValueEquality,
    ::testing::Values(
        EqualityCase{"IntAndSameDouble", Value(1), Value(1.0), true},
        EqualityCase{"NegativeIntAndDouble", Value(-7), Value(-7.0), true},
        EqualityCase{"IntAndFractionalDouble", Value(0), Value(0.5), false},
        EqualityCase{"BoolIsNotANumber", Value(true), Value(1), false},
        EqualityCase{"FalseIsNotZero", Value(false), Value(0.0), false},
        EqualityCase{"IntMaxAndTwoToThe63", Value(std::numeric_limits<std::int64_t>::max()),
                     Value(kTwo63), false},
        EqualityCase{"IntMinAndMinusTwoToThe63", Value(std::numeric_limits<std::int64_t>::min()),
                     Value(-kTwo63), true},
        EqualityCase{"IntAndInfinity", Value(1), Value(std::numeric_limits<double>::infinity()),
                     false},
        EqualityCase{"IntAndNaN", Value(0), Value(std::nan("")), false},
        EqualityCase{"StringAndNumber", Value("1"), Value(1), false},
        EqualityCase{"NullAndNull", Value(), Value(nullptr), true},
        EqualityCase{"NullAndFalse", Value(), Value(false), false},
        EqualityCase{"DataSame", Value(Value::Data{1, 2}), Value(Value::Data{1, 2}), true},
        EqualityCase{"DataDifferent", Value(Value::Data{1, 2}), Value(Value::Data{1, 3}), false},
        EqualityCase{"DateSame", Value(Value::Date{5.5}), Value(Value::Date{5.5}), true},
        EqualityCase{"DateAndNumber", Value(Value::Date{5}), Value(5), false},
        EqualityCase{"ArraysCompareNumbersByValue", Value(Value::Array{1, "a"}),
                     Value(Value::Array{1.0, "a"}), true},
        EqualityCase{"ArraysOfDifferentLength", Value(Value::Array{1}), Value(Value::Array{1, 1}),
                     false},
        EqualityCase{"DictsCompareNumbersByValue", Value(Value::Dict{{"k", Value(2)}}),
                     Value(Value::Dict{{"k", Value(2.0)}}), true},
        EqualityCase{"DictsWithDifferentKeys", Value(Value::Dict{{"k", Value(2)}}),
                     Value(Value::Dict{{"j", Value(2)}}), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValueConversions, AreLenientBetweenNumbersAndBooleansOnly) {
    EXPECT_EQ(Value(true).intValue(), 1);
    EXPECT_EQ(Value(2.9).intValue(), 2);
    EXPECT_EQ(Value(-2.9).intValue(), -2);
    EXPECT_EQ(Value(3).doubleValue(), 3.0);
    EXPECT_EQ(Value(0.0).boolValue(), false);
    EXPECT_EQ(Value(7).boolValue(), true);
    EXPECT_EQ(Value("1").intValue(), std::nullopt);
    EXPECT_EQ(Value("YES").boolValue(), std::nullopt);
    EXPECT_EQ(Value().doubleValue(), std::nullopt);
    // Out-of-range doubles have no integer value (a cast would be undefined).
    EXPECT_EQ(Value(1e300).intValue(), std::nullopt);
    EXPECT_EQ(Value(std::nan("")).intValue(), std::nullopt);
}

TEST(ValueFind, ReturnsDictionaryMembersOnly) {
    const Value dict(Value::Dict{{"a", Value(1)}});
    ASSERT_NE(dict.find("a"), nullptr);
    EXPECT_EQ(*dict.find("a"), Value(1));
    EXPECT_EQ(dict.find("b"), nullptr);
    EXPECT_EQ(Value(Value::Array{1}).find("a"), nullptr);
}

struct RoundTripCase {
    const char* name;
    Value value;
    friend void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }
};

class JsonRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(JsonRoundTrip, KeepsEveryType) {
    const auto& c = GetParam();
    const std::string json = toJson(c.value);
    std::string error;
    const auto back = fromJson(json, &error);
    ASSERT_TRUE(back.has_value()) << json << ": " << error;
    EXPECT_TRUE(sameTypes(*back, c.value))
        << "sent " << c.value.description() << "\njson " << json << "\ngot " << back->description();
}

Value nested() {
    return Value(Value::Dict{
        {"list", Value(Value::Array{Value(1), Value(1.0), Value("x"), Value(),
                                    Value(Value::Data{0, 255}), Value(Value::Date{1.25})})},
        {"inner", Value(Value::Dict{{"flag", Value(false)}, {"n", Value(-3)}})},
    });
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonRoundTrip,
    ::testing::Values(
        RoundTripCase{"Null", Value()}, RoundTripCase{"True", Value(true)},
        RoundTripCase{"False", Value(false)}, RoundTripCase{"Int", Value(42)},
        RoundTripCase{"IntMin", Value(std::numeric_limits<std::int64_t>::min())},
        RoundTripCase{"IntMax", Value(std::numeric_limits<std::int64_t>::max())},
        RoundTripCase{"IntegralDoubleStaysDouble", Value(1.0)},
        RoundTripCase{"NegativeZeroDouble", Value(-0.0)},
        RoundTripCase{"FractionDouble", Value(0.1)}, RoundTripCase{"HugeDouble", Value(1e300)},
        RoundTripCase{"TinyDouble", Value(5e-324)},
        RoundTripCase{"StringWithEscapes", Value("quote \" back \\ nl \n tab \t \x01")},
        RoundTripCase{"Unicode", Value("caf\u00e9 \u2019 \U0001F600")},
        RoundTripCase{"EmptyData", Value(Value::Data{})},
        RoundTripCase{"DataOfEveryLengthMod3", Value(Value::Data{1, 2, 3, 4, 5})},
        RoundTripCase{"DataTwoBytes", Value(Value::Data{0xfb, 0xff})},
        RoundTripCase{"Date", Value(Value::Date{1600000000.5})},
        RoundTripCase{"NegativeDate", Value(Value::Date{-1.5})},
        RoundTripCase{"EmptyArray", Value(Value::Array{})},
        RoundTripCase{"EmptyDict", Value(Value::Dict{})}, RoundTripCase{"Nested", nested()},
        // A dictionary that looks like the data or date markers must come back a dictionary.
        RoundTripCase{"DictShapedLikeData", Value(Value::Dict{{"$data", Value("AAE=")}})},
        RoundTripCase{"DictShapedLikeDate", Value(Value::Dict{{"$date", Value(3)}})},
        RoundTripCase{"DictShapedLikeEscape",
                      Value(Value::Dict{{"$dict", Value(Value::Dict{{"a", Value(1)}})}})},
        RoundTripCase{"DictWithMarkerAndMore",
                      Value(Value::Dict{{"$data", Value("x")}, {"b", Value(2)}})}),
    [](const auto& info) { return std::string(info.param.name); });

struct ParseCase {
    const char* name;
    const char* json;
    Value expected;
    friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class JsonParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(JsonParse, MapsOrdinaryJsonOneToOne) {
    const auto& c = GetParam();
    std::string error;
    const auto v = fromJson(c.json, &error);
    ASSERT_TRUE(v.has_value()) << error;
    EXPECT_TRUE(sameTypes(*v, c.expected)) << v->description();
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonParse,
    ::testing::Values(
        ParseCase{"IntegerIsInt", "17", Value(17)},
        ParseCase{"FractionIsDouble", "17.0", Value(17.0)},
        ParseCase{"ExponentIsDouble", "1e2", Value(100.0)},
        ParseCase{"NegativeInt", "-5", Value(-5)},
        ParseCase{"BeyondInt64IsDouble", "18446744073709551615", Value(18446744073709551615.0)},
        ParseCase{"DataMarker", R"({"$data":"AAH/"})", Value(Value::Data{0, 1, 255})},
        ParseCase{"DateMarker", R"({"$date":12})", Value(Value::Date{12})},
        ParseCase{"Whitespace", " [ 1 , \"a\" ] ", Value(Value::Array{1, "a"})},
        ParseCase{"DuplicateKeyLastWins", R"({"a":1,"a":2})", Value(Value::Dict{{"a", 2}})},
        ParseCase{"UnicodeEscape", R"("\u00e9\ud83d\ude00")", Value("\u00e9\U0001F600")}),
    [](const auto& info) { return std::string(info.param.name); });

struct MalformedCase {
    const char* name;
    std::string json;
    friend void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }
};

class JsonMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(JsonMalformed, IsRefusedWithAMessage) {
    std::string error;
    EXPECT_FALSE(fromJson(GetParam().json, &error).has_value());
    EXPECT_FALSE(error.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonMalformed,
    ::testing::Values(MalformedCase{"Empty", ""}, MalformedCase{"Unclosed", "{\"a\":1"},
                      MalformedCase{"TrailingComma", "[1,]"},
                      MalformedCase{"SingleQuotes", "{'a':1}"}, MalformedCase{"NaNLiteral", "NaN"},
                      MalformedCase{"TrailingGarbage", "[1] x"}, MalformedCase{"BareWord", "hello"},
                      MalformedCase{"InvalidUtf8", "\"\xff\""},
                      MalformedCase{"BadBase64", R"({"$data":"!!!!"})"},
                      MalformedCase{"NonCanonicalBase64", R"({"$data":"AB=="})"},
                      MalformedCase{"UnpaddedBase64", R"({"$data":"AAE"})"},
                      MalformedCase{"DataNotString", R"({"$data":5})"},
                      MalformedCase{"DateNotNumber", R"({"$date":"today"})"},
                      MalformedCase{"EscapeNotObject", R"({"$dict":[1]})"},
                      MalformedCase{"TooDeep",
                                    std::string(100000, '[') + std::string(100000, ']')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonWrite, UsesTheDocumentedMarkersAndSortedKeys) {
    EXPECT_EQ(
        toJson(Value(Value::Dict{{"b", Value(Value::Data{0, 1})}, {"a", Value(Value::Date{2.5})}})),
        R"({"a":{"$date":2.5},"b":{"$data":"AAE="}})");
    EXPECT_EQ(toJson(Value(1.0)), "1.0");
    EXPECT_EQ(toJson(Value(1)), "1");
}

TEST(JsonWrite, SurvivesStringsThatAreNotUtf8) {
    const std::string json =
        toJson(Value(std::string("a\xff"
                                 "b")));
    const auto back = fromJson(json);
    ASSERT_TRUE(back.has_value()) << json;
    EXPECT_EQ(*back, Value("a\xEF\xBF\xBD"
                           "b"));
}

TEST(ValueDescription, ReadsLikeAPropertyListText) {
    const Value v(Value::Dict{
        {"name", Value("two words")},
        {"id", Value("abc.def")},
        {"list", Value(Value::Array{Value(1), Value(2.5), Value(true)})},
        {"blob", Value(Value::Data{0xde, 0xad, 0xbe, 0xef, 0x01})},
        {"when", Value(Value::Date{0})},
        {"nothing", Value()},
        {"empty", Value(Value::Array{})},
    });
    EXPECT_EQ(v.description(),
              "{\n"
              "    blob = <deadbeef 01>;\n"
              "    empty = ();\n"
              "    id = abc.def;\n"
              "    list = (\n"
              "        1,\n"
              "        2.5,\n"
              "        1\n"
              "    );\n"
              "    name = \"two words\";\n"
              "    nothing = <null>;\n"
              "    when = 1970-01-01 00:00:00 +0000;\n"
              "}");
}

}  // namespace
}  // namespace plat
