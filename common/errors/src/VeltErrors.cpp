#include "velt/VeltErrors.h"

#include "plat/localizer.h"
#include "velt/Theme.h"
#include "velt/branding.h"
#include "velt/url_hostname.h"

namespace velt {

std::string productSiteHost() {
    return hostname(Theme::tosURL()).value_or("");
}

std::string productSiteRoot() {
    return "https://" + productSiteHost() + "/";
}

VeltError::VeltError(const plat::Localizer& localizer) : localizer_(localizer) {}

VeltError::VeltError() : VeltError(plat::Localizer::main()) {}

std::optional<std::string> VeltError::description(const plat::Error& error) const {
    if (error.domain() != kVeltErrorDomain) {
        return std::nullopt;
    }
    switch (error.code()) {
        case 9:
            return localizer_.localizedString("The certificate for " + productSiteHost() +
                                              " is invalid.");
        case 5:
            return localizer_.localizedString("Failed to load necessary components");
        case -1:
            return brandLocalizableString(
                localizer_.localizedString("[product] encountered an unknown error."));
        default:
            return std::nullopt;
    }
}

std::optional<std::string> VeltError::recoverySuggestion(const plat::Error& error) const {
    if (error.domain() != kVeltErrorDomain) {
        return std::nullopt;
    }
    switch (error.code()) {
        case 9:
            return localizer_.localizedString(
                "It's likely that your configured DNS server is sending a bad response. Try "
                "visiting " +
                productSiteRoot() + " in a web browser.");
        case 5:
            return brandLocalizableString(localizer_.localizedString(
                "[product] client may have been modified or corrupted. Please download a new "
                "copy from " +
                productSiteRoot() + "."));
        default:
            return std::nullopt;
    }
}

std::shared_ptr<const plat::Error::Texts> VeltError::shared() {
    static const std::shared_ptr<const plat::Error::Texts> texts = std::make_shared<VeltError>();
    return texts;
}

plat::Error veltErrorWithCode(std::int64_t code, plat::Value::Dict userInfo,
                              std::shared_ptr<const plat::Error::Texts> texts) {
    return plat::Error(kVeltErrorDomain, code, std::move(userInfo), std::move(texts));
}

plat::Error veltErrorWithCode(std::int64_t code, const std::string& description,
                              const std::string& suggestion,
                              std::shared_ptr<const plat::Error::Texts> texts) {
    plat::Value::Dict userInfo;
    userInfo.emplace(plat::kLocalizedDescriptionKey, description);
    userInfo.emplace(plat::kLocalizedRecoverySuggestionKey, suggestion);
    return veltErrorWithCode(code, std::move(userInfo), std::move(texts));
}

plat::Error invalidExecutableErrorForPath(const std::optional<std::string>& path,
                                          std::shared_ptr<const plat::Error::Texts> texts) {
    plat::Value::Dict userInfo;
    if (path) {
        userInfo.emplace(kVeltExecutablePath, *path);
    }
    return veltErrorWithCode(5, std::move(userInfo), std::move(texts));
}

plat::Error httpErrorWithCode(std::int64_t status, plat::Value::Dict userInfo) {
    return plat::Error(HTTPErrorDomain, status, std::move(userInfo));
}

bool isVeltErrorWithCode(const plat::Error& error, std::int64_t code) {
    return error.domain() == kVeltErrorDomain && error.code() == code;
}

bool isHttpStatus(const plat::Error& error, std::int64_t status) {
    return error.domain() == HTTPErrorDomain && error.code() == status;
}

}  // namespace velt
