/*
 * Builds the service's site and API URLs from one pair of base strings, chosen on first use: the
 * staging base when tests run and VELT_SERVICE_ROOT is unset, otherwise the configured service
 * root or the default. API URLs resolve an API root ("/api/" or "/api/v<N>/") against the API base
 * and then the path against that root; site URLs resolve the path against the site base.
 * hasAlternateUrls and switchToNextUrl share a cursor into the alternate hosts and are meant to be
 * called in that order. URLs taken from Theme or productSiteRoot never follow the bases.
 */
#include "qlnkit/QLKVeltURL.h"

#include <array>
#include <cstdlib>
#include <mutex>

#include "velt/Theme.h"
#include "velt/VeltErrors.h"
#include "velt/process_info.h"

namespace velt {

namespace {

constexpr const char* kStagingBase = "https://staging.app.quillon.example/";
constexpr std::array<const char*, 4> kAlternateURLs = {
    "https://app1.quillon.example", "https://app2.quillon.example", "https://app3.quillon.example",
    "https://app4.quillon.example"};

// Process-wide state behind every base-relative URL; urlIndex starts at -1 so that the first
// hasAlternateUrls call moves it to the first alternate, index 0.
struct Bases {
    std::string site;
    std::string api;
    std::int32_t urlIndex = -1;
};

Bases& bases() {
    // The lambda runs once, on the first call; later changes made by switchToNextUrl stay for the
    // rest of the process.
    static Bases value = [] {
        Bases b;
        const auto root = serviceRootURL();
        // A set VELT_SERVICE_ROOT overrides test mode, so tests can still aim at a chosen root.
        if (std::getenv("VELT_SERVICE_ROOT") == nullptr && areTestsRunning()) {
            b.site = kStagingBase;
        } else {
            b.site = root ? root->string() : kDefaultServiceRoot;
        }
        // Both bases start equal, and switchToNextUrl changes them together.
        b.api = b.site;
        return b;
    }();
    return value;
}

std::optional<plat::http::Url> parse(const std::string& text) {
    return plat::http::Url::parse(text);
}

// Returns nullopt when the API base does not parse or the root does not resolve. With the staging
// base, veltAPIURLWithVersion(1, "mobileconfig/create2/") resolves "/api/v1/" and hands that root,
// the path, the query and the anchor to URLRelativeTo.
std::optional<plat::http::Url> api(const std::string& root, std::string_view path,
                                   const std::optional<URLQuery>& query,
                                   const std::optional<std::string>& anchor) {
    const auto base = parse(bases().api);
    const auto apiRoot = base ? base->resolve(root) : std::nullopt;
    return apiRoot ? URLRelativeTo(*apiRoot, path, query, anchor) : std::nullopt;
}

}  // namespace

std::string QLKVeltURL::veltSiteBaseURLString() {
    return bases().site;
}

std::string QLKVeltURL::veltAPIBaseURLString() {
    return bases().api;
}

std::optional<plat::http::Url> QLKVeltURL::veltAPIURLWithPath(
    std::string_view path, const std::optional<Query>& query,
    const std::optional<std::string>& anchor) {
    return api("/api/", path, query, anchor);
}

std::optional<plat::http::Url> QLKVeltURL::veltAPIURLWithVersion(
    std::int32_t version, std::string_view path, const std::optional<Query>& query,
    const std::optional<std::string>& anchor) {
    return api("/api/v" + std::to_string(version) + "/", path, query, anchor);
}

std::optional<plat::http::Url> QLKVeltURL::veltSiteURLWithPath(
    std::string_view path, const std::optional<Query>& query,
    const std::optional<std::string>& anchor) {
    const auto base = parse(bases().site);
    return base ? URLRelativeTo(*base, path, query, anchor) : std::nullopt;
}

// Each endpoint below becomes a no-argument method with no query and no anchor.
#define QLK_API_URL(name, path)                         \
    std::optional<plat::http::Url> QLKVeltURL::name() { \
        return veltAPIURLWithPath(path);                \
    }
QLK_API_URL(createAccountURL, "client/accounts/")
QLK_API_URL(registerDeviceURL, "client/devices/")
QLK_API_URL(deviceQueryURL, "client/device/")
QLK_API_URL(deviceCertificatesURL, "client/device/cert/")
QLK_API_URL(accountQueryURL, "client/account/")
QLK_API_URL(resetAccountPasswordURL, "client/accounts/reset-password/")
QLK_API_URL(syncedPreferencesURL, "client/account/prefs/")
QLK_API_URL(supportTopicsURL, "client/support/topics/")
QLK_API_URL(supportReportURL, "client/support/reports/")
#undef QLK_API_URL

std::optional<plat::http::Url> QLKVeltURL::anchorVerificationURLForNetworkID(
    std::string_view networkID) {
    // Escaping keeps a "/" in the network id from adding path segments; a failed escape gives
    // nullopt.
    const auto segment = plat::http::escapePathSegment(networkID);
    if (!segment) {
        return std::nullopt;
    }
    return veltAPIURLWithPath("client/networks/" + *segment + "/anchor.cer");
}

std::optional<plat::http::Url> QLKVeltURL::mobileconfigVelt2CreateURL() {
    return veltAPIURLWithVersion(1, "mobileconfig/create2/");
}

std::optional<plat::http::Url> QLKVeltURL::veltSiteRootURL() {
    return veltSiteURLWithPath("/");
}
std::optional<plat::http::Url> QLKVeltURL::veltSiteLearnMoreURL() {
    return veltSiteURLWithPath("/");
}
std::optional<plat::http::Url> QLKVeltURL::veltSiteSignUpURL() {
    return veltSiteURLWithPath("/", Query{{"s", "signup"}});
}
std::optional<plat::http::Url> QLKVeltURL::veltSiteOverVeltURL() {
    return veltSiteURLWithPath("/about/overvelt/");
}
std::optional<plat::http::Url> QLKVeltURL::veltSiteAccountURL() {
    return veltSiteURLWithPath("/account/");
}
std::optional<plat::http::Url> QLKVeltURL::veltSiteUpgradeURL() {
    return veltSiteURLWithPath("/account/", std::nullopt, "upgrade");
}
std::optional<plat::http::Url> QLKVeltURL::veltSitePlansURL() {
    return veltSiteURLWithPath("/plans-pricing/");
}
std::optional<plat::http::Url> QLKVeltURL::veltSiteTweetForTwentyURL() {
    return veltSiteURLWithPath("/tweet/promo/", std::nullopt, "osx");
}
std::optional<plat::http::Url> QLKVeltURL::helpURLWithIdentifier(std::string_view identifier) {
    return veltSiteURLWithPath("support/helplink", Query{{"identifier", std::string(identifier)}});
}

// These come from Theme or productSiteRoot, so switching to an alternate host leaves them
// unchanged.
std::optional<plat::http::Url> QLKVeltURL::veltNetworkTestURL() {
    return parse(Theme::captivePortalRoot() + "/test/");
}
std::optional<plat::http::Url> QLKVeltURL::veltNetworkRedirectedURL() {
    return parse(Theme::captivePortalRoot() + "/redirected/");
}
std::optional<plat::http::Url> QLKVeltURL::quillonSiteRootURL() {
    return parse(productSiteRoot());
}
std::optional<plat::http::Url> QLKVeltURL::veltSiteSupportURL() {
    return parse(Theme::supportLink());
}
std::optional<plat::http::Url> QLKVeltURL::quillonPasswordRecoveryURL() {
    const auto account = parse(Theme::manageAccountURL());
    return account ? account->resolve("/accounts/pw/forgot/") : std::nullopt;
}
std::optional<plat::http::Url> QLKVeltURL::quillonAccountURL() {
    return parse(Theme::manageAccountURL());
}

// Each call advances the cursor, even one that returns false. Calls one to four give true (indices
// 0 to 3); the fifth gives false (index 4), and so does every later call.
bool QLKVeltURL::hasAlternateUrls() {
    Bases& b = bases();
    ++b.urlIndex;
    return b.urlIndex >= 0 && static_cast<std::size_t>(b.urlIndex) < kAlternateURLs.size();
}

// Does nothing unless a preceding hasAlternateUrls call returned true; then both bases become that
// alternate host.
void QLKVeltURL::switchToNextUrl() {
    Bases& b = bases();
    if (b.urlIndex >= 0 && static_cast<std::size_t>(b.urlIndex) < kAlternateURLs.size()) {
        b.site = kAlternateURLs[static_cast<std::size_t>(b.urlIndex)];
        b.api = b.site;
    }
}

}  // namespace velt
