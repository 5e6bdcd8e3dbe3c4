/*
 * Opens handles on the network preferences and forwards commit and apply to them. The plain
 * factory is the authorized one with a null authorization. The administrator factory first obtains
 * the admin right and only then opens the handle, passing the granted authorization on to it.
 */
#include "velt/SCPreferences.h"

namespace velt {

std::optional<SCPreferences> SCPreferences::preferencesWithName(
    const std::string& name, const std::optional<std::string>& prefsID) {
    // A null authorization gives a plain handle.
    return preferencesWithName(name, prefsID, nullptr);
}

std::optional<SCPreferences> SCPreferences::preferencesWithName(
    const std::string& name, const std::optional<std::string>& prefsID,
    std::shared_ptr<const plat::Authorization> authorization) {
    auto preferences = plat::NetworkPreferences::create(name, prefsID, std::move(authorization));
    if (!preferences)
        return std::nullopt;
    return SCPreferences(std::move(preferences));
}

std::optional<SCPreferences> SCPreferences::adminPreferencesWithName(
    const std::string& name, const std::optional<std::string>& prefsID,
    const plat::Authorization::Options& authorization) {
    auto granted =
        plat::Authorization::copyRights(std::string(plat::kAuthorizationRightAdmin), authorization);
    // When the right is not granted, no handle is opened at all.
    if (!granted)
        return std::nullopt;
    return preferencesWithName(name, prefsID, std::move(granted));
}

bool SCPreferences::apply() {
    return preferencesRef_->apply();
}

bool SCPreferences::commit() {
    return preferencesRef_->commit();
}

}  // namespace velt
