#pragma once
// Reading a setting the panes use from the user defaults, checked: a stored value of the wrong
// kind, or one `valid` refuses, is logged, removed from the stored settings and replaced by the
// registered default of the settings table, so that a damaged file never crashes a pane nor makes
// it act on a value the user did not choose.
//
// Threading: any thread (the defaults are thread-safe); the panes call it on the main thread.

#include <functional>
#include <string_view>

#include "plat/value.h"

namespace plat {
class UserDefaults;
}  // namespace plat

namespace velt::ui {

// The stored value when it is usable, else the registered one; a null Value when neither exists.
plat::Value checkedDefault(plat::UserDefaults& defaults, std::string_view key,
                           const std::function<bool(const plat::Value&)>& valid = {});
bool checkedBool(plat::UserDefaults& defaults, std::string_view key);

}  // namespace velt::ui
