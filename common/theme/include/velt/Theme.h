#pragma once
// The constants that tie the system to its brand and to its installed layout.
//
// Every program of the system (the application, veltd, veltproxyd) compiles the same values. Each
// string is built once, on first use, and handed out as a new string; any thread may read any
// constant. The usage-reporting secret and the signing-certificate digest come from the build
// configuration (QUILLON_USAGE_REPORTING_SECRET, QUILLON_CERTIFICATE_HASH), never from the source.

#include <string>

namespace velt {

class Theme {
  public:
    Theme() = delete;

    // The product's display name, "Quillon".
    static std::string brandName();
    // The usage and crash reporting service's application secret (a lower-case UUID text).
    static std::string usageReportingAppSecret();
    // SHA-1 digest of the leaf certificate that signs the system's programs: 40 lower-case
    // hexadecimal digits.
    static std::string certificateHash();
    static std::string agentBundleID();
    static std::string openvpnBundleID();
    static std::string veltvpnBundleID();
    static std::string veltdBundleID();
    static std::string veltProxyBundleID();
    // Literal system paths; callers that open them put plat::Paths in front.
    static std::string openvpnPIDFile();
    static std::string veltLogPath();
    static std::string socketAddress();
    static std::string supportLink();
    static std::string supportLinkText();
    static bool showSupportEmail();
    static std::string manageAccountURL();
    static std::string createAccountURL();
    static std::string tosURL();
    static std::string updateFeedURL();
    static std::string updateFeedBetaURL();
    static std::string updateFeedPrivateURL();
    static std::string overveltHelpURL();
    // The captive-portal probe's root address ("http://host[:port]", no trailing slash): the
    // setting VELT_CAPTIVE_PORTAL_ROOT when set and not empty (a test's portal), else the
    // service's captive-portal host. Read again at each call.
    static std::string captivePortalRoot();
};

// A colour as plain red, green, blue and alpha components in 0...1.
struct RGBAColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    bool operator==(const RGBAColor&) const = default;
};

// The brand's colours; used by the application's user interface only.
class ColorFamily {
  public:
    ColorFamily() = delete;
    // 37/255, 88/255, 147/255, alpha 1.
    static RGBAColor backgroundColor();
};

}  // namespace velt
