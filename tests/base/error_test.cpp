/*
 * Checks how plat::Error builds its texts and how it travels as a Value. A description comes first
 * from a family Texts object attached to the error, then from a string under the localized
 * description key in the user information, and last from a generic sentence that names the domain
 * and code. toValue() writes the fields domain, code and userInfo. fromValue() reads them back,
 * also after a JSON round trip, and refuses any value of the wrong shape.
 */
#include <gtest/gtest.h>

#include "plat/error.h"

namespace plat {
namespace {

TEST(Error, GenericDescriptionNamesDomainAndCode) {
    // With no texts given, the generic sentence carries the domain and the code, including a
    // negative one.
    EXPECT_EQ(Error("VeltErrorDomain", -3).localizedDescription(),
              "The operation couldn\xE2\x80\x99t be completed. (VeltErrorDomain error -3.)");
    // There is no generic recovery suggestion; without texts the result is std::nullopt.
    EXPECT_EQ(Error("HTTP", 404).localizedRecoverySuggestion(), std::nullopt);
}

TEST(Error, UserInformationTextsAreUsedWhenPresent) {
    const Error e("D", 1,
                  {{kLocalizedDescriptionKey, Value("Bad thing")},
                   {kLocalizedRecoverySuggestionKey, Value("Try again")}});
    EXPECT_EQ(e.localizedDescription(), "Bad thing");
    EXPECT_EQ(e.localizedRecoverySuggestion(), "Try again");
    // A description that is not a string does not count.
    EXPECT_EQ(Error("D", 2, {{kLocalizedDescriptionKey, Value(5)}}).localizedDescription(),
              "The operation couldn\xE2\x80\x99t be completed. (D error 2.)");
}

// A family that knows code 1 only.
class FamilyTexts : public Error::Texts {
  public:
    // Returning std::nullopt for any other code makes the error fall back to its user information.
    std::optional<std::string> description(const Error& error) const override {
        if (error.code() == 1)
            return "Family text";
        return std::nullopt;
    }
    std::optional<std::string> recoverySuggestion(const Error& error) const override {
        if (error.code() == 1)
            return "Family advice";
        return std::nullopt;
    }
};

TEST(Error, FamilyTextsWinAndFallBackToUserInformation) {
    auto texts = std::make_shared<FamilyTexts>();
    const Value::Dict info{{kLocalizedDescriptionKey, Value("Info text")}};
    const Error known("D", 1, info, texts);
    // Same user information as known but a code the family does not know, so the fallback path is
    // used.
    const Error unknown("D", 2, info, texts);
    EXPECT_TRUE(known.hasFamilyTexts());
    EXPECT_FALSE(Error("D", 1, info).hasFamilyTexts());
    EXPECT_EQ(known.localizedDescription(), "Family text");
    EXPECT_EQ(known.localizedRecoverySuggestion(), "Family advice");
    EXPECT_EQ(unknown.localizedDescription(), "Info text");
    // The fallback finds no suggestion because info holds only a description.
    EXPECT_EQ(unknown.localizedRecoverySuggestion(), std::nullopt);
    const Error copy = known;  // copies share the family
    EXPECT_EQ(copy.localizedDescription(), "Family text");
}

TEST(Error, CrossesAProcessBoundaryAsValueAndJson) {
    const Error e("VeltErrorDomain", 12,
                  {{kLocalizedDescriptionKey, Value("Text")},
                   {kUnderlyingErrorKey, Error("HTTP", 500).toValue()}});
    const Value v = e.toValue();
    EXPECT_EQ(*v.find("domain"), Value("VeltErrorDomain"));
    EXPECT_EQ(*v.find("code"), Value(12));
    ASSERT_NE(v.find("userInfo"), nullptr);

    // Writes the value as JSON text and parses it again, as it would cross a process boundary.
    const auto json = fromJson(toJson(v));
    ASSERT_TRUE(json.has_value());
    const auto back = Error::fromValue(*json);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->domain(), "VeltErrorDomain");
    EXPECT_EQ(back->code(), 12);
    EXPECT_EQ(back->localizedDescription(), "Text");
    // The underlying error comes back as a plain Value inside userInfo and needs its own
    // fromValue.
    const auto underlying = Error::fromValue(back->userInfo().at(kUnderlyingErrorKey));
    ASSERT_TRUE(underlying.has_value());
    EXPECT_EQ(underlying->code(), 500);
}

struct BadValueCase {
    const char* name;
    Value value;
    // Lets gtest print the row's name instead of the Value's bytes when a case fails.
    friend void PrintTo(const BadValueCase& c, std::ostream* os) { *os << c.name; }
};

class ErrorFromBadValue : public ::testing::TestWithParam<BadValueCase> {};

TEST_P(ErrorFromBadValue, IsRefused) {
    EXPECT_EQ(Error::fromValue(GetParam().value), std::nullopt);
}

// Each row breaks exactly one rule: the value must be a dictionary with a string domain and a
// whole-number code, and userInfo, if present, must be a dictionary.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorFromBadValue,
    ::testing::Values(
        BadValueCase{"NotADict", Value("error")},
        BadValueCase{"NoDomain", Value(Value::Dict{{"code", Value(1)}})},
        BadValueCase{"DomainNotString", Value(Value::Dict{{"domain", Value(1)}, {"code", 1}})},
        BadValueCase{"NoCode", Value(Value::Dict{{"domain", Value("D")}})},
        BadValueCase{"CodeString", Value(Value::Dict{{"domain", Value("D")}, {"code", "1"}})},
        BadValueCase{"CodeFraction", Value(Value::Dict{{"domain", Value("D")}, {"code", 1.5}})},
        BadValueCase{"CodeBool", Value(Value::Dict{{"domain", Value("D")}, {"code", true}})},
        BadValueCase{
            "UserInfoNotDict",
            Value(Value::Dict{{"domain", Value("D")}, {"code", 1}, {"userInfo", Value("x")}})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Error, FromValueTakesAnIntegralDoubleCodeAndMissingUserInfo) {
    // Unlike 1.5 in the table, 7.0 has no fraction and is accepted as code 7.
    const auto e = Error::fromValue(Value(Value::Dict{{"domain", Value("D")}, {"code", 7.0}}));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->code(), 7);
    EXPECT_TRUE(e->userInfo().empty());
}

}  // namespace
}  // namespace plat
