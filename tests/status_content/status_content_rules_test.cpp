// The rule table: status combinations and what the content shows for each (icon, colour family,
// message runs, short message, help, whether the change animates, loading), covering every rule,
// the order between rules that overlap, signed-out content, the network phrase's forms and names
// that must stay text.

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "plat/localizer.h"
#include "plat/notification_center.h"
#include "plat/run_loop.h"
#include "qlnkit/QLKClientStatusContent.h"
#include "status_fixture.h"

namespace velt {
namespace {

using testing::TestClientStatus;
using Family = std::shared_ptr<const QLKClientStatusColorFamily>
    QLKClientStatusContent::SharedColorFamilies::*;

// Builds an expected run in the normal style: the text with only the normal template attribute set
// to true. Runs compare equal only when both the text and the attributes match.
QLKAttributedRun N(std::string text) {
    return {std::move(text), {{QLKTemplateNormalAttribute, true}}};
}
// Builds an expected run in the strong style, the form the rules' messages give the network's
// name, the region and the word "secured".
QLKAttributedRun S(std::string text) {
    return {std::move(text), {{QLKTemplateStrongAttribute, true}}};
}

// One case of the rule table: the status to evaluate, what the content must show for it, and
// whether the user is signed in.
struct Row {
    const char* name;
    // Each entry is put over the fixture's default with insert_or_assign, so an empty dictionary
    // means the fixture's connected, untrusted Wi-Fi network named Home with the tunnel off. A
    // null entry sets the key to null rather than removing it.
    plat::Value::Dict status;  // over TestClientStatus's values
    // Compared with statusIcon(); the rows use 0 to 5, and every signed-out row expects 3.
    std::uint64_t icon;
    // The test follows this member pointer into sharedColorFamilies() and compares shared
    // pointers, so the content must hand out the shared instance itself, not an equal copy.
    Family family;  // nullptr: none
    // nullopt requires the content to have no message at all, which only the refreshing rows
    // expect; otherwise the runs must match exactly, run by run.
    std::optional<std::vector<QLKAttributedRun>> message;
    std::optional<std::string> shortMessage;
    const char* help;
    // Defaults: a change animates, nothing loads and the user is signed in. Rows list these only
    // where they differ, in field order, so the refreshing rows give true, true and the signed-out
    // rows give animate, then false, false.
    bool animate = true;
    bool loading = false;
    bool signedIn = true;
};

// Makes gtest print a row as its name in failure messages instead of a dump of its bytes.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// Each case runs as its own test, so the order here does not matter; the order between rules shows
// in the overlapping rows instead. Refreshing wins even while the status is not ready. No
// connectivity wins over a captive portal and a connecting tunnel. A portal wins over a blocked,
// connecting tunnel, and a blocked tunnel wins over connecting. The locked state changes only an
// untrusted network's text. Status 9 falls through to the last rule. Signed out, only the icon and
// family change.
const Row kRows[] = {
    // Rule 1 and what it wins over.
    {"Refreshing",
     {{"veltConnectionStatus", 3}},
     4,
     &QLKClientStatusContent::SharedColorFamilies::blue,
     std::nullopt,
     std::nullopt,
     kHelpItemVeltConnecting,
     true,
     true},
    {"RefreshingWhileNotReadyIsRefreshing",
     {{"veltConnectionStatus", 3}, {"isClientStatusReady", false}},
     4,
     &QLKClientStatusContent::SharedColorFamilies::blue,
     std::nullopt,
     std::nullopt,
     kHelpItemVeltConnecting,
     true,
     true},
    // Rule 2: no family of its own, quiet.
    {"NotReadyIsLoading",
     {{"isClientStatusReady", false}, {"networkConnectivity", 0}},
     4,
     nullptr,
     std::vector{N("Loading")},
     "Loading...",
     kHelpItemLearnMore,
     false},
    // Rule 3 and what it wins over.
    {"NoInternet",
     {{"networkConnectivity", 0}},
     0,
     &QLKClientStatusContent::SharedColorFamilies::gray,
     std::vector{N("No Internet")},
     "No Internet",
     kHelpItemNoInternet},
    {"NoInternetBehindPortalIsNoInternet",
     {{"networkConnectivity", 0}, {"isBehindCaptivePortal", true}, {"veltConnectionStatus", 1}},
     0,
     &QLKClientStatusContent::SharedColorFamilies::gray,
     std::vector{N("No Internet")},
     "No Internet",
     kHelpItemNoInternet},
    // Rules 4 to 6.
    {"BrokenInternet",
     {{"networkConnectivity", 1}},
     0,
     &QLKClientStatusContent::SharedColorFamilies::gray,
     std::vector{N("Connected to "), S("Home"),
                 N(", an untrusted Wi-Fi network, but the Internet is not responding.")},
     "Broken Internet",
     kHelpItemBrokenInternet},
    {"BrokenInternetBehindPortal",
     {{"networkConnectivity", 1}, {"isBehindCaptivePortal", true}},
     0,
     &QLKClientStatusContent::SharedColorFamilies::gray,
     std::vector{N("Connected to "), S("Home"),
                 N(", an untrusted Wi-Fi network, but additional network login is required.")},
     "Captive portal",
     kHelpItemCaptivePortal},
    {"PortalOnAWorkingNetworkBeforeBlockedAndConnecting",
     {{"isBehindCaptivePortal", true}, {"isVeltBlocked", true}, {"veltConnectionStatus", 1}},
     0,
     &QLKClientStatusContent::SharedColorFamilies::gray,
     std::vector{N("Connected to "), S("Home"),
                 N(", an untrusted Wi-Fi network, but additional network login is required.")},
     "Captive portal",
     kHelpItemCaptivePortal},
    {"FlagsGivenAsNumbersMatchAsFlags",
     {{"isBehindCaptivePortal", 1}, {"isClientStatusReady", 1}},
     0,
     &QLKClientStatusContent::SharedColorFamilies::gray,
     std::vector{N("Connected to "), S("Home"),
                 N(", an untrusted Wi-Fi network, but additional network login is required.")},
     "Captive portal",
     kHelpItemCaptivePortal},
    // Rule 7, before connecting.
    {"BlockedWhileConnecting",
     {{"isVeltBlocked", true}, {"veltConnectionStatus", 1}},
     0,
     &QLKClientStatusContent::SharedColorFamilies::gray,
     std::vector{N("Connected to "), S("Home"),
                 N(", an untrusted Wi-Fi network, but Quillon appears to be blocked.")},
     "Quillon is blocked",
     kHelpItemVeltBlocked},
    // Rule 8.
    {"Connecting",
     {{"veltConnectionStatus", 1}, {"networkTrust", 3}},
     4,
     &QLKClientStatusContent::SharedColorFamilies::blue,
     std::vector{N("Connected to "), S("Home"),
                 N(", a trusted Wi-Fi network. Quillon is establishing a secure connection.")},
     "Connecting",
     kHelpItemVeltConnecting},
    // Rules 9 and 10.
    {"UntrustedAndLocked",
     {{"isOverveltEngaged", true}},
     1,
     &QLKClientStatusContent::SharedColorFamilies::red,
     std::vector{N("Connected to "), S("Home"),
                 N(", an untrusted Wi-Fi network. Quillon is blocking unsafe network access.")},
     "Untrusted network",
     kHelpItemUntrustedNoVelt},
    {"Untrusted",
     {},
     1,
     &QLKClientStatusContent::SharedColorFamilies::red,
     std::vector{N("Connected to "), S("Home"), N(", an untrusted Wi-Fi network.")},
     "Untrusted network",
     kHelpItemUntrustedNoVelt},
    {"TrustedAndLockedIsTrusted",
     {{"isOverveltEngaged", true}, {"networkTrust", 1}},
     3,
     &QLKClientStatusContent::SharedColorFamilies::green,
     std::vector{N("Connected to "), S("Home"), N(", a trusted Wi-Fi network.")},
     "Trusted network",
     kHelpItemAboutTrust},
    // Rule 11, with and without a region.
    {"SecuredOnUntrustedViaRegion",
     {{"veltConnectionStatus", 2}, {"destination", "Paris"}},
     5,
     &QLKClientStatusContent::SharedColorFamilies::blue,
     std::vector{N("Connected to "), S("Home"), N(", an untrusted Wi-Fi network, and "),
                 S("secured"), N(" with Quillon via "), S("Paris"), N(".")},
     "Secured with Quillon",
     kHelpItemAboutTrust},
    {"SecuredOnUntrustedFastestRegion",
     {{"veltConnectionStatus", 2}},
     5,
     &QLKClientStatusContent::SharedColorFamilies::blue,
     std::vector{N("Connected to "), S("Home"), N(", an untrusted Wi-Fi network, and "),
                 S("secured"), N(" with Quillon.")},
     "Secured with Quillon",
     kHelpItemAboutTrust},
    // Rules 12 and 13.
    {"TrustedEthernetHasNoNameAndNoComma",
     {{"networkKind", 3}, {"networkName", nullptr}, {"networkTrust", 2}},
     3,
     &QLKClientStatusContent::SharedColorFamilies::green,
     std::vector{N("Connected to a trusted Ethernet network.")},
     "Trusted network",
     kHelpItemAboutTrust},
    {"SecuredOnTrusted",
     {{"veltConnectionStatus", 2}, {"networkTrust", 1}},
     5,
     &QLKClientStatusContent::SharedColorFamilies::blue,
     std::vector{N("Connected to "), S("Home"), N(", a trusted Wi-Fi network, and "), S("secured"),
                 N(" with Quillon.")},
     "Secured with Quillon",
     kHelpItemTrustedVelt},
    // Rule 14.
    {"UnknownConnectionStatus",
     {{"veltConnectionStatus", 9}},
     2,
     &QLKClientStatusContent::SharedColorFamilies::orange,
     std::vector{N("Connected to "), S("Home"),
                 N(", an untrusted Wi-Fi network. Quillon can't determine its status.")},
     "Unknown Status",
     kHelpItemLearnMore},
    // Signed out: icon 3 and black whatever matched; the rule's texts stay.
    {"SignedOutUntrusted",
     {},
     3,
     &QLKClientStatusContent::SharedColorFamilies::black,
     std::vector{N("Connected to "), S("Home"), N(", an untrusted Wi-Fi network.")},
     "Untrusted network",
     kHelpItemUntrustedNoVelt,
     true,
     false,
     false},
    {"SignedOutLoading",
     {{"isClientStatusReady", false}},
     3,
     &QLKClientStatusContent::SharedColorFamilies::black,
     std::vector{N("Loading")},
     "Loading...",
     kHelpItemLearnMore,
     false,
     false,
     false},
    // The network phrase's forms.
    {"WiFiWithoutName",
     {{"networkName", nullptr}},
     1,
     &QLKClientStatusContent::SharedColorFamilies::red,
     std::vector{N("Connected to an untrusted Wi-Fi network.")},
     "Untrusted network",
     kHelpItemUntrustedNoVelt},
    {"WiFiWithEmptyName",
     {{"networkName", ""}},
     1,
     &QLKClientStatusContent::SharedColorFamilies::red,
     std::vector{N("Connected to an untrusted Wi-Fi network.")},
     "Untrusted network",
     kHelpItemUntrustedNoVelt},
    {"NamedCellular",
     {{"networkKind", 2}, {"networkName", "Carrier"}},
     1,
     &QLKClientStatusContent::SharedColorFamilies::red,
     std::vector{N("Connected to "), S("Carrier"), N(", an untrusted cellular network.")},
     "Untrusted network",
     kHelpItemUntrustedNoVelt},
    {"OtherKindShowsNeitherNameNorKind",
     {{"networkKind", 4}, {"networkName", "tun0"}},
     1,
     &QLKClientStatusContent::SharedColorFamilies::red,
     std::vector{N("Connected to an untrusted network.")},
     "Untrusted network",
     kHelpItemUntrustedNoVelt},
};

// Fixture for the table: before any test of the suite it obtains the main run loop, which every
// content in these tests is given.
class StatusRules : public ::testing::TestWithParam<Row> {
  protected:
    static void SetUpTestSuite() { plat::RunLoop::main(); }
};

// For each row: a fresh fixture status with the row's values and a content over it, using the
// English rules, an empty localizer and a sign-in answer read from the row. Every output is then
// checked straight after enabling.
TEST_P(StatusRules, ShowTheFirstMatchingRulesContent) {
    const Row& row = GetParam();
    auto status = std::make_shared<TestClientStatus>();
    // insert_or_assign replaces the fixture's default for the key; a plain insert would keep the
    // default and drop the row's value.
    for (const auto& [key, value] : row.status) {
        status->values.insert_or_assign(key, value);
    }
    plat::NotificationCenter center;
    const plat::Localizer english;
    // The sign-in lambda captures the row by reference; the row returned by GetParam stays alive
    // for the whole test.
    QLKClientStatusContent content(status,
                                   {&center, &plat::RunLoop::main(), [&] { return row.signedIn; },
                                    &testing::englishRules(), &english});
    // The outputs below are read with no pass of the run loop, so the test expects enabling to
    // evaluate the rules at once.
    content.setEnabled(true);

    EXPECT_EQ(content.statusIcon(), row.icon);
    // A row without a family expects the content to report none; the loading rule defines no
    // colour family.
    if (row.family) {
        EXPECT_EQ(content.colorFamily(), QLKClientStatusContent::sharedColorFamilies().*row.family);
    } else {
        EXPECT_EQ(content.colorFamily(), nullptr);
    }
    // ASSERT, not EXPECT: the runs are compared only when both sides have a message, so the
    // dereference below never meets an empty optional.
    ASSERT_EQ(content.statusMessage().has_value(), row.message.has_value());
    if (row.message) {
        EXPECT_EQ(content.statusMessage()->runs(), *row.message);
    }
    EXPECT_EQ(content.shortStatusMessage(), row.shortMessage);
    EXPECT_EQ(content.helpIdentifier(), row.help);
    EXPECT_EQ(content.animateChange(), row.animate);
    EXPECT_EQ(content.isLoading(), row.loading);
    // Not a column of the table: trust follows the fixture's networkTrust, and any nonzero value
    // counts as trusted, so rows with 1, 2 or 3 all expect a trusted network.
    EXPECT_EQ(content.isNetworkTrusted(), status->networkTrust() != 0);
}

// Test names come from the rows' names, which must therefore be unique and made only of letters,
// digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Table, StatusRules, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Names from the network and the service (the network's, the region's) are text, whatever they
// hold: nothing in them is read as a template or changed.
struct NameRow {
    const char* name;
    // Put in unchanged as both the network's name and the region.
    std::string text;
};

void PrintTo(const NameRow& row, std::ostream* out) {
    *out << row.name;
}

// Texts that look like markup or template signs ("**", "[...]"), unbalanced markers, ten thousand
// characters, the right-to-left and combining row, and bytes that are not valid UTF-8.
const NameRow kNames[] = {
    {"MarkupAndTemplateSigns", "<img src=x> **b** [network] [via] a ."},
    {"UnbalancedSigns", "**[x"},
    {"LinkMarkup", "<a href=\"https://example.invalid/\">y</a>"},
    {"TenThousandCharacters", std::string(10000, 'x')},
    {"RightToLeftAndCombining", "\u05D1\u05D9\u05EA e\u0301 \u202E"},
    {"InvalidUtf8", "\xFF\xFE[\xC3"},
};

class NamesFromOutside : public ::testing::TestWithParam<NameRow> {};

// With status 2 the secured rule's message holds both the network's name and the region as strong
// runs. Each must equal the input byte for byte, so a "[network]" inside a name is not substituted
// again and "**" does not start strong text.
TEST_P(NamesFromOutside, AreInsertedAsTheyAre) {
    const std::string& text = GetParam().text;
    auto status = std::make_shared<TestClientStatus>();
    status->values.insert_or_assign("networkName", text);
    status->values.insert_or_assign("destination", text);
    // Status 2 selects the secured rule, whose message has both the name and the region in it.
    status->values.insert_or_assign("veltConnectionStatus", 2);
    plat::NotificationCenter center;
    const plat::Localizer english;
    QLKClientStatusContent content(status, {&center, &plat::RunLoop::main(), [] { return true; },
                                            &testing::englishRules(), &english});
    content.setEnabled(true);
    // ASSERT, so the runs are compared only when a message exists.
    ASSERT_TRUE(content.statusMessage());
    EXPECT_EQ(content.statusMessage()->runs(),
              (std::vector{N("Connected to "), S(text), N(", an untrusted Wi-Fi network, and "),
                           S("secured"), N(" with Quillon via "), S(text), N(".")}));
}

INSTANTIATE_TEST_SUITE_P(Table, NamesFromOutside, ::testing::ValuesIn(kNames),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks the rule table itself: its size, its catch-all last rule's data in dictionary form, and
// the loading rule's quiet flag.
TEST(StatusRuleTable, HasFourteenRulesEndingWithOneThatMatchesEverything) {
    const auto& rules = testing::englishRules();
    ASSERT_EQ(rules.size(), 14u);
    // A rule with no keys matches every status (see NoKeysMatchEverything), so no status falls
    // past the table.
    EXPECT_TRUE(rules.back().keys().empty());
    // The pointer form of any_cast gives nullptr instead of throwing when the user data holds
    // another type, and the ASSERT below turns that into a plain failure.
    const auto* last = std::any_cast<QLKClientStatusRuleData>(&rules.back().userData());
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->toDictionary(),
              (plat::Value::Dict{
                  {kIconKey, 2},
                  {kColorFamilyKey,
                   [] {
                       // The colour family is expected in its encoded form: encodeWithCoder writes
                       // the orange family into a dictionary, which must equal what toDictionary
                       // gives under kColorFamilyKey.
                       plat::Value::Dict coder;
                       QLKClientStatusColorFamily::veltOrangeColorFamily().encodeWithCoder(coder);
                       return coder;
                   }()},
                  {kMessageKey, "[network]. Quillon can't determine its status."},
                  {kShortMessageKey, "Unknown Status"},
                  {kHelpKey, "about_velt"}}));
    // rules[1] is the second rule, the loading one. It is marked quiet and has no colour family,
    // which matches the NotReadyIsLoading row's animate false and null family.
    const auto* loading = std::any_cast<QLKClientStatusRuleData>(&rules[1].userData());
    ASSERT_NE(loading, nullptr);
    EXPECT_EQ(loading->toDictionary().at(kQuietlyKey), plat::Value(true));
    EXPECT_EQ(loading->toDictionary().count(kColorFamilyKey), 0u);
}

// Translations feed the rules and the phrase; the brand goes into the rules' texts.
TEST(StatusRuleTable, TakesItsTextsFromTheStringTableAndTheBrand) {
    // A string table keyed by the English texts. The phrase's template here joins the network kind
    // and the network word with a hyphen.
    const plat::Localizer german({
        {"[network].", "[network]."},
        {"Untrusted network", "Unsicheres Netz"},
        {"{network-verb} {network-name}, {network-trust} {network-kind} {network-word}",
         "{network-verb} {network-name}, {network-trust} {network-kind}-{network-word}"},
        {"Connected to", "Verbunden mit"},
        {"an untrusted", "einem unsicheren"},
        {"Wi-Fi", "WLAN"},
        {"network", "Netz"},
        {"Secured with [product]", "Geschützt mit [product]"},
    });
    // Each rule text is looked up in the German table and then branded with "Brandname"; the
    // secured short message below shows "[product]" replaced by it.
    const auto rules = QLKClientStatusContent::makeRules([&](std::string_view key) {
        return brandLocalizableString(german.localizedString(key), "Brandname");
    });
    auto status = std::make_shared<TestClientStatus>();
    plat::NotificationCenter center;
    // The rules come from the German lookup and the network phrase's parts from the German
    // localizer itself, so both sources of text are used.
    QLKClientStatusContent content(
        status, {&center, &plat::RunLoop::main(), [] { return true; }, &rules, &german});
    content.setEnabled(true);
    EXPECT_EQ(content.shortStatusMessage(), "Unsicheres Netz");
    ASSERT_TRUE(content.statusMessage());
    // Traced: the phrase template gives "Verbunden mit" + " " + "Home" + ", " + "einem unsicheren"
    // + " " + "WLAN" + "-" + "Netz", and the untrusted rule's "[network]." adds the full stop.
    EXPECT_EQ(content.statusMessage()->string(), "Verbunden mit Home, einem unsicheren WLAN-Netz.");

    // Changing a value directly on the fixture posts no notification, so processRules is called to
    // evaluate again; status 2 selects the secured rule.
    status->values.insert_or_assign("veltConnectionStatus", 2);
    content.processRules();
    EXPECT_EQ(content.shortStatusMessage(), "Geschützt mit Brandname");
}

// "[VPN]", like any name but "network" and "via" (an unbranded "[product]" too), yields nothing;
// the blank it leaves before a full stop goes.
TEST(StatusRuleTable, UnknownSubstitutionsInAMessageYieldNothing) {
    // Only the template "[network]." is replaced, by one that mixes unknown substitutions with
    // "[network]". Every other key comes back unbranded, so "[product]" stays a substitution name.
    const auto rules = QLKClientStatusContent::makeRules([](std::string_view key) {
        return key == "[network]." ? std::string("[VPN]On [network] [VPN]. [product]")
                                   : std::string(key);
    });
    auto status = std::make_shared<TestClientStatus>();
    plat::NotificationCenter center;
    const plat::Localizer english;
    QLKClientStatusContent content(
        status, {&center, &plat::RunLoop::main(), [] { return true; }, &rules, &english});
    content.setEnabled(true);
    ASSERT_TRUE(content.statusMessage());
    // Traced: the leading "[VPN]" yields nothing, and "On " joins the phrase's "Connected to "
    // because both are normal. " [VPN]." loses its name and then the blank before the full stop. "
    // [product]" yields nothing and leaves the final blank after the full stop.
    EXPECT_EQ(content.statusMessage()->runs(),
              (std::vector{N("On Connected to "), S("Home"), N(", an untrusted Wi-Fi network. ")}));
}

// A key set to match against the fixture's default status, and whether it should match.
struct MatchRow {
    const char* name;
    QLKKeyValueRule::Keys keys;
    bool matches;
};

void PrintTo(const MatchRow& row, std::ostream* out) {
    *out << row.name;
}

// Against the defaults (ready, connectivity 2, kind 1, named Home, destination null): true matches
// 1, 1 matches true and 2.0 matches 2. Text never matches a number, false does not match 2, and a
// null in the keys does not match a null value. An unknown key never matches, and one failing key
// fails the rule.
const MatchRow kMatches[] = {
    {"NoKeysMatchEverything", {}, true},
    {"FlagAndOneAreEqual", {{"isClientStatusReady", 1}, {"networkKind", true}}, true},
    {"IntegerAndDoubleAreEqual", {{"networkConnectivity", 2.0}}, true},
    {"TextMatchesText", {{"networkName", "Home"}}, true},
    {"TextIsNoNumber", {{"networkConnectivity", "2"}}, false},
    {"FalseIsNotTwo", {{"networkConnectivity", false}}, false},
    {"MissingValueNeverMatchesEvenNull", {{"destination", nullptr}}, false},
    {"UnknownKeyNeverMatches", {{"noSuchKey", 0}}, false},
    {"EveryKeyMustHold", {{"networkConnectivity", 2}, {"networkKind", 3}}, false},
};

class KeyValueRules : public ::testing::TestWithParam<MatchRow> {};

// Each rule carries the user data 7, which must come back unchanged beside the match result.
TEST_P(KeyValueRules, Match) {
    const TestClientStatus status;
    const auto rule = QLKKeyValueRule::ruleWithKeys(GetParam().keys, 7);
    EXPECT_EQ(rule.matchesObject(status), GetParam().matches);
    EXPECT_EQ(std::any_cast<int>(rule.userData()), 7);
}

INSTANTIATE_TEST_SUITE_P(Table, KeyValueRules, ::testing::ValuesIn(kMatches),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the first matching rule counts. The first rule wants kind 3 and the fixture has kind 1, so
// the second is returned and the third, which matches everything, is never reached. The result is
// compared by address, so it must point into the given vector.
TEST(KeyValueRule, FirstMatchingRuleIsTheFirstInOrderOrNone) {
    const TestClientStatus status;
    const std::vector<QLKKeyValueRule> rules{
        {{{"networkKind", 3}}, 1}, {{{"networkKind", 1}}, 2}, {{}, 3}};
    EXPECT_EQ(QLKKeyValueRule::firstMatchingRuleForObject(status, rules), &rules[1]);
    // With only the non-matching rule in the list, the result is nullptr rather than any default.
    EXPECT_EQ(QLKKeyValueRule::firstMatchingRuleForObject(status, {rules[0]}), nullptr);
}

}  // namespace
}  // namespace velt
