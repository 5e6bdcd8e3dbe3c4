// VeltD built whole with recording fakes of its collaborators, a signed application bundle in a
// temporary tree and the stand-in OpenVPN (fake_openvpn).
#include "veltd/VeltD.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "daemon_test_support.h"
#include "plat/rpc.h"
#include "plat/system_log.h"
#include "plat/task.h"
#include "velt/Logger.h"
#include "velt/SCDynamicStore.h"
#include "velt/VeltDaemonProtocol.h"
#include "velt/VeltErrors.h"
#include "velt/base64.h"
#include "veltd/DatagramPluginServer.h"
#include "veltd/ParameterValidation.h"
#include "veltd/StandardCollaborators.h"

namespace {

using codesign_test::TempDir;
using daemon_test::exists;
using daemon_test::runUntil;
using daemon_test::slurp;

constexpr const char* kSecretKeyLine = "U2VjcmV0S2V5TWF0ZXJpYWxOZXZlckxvZ2dlZA==";

struct Identities {
    codesign_test::Authority makerCA = codesign_test::makeRoot("Daemon Test Maker CA");
    codesign_test::Identity maker = codesign_test::makeLeaf(makerCA, "Daemon Test Maker");
};
const Identities& ids() {
    static const Identities instance;
    return instance;
}

void sign(const std::string& path, const std::string& id) {
    std::string error;
    ASSERT_TRUE(plat::CodeSignature::sign(path, id, ids().maker.signing(), &error)) << error;
}

std::vector<std::string> pem(const std::string& label, const std::string& body) {
    return {"-----BEGIN " + label + "-----", body, "-----END " + label + "-----"};
}

class VeltDTest : public testing::Test {
  protected:
    void SetUp() override {
        previousSink_ = plat::SystemLog::setSink(capture_);
        for (const char* d :
             {"/run", "/run/veltd", "/var", "/var/run", "/var/log", "/var/lib", "/var/lib/Velt",
              "/Quillon.app", "/Quillon.app/Contents", "/Quillon.app/Contents/MacOS"}) {
            ASSERT_EQ(::mkdir((root_.path() + d).c_str(), 0755), 0) << d;
        }
        ::chmod((root_.path() + "/run/veltd").c_str(), 0700);
        codesign_test::copyFile(FAKE_OPENVPN_PATH, openvpnPath());
        sign(openvpnPath(), "com.orvale.velt.openvpn");
        codesign_test::writeFile(pluginPath(), "the plug-in's bytes", 0644);
        sign(pluginPath(), "com.orvale.velt.veltvpn");
        logger_ = std::make_unique<velt::Logger>("com.orvale.velt.veltd", root_ / "veltd.log");
        ::setenv("FAKE_OPENVPN_RECORD", (root_ / "record").c_str(), 1);
        ::unsetenv("FAKE_OPENVPN_MODE");
    }
    void TearDown() override {
        veltd_.reset();
        plat::SystemLog::setSink(previousSink_);
        ::unsetenv("FAKE_OPENVPN_MODE");
    }

    std::string bundlePath() const { return root_ / "Quillon.app"; }
    std::string openvpnPath() const { return root_ / "Quillon.app/Contents/MacOS/openvpn"; }
    std::string pluginPath() const { return root_ / "Quillon.app/Contents/MacOS/veltvpn.so"; }
    std::string pidFile() const { return root_ / "var/run/velt-openvpn.pid"; }
    std::string configFolder() const { return root_ / "run/veltd"; }
    std::string anchorFolder() const { return root_ / "var/lib/Velt/a"; }

    velt::BundleSecurity::Environment signatures() const {
        velt::BundleSecurity::Environment env;
        env.certificateHash = ids().maker.hash();
        env.trust = plat::TrustSettings{root_ / "no-vendor-anchor.pem"};
        env.logger = logger_.get();
        env.verifier = std::make_shared<plat::VerifierTool>(VELT_CLIENTCHECK_PATH);
        return env;
    }

    velt::VeltD& makeVeltD(std::function<void(velt::VeltD::Dependencies&)> adjust = {}) {
        velt::VeltD::Dependencies deps;
        deps.logger = logger_.get();
        deps.loop = &loop_;
        auto pf = std::make_unique<daemon_test::FakePfManager>(calls_);
        pf_ = pf.get();
        deps.pfManager = std::move(pf);
        auto proxy = std::make_unique<daemon_test::FakeProxyManager>(calls_);
        proxy_ = proxy.get();
        deps.proxyManager = std::move(proxy);
        deps.pluginServer =
            std::make_unique<daemon_test::FakePluginServer>(configFolder() + "/plugin.sock");
        deps.diagnostics = std::make_unique<daemon_test::FakeDiagnostics>();
        auto service = std::make_unique<daemon_test::FakeAnchorService>(loop_);
        service_ = service.get();
        deps.anchorService = std::move(service);
        deps.launcher.pidFile = pidFile();
        deps.launcher.verifiedPluginPath = configFolder() + "/veltvpn.so";
        deps.launcher.terminateGrace = std::chrono::seconds(5);
        deps.launcher.signatures = signatures();
        deps.launcher.logger = logger_.get();
        deps.anchorCacheFolder = anchorFolder();
        deps.configFolder = configFolder();
        deps.openvpnLogPath = root_ / "var/log/velt.log";
        deps.idleDelay = std::chrono::milliseconds(200);
        deps.terminateAction = [this] { ++terminations_; };
        if (adjust)
            adjust(deps);
        veltd_ = velt::VeltD::create(std::move(deps));
        return *veltd_;
    }

    // The parameters the application pushes before a start, all valid.
    void pushParameters(velt::VeltD& d) {
        d.setAgentBundlePath(bundlePath());
        d.setTargetFQDN(std::string("h"), 1194, std::string("udp"), std::string("AES-256-GCM"),
                        std::string("SHA256"));
        d.setVPNPluginPath(pluginPath(), std::string("/tmp/velt.management.42 unix"));
        d.setLogLevel(3);
        d.setAnchors(
            velt::protocol::archiveStrings(pem("CERTIFICATE", velt::base64Encoding(anchor_))));
        d.setCertificates(velt::protocol::archiveStrings(pem("CERTIFICATE", "Q2VydA==")));
        d.setCertPrivateKey(velt::protocol::archiveStrings(
            pem("PRIVATE KEY", std::string(kSecretKeyLine) + "\r\nQUJD")));
        d.setAnchorVerification(anchor_, std::string("net-1"));
    }

    // Starts and runs the loop until the agent was called or the start is over.
    void start(velt::VeltD& d) {
        d.startOpenVPN(agent_);
        runUntil(
            loop_, [&] { return agent_->callbacks() > 0 || service_->requests.size() > 0; },
            std::chrono::milliseconds(500));
        // Let a pending download answer.
        for (int i = 0; i < 5; ++i)
            loop_.runOnce(plat::kDefaultRunLoopMode, std::chrono::milliseconds(5));
    }

    std::string configText() const {
        return veltd_ && veltd_->config() ? slurp(veltd_->config()->path()) : std::string();
    }
    std::vector<std::string> configFiles() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(configFolder())) {
            const auto name = e.path().filename().string();
            if (name.rfind("velt.", 0) == 0)
                out.push_back(name);
        }
        return out;
    }
    std::string allLogText() const {
        std::string text = slurp(root_ / "veltd.log");
        for (const auto& r : capture_->records())
            text += r.message + "\n";
        return text;
    }
    bool logged(const std::string& line) const {
        return allLogText().find(line) != std::string::npos;
    }

    TempDir root_;
    plat::RunLoop& loop_ = plat::RunLoop::current();
    std::shared_ptr<plat::CaptureSink> capture_ = std::make_shared<plat::CaptureSink>(true, true);
    std::shared_ptr<plat::SystemLogSink> previousSink_;
    std::unique_ptr<velt::Logger> logger_;
    daemon_test::Calls calls_;
    daemon_test::FakePfManager* pf_ = nullptr;
    daemon_test::FakeProxyManager* proxy_ = nullptr;
    daemon_test::FakeAnchorService* service_ = nullptr;
    std::shared_ptr<daemon_test::RecordingAgent> agent_ =
        std::make_shared<daemon_test::RecordingAgent>();
    std::shared_ptr<velt::VeltD> veltd_;
    int terminations_ = 0;
    plat::Value::Data anchor_{0x30, 0x82, 0x01, 0x0a, 0x02};
};

void writeCache(const std::string& folder, const std::string& id, const plat::Value::Data& bytes) {
    ::mkdir(folder.c_str(), 0755);
    codesign_test::writeFile(folder + "/" + id + ".der", std::string(bytes.begin(), bytes.end()));
}

// ---- directive list ----

TEST_F(VeltDTest, DirectiveListHasTheFixedOrderAndTheRemoteLine) {
    auto& d = makeVeltD();
    pushParameters(d);
    const auto list = d.openVPNConfigParameters();
    ASSERT_TRUE(list.ok());
    std::vector<std::string> keys;
    for (const auto& p : list.value())
        keys.push_back(p.key());
    const std::vector<std::string> expected{"client",
                                            "daemon",
                                            "dev",
                                            "server-poll-timeout",
                                            "lport",
                                            "remote h",
                                            "cipher",
                                            "auth",
                                            "remote-cert-eku",
                                            "comp-lzo",
                                            "script-security",
                                            "ifconfig-noexec",
                                            "route-noexec",
                                            "up-delay",
                                            "up-restart",
                                            "plugin",
                                            "management-client",
                                            "management",
                                            "setenv velt_plugin_server",
                                            "writepid",
                                            "log-append",
                                            "verb",
                                            "ca",
                                            "cert",
                                            "key"};
    EXPECT_EQ(keys, expected);  // no extras sent: "extra-certs" dropped; no CRL: no "crl-verify"
    EXPECT_EQ(*list.value()[5].param(), "1194 udp");
    EXPECT_EQ(*list.value()[8].param(), "\"TLS Web Server Authentication\"");
    // OpenVPN loads the verified copy, not the path the client sent.
    EXPECT_EQ(*list.value()[15].param(), configFolder() + "/veltvpn.so");
    EXPECT_EQ(*list.value()[18].param(), configFolder() + "/plugin.sock");
    EXPECT_EQ(*list.value()[19].param(), pidFile());
    EXPECT_EQ(*list.value()[21].param(), "3");
    EXPECT_TRUE(logged("(null) was nil"));
}

TEST_F(VeltDTest, AbsentCipherGivesABareKeywordAndExtrasGiveTheLastBlock) {
    auto& d = makeVeltD();
    pushParameters(d);
    d.setTargetFQDN(std::string("vpn.example.net"), 443, std::string("tcp"), std::nullopt,
                    std::nullopt);
    d.setExtras(velt::protocol::archiveStrings(pem("CERTIFICATE", "RXh0cmE=")));
    const auto list = d.openVPNConfigParameters();
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list.value()[5].key(), "remote vpn.example.net");
    EXPECT_EQ(*list.value()[5].param(), "443 tcp");
    EXPECT_EQ(list.value()[6].key(), "cipher");
    EXPECT_FALSE(list.value()[6].param().has_value());
    EXPECT_EQ(list.value().back().key(), "extra-certs");
    EXPECT_TRUE(list.value().back().isEmbedded());
}

TEST_F(VeltDTest, TheCABlockMayHoldSeveralCertificatesOneOfThemTheAnchor) {
    auto& d = makeVeltD();
    pushParameters(d);
    auto cas = pem("CERTIFICATE", "T3RoZXI=");
    for (const auto& line : pem("CERTIFICATE", velt::base64Encoding(anchor_))) {
        cas.push_back(line);
    }
    d.setAnchors(velt::protocol::archiveStrings(cas));
    const auto list = d.openVPNConfigParameters();
    EXPECT_TRUE(list.ok());
}

struct CRLCase {
    const char* name;
    const char* file;      // created under the root ("" = none)
    const char* sent;      // relative to the root, as the application sends it
    const char* expected;  // directive value relative to the root, "" = no directive
};

class CRLTest : public VeltDTest, public testing::WithParamInterface<CRLCase> {};

TEST_P(CRLTest, CrlVerifyIsLastAndOnlyForAnExistingFile) {
    const auto& c = GetParam();
    auto& d = makeVeltD();
    pushParameters(d);
    if (*c.file) {
        const std::string path = root_.path() + c.file;
        ::mkdir(std::filesystem::path(path).parent_path().c_str(), 0755);
        codesign_test::writeFile(path, "crl");
    }
    d.setCRLPath(root_.path() + c.sent);
    const auto list = d.openVPNConfigParameters();
    ASSERT_TRUE(list.ok());
    if (*c.expected) {
        EXPECT_EQ(list.value().back().key(), "crl-verify");
        // Quoted, so that OpenVPN reads a path with blanks as one argument.
        EXPECT_EQ(*list.value().back().param(), "\"" + root_.path() + c.expected + "\"");
    } else {
        EXPECT_NE(list.value().back().key(), "crl-verify");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CRLTest,
    testing::Values(CRLCase{"Existing", "/crl/a-1.pem", "/crl/a-1.pem", "/crl/a-1.pem"},
                    CRLCase{"Missing", "", "/crl/a-1.pem", ""},
                    // The path arrives as it is; blanks stay inside the quoted argument.
                    CRLCase{"Blank", "/Application Support/a-1.pem", "/Application Support/a-1.pem",
                            "/Application Support/a-1.pem"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- validation ----

struct BadInput {
    const char* name;
    std::function<void(velt::VeltD&, const std::string& root)> spoil;
};

class ValidationTest : public VeltDTest, public testing::WithParamInterface<BadInput> {};

TEST_P(ValidationTest, BadParameterFailsTheStartAndWritesNothing) {
    auto& d = makeVeltD();
    pushParameters(d);
    GetParam().spoil(d, root_.path());
    start(d);
    ASSERT_EQ(agent_->failures.size(), 1u);
    ASSERT_TRUE(agent_->failures[0].has_value());
    EXPECT_EQ(agent_->failures[0]->domain(), plat::kPOSIXErrorDomain);
    EXPECT_EQ(agent_->failures[0]->code(), EINVAL);
    EXPECT_NE(agent_->failures[0]->localizedDescription().find("OpenVPN was not started"),
              std::string::npos);
    EXPECT_TRUE(agent_->invalidAnchors.empty());
    EXPECT_TRUE(configFiles().empty());
    EXPECT_TRUE(service_->requests.empty());
    EXPECT_FALSE(exists(root_ / "record"));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ValidationTest,
    testing::Values(
        BadInput{"HostWithNewline",
                 [](auto& d, auto&) {
                     d.setTargetFQDN(std::string("h\nplugin /tmp/x.so"), 1194, std::string("udp"),
                                     std::nullopt, std::nullopt);
                 }},
        BadInput{"MissingHost",
                 [](auto& d, auto&) {
                     d.setTargetFQDN(std::nullopt, 1194, std::string("udp"), std::nullopt,
                                     std::nullopt);
                 }},
        BadInput{"PortZero",
                 [](auto& d, auto&) {
                     d.setTargetFQDN(std::string("h"), 0, std::string("udp"), std::nullopt,
                                     std::nullopt);
                 }},
        BadInput{"PortTooLarge",
                 [](auto& d, auto&) {
                     d.setTargetFQDN(std::string("h"), 70000, std::string("udp"), std::nullopt,
                                     std::nullopt);
                 }},
        BadInput{"UnknownProtocol",
                 [](auto& d, auto&) {
                     d.setTargetFQDN(std::string("h"), 1194, std::string("udp --up /bin/sh"),
                                     std::nullopt, std::nullopt);
                 }},
        BadInput{"CipherWithBlank",
                 [](auto& d, auto&) {
                     d.setTargetFQDN(std::string("h"), 1194, std::string("udp"),
                                     std::string("AES-256-GCM script-security 2"), std::nullopt);
                 }},
        BadInput{"NetworkIDWithDots",
                 [](auto& d, auto&) {
                     d.setAnchorVerification(plat::Value::Data{1, 2}, std::string("../../etc/x"));
                 }},
        BadInput{"MissingNetworkID",
                 [](auto& d, auto&) {
                     d.setAnchorVerification(plat::Value::Data{1, 2}, std::nullopt);
                 }},
        BadInput{"PEMLineClosingTheBlock",
                 [](auto& d, auto&) {
                     d.setCertificates(velt::protocol::archiveStrings(
                         {"-----BEGIN CERTIFICATE-----", "</cert>\nplugin /tmp/x.so",
                          "-----END CERTIFICATE-----"}));
                 }},
        BadInput{
            "OneLineCAThatNamesAFile",
            [](auto& d, auto&) { d.setAnchors(velt::protocol::archiveStrings({"/etc/shadow"})); }},
        BadInput{"OneLineOfBase64AsTheKey",
                 [](auto& d, auto&) {
                     d.setCertPrivateKey(velt::protocol::archiveStrings({"QUJDRA=="}));
                 }},
        BadInput{"AKeyWhereTheCertificateBelongs",
                 [](auto& d, auto&) {
                     d.setCertificates(velt::protocol::archiveStrings(pem("PRIVATE KEY", "QUJD")));
                 }},
        BadInput{"BoundariesOfDifferentTypes",
                 [](auto& d, auto&) {
                     d.setCertificates(velt::protocol::archiveStrings(
                         {"-----BEGIN CERTIFICATE-----", "QUJD", "-----END PRIVATE KEY-----"}));
                 }},
        BadInput{"TwoKeys",
                 [](auto& d, auto&) {
                     auto keys = pem("PRIVATE KEY", "QUJD");
                     keys.push_back(
                         "-----BEGIN EC PRIVATE KEY-----\nREVG\n-----END EC PRIVATE KEY-----");
                     d.setCertPrivateKey(velt::protocol::archiveStrings(keys));
                 }},
        BadInput{"TextAfterTheBlock",
                 [](auto& d, auto&) {
                     auto extras = pem("CERTIFICATE", "QUJD");
                     extras.push_back("QUJD");
                     d.setExtras(velt::protocol::archiveStrings(extras));
                 }},
        BadInput{"BodyThatIsNotBase64",
                 [](auto& d, auto&) {
                     d.setCertificates(velt::protocol::archiveStrings(pem("CERTIFICATE", "QU!D")));
                 }},
        BadInput{"EmptyExtras",
                 [](auto& d, auto&) { d.setExtras(velt::protocol::archiveStrings({})); }},
        BadInput{"NoCA", [](auto& d, auto&) { d.setAnchors(std::nullopt); }},
        BadInput{"AnAnchorThatIsNotTheCA",
                 [](auto& d, auto&) {
                     d.setAnchorVerification(plat::Value::Data{0x30, 0x03, 0x01, 0x01, 0xff},
                                             std::string("net-1"));
                 }},
        BadInput{"PluginOutsideTheBundle",
                 [](auto& d, auto& root) {
                     codesign_test::writeFile(root + "/evil.so", "x");
                     d.setVPNPluginPath(root + "/evil.so", std::string("/tmp/m unix"));
                 }},
        BadInput{"ManagementWithoutUnix",
                 [](auto& d, auto& root) {
                     d.setVPNPluginPath(root + "/Quillon.app/Contents/MacOS/veltvpn.so",
                                        std::string("127.0.0.1 7505"));
                 }},
        BadInput{"CRLPathWithNewline",
                 [](auto& d, auto&) { d.setCRLPath(std::string("/tmp/a\ncrl-verify /x")); }},
        // A quote or backslash could end the quoted argument early: refused, not written.
        BadInput{"CRLPathWithQuote",
                 [](auto& d, auto&) { d.setCRLPath(std::string("/tmp/a\" --up /x\"")); }},
        BadInput{"ResetParameters", [](auto& d, auto&) { d.resetConfigParameters(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VeltDTest, StartWithoutAnchorIsRefusedWithoutCrashing) {
    auto& d = makeVeltD();
    pushParameters(d);
    veltd_.reset();
    auto& fresh = makeVeltD();
    pushParameters(fresh);
    fresh.setAnchorVerification(std::nullopt, std::string("other"));  // refused, nothing stored
    EXPECT_TRUE(logged("Anchor set is nil"));
    // The earlier anchor and id stay: start proceeds to the check against them.
    EXPECT_EQ(fresh.anchorPath(), anchorFolder() + "/net-1.der");

    auto& blank = makeVeltD();
    blank.setAgentBundlePath(bundlePath());
    blank.startOpenVPN(agent_);
    EXPECT_TRUE(logged("Anchor string is nil"));
    ASSERT_EQ(agent_->failures.size(), 1u);
    EXPECT_TRUE(configFiles().empty());
}

// ---- the configuration file and the logs ----

TEST_F(VeltDTest, ConfigurationIsPrivateAndThePrivateKeyNeverReachesALog) {
    auto& d = makeVeltD();
    pushParameters(d);
    writeCache(anchorFolder(), "net-1", anchor_);
    start(d);
    ASSERT_TRUE(d.config());
    struct stat st {};
    ASSERT_EQ(::stat(d.config()->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(configText().find(kSecretKeyLine), std::string::npos);
    EXPECT_NE(configText().find("remote h 1194 udp\n"), std::string::npos);
    EXPECT_TRUE(logged("Key:remote h, Param:1194 udp"));
    EXPECT_EQ(allLogText().find(kSecretKeyLine), std::string::npos);
    EXPECT_EQ(allLogText().find("QUJD"), std::string::npos);
}

// ---- anchor check ----

TEST_F(VeltDTest, CachedEqualAnchorVerifiesAndStartsOpenVPNWithTheConfig) {
    auto& d = makeVeltD();
    pushParameters(d);
    writeCache(anchorFolder(), "net-1", anchor_);
    start(d);
    EXPECT_TRUE(logged("Cached verification: 1"));
    EXPECT_TRUE(service_->requests.empty());
    EXPECT_EQ(agent_->callbacks(), 0u);  // success is not reported
    ASSERT_TRUE(d.config());
    EXPECT_EQ(slurp(root_ / "record"), "--config\n" + d.config()->path() + "\n");
    // The plug-in OpenVPN loads is the verified bytes of the bundle's veltvpn.so.
    EXPECT_EQ(slurp(configFolder() + "/veltvpn.so"), "the plug-in's bytes");
    EXPECT_TRUE(logged("Found config file at " + d.config()->path()));
}

TEST_F(VeltDTest, CachedDifferentAnchorFailsWithoutContactingTheService) {
    auto& d = makeVeltD();
    pushParameters(d);
    writeCache(anchorFolder(), "net-1", {9, 9, 9});
    service_->status = 200;
    service_->body = anchor_;
    start(d);
    EXPECT_TRUE(logged("Cached verification: 0"));
    EXPECT_TRUE(service_->requests.empty());
    ASSERT_EQ(agent_->invalidAnchors.size(), 1u);
    EXPECT_EQ(agent_->invalidAnchors[0].domain(), "kVeltValidationErrorDomain");
    EXPECT_EQ(agent_->invalidAnchors[0].code(), 11);
    EXPECT_TRUE(agent_->invalidAnchors[0].userInfo().empty());
    EXPECT_FALSE(exists(root_ / "record"));
    EXPECT_TRUE(exists(d.config()->path()));  // the configuration stays where it was written
}

TEST_F(VeltDTest, StartsDuringAnAnchorDownloadWaitForItsAnswerInsteadOfDownloadingAgain) {
    auto& d = makeVeltD();
    pushParameters(d);
    service_->status = 200;
    service_->body = anchor_;
    for (int i = 0; i < 5; ++i) {
        d.startOpenVPN(agent_);
    }
    EXPECT_EQ(service_->requests, std::vector<std::string>{"net-1"});
    EXPECT_TRUE(logged("The anchor of network net-1 is being downloaded; this start waits for it"));
    ASSERT_TRUE(runUntil(loop_, [&] { return exists(anchorFolder() + "/net-1.der"); }));
    EXPECT_TRUE(agent_->invalidAnchors.empty());
    // The next start is verified from the cache the download filled.
    d.startOpenVPN(agent_);
    EXPECT_EQ(service_->requests.size(), 1u);
}

// Connect at once after a disconnect: the earlier OpenVPN's down report comes while the new start
// waits for the anchor's download. The new start's configuration stays and its OpenVPN runs; a
// down after that start has run takes the configuration away as before.
TEST_F(VeltDTest, AnEarlierTunnelsDownDuringAStartsAnchorCheckKeepsThatStartsConfiguration) {
    auto& d = makeVeltD();
    pushParameters(d);
    service_->status = 200;
    service_->body = anchor_;
    d.startOpenVPN(agent_);
    ASSERT_TRUE(d.config());
    const std::string path = d.config()->path();
    ASSERT_FALSE(exists(anchorFolder() + "/net-1.der")) << "the download is still to come";
    d.tunnelEvents().pluginServerDown({}, {});
    EXPECT_TRUE(exists(path));
    ASSERT_TRUE(runUntil(loop_, [&] { return exists(root_ / "record"); }));
    EXPECT_EQ(slurp(root_ / "record"), "--config\n" + path + "\n");
    EXPECT_TRUE(agent_->failures.empty());
    EXPECT_FALSE(logged("No config file found"));

    d.tunnelEvents().pluginServerDown({}, {});
    EXPECT_FALSE(exists(path));
}

TEST_F(VeltDTest, ServiceAnswer404FailsAndCachesNothing) {
    auto& d = makeVeltD();
    pushParameters(d);
    service_->status = 404;
    start(d);
    ASSERT_TRUE(runUntil(loop_, [&] { return agent_->callbacks() > 0; }));
    EXPECT_EQ(service_->requests, std::vector<std::string>{"net-1"});
    EXPECT_TRUE(logged("[VeltD anchorVerification:] NetID:net-1 Status:404"));
    ASSERT_EQ(agent_->invalidAnchors.size(), 1u);
    EXPECT_FALSE(exists(anchorFolder() + "/net-1.der"));
}

TEST_F(VeltDTest, ServiceAnswer200CachesAndTheNextStartVerifiesFromTheCache) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the cache folder is owned by root";
    auto& d = makeVeltD();
    pushParameters(d);
    service_->status = 200;
    service_->body = anchor_;
    start(d);
    ASSERT_TRUE(runUntil(loop_, [&] { return exists(root_ / "record"); }));
    EXPECT_EQ(agent_->callbacks(), 0u);
    const auto cached = slurp(anchorFolder() + "/net-1.der");
    EXPECT_EQ(plat::Value::Data(cached.begin(), cached.end()), anchor_);
    struct stat st {};
    ASSERT_EQ(::stat(anchorFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);

    service_->status = 500;  // would fail, but the cache answers
    start(d);
    EXPECT_EQ(service_->requests.size(), 1u);
    EXPECT_TRUE(logged("Cached verification: 1"));
    EXPECT_EQ(agent_->callbacks(), 0u);
}

TEST_F(VeltDTest, SupersededConfigurationIsRemoved) {
    auto& d = makeVeltD();
    pushParameters(d);
    writeCache(anchorFolder(), "net-1", anchor_);
    const std::string oldFolder = configFolder() + "/old";
    ASSERT_EQ(::mkdir(oldFolder.c_str(), 0700), 0);
    auto earlier = std::make_shared<velt::OpenVPNConfiguration>(
        std::vector<velt::OpenVPNParameter>{*velt::OpenVPNParameter::initWithKey("client")},
        oldFolder);
    d.startOpenVPNWithConfig(earlier, agent_);
    ASSERT_TRUE(exists(earlier->path()));
    start(d);
    EXPECT_FALSE(exists(earlier->path()));
    ASSERT_TRUE(d.config());
    EXPECT_NE(d.config()->path(), earlier->path());
    EXPECT_TRUE(exists(d.config()->path()));
}

TEST_F(VeltDTest, ConfigurationsGoAtStartAndWhenOpenVPNHasEnded) {
    const std::string leftOver = configFolder() + "/velt.20240101000000.conf";
    const std::string cutShort = configFolder() + "/velt.20240101000000.conf.Ab12Cd";
    codesign_test::writeFile(leftOver, "key material", 0600);
    codesign_test::writeFile(cutShort, "key mat", 0600);
    auto& d = makeVeltD();
    EXPECT_FALSE(exists(leftOver));
    EXPECT_FALSE(exists(cutShort));

    pushParameters(d);
    writeCache(anchorFolder(), "net-1", anchor_);
    start(d);
    ASSERT_TRUE(d.config());
    ASSERT_TRUE(exists(d.config()->path()));
    d.tunnelEvents().pluginServerDown({}, {});
    EXPECT_FALSE(exists(d.config()->path()));

    ::setenv("FAKE_OPENVPN_MODE", "fail", 1);
    start(d);
    ASSERT_FALSE(agent_->failures.empty());
    EXPECT_TRUE(configFiles().empty());
}

// The end of a tunnel is reported once the state daemon has put the resolver back: its record of
// the DNS servers it applied matches the primary service's DNS entity again (none here), or, at
// the latest, after the settle limit.
TEST_F(VeltDTest, TheTunnelsEndIsReportedOnceTheResolverIsPutBack) {
    const std::string record = root_ / "applier.json";
    codesign_test::writeFile(record, R"({"dns": {"servers": ["10.8.0.1"]}})", 0600);
    auto& d = makeVeltD([&](velt::VeltD::Dependencies& deps) {
        plat::DynamicStoreOptions options;
        options.directory = root_ / "store";
        deps.dynamicStore = std::make_unique<velt::SCDynamicStore>("VeltD", nullptr, options);
        deps.applierStateFile = record;
    });
    pushParameters(d);
    writeCache(anchorFolder(), "net-1", anchor_);
    start(d);
    ASSERT_EQ(agent_->callbacks(), 0u);
    ASSERT_TRUE(exists(root_ / "record")) << "the fake OpenVPN did not run";

    d.tunnelEvents().pluginServerDown({}, {});
    EXPECT_FALSE(runUntil(
        loop_, [&] { return agent_->undone > 0; }, std::chrono::milliseconds(200)));
    codesign_test::writeFile(record, R"({"resolver": {}})", 0600);
    EXPECT_TRUE(runUntil(
        loop_, [&] { return agent_->undone == 1; }, std::chrono::seconds(1)));

    // A resolver that is not put back holds the report no longer than the limit.
    codesign_test::writeFile(record, R"({"dns": {"servers": ["10.8.0.1"]}})", 0600);
    start(d);
    d.tunnelEvents().pluginServerDown({}, {});
    EXPECT_TRUE(runUntil(
        loop_, [&] { return agent_->undone == 2; },
        std::chrono::duration_cast<std::chrono::milliseconds>(velt::VeltD::kResolverSettleLimit +
                                                              std::chrono::seconds(2))));
    EXPECT_TRUE(logged("The resolver was not put back within 2000 ms of the tunnel's end"));
}

// ---- the launcher ----

TEST_F(VeltDTest, TamperedOpenVPNFailsWithTheInvalidExecutableError) {
    auto& d = makeVeltD();
    pushParameters(d);
    writeCache(anchorFolder(), "net-1", anchor_);
    {
        std::ofstream out(openvpnPath(), std::ios::app | std::ios::binary);
        out << "tampered";
    }
    start(d);
    ASSERT_EQ(agent_->failures.size(), 1u);
    ASSERT_TRUE(agent_->failures[0]);
    EXPECT_TRUE(velt::isVeltErrorWithCode(*agent_->failures[0], 5));
    EXPECT_EQ(*agent_->failures[0]->userInfo().at(velt::kVeltExecutablePath).asString(),
              openvpnPath());
    EXPECT_TRUE(logged("[OpenVPN openvpnTaskOrError:] task==nil"));
    EXPECT_FALSE(exists(root_ / "record"));
}

TEST_F(VeltDTest, TamperedPluginFailsBeforeOpenVPNRuns) {
    auto& d = makeVeltD();
    pushParameters(d);
    writeCache(anchorFolder(), "net-1", anchor_);
    codesign_test::writeFile(pluginPath(), "other bytes");
    start(d);
    ASSERT_EQ(agent_->failures.size(), 1u);
    EXPECT_TRUE(velt::isVeltErrorWithCode(*agent_->failures[0], 5));
    EXPECT_TRUE(logged("[OpenVPN openvpnTaskOrError:] verifyVeltFile: " + pluginPath()));
    EXPECT_FALSE(exists(configFolder() + "/veltvpn.so"));
    EXPECT_FALSE(exists(root_ / "record"));
}

TEST_F(VeltDTest, OpenVPNExitingWithStatus1ReportsThePOSIXErrorAndLogsItsOutput) {
    auto& d = makeVeltD();
    pushParameters(d);
    writeCache(anchorFolder(), "net-1", anchor_);
    ::setenv("FAKE_OPENVPN_MODE", "fail", 1);
    start(d);
    ASSERT_EQ(agent_->failures.size(), 1u);
    ASSERT_TRUE(agent_->failures[0]);
    EXPECT_EQ(agent_->failures[0]->domain(), plat::kPOSIXErrorDomain);
    EXPECT_EQ(agent_->failures[0]->code(), 1);
    EXPECT_TRUE(logged("[OpenVPN connectUsingConfig:error:] Pipe: <"));
    EXPECT_TRUE(logged("line three"));
    EXPECT_TRUE(logged("[OpenVPN connectUsingConfig:error:] Error: "));
}

TEST_F(VeltDTest, MissingConfigurationAfterTheCheckReportsNoError) {
    auto& d = makeVeltD();
    pushParameters(d);
    writeCache(anchorFolder(), "net-1", anchor_);
    d.startOpenVPNWithConfig(std::make_shared<velt::OpenVPNConfiguration>(
                                 std::vector<velt::OpenVPNParameter>{}, configFolder()),
                             agent_);
    ASSERT_EQ(agent_->failures.size(), 1u);
    EXPECT_FALSE(agent_->failures[0].has_value());
    EXPECT_TRUE(logged("No config file found at path: "));
}

// ---- reusing the signature checks within veltd's lifetime ----

// A VeltD whose launcher keeps its verifications; the bundle's files settled before the first
// start, so that start's checks can be kept.
class ReusedVerificationTest : public VeltDTest {
  protected:
    velt::VeltD& makeCachingVeltD() {
        EXPECT_TRUE(codesign_test::waitUntilChangesAreSettled(
            {openvpnPath(), openvpnPath() + ".sig", pluginPath(), pluginPath() + ".sig"}));
        auto& d = makeVeltD([](velt::VeltD::Dependencies& deps) {
            deps.launcher.signatures.verifiedCodes = std::make_shared<plat::VerifiedCodeCache>();
        });
        pushParameters(d);
        writeCache(anchorFolder(), "net-1", anchor_);
        return d;
    }
    // Starts; true when OpenVPN ran (the fake recorded its arguments).
    bool startRan(velt::VeltD& d) {
        ::unlink((root_ / "record").c_str());
        d.startOpenVPN(agent_);
        return runUntil(
                   loop_, [&] { return exists(root_ / "record") || agent_->callbacks() > 0; },
                   std::chrono::seconds(5)) &&
               exists(root_ / "record");
    }
    std::size_t captured(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& r : capture_->records())
            n += r.message.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    std::size_t verifications(const std::string& path) const {
        return captured("Verifying: " + path + " :: ");
    }
    std::size_t reuses(const std::string& path) const {
        return captured("Earlier verification of " + path + " :: ");
    }
};

TEST_F(ReusedVerificationTest, ASecondStartReusesBothChecksAndRunsTheVerifiedBytes) {
    auto& d = makeCachingVeltD();
    // The files were checked when the parameters came: the first start reuses those checks.
    ASSERT_TRUE(startRan(d));
    EXPECT_EQ(verifications(openvpnPath()), 1u);
    EXPECT_EQ(verifications(pluginPath()), 1u);
    EXPECT_EQ(reuses(openvpnPath()), 1u);
    EXPECT_EQ(reuses(pluginPath()), 1u);

    ASSERT_TRUE(startRan(d));
    EXPECT_EQ(verifications(openvpnPath()), 1u);
    EXPECT_EQ(verifications(pluginPath()), 1u);
    EXPECT_EQ(reuses(openvpnPath()), 2u);
    EXPECT_EQ(reuses(pluginPath()), 2u);
    EXPECT_EQ(agent_->callbacks(), 0u);
    // The second start ended the first one's OpenVPN, whose end went to the agent once.
    EXPECT_EQ(agent_->undone, 1u);
    EXPECT_EQ(slurp(root_ / "record"), "--config\n" + d.config()->path() + "\n");
    EXPECT_EQ(slurp(configFolder() + "/veltvpn.so"), "the plug-in's bytes");
}

struct BundleChange {
    const char* name;
    bool openvpn;  // the change is to OpenVPN (else to the plug-in)
    bool refused;  // the next start must fail with the invalid-executable error
    std::function<void(const std::string& file, const std::string& id)> apply;
};

void PrintTo(const BundleChange& c, std::ostream* os) {
    *os << c.name;
}

class ChangedAfterAGoodStart : public ReusedVerificationTest,
                               public testing::WithParamInterface<BundleChange> {};

TEST_P(ChangedAfterAGoodStart, IsVerifiedAgainOnTheNextStart) {
    const auto& change = GetParam();
    const std::string file = change.openvpn ? openvpnPath() : pluginPath();
    const std::string other = change.openvpn ? pluginPath() : openvpnPath();
    auto& d = makeCachingVeltD();
    ASSERT_TRUE(startRan(d));
    const auto reusedFile = reuses(file);
    const auto reusedOther = reuses(other);
    change.apply(file, change.openvpn ? "com.orvale.velt.openvpn" : "com.orvale.velt.veltvpn");

    EXPECT_EQ(startRan(d), !change.refused);
    EXPECT_EQ(verifications(file), 2u);
    EXPECT_EQ(reuses(file), reusedFile);
    if (change.refused) {
        ASSERT_EQ(agent_->failures.size(), 1u);
        ASSERT_TRUE(agent_->failures[0]);
        EXPECT_TRUE(velt::isVeltErrorWithCode(*agent_->failures[0], 5));
        EXPECT_EQ(*agent_->failures[0]->userInfo().at(velt::kVeltExecutablePath).asString(), file);
    } else {
        EXPECT_EQ(agent_->callbacks(), 0u);
    }
    // The unchanged file is still reused whenever its check is reached (the plug-in is checked
    // first, so a refused plug-in leaves OpenVPN unchecked).
    EXPECT_EQ(reuses(other), reusedOther + (change.openvpn || !change.refused ? 1u : 0u));
    EXPECT_EQ(verifications(other), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedAfterAGoodStart,
    testing::Values(
        BundleChange{"TouchedOpenVPN", true, false,
                     [](const std::string& f, const std::string&) { codesign_test::touch(f); }},
        BundleChange{"OpenVPNRewrittenWithItsOwnBytes", true, false,
                     [](const std::string& f, const std::string&) {
                         codesign_test::writeFile(f, codesign_test::readFile(f), 0755);
                     }},
        BundleChange{
            "TouchedOpenVPNSignature", true, false,
            [](const std::string& f, const std::string&) { codesign_test::touch(f + ".sig"); }},
        BundleChange{"PluginSignedAgain", false, false,
                     [](const std::string& f, const std::string& id) { sign(f, id); }},
        BundleChange{"TamperedOpenVPN", true, true,
                     [](const std::string& f, const std::string&) {
                         std::string bytes = codesign_test::readFile(f);
                         bytes[bytes.size() / 2] ^= 0x5a;
                         codesign_test::writeFile(f, bytes, 0755);
                     }},
        BundleChange{"TamperedPlugin", false, true,
                     [](const std::string& f, const std::string&) {
                         codesign_test::writeFile(f, "the plug-in's bytez");
                     }},
        BundleChange{"OpenVPNSignatureOfOtherBytes", true, true,
                     [](const std::string& f, const std::string& id) {
                         const std::string other = f + ".other";
                         codesign_test::writeFile(other, "other bytes", 0755);
                         sign(other, id);
                         ASSERT_EQ(::rename((other + ".sig").c_str(), (f + ".sig").c_str()), 0);
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the pid file ----

class PidFileTest : public VeltDTest {
  protected:
    velt::OpenVPN launcher() {
        velt::OpenVPN::Settings s;
        s.pidFile = pidFile();
        s.verifiedPluginPath = configFolder() + "/veltvpn.so";
        s.terminateGrace = std::chrono::seconds(5);
        s.signatures = signatures();
        s.signatures.verifiedCodes = verifiedCodes_;
        s.installedPlugin = installedPlugin_;
        s.logger = logger_.get();
        return velt::OpenVPN(*velt::AgentBundle::bundleWithPath(bundlePath()), s);
    }
    // What veltd keeps between starts; none unless a test sets them.
    std::shared_ptr<plat::VerifiedCodeCache> verifiedCodes_;
    std::shared_ptr<velt::OpenVPN::InstalledPlugin> installedPlugin_;
    // A child running `path` with FAKE_OPENVPN_MODE=sleep; reaped by the caller.
    pid_t spawnSleeper(const std::string& path, const std::string& record) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("FAKE_OPENVPN_MODE", "sleep", 1);
            ::setenv("FAKE_OPENVPN_RECORD", record.c_str(), 1);
            ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // A signal sent before the handler is in place would kill it without a record.
        EXPECT_TRUE(runUntil(loop_, [&] { return slurp(record) == "READY"; }));
        return pid;
    }
};

TEST_F(PidFileTest, PidFileWithoutAPositiveNumberKillsNothing) {
    const std::string other = root_ / "other-openvpn";
    codesign_test::copyFile(openvpnPath(), other);
    const pid_t pid = spawnSleeper(other, root_ / "sleeper");
    for (const char* content : {"0", "not a number", "-1", ""}) {
        codesign_test::writeFile(pidFile(), content);
        launcher().killExistingOpenVPN();
    }
    ::unlink(pidFile().c_str());
    launcher().killExistingOpenVPN();
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the process must still run";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

TEST_F(PidFileTest, AForeignProcessNamedInThePidFileIsNotKilled) {
    plat::Task sleeper("/bin/sleep", {"30"});
    ASSERT_TRUE(sleeper.launch());
    codesign_test::writeFile(pidFile(), std::to_string(sleeper.processIdentifier()) + "\n");
    launcher().killExistingOpenVPN();
    EXPECT_TRUE(sleeper.isRunning());
    EXPECT_TRUE(logged("it is not our OpenVPN"));
    ::kill(sleeper.processIdentifier(), SIGKILL);
    sleeper.waitUntilExit();
}

TEST_F(PidFileTest, OurOpenVPNGetsSIGTERMSoItCanUndoItsTunnel) {
    const pid_t pid = spawnSleeper(openvpnPath(), root_ / "sleeper");
    codesign_test::writeFile(pidFile(), std::to_string(pid));
    launcher().killExistingOpenVPN();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(slurp(root_ / "sleeper"), "TERM");
}

// ---- the verified copy of the plug-in ----

class VerifiedPluginCopyTest : public PidFileTest {
  protected:
    std::string installed() const { return configFolder() + "/veltvpn.so"; }
    // Runs the checks and the copy; the task is dropped unlaunched.
    void prepare() {
        std::optional<plat::Error> error;
        auto task = launcher().openvpnTaskOrError(root_ / "any.conf", error);
        ASSERT_TRUE(task) << (error ? error->localizedDescription() : "no error");
        ASSERT_FALSE(error);
    }
    struct stat lstatOf(const std::string& path) const {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st;
    }
};

TEST_F(VerifiedPluginCopyTest, AStaleCopyIsReplacedByTheVerifiedBytes) {
    codesign_test::writeFile(installed(), "an older plug-in", 0644);
    prepare();
    EXPECT_EQ(slurp(installed()), "the plug-in's bytes");
    EXPECT_EQ(lstatOf(installed()).st_mode & 07777, 0644u);
}

TEST_F(VerifiedPluginCopyTest, ACopyWithTheVerifiedBytesIsKeptAsItIs) {
    prepare();
    const auto first = lstatOf(installed());
    prepare();
    const auto second = lstatOf(installed());
    EXPECT_EQ(second.st_ino, first.st_ino);
    EXPECT_EQ(second.st_ctim.tv_nsec, first.st_ctim.tv_nsec);
    EXPECT_EQ(slurp(installed()), "the plug-in's bytes");
}

TEST_F(VerifiedPluginCopyTest, EqualBytesOthersCouldHaveWrittenAreWrittenAgain) {
    // Group-writable: the same bytes today say nothing about the bytes OpenVPN will load.
    codesign_test::writeFile(installed(), "the plug-in's bytes", 0664);
    ::chmod(installed().c_str(), 0664);
    const auto writable = lstatOf(installed());
    prepare();
    const auto after = lstatOf(installed());
    EXPECT_NE(after.st_ino, writable.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0644u);

    // A link to a file with the same bytes is replaced, its target left alone.
    const std::string elsewhere = root_ / "elsewhere.so";
    codesign_test::writeFile(elsewhere, "the plug-in's bytes", 0644);
    ::unlink(installed().c_str());
    ASSERT_EQ(::symlink(elsewhere.c_str(), installed().c_str()), 0);
    prepare();
    EXPECT_TRUE(S_ISREG(lstatOf(installed()).st_mode));
    EXPECT_EQ(slurp(installed()), "the plug-in's bytes");
    EXPECT_TRUE(S_ISREG(lstatOf(elsewhere).st_mode));
}

// As veltd runs it, with its verifications and the copy it found kept between starts: a copy
// found holding the verified bytes once is not read again, yet a change to it, or a newer
// plug-in in the bundle, still gets the verified bytes written.
TEST_F(VerifiedPluginCopyTest, AKnownCopyIsWrittenAgainWhenItOrThePlugInChanges) {
    verifiedCodes_ = std::make_shared<plat::VerifiedCodeCache>();
    installedPlugin_ = std::make_shared<velt::OpenVPN::InstalledPlugin>();
    // A file is known only once the clock has passed its last change: until then a change could
    // leave its timestamps as they were.
    auto settle = [&](const std::string& path) {
        const auto identity = plat::FileIdentity::ofPath(path);
        ASSERT_TRUE(identity);
        for (int i = 0; i < 200 && !identity->settledBefore(plat::FileIdentity::clock()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    auto known = [&] {
        settle(pluginPath());
        settle(installed());
        prepare();
        ASSERT_TRUE(installedPlugin_->sealedCopy);
        ASSERT_EQ(installedPlugin_->file, plat::FileIdentity::ofPath(installed()));
    };
    prepare();
    ASSERT_NO_FATAL_FAILURE(known());
    const auto kept = lstatOf(installed());
    prepare();
    EXPECT_EQ(lstatOf(installed()).st_ino, kept.st_ino);
    EXPECT_EQ(slurp(installed()), "the plug-in's bytes");

    // Changed in place: same inode, same size.
    {
        plat::UniqueFd fd(::open(installed().c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::pwrite(fd.get(), "T", 1, 0), 1);
    }
    prepare();
    EXPECT_EQ(slurp(installed()), "the plug-in's bytes");

    // A newer plug-in of the same size in the bundle, the copy of the older one unchanged.
    ASSERT_NO_FATAL_FAILURE(known());
    codesign_test::writeFile(pluginPath(), "the plug-in's bytez", 0644);
    sign(pluginPath(), "com.orvale.velt.veltvpn");
    prepare();
    EXPECT_EQ(slurp(installed()), "the plug-in's bytez");
}

// ---- routing exceptions, lock and clean-up ----

TEST_F(VeltDTest, RoutingExceptionsKeepOnlyTheAllowedRangeAndAnEmptyListWithdrawsIt) {
    auto& d = makeVeltD();
    calls_.log.clear();
    d.setRoutingExceptions({"17.0.0.0/8", "10.0.0.0/8"});
    EXPECT_EQ(d.routingExceptions(), std::set<std::string>{"17.0.0.0/8"});
    EXPECT_TRUE(calls_.contains("add 17.0.0.0/8"));
    EXPECT_TRUE(calls_.contains("proxy except 17.0.0.0/8"));
    calls_.log.clear();
    d.setRoutingExceptions({});
    EXPECT_TRUE(d.routingExceptions().empty());
    EXPECT_EQ(calls_.log, (std::vector<std::string>{"proxy unexcept 17.0.0.0/8",
                                                    "delete 17.0.0.0/8", "add ", "proxy except "}));
}

TEST_F(VeltDTest, LockInterfaceLocksAndInstallsTheLocalProxyOnlyWithAPort) {
    auto& d = makeVeltD([&](velt::VeltD::Dependencies& deps) {
        deps.ensureProxyUser = [&] { calls_.log.push_back("ensure veltproxy"); };
    });
    calls_.log.clear();
    EXPECT_FALSE(d.lockInterface(std::string("eth0")));
    // The lock's rule names the proxy user: it exists before the rules are loaded.
    EXPECT_EQ(calls_.log, (std::vector<std::string>{"ensure veltproxy", "lock eth0",
                                                    "proxy local on", "proxy flush"}));
    calls_.log.clear();
    proxy_->port = 0;
    EXPECT_FALSE(d.lockInterface(std::string("eth0")));
    EXPECT_EQ(calls_.log, (std::vector<std::string>{"ensure veltproxy", "lock eth0",
                                                    "proxy local off", "proxy flush"}));
    calls_.log.clear();
    EXPECT_TRUE(d.lockInterface(std::string("eth0\nblock all")));  // refused, nothing applied
    EXPECT_TRUE(calls_.log.empty());
    pf_->failLock = true;
    EXPECT_TRUE(d.lockInterface(std::nullopt));  // the failure reaches the caller
}

TEST_F(VeltDTest, StartUpAndCleanUpRunInOrder) {
    auto& d = makeVeltD();
    EXPECT_EQ(calls_.log,
              (std::vector<std::string>{"proxy cleanUpAtStart", "beginPacketFilterSetUp"}));
    calls_.log.clear();
    d.cleanUpForTermination();
    EXPECT_EQ(calls_.log, (std::vector<std::string>{"lock (none)", "disable", "flush",
                                                    "proxy resetAll", "proxy flush"}));
}

TEST_F(VeltDTest, StartFirstGivesBackTheReferenceADeadVeltdHeldAndItsJournalGoes) {
    const pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const std::string folder = root_ / "run/veltd/journal";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    codesign_test::writeFile(folder + "/veltd.journal",
                             "{\"owner\":" + std::to_string(dead) +
                                 ",\"start\":1}\n"
                                 "{\"begin\":1,\"change\":{\"kind\":\"pf-reference\"}}\n"
                                 "{\"begin\":2,\"change\":{\"kind\":\"pf-reference\","
                                 "\"token\":\"42\"}}\n{\"end\":1}\n",
                             0600);
    makeVeltD([&](velt::VeltD::Dependencies& deps) {
        deps.journal = std::make_unique<velt::ChangeJournal>(folder, "veltd", *logger_);
    });
    EXPECT_EQ(calls_.log, (std::vector<std::string>{"release 42", "proxy cleanUpAtStart",
                                                    "beginPacketFilterSetUp"}));
    EXPECT_FALSE(std::filesystem::exists(folder + "/veltd.journal"));
}

// OpenVPN reported its up and was killed before veltd could watch it (its pid file not written
// yet at the first look): its journal is undone and, as for a watched OpenVPN, its end is the
// tunnel's down.
TEST_F(VeltDTest, AnOpenVPNThatEndsAfterItsUpBeforeItIsWatchedTakesTheTunnelDown) {
    const std::string folder = root_ / "run/veltd/journal";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    auto& d = makeVeltD([&](velt::VeltD::Dependencies& deps) {
        deps.journal = std::make_unique<velt::ChangeJournal>(folder, "veltd", *logger_);
    });
    pushParameters(d);
    writeCache(anchorFolder(), "net-1", anchor_);
    start(d);
    ASSERT_TRUE(d.config());
    ASSERT_FALSE(exists(pidFile()));  // the stand-in writes none: veltd looks again later

    const pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const std::string journal = folder + "/openvpn." + std::to_string(dead) + ".journal";
    codesign_test::writeFile(journal, "{\"owner\":" + std::to_string(dead) + ",\"start\":1}\n",
                             0600);
    d.tunnelEvents().pluginServerUp({}, {});
    ASSERT_TRUE(d.connected());
    EXPECT_TRUE(runUntil(
        loop_, [&] { return !d.connected(); }, std::chrono::seconds(2)));
    EXPECT_FALSE(exists(journal));
    EXPECT_TRUE(logged("ended before it was watched"));
}

TEST_F(VeltDTest, SystemDiagnosticsCalledDirectlyCollectsAndAnswersTheArchive) {
    velt::DiagnosticsSources sources;
    sources.openvpnPIDFile = root_ / "none.pid";
    auto& d = makeVeltD([&](velt::VeltD::Dependencies& deps) {
        deps.diagnostics = velt::makeSystemDiagnostics(sources, &loop_);
    });
    const auto report = d.systemDiagnostics();
    ASSERT_TRUE(report.ok());
    const auto items = velt::Diagnostics::fromValue(report.value(), sources);
    ASSERT_TRUE(items);
    EXPECT_EQ(items->items().at("Our openvpn process"), "Not running");
    EXPECT_EQ(items->items().at("Packet filter"), "Rules:\n\n(null)\n\n<permit_to>:\n\n(null)");
}

TEST_F(VeltDTest, APluginServerWithoutASocketRefusesTheStart) {
    // The server's folder is a file: the socket cannot be made and veltd runs without reports.
    codesign_test::writeFile(root_ / "not-a-folder", "");
    auto& d = makeVeltD([&](velt::VeltD::Dependencies& deps) {
        velt::DatagramPluginServer::Options options;
        options.folder = root_ / "not-a-folder";
        options.loop = &loop_;
        options.logger = logger_.get();
        deps.pluginServer = std::make_unique<velt::DatagramPluginServer>(options);
    });
    EXPECT_TRUE(logged("PluginServer: Error creating socket"));
    pushParameters(d);
    start(d);
    ASSERT_EQ(agent_->failures.size(), 1u);
    ASSERT_TRUE(agent_->failures[0]);
    EXPECT_NE(agent_->failures[0]->localizedDescription().find("plug-in server has no socket"),
              std::string::npos);
    EXPECT_TRUE(configFiles().empty());
}

TEST_F(VeltDTest, ResetVPNLogsRemovesTheOpenVPNLog) {
    auto& d = makeVeltD();
    codesign_test::writeFile(root_ / "var/log/velt.log", "old");
    d.resetVPNLogs();
    EXPECT_FALSE(exists(root_ / "var/log/velt.log"));
    d.resetVPNLogs();  // a missing file is no error
    d.terminate();
    EXPECT_EQ(terminations_, 1);
    EXPECT_TRUE(logged("veltd asked to terminate"));
}

}  // namespace
