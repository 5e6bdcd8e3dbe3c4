#pragma once
// The framework's error texts and helpers.
//
// Errors of kVeltErrorDomain made by the framework carry the framework's text set: codes 9, 5 and
// -1 have fixed texts, looked up in the main bundle's table and branded with the API facade's
// brand name; every other code shows the texts of its user information. The domains, keys and
// the other constructors are the common library's (velt/VeltErrors.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plat/error.h"
#include "velt/VeltErrors.h"

namespace velt {

// The framework's text set of kVeltErrorDomain errors.
std::shared_ptr<const plat::Error::Texts> frameworkErrorTexts();

// Every "[product]" in `text` replaced with QLKAPIManager's brand name.
std::string brandString(std::string_view text);
// `key` looked up in the main bundle's table (a missing key gives the key), then branded.
std::string localizedBrandString(std::string_view key);

// veltErrorWithCode with the framework's texts.
plat::Error qlkErrorWithCode(std::int64_t code, plat::Value::Dict userInfo = {});
plat::Error qlkErrorWithCode(std::int64_t code, const std::string& description,
                             const std::string& suggestion);
plat::Error qlkInvalidExecutableErrorForPath(const std::optional<std::string>& path);

// Faults of the places the framework keeps its data in: the device store and the keychain. Each
// has its own texts for the user, so that a locked store or a keyring that is not running is
// never shown as an unknown error or as a network problem.
inline constexpr const char* kQLKStorageErrorDomain = "QLKStorageErrorDomain";
enum QLKStorageErrorCode : std::int64_t {
    // Another process holds the store's lock.
    kQLKStoreLocked = 1,
    // The store's file or folder cannot be written (permissions, read-only file system).
    kQLKStoreNotWritable = 2,
    kQLKDiskFull = 3,
    // No Secret Service answers on the session bus.
    kQLKKeychainNotAvailable = 4,
    // The keyring's collection is locked, or access to it was refused.
    kQLKKeychainLocked = 5,
};

// The storage fault `cause` stands for, with the user's texts (description and suggestion) and
// `cause` under "NSUnderlyingError": an SQLite error of the store (`folder` is named in the texts
// of an unwritable store) or a keychain status error. nullopt when `cause` is none of these
// faults.
std::optional<plat::Error> qlkStorageError(const plat::Error& cause,
                                           const std::string& folder = "");
// Whether `error` is of kQLKStorageErrorDomain.
bool isQLKStorageError(const plat::Error& error);

}  // namespace velt
