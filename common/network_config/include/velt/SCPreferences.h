#pragma once
// SCPreferences: a handle on the machine's network preferences (plat::NetworkPreferences: sets,
// services and interfaces in one root-owned file), plain or with the administrator's
// authorization. commit() writes the handle's changes to the file; apply() hands what was
// committed to the configuration store, whose state daemon applies it to the machine.
//
// A wrapper keeps its own reference to the handle: copies share it, and the handle lives as long
// as any wrapper or any service or set wrapper made from it. Every operation answers the platform
// call's result unchanged and logs nothing. Threading: one thread at a time per handle.

#include <memory>
#include <optional>
#include <string>

#include "plat/authorization.h"
#include "plat/network_preferences.h"

namespace velt {

class SCPreferences {
  public:
    // A handle named `name` on the preferences `prefsID` (an absolute path behind the root
    // prefix), or on the system's network preferences without one; none when the handle cannot
    // be made.
    static std::optional<SCPreferences> preferencesWithName(
        const std::string& name, const std::optional<std::string>& prefsID);
    static std::optional<SCPreferences> preferencesWithName(
        const std::string& name, const std::optional<std::string>& prefsID,
        std::shared_ptr<const plat::Authorization> authorization);
    // The same with the right "system.privilege.admin" granted through polkit (the user may be
    // asked for an administrator's password); none when it is not granted. `authorization`
    // chooses how it is asked (tests: the subject process, the bus).
    static std::optional<SCPreferences> adminPreferencesWithName(
        const std::string& name, const std::optional<std::string>& prefsID,
        const plat::Authorization::Options& authorization = {});

    explicit SCPreferences(plat::NetworkPreferencesRef preferencesRef)
        : preferencesRef_(std::move(preferencesRef)) {}

    const plat::NetworkPreferencesRef& preferencesRef() const { return preferencesRef_; }

    bool apply();
    bool commit();

  private:
    plat::NetworkPreferencesRef preferencesRef_;
};

}  // namespace velt
