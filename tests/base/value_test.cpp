/*
 * Checks Value and its JSON codec: numeric equality across int and double, lenient conversions,
 * member lookup, round trips, read and write rules, and exact output text. Data and dates travel
 * as one-member objects under "$data" and "$date", and a real dictionary that would look like one
 * of these is wrapped in "$dict". A reference built on nlohmann::json checks the codec:
 * RandomValues draws awkward values, the writer must match the reference dump, and plain and
 * damaged texts must be accepted or refused alike, giving the same values. The last tests cover
 * splicing of long string runs and the property-list style description.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "plat/value.h"

namespace plat {
namespace {

// Strict structural equality: the same types all the way down (operator== treats 1 and 1.0 as
// equal, which would hide a codec that turns integers into doubles).
bool sameTypes(const Value& a, const Value& b) {
    // Type is compared first, so an Int and a Double holding the same number differ here even
    // though operator== accepts them. It also guarantees that b.asArray() and b.asDict() below are
    // non-null.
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
        // Members are paired by position, so this relies on two dicts with the same keys iterating
        // in the same order. A differing key fails at the first mismatch.
        for (auto i = x->begin(), j = y.begin(); i != x->end(); ++i, ++j) {
            if (i->first != j->first || !sameTypes(i->second, j->second))
                return false;
        }
        return true;
    }
    // Both sides are the same scalar type here, so operator== compares content alone.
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

// Each pair is checked in both orders because the comparison spans two types, and each direction
// must give the same answer.
TEST_P(ValueEquality, ComparesNumbersByValueAndEverythingElseByTypeAndContent) {
    const auto& c = GetParam();
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.description() << " vs " << c.b.description();
    EXPECT_EQ(c.b == c.a, c.equal) << "equality must be symmetric";
}

// 2^63 as a double. It is one above INT64_MAX, so equality must not round INT64_MAX up to it,
// while -2^63 equals INT64_MIN exactly.
const double kTwo63 = 9223372036854775808.0;

// Numbers compare by value across Int and Double, but Bool, String, Date and Null never equal a
// number. NaN and infinity equal no integer, and containers apply the numeric rule member by
// member.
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

// Doubles truncate toward zero, 2.9 to 2 and -2.9 to -2. Booleans convert to 1 or 0, and numbers
// convert to booleans by being non-zero. Strings and null give nullopt.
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

// find looks up members of a dictionary only: a missing key and a non-dictionary both give
// nullptr.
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

// The check uses sameTypes rather than ==, so a codec that turned 1.0 into 1 or an integer into a
// double would fail here though == would pass.
TEST_P(JsonRoundTrip, KeepsEveryType) {
    const auto& c = GetParam();
    const std::string json = toJson(c.value);
    std::string error;
    const auto back = fromJson(json, &error);
    ASSERT_TRUE(back.has_value()) << json << ": " << error;
    EXPECT_TRUE(sameTypes(*back, c.value))
        << "sent " << c.value.description() << "\njson " << json << "\ngot " << back->description();
}

// One array holds an int and an integral double side by side, with null, data and a date, to check
// that each keeps its own type inside containers.
Value nested() {
    return Value(Value::Dict{
        {"list", Value(Value::Array{Value(1), Value(1.0), Value("x"), Value(),
                                    Value(Value::Data{0, 255}), Value(Value::Date{1.25})})},
        {"inner", Value(Value::Dict{{"flag", Value(false)}, {"n", Value(-3)}})},
    });
}

// The marker-shaped dictionaries are the delicate cases. The writer must wrap a one-member
// dictionary keyed "$data", "$date" or "$dict" so the reader does not turn it into a tag. With a
// second member no wrap is needed, because only single-member objects are read as tags.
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

// Text with no fraction or exponent becomes Int. "17.0" and "1e2" become Double, as does an
// unsigned value beyond int64, and marker objects become Data and Date.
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

// Along with the refusal, the error text must be filled in. Base64 under "$data" must be padded
// and canonical, and a marker holding the wrong kind of value is an error rather than a plain
// member.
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

// Keys come out sorted, "a" before "b", whatever order the dictionary was built in. Integral
// doubles keep a ".0" so 1.0 and 1 stay distinct in the text.
TEST(JsonWrite, UsesTheDocumentedMarkersAndSortedKeys) {
    EXPECT_EQ(
        toJson(Value(Value::Dict{{"b", Value(Value::Data{0, 1})}, {"a", Value(Value::Date{2.5})}})),
        R"({"a":{"$date":2.5},"b":{"$data":"AAE="}})");
    EXPECT_EQ(toJson(Value(1.0)), "1.0");
    EXPECT_EQ(toJson(Value(1)), "1");
}

// Bytes that are not UTF-8 are replaced on write, so the text reads back as a valid string instead
// of being refused.
TEST(JsonWrite, SurvivesStringsThatAreNotUtf8) {
    const std::string json =
        toJson(Value(std::string("a\xff"
                                 "b")));
    const auto back = fromJson(json);
    ASSERT_TRUE(back.has_value()) << json;
    EXPECT_EQ(*back, Value("a\xEF\xBF\xBD"
                           "b"));
}

struct WriteCase {
    const char* name;
    Value value;
    std::string json;
    friend void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }
};

class JsonWriteExact : public ::testing::TestWithParam<WriteCase> {};

TEST_P(JsonWriteExact, WritesTheEstablishedText) {
    EXPECT_EQ(toJson(GetParam().value), GetParam().json);
}

// Integral doubles up to 1e14 print in full with ".0", and from 1e15 in exponent form. Small
// values use at least two exponent digits, and fractions use the shortest digits that read back
// the same. NaN and infinities become null, also inside a date.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonWriteExact,
    ::testing::Values(
        WriteCase{"ShortEscapesAndLowercaseHex", Value(std::string("\b\f\n\r\t\x01\x1f\"\\", 9)),
                  R"("\b\f\n\r\t\u0001\u001f\"\\")"},
        WriteCase{"NulByte", Value(std::string("a\0b", 3)), R"("a\u0000b")"},
        WriteCase{"SlashAndDeleteStayRaw", Value("/\x7f"), "\"/\x7f\""},
        WriteCase{"ValidMultibyteKept", Value("\u00e9\u20ac\U0010FFFF"),
                  "\"\u00e9\u20ac\U0010FFFF\""},
        WriteCase{"LoneContinuationByte", Value("a\x80z"), "\"a\xEF\xBF\xBDz\""},
        WriteCase{"TruncatedAtEnd", Value("a\xE2\x82"), "\"a\xEF\xBF\xBD\""},
        WriteCase{"BrokenSequenceRereadsTheBreakingByte", Value("\xE2\x82z\xC3\xC3\xA9"),
                  "\"\xEF\xBF\xBDz\xEF\xBF\xBD\xC3\xA9\""},
        WriteCase{"OverlongAndSurrogateAndBeyondMax", Value("\xC0\x80\xED\xA0\x80\xF4\x90\x80\x80"),
                  "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF"
                  "\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        WriteCase{"NegativeZero", Value(-0.0), "-0.0"},
        WriteCase{"LargestPlainDouble", Value(1e14), "100000000000000.0"},
        WriteCase{"ExponentFromSixteenDigits", Value(1e15), "1e+15"},
        WriteCase{"SmallFraction", Value(0.0001), "0.0001"},
        WriteCase{"TinyUsesTwoDigitExponent", Value(1e-5), "1e-05"},
        WriteCase{"ShortestDigits", Value(0.1 + 0.2), "0.30000000000000004"},
        WriteCase{"NaNIsNull", Value(std::nan("")), "null"},
        WriteCase{"InfinityIsNull", Value(-std::numeric_limits<double>::infinity()), "null"},
        WriteCase{"DateWithoutTime", Value(Value::Date{std::nan("")}), R"({"$date":null})"},
        WriteCase{"IntegralDate", Value(Value::Date{3}), R"({"$date":3.0})"},
        WriteCase{"EmptyContainers",
                  Value(Value::Array{Value(Value::Array{}), Value(Value::Dict{})}), "[[],{}]"},
        WriteCase{"EscapedDictionary", Value(Value::Dict{{"$date", Value("x")}}),
                  R"({"$dict":{"$date":"x"}})"},
        WriteCase{"KeysEscapedAndSorted", Value(Value::Dict{{"b\n", 1}, {"a", true}}),
                  R"({"a":true,"b\n":1})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReadCase {
    const char* name;
    std::string json;
    std::optional<Value> expected;  // nullopt: refused
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class JsonReadRules : public ::testing::TestWithParam<ReadCase> {};

// A refused case must also leave an error message. Accepted ones are compared for types and then
// by their written text.
TEST_P(JsonReadRules, FollowTheFormat) {
    const auto& c = GetParam();
    std::string error;
    const auto v = fromJson(c.json, &error);
    if (!c.expected) {
        EXPECT_FALSE(v.has_value()) << v->description();
        EXPECT_FALSE(error.empty());
        return;
    }
    ASSERT_TRUE(v.has_value()) << error;
    EXPECT_TRUE(sameTypes(*v, *c.expected)) << v->description();
    // The sign of zero is not visible to sameTypes.
    EXPECT_EQ(toJson(*v), toJson(*c.expected));
}

// depth opening brackets followed by as many closing ones: depth 2 gives "[[]]".
std::string nestedArrays(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

// The Value that nestedArrays(depth) should read as. It starts from the innermost empty array and
// wraps it depth-1 more times, so depth 1 is [] and depth 2 is [[]].
Value nestedArraysValue(int depth) {
    Value v(Value::Array{});
    for (int i = 1; i < depth; ++i) {
        v = Value(Value::Array{std::move(v)});
    }
    return v;
}

// The nesting limit is 512: nestedArrays(512) reads back and 513 is refused. Integers within int64
// stay Int, including -9223372036854775808, and one beyond either end becomes Double. 1e-400
// underflows to 0.0, while 1e400 and 400 nines overflow and are refused. A byte-order mark is
// skipped only when whole and only as the very first bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonReadRules,
    ::testing::Values(
        ReadCase{"ByteOrderMarkSkipped", "\xEF\xBB\xBF[1]", Value(Value::Array{1})},
        ReadCase{"PartialByteOrderMark", "\xEF\xBB[1]", std::nullopt},
        ReadCase{"ByteOrderMarkOnlyAtStart", " \xEF\xBB\xBF[1]", std::nullopt},
        ReadCase{"MinusZeroIsInt", "-0", Value(0)},
        ReadCase{"MinusZeroFractionIsDouble", "-0.0", Value(-0.0)},
        ReadCase{"BelowInt64IsDouble", "-9223372036854775809", Value(-9223372036854775809.0)},
        ReadCase{"BeyondUint64IsDouble", "18446744073709551616", Value(18446744073709551616.0)},
        ReadCase{"Int64MinStaysInt", "-9223372036854775808",
                 Value(std::numeric_limits<std::int64_t>::min())},
        ReadCase{"UnderflowIsZero", "1e-400", Value(0.0)},
        ReadCase{"SubnormalKept", "4.9406564584124654e-324", Value(5e-324)},
        ReadCase{"OverflowRefused", "1e400", std::nullopt},
        ReadCase{"HugeIntegerRefused", std::string(400, '9'), std::nullopt},
        ReadCase{"LeadingZeroRefused", "01", std::nullopt},
        ReadCase{"PlusRefused", "+1", std::nullopt},
        ReadCase{"BareFractionRefused", "1.", std::nullopt},
        ReadCase{"BareExponentRefused", "1e+", std::nullopt},
        ReadCase{"UpperExponent", "2E-1", Value(0.2)},
        ReadCase{"EscapedNul", R"("a\u0000b")", Value(std::string("a\0b", 3))},
        ReadCase{"EscapedSlash", R"("\/")", Value("/")},
        ReadCase{"LoneHighSurrogate", R"("\ud83d")", std::nullopt},
        ReadCase{"LoneLowSurrogate", R"("\ude00")", std::nullopt},
        ReadCase{"HighSurrogateThenOther", R"("\ud83d\u0041")", std::nullopt},
        ReadCase{"ShortUnicodeEscape", R"("\u00e")", std::nullopt},
        ReadCase{"UnknownEscape", R"("\x41")", std::nullopt},
        ReadCase{"RawControlCharacter", "\"a\tb\"", std::nullopt},
        ReadCase{"RawDeleteAllowed", "\"\x7f\"", Value("\x7f")},
        ReadCase{"OverlongUtf8", "\"\xC0\x80\"", std::nullopt},
        ReadCase{"EncodedSurrogate", "\"\xED\xA0\x80\"", std::nullopt},
        ReadCase{"TruncatedUtf8", "\"\xE2\x82\"", std::nullopt},
        ReadCase{"NulOutsideString", std::string("1\0", 2), std::nullopt},
        ReadCase{"OnlyWhitespace", " \n\t\r", std::nullopt},
        ReadCase{"MissingColon", R"({"a" 1})", std::nullopt},
        ReadCase{"NonStringKey", R"({1:2})", std::nullopt},
        ReadCase{"TruncatedLiteral", "tru", std::nullopt},
        ReadCase{"DepthAtTheLimit", nestedArrays(512), nestedArraysValue(512)},
        ReadCase{"DepthBeyondTheLimit", nestedArrays(513), std::nullopt},
        // Tag rules look at the object as it stands after duplicate keys replaced members.
        ReadCase{"ReplacedBadMemberIsForgotten", R"({"a":{"$data":5},"a":1})",
                 Value(Value::Dict{{"a", 1}})},
        ReadCase{"DuplicateMarkerLastWins", R"({"$data":5,"$data":"AAE="})",
                 Value(Value::Data{0, 1})},
        ReadCase{"BadMarkerInArrayRefused", R"([1,{"$date":true}])", std::nullopt},
        ReadCase{"LargeIntegerDate", R"({"$date":18446744073709551615})",
                 Value(Value::Date{18446744073709551615.0})},
        // The escape takes the inner object's members as they are, without reading it as a tag.
        ReadCase{"EscapeKeepsMarkerShapedMembers", R"({"$dict":{"$data":5}})",
                 Value(Value::Dict{{"$data", 5}})},
        ReadCase{"EscapeOfEscape", R"({"$dict":{"$dict":{"a":1}}})",
                 Value(Value::Dict{{"$dict", Value(Value::Dict{{"a", 1}})}})},
        ReadCase{"EscapeStillReadsMemberValues", R"({"$dict":{"$data":{"$date":"x"}}})",
                 std::nullopt},
        ReadCase{"EscapeWithOtherMembersIsPlain", R"({"$dict":[1],"b":2})",
                 Value(Value::Dict{{"$dict", Value(Value::Array{1})}, {"b", 2}})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the codec against the document-tree conversion it replaced ------------------------------
//
// The codec used to convert through nlohmann::json in both directions; these functions are that
// conversion, kept as the reference the direct codec must match for every input.

nlohmann::json referenceTree(const Value& v) {
    using Json = nlohmann::json;
    // Builds the tree the reference writer dumps, following the same marker scheme as the codec,
    // so its dump can be compared byte for byte with toJson.
    switch (v.type()) {
        case Value::Type::Null:
            return nullptr;
        case Value::Type::Bool:
            return *v.asBool();
        case Value::Type::Int:
            return *v.asInt();
        case Value::Type::Double:
            return *v.asDouble();
        case Value::Type::String:
            return *v.asString();
        case Value::Type::Data:
            // base64 through the codec itself is checked by the round trips above.
            return Json::object({{"$data", nlohmann::json::parse(toJson(v))["$data"]}});
        case Value::Type::Date:
            // The date goes in as a plain JSON number. nlohmann writes NaN and infinity as null,
            // matching the "$date":null case in the exact-text table.
            return Json::object({{"$date", v.asDate()->secondsSince1970}});
        case Value::Type::Array: {
            Json a = Json::array();
            for (const auto& e : *v.asArray()) {
                a.push_back(referenceTree(e));
            }
            return a;
        }
        case Value::Type::Dict: {
            Json o = Json::object();
            for (const auto& [key, member] : *v.asDict()) {
                o[key] = referenceTree(member);
            }
            // A dictionary of exactly one member whose key is a marker gets the "$dict" wrap, the
            // same rule the reader uses to tell tags from plain objects. Larger dictionaries are
            // written as they are.
            if (o.size() == 1) {
                const std::string& k = o.begin().key();
                if (k == "$data" || k == "$date" || k == "$dict") {
                    return Json::object({{"$dict", std::move(o)}});
                }
            }
            return o;
        }
    }
    return nullptr;
}

std::string referenceToJson(const Value& v) {
    // Indent -1 gives compact text, ensure_ascii false keeps valid multibyte text raw, and the
    // replace handler substitutes invalid UTF-8 instead of throwing.
    return referenceTree(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Thrown by referenceValue for a malformed marker and caught in referenceFromJson, so marker
// errors end as refusals just like syntax errors.
struct ReferenceError {};

Value referenceValue(const nlohmann::json& j);

// Copies each member through referenceValue without checking the object itself for markers. It
// serves plain objects and the inside of a "$dict" escape, whose member values are still read and
// may be tags.
Value::Dict referenceMembers(const nlohmann::json& j) {
    Value::Dict d;
    for (auto it = j.begin(); it != j.end(); ++it) {
        d.emplace(it.key(), referenceValue(it.value()));
    }
    return d;
}

Value referenceValue(const nlohmann::json& j) {
    using Json = nlohmann::json;
    switch (j.type()) {
        case Json::value_t::boolean:
            return Value(j.get<bool>());
        case Json::value_t::number_integer:
            return Value(j.get<std::int64_t>());
        // Unsigned numbers that fit int64 become Int. Larger ones, up to 2^64-1, become Double, as
        // in the codec's BeyondInt64IsDouble case.
        case Json::value_t::number_unsigned: {
            auto u = j.get<std::uint64_t>();
            return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? Value(static_cast<std::int64_t>(u))
                       : Value(static_cast<double>(u));
        }
        case Json::value_t::number_float:
            return Value(j.get<double>());
        case Json::value_t::string:
            return Value(j.get<std::string>());
        case Json::value_t::array: {
            Value::Array a;
            for (const auto& e : j) {
                a.push_back(referenceValue(e));
            }
            return Value(std::move(a));
        }
        case Json::value_t::object: {
            // Only a single-member object can be a tag, so {"$data":"x","b":2} stays a plain
            // dictionary.
            if (j.size() == 1) {
                const auto it = j.begin();
                if (it.key() == "$data") {
                    if (!it.value().is_string()) {
                        throw ReferenceError{};
                    }
                    // Decoding is the codec's own base64; only the shape rule is compared here.
                    auto v = fromJson(j.dump());
                    // A decode failure in the codec, such as bad base64, becomes a refusal through
                    // ReferenceError.
                    if (!v) {
                        throw ReferenceError{};
                    }
                    return *v;
                }
                if (it.key() == "$date") {
                    if (!it.value().is_number()) {
                        throw ReferenceError{};
                    }
                    // get<double> also takes integer and unsigned numbers, so {"$date":12} gives a
                    // date of 12.0 and 2^64-1 a very large date.
                    return Value(Value::Date{it.value().get<double>()});
                }
                // The escape must hold an object. Its members are taken as plain members, so a
                // marker-shaped member inside stays a member, but each member value is still read
                // and may itself be a tag.
                if (it.key() == "$dict") {
                    if (!it.value().is_object()) {
                        throw ReferenceError{};
                    }
                    return Value(referenceMembers(it.value()));
                }
            }
            return Value(referenceMembers(j));
        }
        // Reached for the remaining JSON types, among them null, which maps to the null Value.
        default:
            return Value();
    }
}

// Counts bracket depth outside strings before parsing and refuses more than 512 open levels, so
// the reference and the codec share one limit. A backslash marks the next byte as escaped, so an
// escaped quote does not end a string.
std::optional<Value> referenceFromJson(const std::string& text) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > 512) {
                return std::nullopt;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    // Any nlohmann parse error, such as trailing text or invalid UTF-8, and any marker error both
    // end as nullopt.
    try {
        return referenceValue(nlohmann::json::parse(text));
    } catch (const nlohmann::json::exception&) {
    } catch (const ReferenceError&) {
    }
    return std::nullopt;
}

// Random values biased towards the awkward: reserved keys, bytes that are not UTF-8, control
// characters, doubles from raw bit patterns (NaN, infinities, subnormals), integer extremes.
class RandomValues {
  public:
    // The generator is seeded, so each run draws the same sequence and any failure repeats
    // exactly.
    explicit RandomValues(std::uint32_t seed) : rng_(seed) {}

    Value value(int depth) {
        // Below depth 4 all nine kinds can come up. From depth 4 on, only kinds 0 to 6 can, which
        // excludes arrays and dicts and so bounds the nesting.
        switch (pick(depth > 3 ? 7 : 9)) {
            case 0:
                return Value();
            case 1:
                return Value(pick(2) == 0);
            case 2: {
                static const std::int64_t kInts[] = {0,
                                                     -1,
                                                     1,
                                                     std::numeric_limits<std::int64_t>::max(),
                                                     std::numeric_limits<std::int64_t>::min(),
                                                     9007199254740993};
                // Half the draws come from the fixed extremes, including 2^53+1, which a double
                // cannot hold exactly. The other half spread around zero by subtracting 2^31 from
                // a 32-bit draw.
                return pick(2) == 0 ? Value(kInts[pick(6)])
                                    : Value(static_cast<std::int64_t>(rng_()) - (1LL << 31));
            }
            case 3: {
                // Two 32-bit draws fill all 64 bits of a double, so NaNs, infinities and
                // subnormals come up. The other two choices give listed awkward values or
                // multiples of 1/8 below 12500, which print exactly.
                std::uint64_t bits = (std::uint64_t{rng_()} << 32) | rng_();
                double d;
                std::memcpy(&d, &bits, sizeof d);
                static const double kDoubles[] = {
                    1.0, -0.0, 0.1, 1e15, 1e14, 123456.789, 1e-7, 5e-324, 1.7976931348623157e308};
                switch (pick(3)) {
                    case 0:
                        return Value(d);
                    case 1:
                        return Value(kDoubles[pick(9)]);
                    default:
                        return Value(static_cast<double>(static_cast<int>(rng_() % 100000)) / 8);
                }
            }
            case 4:
                return Value(string());
            case 5: {
                // 0 to 6 random bytes, covering every length modulo 3 and so each base64 padding
                // form.
                Value::Data d(pick(7));
                for (auto& b : d) {
                    b = static_cast<std::uint8_t>(rng_());
                }
                return Value(std::move(d));
            }
            case 6:
                // One date with a fraction and one negative integral date, both exercising the
                // ".0" and sign handling of dates.
                return Value(Value::Date{pick(2) == 0 ? 1600000000.25 : -3.0});
            case 7: {
                Value::Array a;
                for (unsigned n = pick(4); n > 0; --n) {
                    a.push_back(value(depth + 1));
                }
                return Value(std::move(a));
            }
            default: {
                // Keys are often markers or empty, so one-member dicts that need the "$dict" wrap
                // come up often. insert_or_assign lets a repeated key replace the earlier member,
                // so a dict may hold fewer members than were drawn.
                static const char* kKeys[] = {"$data", "$date", "$dict", "a", "b", ""};
                Value::Dict d;
                for (unsigned n = pick(4); n > 0; --n) {
                    d.insert_or_assign(pick(3) == 0 ? string() : std::string(kKeys[pick(6)]),
                                       value(depth + 1));
                }
                return Value(std::move(d));
            }
        }
    }

    // Returns a value in [0, n). n must be non-zero, which is why the damaging loop below skips
    // empty texts.
    unsigned pick(unsigned n) { return rng_() % n; }

    // Concatenates 0 to 5 pieces that mix escapes, control bytes, delete, valid multibyte text and
    // invalid sequences. Index 18 appends a single NUL byte, which a C-string piece cannot carry.
    std::string string() {
        static const char* kPieces[] = {"a",
                                        "Z ",
                                        "\"",
                                        "\\",
                                        "/",
                                        "\n",
                                        "\x01",
                                        "\x1f",
                                        "\x7f",
                                        "\xc3\xa9",
                                        "\xe2\x82\xac",
                                        "\xf0\x9f\x98\x80",
                                        "\xff",
                                        "\x80",
                                        "\xe2\x82",
                                        "\xc0\xaf",
                                        "\xed\xa0\x80",
                                        "\xf4\x90\x80\x80",
                                        std::string(1, '\0').c_str()};
        std::string s;
        for (unsigned n = pick(6); n > 0; --n) {
            unsigned i = pick(19);
            s += i == 18 ? std::string(1, '\0') : std::string(kPieces[i]);
        }
        return s;
    }

    std::mt19937& rng() { return rng_; }

  private:
    std::mt19937 rng_;
};

// 3000 random values; the first difference between toJson and the reference dump stops the test
// and shows that value's description.
TEST(JsonCodec, WritesWhatTheTreeConversionWrote) {
    RandomValues random(20240601);
    for (int i = 0; i < 3000; ++i) {
        const Value v = random.value(0);
        ASSERT_EQ(toJson(v), referenceToJson(v)) << v.description();
    }
}

TEST(JsonCodec, ReadsWhatTheTreeConversionRead) {
    // Texts from the writer, then the same texts damaged: bytes replaced, dropped, duplicated,
    // cut short. Both readers must agree on refusal and on the value, type for type.
    RandomValues random(7);
    // The replacement bytes include structure characters, digits, number signs, literal letters,
    // whitespace, byte-order-mark bytes and invalid UTF-8, so damage often keeps text almost
    // valid.
    static const char kNoise[] = "{}[]\",:\\0123456789-+.eEtrufalsn $\xef\xbb\xbf\x80\x01";
    // Fixed texts for the delicate reading rules: the byte-order mark, a replaced bad member, an
    // escape, overflow, number edge cases, surrogate pairs and both sides of the depth limit.
    std::vector<std::string> texts = {"\xEF\xBB\xBF{\"a\":1}",
                                      R"({"a":{"$data":5},"a":1})",
                                      R"({"$dict":{"$date":"x"}})",
                                      R"([1e400,1])",
                                      "[-0,-0.0,1E+2,18446744073709551615,-9223372036854775809]",
                                      R"("\ud83d\ude00\u00e9\/")",
                                      nestedArrays(512),
                                      nestedArrays(513)};
    for (int i = 0; i < 600; ++i) {
        texts.push_back(toJson(random.value(0)));
    }
    // Only the texts present before this loop are damaged; the copies appended inside it are not
    // damaged again.
    std::size_t damaged = texts.size();
    for (std::size_t i = 0; i < damaged; ++i) {
        // Six copies per text, cycling through replace, erase, duplicate and truncate. Empty texts
        // are skipped because pick(0) would divide by zero.
        for (int k = 0; k < 6 && !texts[i].empty(); ++k) {
            std::string t = texts[i];
            const std::size_t at = random.pick(static_cast<unsigned>(t.size()));
            switch (k % 4) {
                case 0:
                    t[at] = kNoise[random.pick(sizeof kNoise - 1)];
                    break;
                case 1:
                    t.erase(at, 1);
                    break;
                case 2:
                    t.insert(at, 1, t[at]);
                    break;
                default:
                    // Cuts the text at a random point, possibly down to nothing.
                    t.resize(at);
            }
            texts.push_back(std::move(t));
        }
    }
    // accepted counts texts both readers took; the rest were refused by both, since a disagreement
    // has already stopped the test.
    int accepted = 0;
    for (const auto& text : texts) {
        std::string error;
        const auto got = fromJson(text, &error);
        const auto want = referenceFromJson(text);
        ASSERT_EQ(got.has_value(), want.has_value()) << "text: " << text << "\nerror: " << error;
        if (!got) {
            EXPECT_FALSE(error.empty()) << text;
            continue;
        }
        ++accepted;
        // Both the types and the written text are compared; the text also tells -0.0 from 0.0.
        ASSERT_TRUE(sameTypes(*got, *want)) << text;
        ASSERT_EQ(toJson(*got), toJson(*want)) << text;
    }
    // Both outcomes must be well represented for the comparison to mean anything.
    EXPECT_GT(accepted, 700);
    // Each of the 608 base texts gets up to six damaged copies, so refusals should far outnumber
    // the 1000 required here.
    EXPECT_GT(static_cast<int>(texts.size()) - accepted, 1000);
}

// Long strings are scanned several bytes at a time: a byte that needs care must be found at every
// position of a run, in both directions.
TEST(JsonCodec, FindsSpecialBytesAtEveryPositionOfLongStrings) {
    // The special bytes are those the string scanner must stop at: quote, backslash, control
    // bytes, delete, a multibyte sequence, an invalid byte and NUL.
    const std::vector<std::string> specials = {
        "\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xff", std::string(1, '\0')};
    // Lengths 1 to 40 with each special at every position, so each offset within a multi-byte
    // scanning step is reached.
    for (std::size_t length = 1; length <= 40; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            for (const auto& special : specials) {
                std::string s(length, 'a');
                s.replace(at, 1, special);
                const Value v(s);
                const std::string text = toJson(v);
                ASSERT_EQ(text, referenceToJson(v)) << length << " " << at;
                const auto back = fromJson(text);
                ASSERT_TRUE(back.has_value()) << text;
                ASSERT_EQ(*back, *referenceFromJson(text)) << text;
                // "\xff" is replaced on write, so its text only matches the reference reading, not
                // the original value.
                if (special != "\xff") {
                    EXPECT_EQ(*back, v) << text;
                }
            }
        }
    }
}

// The splicing writer leaves long plain runs out of its text and lists them: put back in their
// places, they give the very text the copying writer makes, whatever breaks the runs and wherever.
TEST(JsonCodec, SplicedTextPutTogetherIsTheCopiedText) {
    // Runs shorter than kJsonSpliceMin stay in the text. A run of at least that length is left out
    // and listed as a splice with its offset.
    const std::size_t min = kJsonSpliceMin;
    // A long run with `special` at each of `at`.
    auto broken = [](std::size_t length, const std::vector<std::size_t>& at, const char* special) {
        std::string s(length, 'r');
        for (std::size_t i : at) {
            s.replace(i, 1, special);
        }
        return s;
    };
    struct Case {
        const char* what;
        Value value;
        std::size_t splices;
    };
    // An escape at position min-1 leaves runs of min-1 and 1 bytes, neither long enough, hence 0
    // splices. In the container case the three strings give three splices, while the base64 of the
    // data adds none.
    const std::vector<Case> cases = {
        {"short string", Value(std::string(min - 1, 'a')), 0},
        {"run of the size", Value(std::string(min, 'a')), 1},
        {"escape first", Value(broken(min + 1, {0}, "\"")), 1},
        {"escape last", Value(broken(min + 1, {min}, "\n")), 1},
        {"escape between two runs", Value(broken(2 * min + 1, {min}, "\\")), 2},
        {"run one short of the size", Value(broken(min + 1, {min - 1}, "\t")), 0},
        {"UTF-8 between runs", Value(broken(3 * min + 10, {min, 2 * min + 2}, "\xc3\xa9")), 3},
        {"invalid UTF-8", Value(broken(2 * min, {min}, "\xff")), 1},
        {"strings in arrays and dicts",
         Value(Value::Array{Value(std::string(min, 'x')), Value(1),
                            Value(Value::Dict{{"k", Value(std::string(min + 5, 'y'))},
                                              {"$data", Value(std::string(min, 'z'))}}),
                            Value(Value::Data(min, 0x41))}),
         3},
    };
    for (const auto& c : cases) {
        std::string text = "prefix";
        std::vector<JsonSplice> splices;
        // appendJson appends to text that already holds "prefix", so splice offsets are positions
        // in the whole buffer, not in the JSON alone.
        appendJson(text, c.value, splices);
        EXPECT_EQ(splices.size(), c.splices) << c.what;
        std::string whole;
        std::size_t at = 0;
        // Offsets must not go backwards. The text up to each offset is copied, the splice's bytes
        // are inserted, and copying resumes at that same offset, since the spliced bytes are
        // absent from text.
        for (const auto& splice : splices) {
            EXPECT_GE(splice.bytes.size(), min) << c.what;
            ASSERT_GE(splice.offset, at) << c.what;
            whole.append(text, at, splice.offset - at);
            whole.append(splice.bytes);
            at = splice.offset;
        }
        // The tail after the last splice, or all of the text when there are none.
        whole.append(text, at);
        EXPECT_EQ(whole, "prefix" + toJson(c.value)) << c.what;
    }
}

// Keys are sorted, and data is written in hex in groups of four bytes. Booleans appear as 1, null
// as <null> and dates as a UTC timestamp text. Strings are quoted only when they hold characters
// such as a space, so abc.def stays bare.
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
