// Which preferences pane a URL opens, and the key table the hot key and its recorder share.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "ui/KeyTable.h"
#include "ui/PreferencesURL.h"

namespace {

using velt::ui::preferencesItemForURL;
namespace keys = velt::ui::keys;

// One row of the table. The generator at the end of the instantiation turns name into the test's
// suffix, so each name must be unique and made only of letters, digits or underscores. item is the
// pane expected, or nullopt when the URL must open nothing.
struct URLCase {
    const char* name;
    const char* url;
    std::optional<std::string> item;
};

// gtest finds this through argument-dependent lookup and uses it to print a parameter in failure
// messages and test listings. A row then shows as its URL rather than as a dump of the struct's
// bytes.
void PrintTo(const URLCase& c, std::ostream* os) {
    *os << c.url;
}

class PreferencesURL : public ::testing::TestWithParam<URLCase> {};

// Comparing whole optionals means an expected nullopt fails on any returned pane, even one with an
// empty name. The streamed URL labels the row that broke.
TEST_P(PreferencesURL, OpensThePaneItNamesOrNothing) {
    EXPECT_EQ(preferencesItemForURL(GetParam().url), GetParam().item) << GetParam().url;
}

// The scheme must match exactly, in its own case, so a longer scheme that begins the same fails.
// The host is ignored and is never read as the first path component. The first component is
// matched in any case after percent-decoding, and the second names the pane. Anything after the
// pane changes nothing: a trailing slash, further components, a query or a fragment. A broken
// escape, an unknown pane, a missing component or an opaque path opens nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, PreferencesURL,
    ::testing::Values(
        URLCase{"General", "quillon://h/preferences/general", "General"},
        URLCase{"Networks", "quillon://localhost/preferences/networks", "Networks"},
        URLCase{"Region", "quillon://x/preferences/region", "Region"},
        URLCase{"Account", "quillon:///preferences/account", "Account"},
        URLCase{"Updates", "quillon://h/preferences/updates", "Updates"},
        URLCase{"Advanced", "quillon://h/preferences/advanced", "Advanced"},
        URLCase{"Diagnostics", "quillon://h/preferences/diagnostics", "Diagnostics"},
        URLCase{"AnyHost", "quillon://example.org/preferences/networks", "Networks"},
        URLCase{"PathInOtherCase", "quillon://h/PREFERENCES/NetWorks", "Networks"},
        URLCase{"FurtherComponentsIgnored", "quillon://h/preferences/region/extra?x=1#f", "Region"},
        URLCase{"TrailingSlash", "quillon://h/preferences/general/", "General"},
        URLCase{"PercentEscapesDecoded", "quillon://h/pref%65rences/n%65tworks", "Networks"},
        URLCase{"HostIsNotAComponent", "quillon://preferences/x/networks", std::nullopt},
        URLCase{"HostPreferencesPathPane", "quillon://preferences/networks", std::nullopt},
        URLCase{"HostPreferencesOnly", "quillon://preferences", std::nullopt},
        URLCase{"HostPreferencesRootPath", "quillon://preferences/", std::nullopt},
        URLCase{"VeltScheme", "velt://h/preferences/networks", std::nullopt},
        URLCase{"SchemeInOtherCase", "QUILLON://h/preferences/networks", std::nullopt},
        URLCase{"SchemePrefixOnly", "quillonx://h/preferences/networks", std::nullopt},
        URLCase{"UnknownPane", "quillon://h/preferences/sounds", std::nullopt},
        URLCase{"NoPane", "quillon://h/preferences", std::nullopt},
        URLCase{"OtherFirstComponent", "quillon://h/settings/networks", std::nullopt},
        URLCase{"NoPath", "quillon://h", std::nullopt},
        URLCase{"OpaquePath", "quillon:preferences/networks", std::nullopt},
        URLCase{"NotAURL", "preferences/networks", std::nullopt},
        URLCase{"Empty", "", std::nullopt},
        URLCase{"BrokenEscape", "quillon://h/preferences/net%zzworks", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyTable, TheDefaultIsCWithCommandShiftAndOptionPressedAsCtrlAltShift) {
    // The default hot key packs a key code and a modifier mask into one value; keyCodeOf and
    // modifiersOf unpack them.
    EXPECT_EQ(keys::keyCodeOf(keys::kDefaultHotKey), keys::kKeyCodeC);
    EXPECT_EQ(keys::modifiersOf(keys::kDefaultHotKey),
              keys::kCommandMask | keys::kShiftMask | keys::kOptionMask);
    EXPECT_EQ(keys::modifierGlyphs(keys::modifiersOf(keys::kDefaultHotKey)), "\u2325\u21E7\u2318");
    EXPECT_EQ(keys::xKeycodeForKeyCode(keys::kKeyCodeC), 54);  // "c" on an evdev server
    // The three desktop masks together become control, shift and Mod1 on the X side. The
    // single-mask round trip below checks each mask alone.
    EXPECT_EQ(keys::xModifiersFor(keys::modifiersOf(keys::kDefaultHotKey)),
              keys::kXControl | keys::kXShift | keys::kXMod1);
    // Adding the control mask puts one more glyph in front of the three above, so the glyphs come
    // out in a fixed order whatever mask is given.
    EXPECT_EQ(keys::modifierGlyphs(keys::kAllModifierMasks), "\u2303\u2325\u21E7\u2318");
}

// For every table entry, its key code must reach an X keycode and come back, and its US keysym
// must find it again. No other entry may share its evdev code; the inner loop makes this check
// quadratic in the table's size.
TEST(KeyTable, EveryPositionTranslatesBothWaysAndNamesOneKey) {
    for (const keys::KeyPosition& key : keys::kKeyPositions) {
        const auto x = keys::xKeycodeForKeyCode(key.keyCode);
        // ASSERT rather than EXPECT, so *x is never read when empty. It ends the whole test at the
        // first entry without a translation.
        ASSERT_TRUE(x.has_value()) << key.keyCode;
        EXPECT_EQ(keys::keyCodeForXKeycode(*x), key.keyCode);
        EXPECT_EQ(keys::keyCodeForKeysym(key.usKeysym), key.keyCode) << key.keyCode;
        for (const keys::KeyPosition& other : keys::kKeyPositions) {
            // Entries are compared by address, so an entry is skipped only against itself; two
            // distinct entries with equal fields are still checked.
            if (&other != &key) {
                EXPECT_NE(other.evdev, key.evdev) << key.keyCode << " and " << other.keyCode;
            }
        }
    }
    // A keysym for an upper-case letter also resolves, here to the C key.
    EXPECT_EQ(keys::keyCodeForKeysym('C'), keys::kKeyCodeC);
    // Each modifier alone must survive the trip to an X mask and back. Combinations are checked
    // only through the default hot key above.
    for (const std::uint16_t modifier :
         {keys::kCommandMask, keys::kShiftMask, keys::kOptionMask, keys::kControlMask}) {
        EXPECT_EQ(keys::modifierMaskForX(keys::xModifiersFor(modifier)), modifier);
    }
}

struct NameCase {
    std::uint16_t keyCode;
    keys::KeyNaming naming;
    const char* name;
};

// There are three outcomes: a fixed name the recorder shows, no name at all, or a name taken from
// the keyboard layout. fixedName is empty in the last two.
TEST(KeyTable, NamesKeysAsTheRecorderShowsThem) {
    const NameCase cases[] = {
        {36, keys::KeyNaming::kFixed, "\u23CE"}, {48, keys::KeyNaming::kFixed, "Tab"},
        {49, keys::KeyNaming::kFixed, "Space"},  {53, keys::KeyNaming::kFixed, "\u238B"},
        {122, keys::KeyNaming::kFixed, "F1"},    {109, keys::KeyNaming::kFixed, "F10"},
        {103, keys::KeyNaming::kFixed, "F11"},   {90, keys::KeyNaming::kFixed, "F20"},
        {51, keys::KeyNaming::kNone, ""},        {55, keys::KeyNaming::kNone, ""},
        {63, keys::KeyNaming::kNone, ""},        {72, keys::KeyNaming::kNone, ""},
        {114, keys::KeyNaming::kNone, ""},       {119, keys::KeyNaming::kNone, ""},
        {121, keys::KeyNaming::kNone, ""},       {124, keys::KeyNaming::kNone, ""},
        {8, keys::KeyNaming::kFromLayout, ""},   {64, keys::KeyNaming::kFixed, "F17"},
        {118, keys::KeyNaming::kFixed, "F4"},    {50, keys::KeyNaming::kFromLayout, ""},
    };
    for (const NameCase& c : cases) {
        const keys::KeyName name = keys::keyNameForKeyCode(c.keyCode);
        EXPECT_EQ(name.naming, c.naming) << c.keyCode;
        EXPECT_EQ(name.fixedName, c.name) << c.keyCode;
    }
}

// A value passes only when its key has a name and its mask holds known modifiers. Refused here:
// zero, a bare key, a mask of 0x0001 alone, an extra 0x4000 bit beside the command mask, key 124
// (marked as having no name in the table above) and 500 (outside that table). Key 122, which has a
// fixed name, passes with control.
TEST(KeyTable, AStoredValueIsAHotKeyOnlyWithANamedKeyAndKnownModifiers) {
    EXPECT_TRUE(keys::isValidHotKey(keys::kDefaultHotKey));
    EXPECT_TRUE(keys::isValidHotKey(keys::makeHotKey(122, keys::kControlMask)));  // ⌃F1
    EXPECT_FALSE(keys::isValidHotKey(0));
    EXPECT_FALSE(keys::isValidHotKey(keys::kKeyCodeC));  // a bare C
    EXPECT_FALSE(keys::isValidHotKey(keys::makeHotKey(keys::kKeyCodeC, 0x0001)));
    EXPECT_FALSE(
        keys::isValidHotKey(keys::makeHotKey(keys::kKeyCodeC, keys::kCommandMask | 0x4000)));
    EXPECT_FALSE(keys::isValidHotKey(keys::makeHotKey(124, keys::kCommandMask)));  // → arrow
    EXPECT_FALSE(keys::isValidHotKey(keys::makeHotKey(500, keys::kCommandMask)));
}

}  // namespace
