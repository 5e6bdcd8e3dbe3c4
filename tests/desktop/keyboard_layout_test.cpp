// The character a key shows in the hot key's title comes from the X server's keyboard layout:
// the US layout of the test's X server, then a key the test maps to another symbol.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "ui/KeyTable.h"
#include "ui/KeyboardLayout.h"

namespace {

using velt::ui::keyboardStringForKeyCode;
namespace keys = velt::ui::keys;

TEST(KeyboardLayout, NamesKeysAsTheServersLayoutDoes) {
    EXPECT_EQ(keyboardStringForKeyCode(keys::kKeyCodeC), "C");
    EXPECT_EQ(keyboardStringForKeyCode(0), "A");
    EXPECT_EQ(keyboardStringForKeyCode(18), "1");
    EXPECT_EQ(keyboardStringForKeyCode(24), "=");
    EXPECT_EQ(keyboardStringForKeyCode(50), "`");
    EXPECT_EQ(keyboardStringForKeyCode(83), "1");  // the keypad's 1, End while Num Lock is off
    EXPECT_EQ(keyboardStringForKeyCode(67), "*");  // the keypad's *
    EXPECT_EQ(keyboardStringForKeyCode(122), std::nullopt);  // F1: no character
    EXPECT_EQ(keyboardStringForKeyCode(56), std::nullopt);   // Shift
    EXPECT_EQ(keyboardStringForKeyCode(300), std::nullopt);  // no key
}

// Another layout on the same key: the key that reads C on a US keyboard maps to "ü".
TEST(KeyboardLayout, FollowsTheLayoutInUse) {
    const std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> x(
        xcb_connect(nullptr, nullptr), xcb_disconnect);
    ASSERT_EQ(xcb_connection_has_error(x.get()), 0);
    const std::uint8_t keycode = *keys::xKeycodeForKeyCode(keys::kKeyCodeC);
    const std::unique_ptr<xcb_get_keyboard_mapping_reply_t, void (*)(void*)> before(
        xcb_get_keyboard_mapping_reply(x.get(), xcb_get_keyboard_mapping(x.get(), keycode, 1),
                                       nullptr),
        std::free);
    ASSERT_TRUE(before);
    const int perKey = before->keysyms_per_keycode;
    const xcb_keysym_t* original = xcb_get_keyboard_mapping_keysyms(before.get());
    const auto remap = [&](const xcb_keysym_t* symbols) {
        xcb_change_keyboard_mapping(x.get(), 1, keycode, static_cast<std::uint8_t>(perKey),
                                    symbols);
        xcb_flush(x.get());
        // A round trip: the server has taken the change before anyone asks.
        std::free(xcb_get_input_focus_reply(x.get(), xcb_get_input_focus(x.get()), nullptr));
    };
    std::basic_string<xcb_keysym_t> changed(original, original + perKey);
    changed[0] = 0xfc;  // udiaeresis
    remap(changed.data());
    EXPECT_EQ(keyboardStringForKeyCode(keys::kKeyCodeC), "\u00DC");
    remap(original);
    EXPECT_EQ(keyboardStringForKeyCode(keys::kKeyCodeC), "C");
}

}  // namespace
