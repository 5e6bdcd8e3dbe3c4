// The check of the start parameters, on its own: one valid set, and one row per way it fails.
#include "veltd/StartParameters.h"

#include <gtest/gtest.h>

#include <functional>

#include "velt/base64.h"
#include "veltd/OpenVPN.h"

namespace {

// The bytes that valid() encodes into the CA block and also sets as the verified anchor, so in the
// valid set the anchor is one of the CA certificates; the AnchorNotAmongTheCAs row replaces only
// the anchor to break that match.
const plat::Value::Data kAnchor{0x30, 0x03, 0x02, 0x01, 0x07};

// Builds a PEM block as three separate lines (header, body, footer); the parameters hold PEM text
// as a vector of lines, and a row may append a second block to make two.
std::vector<std::string> pem(const std::string& label, const std::string& body) {
    return {"-----BEGIN " + label + "-----", body, "-----END " + label + "-----"};
}

// A set that passes every check; each row below starts from it and changes one thing. The
// management value ends in " unix" and the plug-in path equals the paths in validEnvironment(), as
// the ManagementWithoutUnix and Plugin rows require.
velt::StartParameters valid() {
    velt::StartParameters p;
    p.fqdn = "vpn.example.net";
    p.port = 1194;
    p.protocol = "udp";
    p.cipher = "AES-256-GCM";
    p.digest = "SHA256";
    p.pluginPath = "/b/veltvpn.so";
    p.managementPath = "/run/velt.management.42 unix";
    p.loggingLevel = 3;
    p.anchors = pem("CERTIFICATE", velt::base64Encoding(kAnchor));
    p.certificates = pem("CERTIFICATE", "Q2VydA==");
    p.privateKey = pem("PRIVATE KEY", "QUJD");
    p.anchorNetworkID = "net-1";
    p.agentAnchor = kAnchor;
    return p;
}

velt::StartEnvironment validEnvironment() {
    // Two flags set and two paths equal to pluginPath above; the rows clear hasAgentBundle or
    // pluginServerHasSocket, or move or reset sentPlugin, each on its own.
    return {true, "/b/veltvpn.so", "/b/veltvpn.so", true};
}

struct Row {
    const char* name;
    // Gets both objects so one row can break either the parameters or the environment.
    std::function<void(velt::StartParameters&, velt::StartEnvironment&)> change;
    const char* refusal;  // nullptr: accepted
};

class StartParametersTest : public testing::TestWithParam<Row> {};

// The anchor row sets a bad host as well and expects only the anchor's reason, which shows that
// one error is returned and which check runs first.
TEST_P(StartParametersTest, RefusesWithTheFirstReason) {
    auto parameters = valid();
    auto environment = validEnvironment();
    GetParam().change(parameters, environment);
    const auto error = velt::validateStartParameters(parameters, environment);
    if (GetParam().refusal == nullptr) {
        // The streamed description is only evaluated when the expectation fails, that is when
        // error holds a value, so the dereference is reached only then.
        EXPECT_FALSE(error) << error->localizedDescription();
        return;
    }
    // ASSERT rather than EXPECT, so the dereferences below never run on an empty result.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), plat::kPOSIXErrorDomain);
    EXPECT_EQ(error->code(), EINVAL);
    EXPECT_EQ(error->localizedDescription(),
              std::string("OpenVPN was not started: ") + GetParam().refusal);
}

using P = velt::StartParameters;
using E = velt::StartEnvironment;

// The last argument names each instance after Row::name, so every name must be unique and usable
// in a test name.
INSTANTIATE_TEST_SUITE_P(
    Rows, StartParametersTest,
    testing::Values(
        Row{"AllValid", [](P&, E&) {}, nullptr},
        Row{"NoCipherOrDigestOrOptionalBlocks",
            [](P& p, E&) {
                // Cipher, digest, certificate and private key are optional: leaving them unset is
                // accepted.
                p.cipher.reset();
                p.digest.reset();
                p.certificates.reset();
                p.privateKey.reset();
            },
            nullptr},
        Row{"ValidExtrasAndRevocationList",
            [](P& p, E&) {
                p.extras = pem("CERTIFICATE", "RXh0cmE=");
                // A blank inside an absolute path is accepted, unlike the relative "crl.pem" row.
                p.crlPath = "/Users/a b/crl.pem";
            },
            nullptr},
        // The anchor comes first: without it nothing else is looked at.
        Row{"NoAnchorBeforeABadHost",
            [](P& p, E&) {
                // Both the anchor and the host are broken here; only the anchor's refusal is
                // expected.
                p.agentAnchor.reset();
                p.fqdn = "bad host";
            },
            "no trust anchor was set"},
        Row{"NoNetworkID", [](P& p, E&) { p.anchorNetworkID.reset(); }, "no network id was set"},
        Row{"NetworkIDThatClimbs", [](P& p, E&) { p.anchorNetworkID = "../x"; },
            "the network id is not in the service's form"},
        Row{"NoBundle", [](P&, E& e) { e.hasAgentBundle = false; },
            "the application bundle is not set"},
        Row{"NoHost", [](P& p, E&) { p.fqdn.reset(); }, "the server is not a host name or address"},
        Row{"HostWithADirective", [](P& p, E&) { p.fqdn = "h\nplugin /tmp/x.so"; },
            "the server is not a host name or address"},
        Row{"PortZero", [](P& p, E&) { p.port = 0; }, "the port 0 is not in 1-65535"},
        Row{"PortTooLarge", [](P& p, E&) { p.port = 65536; }, "the port 65536 is not in 1-65535"},
        Row{"UnknownProtocol", [](P& p, E&) { p.protocol = "sctp"; },
            "the protocol is not udp or tcp"},
        Row{"CipherWithABlank", [](P& p, E&) { p.cipher = "AES 256"; },
            "the cipher is not a cipher name"},
        Row{"CipherNone", [](P& p, E&) { p.cipher = "none"; }, "the cipher is not a cipher name"},
        Row{"CipherNullInCapitals", [](P& p, E&) { p.cipher = "NULL"; },
            "the cipher is not a cipher name"},
        Row{"DigestNone", [](P& p, E&) { p.digest = "None"; }, "the digest is not a digest name"},
        Row{"DigestNamedLikeNone", [](P& p, E&) { p.digest = "nonesuch"; }, nullptr},
        Row{"DigestLikeAnOption", [](P& p, E&) { p.digest = "--up"; },
            "the digest is not a digest name"},
        Row{"PluginElsewhere", [](P&, E& e) { e.sentPlugin = "/tmp/veltvpn.so"; },
            "the plug-in is not the application's veltvpn.so"},
        Row{"PluginNotResolved", [](P&, E& e) { e.sentPlugin.reset(); },
            "the plug-in is not the application's veltvpn.so"},
        Row{"ManagementWithoutUnix", [](P& p, E&) { p.managementPath = "/run/m"; },
            "the management value is not \"<socket path> unix\""},
        Row{"NoCA", [](P& p, E&) { p.anchors.reset(); },
            "the CA certificates are not PEM certificates"},
        Row{"CertificateNamingAFile", [](P& p, E&) { p.certificates = {"/etc/shadow"}; },
            "the certificate is not a PEM certificate"},
        Row{"TwoKeys",
            [](P& p, E&) {
                p.privateKey = pem("PRIVATE KEY", "QUJD");
                const auto second = pem("EC PRIVATE KEY", "REVG");
                // Two key blocks in the one vector of lines: refused because the key must be
                // exactly one PEM private key.
                p.privateKey->insert(p.privateKey->end(), second.begin(), second.end());
            },
            "the private key is not one PEM private key"},
        Row{"KeyAmongTheExtras", [](P& p, E&) { p.extras = pem("PRIVATE KEY", "QUJD"); },
            "the extra certificates are not PEM certificates"},
        Row{"AnchorNotAmongTheCAs", [](P& p, E&) { p.agentAnchor = plat::Value::Data{1}; },
            "the verified trust anchor is not one of the CA certificates"},
        Row{"RelativeRevocationList", [](P& p, E&) { p.crlPath = "crl.pem"; },
            "the revocation-list path is not a plain absolute path"},
        Row{"NoPluginSocket", [](P&, E& e) { e.pluginServerHasSocket = false; },
            "the plug-in server has no socket"}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// resetConfig clears the connection configuration but leaves the fields set by setLogLevel and
// setAnchorVerification in place.
TEST(StartParameters, ResetForgetsTheConfigurationButKeepsLogLevelAndAnchorVerification) {
    auto p = valid();
    // valid() leaves crlPath unset, so it is set here to prove that the reset clears it too.
    p.crlPath = "/crl.pem";
    p.resetConfig();
    EXPECT_FALSE(p.fqdn || p.protocol || p.cipher || p.digest || p.pluginPath || p.managementPath ||
                 p.anchors || p.certificates || p.privateKey || p.extras || p.crlPath);
    // After a reset the port reads -1, outside the accepted 1-65535.
    EXPECT_EQ(p.port, -1);
    EXPECT_EQ(p.loggingLevel, 3);
    EXPECT_EQ(p.anchorNetworkID, "net-1");
    EXPECT_EQ(p.agentAnchor, kAnchor);
}

}  // namespace
