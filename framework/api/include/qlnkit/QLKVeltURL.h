#pragma once
// Every address of the service: the account and device API under "/api/", the web site's pages
// and the fixed addresses (captive-portal probe pages, marketing and support sites).
//
// The API base and the site base are one origin, set once at first use: the common library's
// service root setting (VELT_SERVICE_ROOT) when it is given, else the staging origin when tests
// are running (areTestsRunning()), else the production origin. Alternate origins replace both
// through hasAlternateUrls() / switchToNextUrl(). Builders answer nullopt for a result that is
// not a valid URL. Class operations only; the bases are read without locks and written on the
// main thread only.
//
// The captive-portal probe pages are on the service's captive-portal host, a plain-HTTP origin of
// its own; the setting VELT_CAPTIVE_PORTAL_ROOT ("http://host[:port]") replaces it (a test's portal
// stand-in).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plat/url.h"
#include "velt/LegacyVeltURL.h"

namespace velt {

class QLKVeltURL {
  public:
    QLKVeltURL() = delete;
    using Url = plat::http::Url;
    using Query = URLQuery;

    static std::string veltSiteBaseURLString();
    static std::string veltAPIBaseURLString();

    // "/api/" resolved against the API base, then `path` against that.
    static std::optional<Url> veltAPIURLWithPath(
        std::string_view path, const std::optional<Query>& query = std::nullopt,
        const std::optional<std::string>& anchor = std::nullopt);
    // "/api/v<version>/" resolved against the API base, then `path`.
    static std::optional<Url> veltAPIURLWithVersion(
        std::int32_t version, std::string_view path,
        const std::optional<Query>& query = std::nullopt,
        const std::optional<std::string>& anchor = std::nullopt);
    // `path` resolved against the site base.
    static std::optional<Url> veltSiteURLWithPath(
        std::string_view path, const std::optional<Query>& query = std::nullopt,
        const std::optional<std::string>& anchor = std::nullopt);

    static std::optional<Url> createAccountURL();
    static std::optional<Url> registerDeviceURL();
    static std::optional<Url> deviceQueryURL();
    static std::optional<Url> deviceCertificatesURL();
    static std::optional<Url> accountQueryURL();
    static std::optional<Url> resetAccountPasswordURL();
    static std::optional<Url> syncedPreferencesURL();
    // "client/networks/<id>/anchor.cer"; the id is escaped as one path segment.
    static std::optional<Url> anchorVerificationURLForNetworkID(std::string_view networkID);
    static std::optional<Url> supportTopicsURL();
    static std::optional<Url> supportReportURL();
    static std::optional<Url> mobileconfigVelt2CreateURL();

    static std::optional<Url> veltSiteRootURL();
    static std::optional<Url> veltSiteLearnMoreURL();
    static std::optional<Url> veltSiteSignUpURL();
    static std::optional<Url> veltSiteOverVeltURL();
    static std::optional<Url> veltSiteAccountURL();
    static std::optional<Url> veltSiteUpgradeURL();
    static std::optional<Url> veltSitePlansURL();
    static std::optional<Url> veltSiteTweetForTwentyURL();
    static std::optional<Url> helpURLWithIdentifier(std::string_view identifier);

    static std::optional<Url> veltNetworkTestURL();
    static std::optional<Url> veltNetworkRedirectedURL();
    static std::optional<Url> quillonSiteRootURL();
    static std::optional<Url> veltSiteSupportURL();
    static std::optional<Url> quillonPasswordRecoveryURL();
    static std::optional<Url> quillonAccountURL();

    // Adds one to the index, then: is there an alternate at it?
    static bool hasAlternateUrls();
    // Makes the alternate at the index both bases.
    static void switchToNextUrl();
};

}  // namespace velt
