#include "qlnkit/QLKErrors.h"

#include "plat/localizer.h"
#include "qlnkit/QLKAPIManager.h"
#include "velt/branding.h"

namespace velt {

namespace {

class QLKVeltErrorTexts final : public plat::Error::Texts {
  public:
    std::optional<std::string> description(const plat::Error& error) const override {
        if (error.domain() != kVeltErrorDomain) {
            return std::nullopt;
        }
        switch (error.code()) {
            case 9:
                return localizedBrandString("The certificate for " + productSiteHost() +
                                            " is invalid.");
            case 5:
                return localizedBrandString("Failed to load necessary components");
            case -1:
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

std::shared_ptr<const plat::Error::Texts> frameworkErrorTexts() {
    static const std::shared_ptr<const plat::Error::Texts> texts =
        std::make_shared<QLKVeltErrorTexts>();
    return texts;
}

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

}  // namespace velt
