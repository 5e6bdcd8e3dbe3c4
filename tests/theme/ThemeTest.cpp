/*
 * Pins Theme's static accessors to their exact strings and flags, and checks the beta and private
 * update feeds share everything up to their last path segment. The two build-configured secrets
 * are checked only for their shape by full-string regex matches, never for a value. Further tests
 * check that a string a caller changes does not alter the next call's result, and that
 * ColorFamily's background colour has these exact components.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "velt/Theme.h"

namespace {

using velt::Theme;

TEST(Theme, IdentifiersAndPathsHaveTheirFixedValues) {
    EXPECT_EQ(Theme::brandName(), "Quillon");
    EXPECT_EQ(Theme::agentBundleID(), "com.orvale.velt.agent");
    EXPECT_EQ(Theme::openvpnBundleID(), "com.orvale.velt.openvpn");
    EXPECT_EQ(Theme::veltvpnBundleID(), "com.orvale.velt.veltvpn");
    EXPECT_EQ(Theme::veltdBundleID(), "com.orvale.velt.veltd");
    EXPECT_EQ(Theme::veltProxyBundleID(), "com.orvale.velt.veltproxyd");
    EXPECT_EQ(Theme::openvpnPIDFile(), "/var/run/velt-openvpn.pid");
    EXPECT_EQ(Theme::veltLogPath(), "/var/log/velt.log");
    EXPECT_EQ(Theme::socketAddress(), "/var/run/com.orvale.velt.veltd.socket");
    EXPECT_TRUE(Theme::showSupportEmail());
}

TEST(Theme, SupportLinkTextEqualsSupportLinkAndIsASiteRoot) {
    EXPECT_EQ(Theme::supportLinkText(), Theme::supportLink());
    EXPECT_EQ(Theme::supportLink(), "https://support.quillon.example");
}

TEST(Theme, WebAddressesUseTheirHostsAndPaths) {
    EXPECT_EQ(Theme::manageAccountURL(), "https://app.quillon.example/account/");
    EXPECT_EQ(Theme::createAccountURL(), "https://app.quillon.example/trial/signup/");
    EXPECT_EQ(Theme::tosURL(), "https://www.quillon.example/terms-of-service/");
    EXPECT_EQ(Theme::updateFeedURL(), "https://app.quillon.example/updates/osx/public/");
    EXPECT_EQ(Theme::updateFeedBetaURL(), "https://app.quillon.example/updates/osx/50/");
    EXPECT_EQ(Theme::updateFeedPrivateURL(), "https://app.quillon.example/updates/osx/10/");
    EXPECT_EQ(Theme::overveltHelpURL(), "https://app.quillon.example/about/overvelt/");
}

TEST(Theme, BetaAndPrivateFeedsDifferOnlyInTheLastPathSegment) {
    const std::string beta = Theme::updateFeedBetaURL();
    const std::string priv = Theme::updateFeedPrivateURL();
    // The beta feed's cut position is reused on the private feed, so equal lengths are a
    // precondition; ASSERT stops the test before substr runs on a shorter string.
    ASSERT_EQ(beta.size(), priv.size());
    // Searching from size - 2 skips the trailing slash. For a feed ending "/osx/50/", rfind lands
    // on the slash before "50", and the +1 puts cut on the '5', so the prefix ends in "osx/" and
    // the tail is "50/".
    const auto cut = beta.rfind('/', beta.size() - 2) + 1;
    EXPECT_EQ(beta.substr(0, cut), priv.substr(0, cut));
    EXPECT_EQ(beta.substr(cut), "50/");
    EXPECT_EQ(priv.substr(cut), "10/");
}

TEST(Theme, BuildConfiguredSecretsHaveTheirFormats) {
    // regex_match must cover the whole string, so a value with extra characters fails even if it
    // contains a valid run.
    EXPECT_TRUE(std::regex_match(Theme::certificateHash(), std::regex("[0-9a-f]{40}")))
        << Theme::certificateHash();
    EXPECT_TRUE(std::regex_match(Theme::usageReportingAppSecret(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                            "[0-9a-f]{12}")))
        << Theme::usageReportingAppSecret();
}

TEST(Theme, EveryCallHandsOutAnIndependentCopy) {
    // The local string is appended to; the next call must still return the unmodified name.
    std::string name = Theme::brandName();
    name += " modified";
    EXPECT_EQ(Theme::brandName(), "Quillon");
}

TEST(ColorFamily, BackgroundColorIsTheBrandBlue) {
    const velt::RGBAColor c = velt::ColorFamily::backgroundColor();
    EXPECT_DOUBLE_EQ(c.red, 0.1450980392156863);
    EXPECT_DOUBLE_EQ(c.green, 0.34509803921568627);
    EXPECT_DOUBLE_EQ(c.blue, 0.5764705882352941);
    EXPECT_DOUBLE_EQ(c.alpha, 1.0);
}

}  // namespace
