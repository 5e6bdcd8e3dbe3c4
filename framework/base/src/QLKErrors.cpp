/*
 * Supplies the framework's user texts for kVeltErrorDomain codes 9, 5 and -1 through one shared
 * text object that every qlkErrorWithCode variant passes to the common constructors. Texts are
 * looked up in the main bundle's table and then branded with the API manager's brand name. SQLite
 * and keychain status errors are also mapped to kQLKStorageErrorDomain codes, each with its own
 * description and suggestion and with the cause kept as the underlying error.
 */
#include "qlnkit/QLKErrors.h"

#include <sqlite3.h>

#include "plat/keychain.h"
#include "plat/localizer.h"
#include "plat/object_graph.h"
#include "qlnkit/QLKAPIManager.h"
#include "velt/branding.h"

namespace velt {

namespace {

// Returning nullopt for another domain or code lets the error show the texts of its user
// information.
class QLKVeltErrorTexts final : public plat::Error::Texts {
  public:
    std::optional<std::string> description(const plat::Error& error) const override {
        if (error.domain() != kVeltErrorDomain) {
            return std::nullopt;
        }
        switch (error.code()) {
            case 9:
                // The lookup key is built at run time with the site host, so the table must hold
                // that exact text; a missing key falls back to the text itself.
                return localizedBrandString("The certificate for " + productSiteHost() +
                                            " is invalid.");
            case 5:
                return localizedBrandString("Failed to load necessary components");
            case -1:
                // Code -1 has a description but no recovery suggestion.
                return localizedBrandString("[product] encountered an unknown error.");
            default:
                return std::nullopt;
        }
    }
    std::optional<std::string> recoverySuggestion(const plat::Error& error) const override {
        if (error.domain() != kVeltErrorDomain) {
            return std::nullopt;
        }
        switch (error.code()) {
            case 9:
                // Not branded: the text names the site itself.
                return plat::Localizer::main().localizedString(
                    "It's likely that your configured DNS server is sending a bad response. Try "
                    "visiting " +
                    productSiteRoot() + " in a web browser.");
            case 5:
                return localizedBrandString(
                    "The [product] client may have been modified or corrupted. Please download a "
                    "new copy from " +
                    productSiteRoot() + ".");
            default:
                return std::nullopt;
        }
    }
};

}  // namespace

// Created once, on the first call, and shared by every error that carries the framework texts.
std::shared_ptr<const plat::Error::Texts> frameworkErrorTexts() {
    static const std::shared_ptr<const plat::Error::Texts> texts =
        std::make_shared<QLKVeltErrorTexts>();
    return texts;
}

// The brand name is read on each call, so the current brand is used.
std::string brandString(std::string_view text) {
    return brandLocalizableString(text, QLKAPIManager::sharedManager().brandName());
}

std::string localizedBrandString(std::string_view key) {
    return brandString(plat::Localizer::main().localizedString(key));
}

plat::Error qlkErrorWithCode(std::int64_t code, plat::Value::Dict userInfo) {
    return veltErrorWithCode(code, std::move(userInfo), frameworkErrorTexts());
}

plat::Error qlkErrorWithCode(std::int64_t code, const std::string& description,
                             const std::string& suggestion) {
    return veltErrorWithCode(code, description, suggestion, frameworkErrorTexts());
}

plat::Error qlkInvalidExecutableErrorForPath(const std::optional<std::string>& path) {
    return invalidExecutableErrorForPath(path, frameworkErrorTexts());
}

namespace {

std::optional<QLKStorageErrorCode> storageFault(const plat::Error& cause) {
    if (cause.domain() == plat::kSQLiteErrorDomain) {
        // The mask strips SQLite's extended result bits down to the primary code, so
        // SQLITE_BUSY_SNAPSHOT (517) becomes 517 & 0xff = 5, SQLITE_BUSY, and counts as a locked
        // store.
        switch (cause.code() & 0xff) {
            case SQLITE_BUSY:
            case SQLITE_LOCKED:
                return kQLKStoreLocked;
            case SQLITE_READONLY:
            case SQLITE_PERM:
            case SQLITE_CANTOPEN:
                return kQLKStoreNotWritable;
            case SQLITE_FULL:
                return kQLKDiskFull;
            default:
                return std::nullopt;
        }
    }
    // Keychain status codes are compared whole, without masking.
    if (cause.domain() == plat::keychain::kStatusErrorDomain) {
        switch (cause.code()) {
            case plat::keychain::errSecNotAvailable:
                return kQLKKeychainNotAvailable;
            case plat::keychain::errSecInteractionNotAllowed:
            case plat::keychain::errSecAuthFailed:
                return kQLKKeychainLocked;
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<plat::Error> qlkStorageError(const plat::Error& cause, const std::string& folder) {
    // An error that is already a storage error is returned unchanged, so a second call does not
    // nest it.
    if (isQLKStorageError(cause)) {
        return cause;
    }
    const auto fault = storageFault(cause);
    if (!fault) {
        return std::nullopt;
    }
    std::string description;
    std::string suggestion;
    // The texts keep "[product]" so that localizedBrandString can look them up as keys and then
    // brand them. The text that names a folder is a run-time key, so it is shown as built.
    switch (*fault) {
        case kQLKStoreLocked:
            description = "[product] cannot use its data store: another program holds it locked.";
            suggestion = "Quit any other copy of [product], then try again.";
            break;
        case kQLKStoreNotWritable:
            description =
                folder.empty()
                    ? "[product] cannot save its data: its data folder is not writable."
                    : "[product] cannot save its data: the folder " + folder + " is not writable.";
            suggestion = "Make the folder writable for your user, then try again.";
            break;
        case kQLKDiskFull:
            description = "[product] cannot save its data: the disk is full.";
            suggestion = "Free some disk space, then try again.";
            break;
        case kQLKKeychainNotAvailable:
            description =
                "[product] cannot reach the keyring that keeps its credentials and certificates.";
            suggestion =
                "Start the desktop keyring (Secret Service) of your session, then try "
                "again.";
            break;
        case kQLKKeychainLocked:
            description =
                "The keyring that keeps [product]'s credentials and certificates is locked.";
            suggestion = "Unlock the keyring, then try again.";
            break;
    }
    // The cause is stored as a Value under the underlying-error key, so its domain and code stay
    // readable.
    return plat::Error(
        kQLKStorageErrorDomain, *fault,
        {{plat::kLocalizedDescriptionKey, plat::Value(localizedBrandString(description))},
         {plat::kLocalizedRecoverySuggestionKey, plat::Value(localizedBrandString(suggestion))},
         {plat::kUnderlyingErrorKey, cause.toValue()}});
}

// Errors in other domains, including the SQLite and keychain causes, give false.
bool isQLKStorageError(const plat::Error& error) {
    return error.domain() == kQLKStorageErrorDomain;
}

}  // namespace velt
