/*
 * Defines the brand and layout constants that Theme declares, each as a function that builds its
 * string once and returns a copy. Most strings are literals, or a site root joined with a path.
 * Two come from build macros, and the build stops when either macro is unset. captivePortalRoot
 * alone reads the environment, at every call, and the colour is built again at each call.
 */
#include "velt/Theme.h"

#include <cstdlib>

#ifndef QUILLON_USAGE_REPORTING_SECRET
#error "QUILLON_USAGE_REPORTING_SECRET must be set by the build"
#endif
#ifndef QUILLON_CERTIFICATE_HASH
#error "QUILLON_CERTIFICATE_HASH must be set by the build"
#endif

namespace velt {

namespace {

// Host names of the product's web presence.
constexpr const char* kSupportSite = "https://support.quillon.example";
// The account, update-feed and help addresses are joined to this root. Each path starts with a
// slash, because the roots end without one.
constexpr const char* kWebApplication = "https://app.quillon.example";
constexpr const char* kProductSite = "https://www.quillon.example";
constexpr const char* kCaptivePortalRoot = "http://captive.quillon.example";

// A plain concatenation: no slash is added or removed.
std::string join(const char* root, const char* path) {
    return std::string(root) + path;
}

}  // namespace

// Function-local statics give the once-only, thread-safe construction; each call returns a copy.
#define QUILLON_THEME_STRING(name, expr)       \
    std::string Theme::name() {                \
        static const std::string value = expr; \
        return value;                          \
    }

// Each use defines one Theme function whose initializer runs on its first call only; later calls
// copy the stored string.
QUILLON_THEME_STRING(brandName, "Quillon")
QUILLON_THEME_STRING(usageReportingAppSecret, QUILLON_USAGE_REPORTING_SECRET)
QUILLON_THEME_STRING(certificateHash, QUILLON_CERTIFICATE_HASH)
QUILLON_THEME_STRING(agentBundleID, "com.orvale.velt.agent")
QUILLON_THEME_STRING(openvpnBundleID, "com.orvale.velt.openvpn")
QUILLON_THEME_STRING(veltvpnBundleID, "com.orvale.velt.veltvpn")
QUILLON_THEME_STRING(veltdBundleID, "com.orvale.velt.veltd")
QUILLON_THEME_STRING(veltProxyBundleID, "com.orvale.velt.veltproxyd")
QUILLON_THEME_STRING(openvpnPIDFile, "/var/run/velt-openvpn.pid")
QUILLON_THEME_STRING(veltLogPath, "/var/log/velt.log")
QUILLON_THEME_STRING(socketAddress, "/var/run/com.orvale.velt.veltd.socket")
QUILLON_THEME_STRING(supportLink, kSupportSite)
QUILLON_THEME_STRING(supportLinkText, kSupportSite)
QUILLON_THEME_STRING(manageAccountURL, join(kWebApplication, "/account/"))
QUILLON_THEME_STRING(createAccountURL, join(kWebApplication, "/trial/signup/"))
QUILLON_THEME_STRING(tosURL, join(kProductSite, "/terms-of-service/"))
QUILLON_THEME_STRING(updateFeedURL, join(kWebApplication, "/updates/osx/public/"))
QUILLON_THEME_STRING(updateFeedBetaURL, join(kWebApplication, "/updates/osx/50/"))
QUILLON_THEME_STRING(updateFeedPrivateURL, join(kWebApplication, "/updates/osx/10/"))
QUILLON_THEME_STRING(overveltHelpURL, join(kWebApplication, "/about/overvelt/"))

#undef QUILLON_THEME_STRING

bool Theme::showSupportEmail() {
    // Always true; no setting or environment value changes it.
    return true;
}

RGBAColor ColorFamily::backgroundColor() {
    // The components are divided by 255 to fall in 0...1; 37/255 is about 0.145.
    return RGBAColor{37.0 / 255.0, 88.0 / 255.0, 147.0 / 255.0, 1.0};
}

std::string Theme::captivePortalRoot() {
    const char* setting = std::getenv("VELT_CAPTIVE_PORTAL_ROOT");
    // An empty value falls back like an unset one. The value is not checked for a scheme or a
    // trailing slash.
    return setting != nullptr && *setting != '\0' ? setting : kCaptivePortalRoot;
}

}  // namespace velt
