/*
 * Reads a user default and checks it before use: the stored value must pass the settings table's
 * test for its key and the caller's test, or it is logged, removed and replaced by the registered
 * default.
 */
#include "preferences/CheckedDefaults.h"

#include "plat/user_defaults.h"
#include "velt/Logger.h"
#include "velt/settings_table.h"

namespace velt::ui {

plat::Value checkedDefault(plat::UserDefaults& defaults, std::string_view key,
                           const std::function<bool(const plat::Value&)>& valid) {
    const SettingDefinition* setting = findSetting(key);
    const auto value = defaults.objectForKey(key);
    // A key missing from the store is not logged; it yields the registered default, or an empty
    // Value for a key outside the table.
    if (value && (setting == nullptr || acceptsValue(*setting, *value)) &&
        (!valid || valid(*value))) {
        return *value;
    }
    if (value) {
        Logger::shared().error("The stored setting {} is malformed; the default is used instead",
                               key);
        defaults.removeObjectForKey(key);
    }
    return setting != nullptr ? setting->registered : plat::Value();
}

bool checkedBool(plat::UserDefaults& defaults, std::string_view key) {
    const plat::Value value = checkedDefault(
        defaults, key, [](const plat::Value& v) { return v.asBool() != nullptr || v.isNumber(); });
    if (const bool* b = value.asBool()) {
        return *b;
    }
    // A stored integer reads as true unless it is zero, so 2 reads as on; a value that is neither
    // bool nor integer ends as false.
    if (const auto* i = value.asInt()) {
        return *i != 0;
    }
    return false;
}

}  // namespace velt::ui
