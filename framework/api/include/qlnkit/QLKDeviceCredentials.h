#pragma once
// The framework's device credentials and keychain wrapper: the common library's classes, with
// the credentials' item names formed from the brand name ("<brand> Credentials" holding both
// values, and "<brand> ID", "<brand> Token" of the older layout, read once to move them).

#include <string>

#include "velt/DeviceCredentials.h"
#include "velt/SimpleKeychain.h"

namespace velt {

using QLKKeychainWrapper = SimpleKeychain;

class QLKDeviceCredentials : public DeviceCredentials {
  public:
    using DeviceCredentials::DeviceCredentials;

    // The brand name the item names are formed from; set by the application before the first
    // credentials() call. Thread-safe.
    static void setBrandName(std::string brandName);
    static std::string brandName();

    // The shared instance, made once with the item names formed from the brand name at that
    // moment; a later setBrandName() does not change them.
    static QLKDeviceCredentials& credentials();
};

}  // namespace velt
