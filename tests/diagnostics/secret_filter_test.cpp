// The secret filter: each kind of secret in the forms logs carry it, with the text around it kept;
// then the same secrets planted in the logs a report quotes, checked in the report itself.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testsupport/temp_dir.h"
#include "velt/Diagnostics.h"
#include "velt/Theme.h"
#include "velt/secret_filter.h"

namespace velt {
namespace {

struct SecretCase {
    std::string name;
    std::string text;
    std::string secret;  // must be gone
    std::string kept;    // must stay
};

const std::string kPemKey =
    "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7\n"
    "-----END PRIVATE KEY-----\n";

std::vector<SecretCase> secretCases() {
    return {
        {"PemPrivateKey", "before\n" + kPemKey + "after\n", "MIIEvQIBADANBgkqhkiG9w0", "after\n"},
        {"RsaPrivateKeyEscapedOnOneLogLine",
         "2026-12-15 key: -----BEGIN RSA PRIVATE KEY-----\\nMIIEpAIBAAKCAQEAsecretbits\\n-----END "
         "RSA PRIVATE KEY----- loaded\n",
         "MIIEpAIBAAKCAQEAsecretbits", " loaded\n"},
        {"EncryptedPrivateKeyWithoutEnd",
         "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHzBJBgkqhkiG9w0BBQ0wPDAbBgkq\n",
         "MIIFHzBJBgkqhkiG9w0BBQ0wPDAbBgkq", ""},
        {"InlineKeyBlock", "client\n<key>\nstatic secret material\n</key>\nverb 3\n",
         "static secret material", "verb 3\n"},
        {"InlineTlsCryptBlockEscaped",
         "config: <tls-crypt>\\n6acef03f62675b4b1bbd03e53b187727\\n</tls-crypt>\\nremote x\n",
         "6acef03f62675b4b1bbd03e53b187727", "remote x\n"},
        {"InlineCertificateBlocks",
         "<ca>\nMIIDca\n</ca>\n<cert>\nMIIDcert\n</cert>\n<extra-certs>\nMIIDx\n</extra-certs>\n",
         "MIID", "</extra-certs>\n"},
        {"UnclosedInlineBlock", "<secret>\n0123456789abcdef0123\n", "0123456789abcdef0123",
         "<secret>"},
        {"JsonToken", "response {\"authToken\":\"tok-1234567890abcdef\",\"id\":\"dev-1\"}",
         "tok-1234567890abcdef", "\"id\":\"dev-1\"}"},
        {"EscapedJsonPassword",
         "body: {\\\"password\\\":\\\"hunter2-long\\\",\\\"user\\\":\\\"u\\\"}", "hunter2-long",
         "\\\"user\\\""},
        {"QueryToken", "GET /api/v1/client?auth_token=abcdef123456&device=7 HTTP/1.1",
         "abcdef123456", "&device=7 HTTP/1.1"},
        {"HeaderAuthorization", "Authorization: Basic ZGV2aWNlOnNlY3JldA==\nnext",
         "ZGV2aWNlOnNlY3JldA==", "Authorization: Basic "},
        {"BearerAuthorization", "proxy-authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig done",
         "eyJhbGciOiJIUzI1NiJ9", " done"},
        {"PasswordKeyValue", "connect user=alice password = s3cr3t-pass verb=3", "s3cr3t-pass",
         " verb=3"},
        {"ManagementPassword", ">PASSWORD:Need 'Auth'\npassword \"Auth\" my pass phrase\nstate",
         "my pass phrase", "\nstate"},
        {"UrlUserPassword", "proxy http://alice:pw-123456@proxy.example:3128/ used", "pw-123456",
         "http://alice:"},
        {"CredentialEncoding", "username \"Auth\" __NGTV_VFGT55__ZGV2aWNl@Om.-x end",
         "ZGV2aWNl@Om.-x", " end"},
        {"SecretHeader", "X-Velt-Secret: 9f8e7d6c5b4a\n", "9f8e7d6c5b4a", "X-Velt-Secret: "},
        {"Passphrase", "pkcs12 passphrase:'correct horse battery'", "correct horse battery",
         "pkcs12 passphrase:'"},
        {"OpenVPNStaticKey",
         "ta.key: -----BEGIN OpenVPN Static key V1-----\n"
         "e2f1a7c4d9b8\n-----END OpenVPN Static key V1-----\nok",
         "e2f1a7c4d9b8", "\nok"},
        {"CookieHeaderWithSeveralPairs", "Cookie: theme=dark; session=s3ss10n-value\nnext line",
         "s3ss10n-value", "\nnext line"},
        {"CamelCasePrivateKey", "{\"privateKey\":\"MIIBOgIBAAJBAKj34\"}", "MIIBOgIBAAJBAKj34",
         "{\"privateKey\":\""},
    };
}

void PrintTo(const SecretCase& c, std::ostream* os) {
    *os << c.name;
}

class SecretFilter : public testing::TestWithParam<SecretCase> {};

TEST_P(SecretFilter, RemovesTheSecretAndKeepsTheRest) {
    const SecretCase& c = GetParam();
    const std::string out = redactSecrets(c.text);
    EXPECT_EQ(out.find(c.secret), std::string::npos) << out;
    EXPECT_NE(out.find(kRedactedText), std::string::npos) << out;
    EXPECT_NE(out.find(c.kept), std::string::npos) << out;
    // The report's items pass the filter on each side of the link: a second pass changes nothing.
    EXPECT_EQ(redactSecrets(out), out);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SecretFilter, testing::ValuesIn(secretCases()),
                         [](const auto& info) { return info.param.name; });

TEST(SecretFilterText, OrdinaryTextPassesUnchanged) {
    const std::vector<std::string> texts{
        "Refreshed the token for the device\n",
        "token refresh: ok? no, the line has no separator after the name",
        "2026-12-15 07:00:00 +0000 Connected to Frankfurt (10.8.0.2)\n",
        "-----BEGIN CERTIFICATE-----\nMIIDpublic\n-----END CERTIFICATE-----\n",
        "-----BEGIN PUBLIC KEY-----\nMIIBIjANpublic\n-----END PUBLIC KEY-----\n",
        "see http://captive.quillon.example/test/ and https://host:443/path",
        "",
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(redactSecrets(text), text);
    }
}

TEST(SecretFilterText, KnownSecretsGoWhereverTheyAppear) {
    EXPECT_EQ(redactSecrets("device 7 says 7f3e9a1b2c4d5e6f in passing; again7f3e9a1b2c4d5e6f",
                            {"7f3e9a1b2c4d5e6f", "abc"}),
              "device 7 says [removed] in passing; again[removed]")
        << "too short a known value (abc) is not treated as a secret";
}

// The same secrets planted in every log the report quotes, on both sides of the link.
TEST(SecretFilterReport, NoPlantedSecretReachesTheReport) {
    testsupport::TempDir dir("diag-secret");
    DiagnosticsSources sources;
    sources.agentLog = dir / "Velt.log";
    sources.veltdLog = dir / "veltd.log";
    sources.veltvpnLog = dir / "veltvpn.log";
    sources.veltproxydLog = dir / "veltproxyd.log";
    sources.openvpnLogPath = dir / "velt.log";
    sources.openvpnPIDFile = dir / "pid";
    sources.userCrashReports = dir / "crash";
    sources.localCrashReports = dir / "crash";
    sources.osReleasePath = dir / "none";
    sources.resolverFile = dir / "none";
    sources.tunGlob = dir / "none*";
    sources.tools.tail = "/usr/bin/tail";
    sources.knownSecrets = {"device-token-0123456789"};
    // First the line with the known secret: an unclosed block (planted last) runs to the end.
    std::string planted = "signed in with device-token-0123456789 for good\n";
    for (const auto& c : secretCases()) {
        planted += c.text + "\n";
    }
    for (const std::string& log : {sources.agentLog, sources.veltdLog, sources.veltvpnLog,
                                   sources.veltproxydLog, sources.openvpnLogPath}) {
        std::ofstream(log) << planted;
    }
    // The crash collector's account quotes the crashed process (its command line, its
    // environment): a stand-in that prints the planted lines.
    std::ofstream(dir / "crash.txt") << planted;
    sources.tools.coredumpctl = dir / "coredumpctl";
    std::ofstream(sources.tools.coredumpctl) << "#!/bin/sh\ncat '" << (dir / "crash.txt") << "'\n";
    ::chmod(sources.tools.coredumpctl.c_str(), 0755);

    Diagnostics user = Diagnostics::userItems({}, sources);
    // veltd's side filters without the application's known secrets; the merge filters again.
    DiagnosticsSources daemonSources = sources;
    daemonSources.knownSecrets.clear();
    const auto system =
        Diagnostics::fromValue(Diagnostics::systemItems(daemonSources).toValue(), daemonSources);
    ASSERT_TRUE(system);
    user.addItemsFromDiagnostics(*system);
    const std::string report = user.reportAfterDate("date\n");

    for (const std::string& key :
         {Theme::brandName() + " log messages", std::string("veltd log messages"),
          std::string("veltvpn log messages"), std::string("veltproxyd log messages"),
          std::string("Openvpn log"), std::string("Most recent agent crash log"),
          std::string("Most recent veltd crash log")}) {
        EXPECT_NE(report.find("====== " + key + "\n"), std::string::npos) << key;
    }
    for (const auto& c : secretCases()) {
        EXPECT_EQ(report.find(c.secret), std::string::npos) << c.name;
    }
    EXPECT_EQ(report.find("device-token-0123456789"), std::string::npos);
    EXPECT_NE(report.find("signed in with [removed] for good"), std::string::npos);
}

}  // namespace
}  // namespace velt
