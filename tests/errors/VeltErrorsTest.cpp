/*
 * Checks the error constants and the constructors that build errors of the system's domains, and
 * how each error's visible texts are chosen. An error from veltErrorWithCode carries a text set,
 * and for codes with fixed texts, such as 5 and 9 here, those texts win over the description and
 * suggestion passed in. Other codes show the passed texts or the platform's generic sentence. The
 * text set is a shared pointer given at construction, so a VeltError over another table, or
 * another component's Texts subclass, can be swapped in. HTTP errors carry no text set, and the
 * predicates match only when both the domain and the code agree.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "plat/error.h"
#include "plat/localizer.h"
#include "velt/VeltErrors.h"

namespace {

// The platform's generic description, used when neither a fixed text nor a user-information
// description exists; it names the domain and the code, here 2.
constexpr const char* kGeneric2 =
    "The operation couldn\u2019t be completed. (kVeltErrorDomain error 2.)";
constexpr const char* kCode9Description = "The certificate for www.quillon.example is invalid.";
constexpr const char* kCode9Suggestion =
    "It's likely that your configured DNS server is sending a bad response. Try visiting "
    "https://www.quillon.example/ in a web browser.";
// The untranslated key of code 5's suggestion: the brand placeholder is filled in after lookup, so
// a table must hold this key, not the branded text.
constexpr const char* kCode5SuggestionKey =
    "[product] client may have been modified or corrupted. Please download a new copy from "
    "https://www.quillon.example/.";

// Each constant's value is its own name, so an error compared by its domain string matches one
// built here; HTTPErrorDomain's value is HTTP instead.
TEST(ErrorConstants, ValuesEqualTheirNames) {
    EXPECT_STREQ(velt::kVeltErrorDomain, "kVeltErrorDomain");
    EXPECT_STREQ(velt::kVeltValidationErrorDomain, "kVeltValidationErrorDomain");
    EXPECT_STREQ(velt::kVeltAccountStatusKey, "kVeltAccountStatusKey");
    EXPECT_STREQ(velt::kVeltExecutablePath, "kVeltExecutablePath");
    EXPECT_STREQ(velt::HTTPErrorDomain, "HTTP");
    EXPECT_STREQ(velt::HTTPErrorResponseKey, "HTTPErrorResponseKey");
}

// With the process-wide table empty (no bundle here), every text is its own key.
TEST(VeltErrorTexts, FixedTextsWinOverTheUserInformation) {
    // Code 5 has a fixed description and suggestion, so the strings passed in are ignored; with an
    // empty table the suggestion's key shows, with its placeholder replaced by the brand.
    const plat::Error e5 = velt::veltErrorWithCode(5, "another description", "another suggestion");
    EXPECT_EQ(e5.domain(), velt::kVeltErrorDomain);
    EXPECT_EQ(e5.localizedDescription(), "Failed to load necessary components");
    EXPECT_EQ(e5.localizedRecoverySuggestion(),
              "Quillon client may have been modified or corrupted. Please download a new copy "
              "from https://www.quillon.example/.");

    const plat::Error e9 = velt::veltErrorWithCode(9, "ignored", "ignored too");
    EXPECT_EQ(e9.localizedDescription(), kCode9Description);
    EXPECT_EQ(e9.localizedRecoverySuggestion(), kCode9Suggestion);

    // -1 gets the unknown-error text from the velt set even though a description was passed.
    const plat::Error unknown = velt::veltErrorWithCode(-1, "ignored", "kept suggestion");
    EXPECT_EQ(unknown.localizedDescription(), "Quillon encountered an unknown error.");
    // -1 has no fixed suggestion: the user information's one shows.
    EXPECT_EQ(unknown.localizedRecoverySuggestion(), "kept suggestion");
    // With no user information the suggestion is absent, nullopt rather than an empty string.
    EXPECT_EQ(velt::veltErrorWithCode(-1).localizedRecoverySuggestion(), std::nullopt);
}

TEST(VeltErrorTexts, OtherCodesUseTheUserInformationOrTheGenericText) {
    // A bare code-2 error holds no user information, so its description falls through to the
    // generic sentence and it has no suggestion.
    const plat::Error bare = velt::veltErrorWithCode(2);
    EXPECT_TRUE(bare.userInfo().empty());
    EXPECT_EQ(bare.localizedDescription(), kGeneric2);
    EXPECT_EQ(bare.localizedRecoverySuggestion(), std::nullopt);

    // 401 has no fixed text, so the passed strings are stored under the platform's keys and shown
    // as they are.
    const plat::Error described = velt::veltErrorWithCode(401, "Wrong password", "Try again");
    EXPECT_EQ(described.localizedDescription(), "Wrong password");
    EXPECT_EQ(described.localizedRecoverySuggestion(), "Try again");
    EXPECT_EQ(described.userInfo().at(plat::kLocalizedDescriptionKey),
              plat::Value("Wrong password"));
}

TEST(VeltErrorTexts, LookUpTranslationsAndBrandWhereTheTableSays) {
    // The table is keyed by the English texts as written, placeholders included; code 9's
    // suggestion is left out so its fallback can be checked.
    const plat::Localizer german({
        {"Failed to load necessary components", "Komponenten fehlen"},
        {kCode5SuggestionKey, "[product] wurde ver\xc3\xa4ndert."},
        {"[product] encountered an unknown error.", "[product]: unbekannter Fehler."},
        {kCode9Description, "Zertifikat ung\xc3\xbcltig."},
    });
    // The velt text set, built over this table instead of the process-wide one; each error given
    // it looks its texts up here.
    const auto texts = std::make_shared<velt::VeltError>(german);
    EXPECT_EQ(velt::veltErrorWithCode(5, {}, texts).localizedDescription(), "Komponenten fehlen");
    // The translation still holds the placeholder, which is replaced with the brand after lookup.
    EXPECT_EQ(velt::veltErrorWithCode(5, {}, texts).localizedRecoverySuggestion(),
              "Quillon wurde ver\xc3\xa4ndert.");
    EXPECT_EQ(velt::veltErrorWithCode(-1, {}, texts).localizedDescription(),
              "Quillon: unbekannter Fehler.");
    EXPECT_EQ(velt::veltErrorWithCode(9, {}, texts).localizedDescription(),
              "Zertifikat ung\xc3\xbcltig.");
    // Untranslated key: shows itself.
    EXPECT_EQ(velt::veltErrorWithCode(9, {}, texts).localizedRecoverySuggestion(),
              kCode9Suggestion);
}

// Another component brings its own text set through the same constructors.
TEST(VeltErrorTexts, TheTextSetIsAParameter) {
    // A text set that gives only code 5's description and nothing else.
    class FrameworkTexts : public plat::Error::Texts {
      public:
        std::optional<std::string> description(const plat::Error& e) const override {
            return e.code() == 5 ? std::optional<std::string>("framework text") : std::nullopt;
        }
        std::optional<std::string> recoverySuggestion(const plat::Error&) const override {
            return std::nullopt;
        }
    };
    const auto texts = std::make_shared<FrameworkTexts>();
    // invalidExecutableErrorForPath builds a code-5 error, so this set's description shows.
    EXPECT_EQ(velt::invalidExecutableErrorForPath(std::nullopt, texts).localizedDescription(),
              "framework text");
    // The unknown-error text for -1 belongs to the velt set, not to the error, so with this set -1
    // gets the generic sentence.
    EXPECT_EQ(velt::veltErrorWithCode(-1, {}, texts).localizedDescription(),
              "The operation couldn\u2019t be completed. (kVeltErrorDomain error -1.)");
}

TEST(VeltErrorConstructors, InvalidExecutableCarriesThePathWhenGiven) {
    // With a path, the error is code 5 of the velt domain with the path as its only user
    // information, and it carries a text set.
    const plat::Error withPath = velt::invalidExecutableErrorForPath("/opt/Quillon.app/openvpn");
    EXPECT_TRUE(velt::isVeltErrorWithCode(withPath, 5));
    ASSERT_EQ(withPath.userInfo().size(), 1u);
    EXPECT_EQ(withPath.userInfo().at(velt::kVeltExecutablePath),
              plat::Value("/opt/Quillon.app/openvpn"));
    EXPECT_TRUE(withPath.hasFamilyTexts());

    // Without a path the user information stays empty instead of holding an empty path.
    const plat::Error noPath = velt::invalidExecutableErrorForPath(std::nullopt);
    EXPECT_EQ(noPath.code(), 5);
    EXPECT_TRUE(noPath.userInfo().empty());
}

TEST(VeltErrorConstructors, HttpErrorsArePlainErrorsOfTheHttpDomain) {
    const plat::Error notFound =
        velt::httpErrorWithCode(404, {{velt::HTTPErrorResponseKey, plat::Value("HTTP/1.1 404")}});
    EXPECT_EQ(notFound.domain(), "HTTP");
    EXPECT_EQ(notFound.code(), 404);
    // HTTP errors carry no text set, so each description is the generic sentence, even for a code
    // that has fixed texts in the velt domain.
    EXPECT_FALSE(notFound.hasFamilyTexts());
    EXPECT_EQ(notFound.localizedDescription(),
              "The operation couldn\u2019t be completed. (HTTP error 404.)");
    // An HTTP code that is also a fixed-text code of the system's domain gets no fixed text.
    EXPECT_EQ(velt::httpErrorWithCode(5).localizedDescription(),
              "The operation couldn\u2019t be completed. (HTTP error 5.)");
}

// One case: the error, and whether each predicate should accept it; name becomes the instance's
// suffix.
struct TestRow {
    const char* name;
    plat::Error error;
    bool velt2;
    bool http404;
};

class ErrorTests : public ::testing::TestWithParam<TestRow> {};

// Each predicate needs both the domain and the code: the same number in another domain, or another
// number in the right domain, fails.
TEST_P(ErrorTests, RequireDomainAndCode) {
    const TestRow& row = GetParam();
    EXPECT_EQ(velt::isVeltErrorWithCode(row.error, 2), row.velt2);
    EXPECT_EQ(velt::isHttpStatus(row.error, 404), row.http404);
}

// The last argument names each instance after its row, so a failure reads as
// Cases/ErrorTests.RequireDomainAndCode/http_2 and the like.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorTests,
    ::testing::Values(TestRow{"velt_2", velt::veltErrorWithCode(2), true, false},
                      TestRow{"http_2", velt::httpErrorWithCode(2), false, false},
                      TestRow{"velt_404", velt::veltErrorWithCode(404), false, false},
                      TestRow{"http_404", velt::httpErrorWithCode(404), false, true},
                      TestRow{"validation_2", plat::Error(velt::kVeltValidationErrorDomain, 2),
                              false, false},
                      // Made elsewhere (no text set), but still the system's domain.
                      TestRow{"plain_velt_2", plat::Error(velt::kVeltErrorDomain, 2), true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
