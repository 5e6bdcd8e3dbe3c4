// The connection-parameter push from a real device store (SQLite, the private keyring, the
// certificate and revocation-list files in an Application Support folder whose path holds a
// blank) to a recording veltd on a real link: what is sent and in which order, each failure text,
// and a veltd that is gone, comes back or does not read.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "../daemon/daemon_test_support.h"
#include "engine/ConfigHelper.h"
#include "engine/ConnectionParameterPush.h"
#include "engine/EngineBindings.h"
#include "engine/VeltdManager.h"
#include "plat/plain_json.h"
#include "plat/run_loop.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKCertificates.h"
#include "qlnkit/QLKClientModel.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "testsupport/log_capture.h"
#include "testsupport/loopback.h"
#include "testsupport/private_keyring.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"
#include "velt/Logger.h"
#include "velt/SimpleKeychain.h"
#include "velt/hex.h"
#include "velt/pem_text.h"
#include "veltd/ParameterValidation.h"
#include "veltd/VeltD.h"
#include "veltd_manager_test_support.h"

namespace {

using namespace veltd_manager_test;
using velt::ConnectionParameterPushResult;
using Status = ConnectionParameterPushResult::Status;
using Data = std::vector<std::uint8_t>;

// The certificate record's serial; it also names the certificate file "<serial>.pem" and the
// revocation lists "<serial>-<n>.pem" in the Application Support folder.
const std::string kSerial = "0a1b2c";
// Written as the certificate file; the first archived string of setCertificates must equal it byte
// for byte.
const std::string kCertificateText = "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----";

// Turns the characters of a string into bytes; the keychain items are stored as such bytes (for
// example "der of a1"), so the tests can compare what veltd received with them.
Data bytes(const std::string& seed) {
    return Data(seed.begin(), seed.end());
}

// One entry of the target's "openvpn" array; endpoint("u", "udp", 1) is expected to reach veltd as
// "setTargetFQDN u 1 udp AES-256-GCM SHA256", so host, port and protocol keep that order.
std::string endpoint(const std::string& fqdn, const std::string& proto, int port) {
    return R"({"fqdn":")" + fqdn + R"(","proto":")" + proto + R"(","port":)" +
           std::to_string(port) + R"(,"cipher":"AES-256-GCM","digest":"SHA256"})";
}

// The DER bytes of the PEM blocks in an archive, as veltd parses them.
std::vector<Data> blocks(const std::vector<std::string>& strings, const char* label) {
    // Each archived string ends in a newline before parsing, so the end line of one block and the
    // begin line of the next never share a line.
    std::string joined;
    for (const auto& s : strings) {
        joined += s + "\n";
    }
    // Only blocks with the given label are kept; a text that does not parse gives an empty list,
    // which then fails the comparison instead of throwing.
    const auto parsed = velt::validation::parsePEM(joined, {label});
    std::vector<Data> out;
    for (const auto& block : parsed.value_or(std::vector<velt::validation::PEMBlock>{})) {
        out.push_back(block.der);
    }
    return out;
}

// Keeps the text before the first space: "setLogLevel 5" gives "setLogLevel". A call without a
// space is kept whole, because find returns npos and substr then takes everything.
std::vector<std::string> methods(const std::vector<std::string>& calls) {
    std::vector<std::string> out;
    for (const auto& call : calls) {
        out.push_back(call.substr(0, call.find(' ')));
    }
    return out;
}

// Each test gets a wiped private keyring, a fresh store and a recording veltd; members are built
// in declaration order, so the environment variable is set before SetUp reads the folder path.
class PushTest : public testing::Test {
  protected:
    void SetUp() override {
        // Obtains the main run loop on the test's thread before any link or store exists.
        plat::RunLoop::main();
        ASSERT_TRUE(testsupport::PrivateKeyring::shared().ready());
        // Keychain items and key pairs from an earlier test would otherwise still answer for "a1"
        // or "dev.net1".
        ASSERT_TRUE(testsupport::PrivateKeyring::shared().wipe());
        // The store is given only the defaults; its other three dependencies are null.
        store_ = std::make_unique<velt::QLKCoreDataManager>(
            velt::QLKCoreDataManager::Dependencies{&defaults_, nullptr, nullptr, nullptr});
        folder_ = velt::qlkUserAppSupportPath();
        // The folder must hold a blank, or the quoting of the revocation-list path would go
        // untested.
        ASSERT_NE(folder_.find(' '), std::string::npos) << folder_;
    }

    // The stored device: one network "net1" whose current target has `endpoints`, a certificate
    // record with anchors a1, a2, intermediate i1 and extra e1 (all in the keychain), the
    // certificate file and a key pair.
    void makeDevice(const std::vector<std::string>& endpoints) {
        // Joins the endpoint objects with commas and no leading comma: two endpoints give "e0,e1",
        // none gives an empty array.
        std::string list;
        for (std::size_t i = 0; i < endpoints.size(); ++i) {
            list += (i ? "," : "") + endpoints[i];
        }
        const auto json = plat::parsePlainJson(
            R"({"device_id":"dev","name":"Laptop","networks":[{"network_id":"net1","name":"One",)"
            R"("targets":[{"target_id":"t1","name":"T","openvpn":[)" +
            list + "]}]}]}");
        ASSERT_TRUE(json && json->asDict());
        auto* context = store_->managedObjectContext();
        auto device = velt::ClientDevice::createOrUpdateDeviceFromJSON(*json->asDict(), context);
        ASSERT_TRUE(device);
        network_ = device->networks().at(0);
        record_ = velt::ClientCertInfo::certInfoWithSerial(kSerial, context);
        ASSERT_TRUE(record_);
        network_->setCertificate(record_);
        record_->setAnchors(velt::QLKStrings{"a1", "a2"});
        record_->setIntermediates(velt::QLKStrings{"i1"});
        record_->setExtras(velt::QLKStrings{"e1"});
        // The save is expected to give no error value.
        ASSERT_FALSE(store_->saveContext());
        for (const char* name : {"a1", "a2", "i1", "e1"}) {
            // Each name maps to the bytes "der of <name>", which the assertions on the sent
            // archives look for.
            ASSERT_TRUE(velt::SimpleKeychain::saveData(bytes(std::string("der of ") + name), name,
                                                       std::nullopt, false));
        }
        writeFile(kSerial + ".pem", kCertificateText);
        // The pair is named "<device_id>.<network_id>", which is the name the network's lookup on
        // the next line finds.
        velt::QLKRSAKeyPair::keyPairWithName("dev.net1")->generate();
        const auto pair = network_->rsaKeyPair(false);
        ASSERT_TRUE(pair && pair->privateKeyData());
        // Kept so the sent private key can be compared with what the keyring produced.
        key_ = *pair->privateKeyData();
    }
    void writeFile(const std::string& name, const std::string& content) {
        std::ofstream(folder_ + "/" + name) << content;
    }
    // The first three calls on every new link (setLoggingUid, setAgentBundlePath,
    // setAgentDefaults) come from these settings.
    velt::VeltdManager::Settings settings() {
        velt::VeltdManager::Settings s;
        s.socketPath = socket_;
        s.defaults = &defaults_;
        s.uid = 1000;
        s.bundlePath = "/opt/Quillon.app";
        return s;
    }
    // keyMaterial carries an optional read-ahead; without it the push reads the keychain itself.
    ConnectionParameterPushResult push(
        velt::VeltdManager& link, std::optional<velt::ConnectionKeyMaterial> ahead = std::nullopt) {
        velt::ConnectionParameterPushInputs inputs;
        inputs.link = &link;
        inputs.store = store_.get();
        inputs.defaults = &defaults_;
        inputs.managementSocketPath = kManagement;
        inputs.pluginPath = "/opt/Quillon.app/Contents/MacOS/veltvpn.so";
        inputs.keyMaterial = std::move(ahead);
        return velt::pushConnectionParameters(inputs);
    }
    // The calls after the three that made the link.
    std::vector<std::string> pushed(const RecordingDaemon& daemon) {
        // Link setup sends three calls before any push; std::min keeps the erase inside the vector
        // when fewer arrived, and the EXPECT_GE reports that case.
        auto calls = daemon.calls();
        EXPECT_GE(calls.size(), 3u);
        calls.erase(calls.begin(), calls.begin() + std::min<std::size_t>(3, calls.size()));
        return calls;
    }

    const std::string kManagement = "/run/user/1000/velt.management.77";
    testsupport::TempDir home_{"quillon-push"};
    // Declared before folder_ is read in SetUp, so the store's Application Support path lies under
    // the temporary home and contains the blank in "Application Support".
    testsupport::ScopedEnv data_{"XDG_DATA_HOME", home_ / "Application Support"};
    std::string socket_ = home_ / "veltd.socket";
    // Constructed with no backing store.
    plat::UserDefaults defaults_{std::nullopt};
    std::unique_ptr<velt::QLKCoreDataManager> store_;
    std::string folder_;
    std::shared_ptr<velt::ClientNetwork> network_;
    std::shared_ptr<velt::ClientCertInfo> record_;
    Data key_;
    // Shared with the DaemonServer of each test, which records the calls it receives into it.
    std::shared_ptr<RecordingDaemon> daemon_ = std::make_shared<RecordingDaemon>();
};

TEST_F(PushTest, SendsTheWholeParameterSetInOrder) {
    makeDevice({endpoint("t.example", "tcp", 443), endpoint("u.example", "udp", 1194)});
    // Becomes "setLogLevel 5" in the expected list.
    defaults_.setObject(plat::Value(std::int64_t{5}), "OpenVPNLoggingLevel");
    // Revocation lists: only "<serial>-<n>.pem", by n; look-alikes of other serials are not ours.
    for (const char* name : {"0a1b2c-10.pem", "0a1b2c-2.pem", "ff0a1b2c-1.pem", "0a1b2c-1.pem.bak",
                             "0a1b2c-x.pem", "0a1b2c-.pem", "0a1b2cd-1.pem"}) {
        writeFile(name, "crl");
    }
    // The server is up before the link is made, so the link exists when the push starts.
    DaemonServer server(socket_, daemon_);
    velt::VeltdManager link(settings());
    testsupport::ScopedLogCapture log;

    const auto result = push(link);
    ASSERT_TRUE(result.ok()) << result.failure;
    EXPECT_EQ(result.failure, "");
    EXPECT_TRUE(log.logged("QLNVPNManager: setVeltDParameters"));
    // setCRLPath is the last call of the set, and the calls are one-way, so the test waits until
    // it has arrived before reading the record.
    ASSERT_TRUE(testsupport::waitFor([&] { return daemon_->count("setCRLPath") == 1; }));
    const auto calls = pushed(*daemon_);
    // With no PreferTCP default and both protocols present, the UDP endpoint is chosen.
    const std::vector<std::string> expected{
        "setOpenvpnManagementSocket " + kManagement,
        "setTargetFQDN u.example 1194 udp AES-256-GCM SHA256",
        "setVPNPluginPath /opt/Quillon.app/Contents/MacOS/veltvpn.so " + kManagement + " unix",
        "setLogLevel 5",
        // Only the first anchor is verified, right after it joined the array.
        "setAnchorVerification " + velt::hexString(bytes("der of a1")) + " net1", "setAnchors",
        "setCertificates", "setCertPrivateKey", "setExtras",
        // As it is, blank and all: veltd quotes it in the directive.
        "setCRLPath " + folder_ + "/0a1b2c-2.pem"};
    // Calls are compared by prefix because the archive calls carry their contents after the method
    // name.
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].substr(0, expected[i].size()), expected[i]) << i;
    }
    // Anchors keep the record's order: a1, then a2.
    EXPECT_EQ(blocks(daemon_->archived("setAnchors"), "CERTIFICATE"),
              (std::vector<Data>{bytes("der of a1"), bytes("der of a2")}));
    const auto certificates = daemon_->archived("setCertificates");
    // Four strings arrive; the first is the certificate file unchanged, and parsed they give the
    // file's own block followed by i1.
    ASSERT_EQ(certificates.size(), 4u);
    EXPECT_EQ(certificates[0], kCertificateText);
    EXPECT_EQ(blocks(certificates, "CERTIFICATE"),
              (std::vector<Data>{bytes("ABC"), bytes("der of i1")}));
    EXPECT_EQ(blocks(daemon_->archived("setCertPrivateKey"), "PRIVATE KEY"),
              (std::vector<Data>{key_}));
    EXPECT_EQ(blocks(daemon_->archived("setExtras"), "CERTIFICATE"),
              (std::vector<Data>{bytes("der of e1")}));

    // The serial matches in any case, and lists are ordered by number, not by text: -2 comes
    // before -10, and the push sent the first of them.
    EXPECT_EQ(velt::ConfigHelper::fetchCRLsWithSerial("0A1B2C"),
              (std::vector<std::string>{folder_ + "/0a1b2c-2.pem", folder_ + "/0a1b2c-10.pem"}));
}

// One row of the endpoint and failure table; spoil runs after makeDevice and before the push.
struct PushCase {
    const char* name;
    std::vector<std::string> endpoints;
    bool preferTCP;
    // Spoils the stored device after it was made.
    std::function<void(velt::ClientCertInfo&, const std::string& folder)> spoil;
    std::string failure;               // "" = pushed
    std::vector<std::string> methods;  // the calls sent, by method name
    std::string target;                // the endpoint sent ("" = none)
};

// The four calls sent before any certificate data is checked; every case sends at least the first.
const std::vector<std::string> kUntilLogLevel{"setOpenvpnManagementSocket", "setTargetFQDN",
                                              "setVPNPluginPath", "setLogLevel"};
// Takes a by value, so the constants it is built from stay unchanged.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
const std::vector<std::string> kAnchors =
    plus(kUntilLogLevel, {"setAnchorVerification", "setAnchors"});
// kAnchors plus the certificate and private-key calls; setExtras follows only when the record
// names extras.
const std::vector<std::string> kUntilKey = plus(kAnchors, {"setCertificates", "setCertPrivateKey"});

const auto kNothing = [](velt::ClientCertInfo&, const std::string&) {};
// An empty extras list sends no setExtras call, as the cases using it expect.
const auto kNoExtras = [](velt::ClientCertInfo& r, const std::string&) {
    r.setExtras(velt::QLKStrings{});
};

class PushCases : public PushTest, public testing::WithParamInterface<PushCase> {};

// Each case either pushes or stops with one exact failure text, and the calls sent before the stop
// are checked by method name.
TEST_P(PushCases, ChoosesTheEndpointAndFailsWithTheExactText) {
    const auto& c = GetParam();
    makeDevice(c.endpoints);
    defaults_.setObject(plat::Value(c.preferTCP), "PreferTCP");
    c.spoil(*record_, folder_);
    // Saves the spoiled record so the push reads the change from the store.
    ASSERT_FALSE(store_->saveContext());
    DaemonServer server(socket_, daemon_);
    velt::VeltdManager link(settings());
    testsupport::ScopedLogCapture log;

    const auto result = push(link);
    if (c.failure.empty()) {
        EXPECT_TRUE(result.ok()) << result.failure;
    } else {
        // Every failing row ends with the same status; only the text tells them apart.
        EXPECT_EQ(result.status, Status::InvalidParameters);
        EXPECT_EQ(result.failure, c.failure);
        // The failure is logged with the manager's prefix.
        EXPECT_TRUE(log.logged("QLNVPNManager: " + c.failure));
    }
    // The calls are one-way: the last expected one has arrived when the count is reached.
    ASSERT_TRUE(
        testsupport::waitFor([&] { return daemon_->calls().size() >= 3 + c.methods.size(); }));
    const auto calls = pushed(*daemon_);
    EXPECT_EQ(methods(calls), c.methods);
    if (!c.target.empty()) {
        ASSERT_GE(calls.size(), 2u);
        // calls[1] is setTargetFQDN, since the management socket call always comes first.
        EXPECT_EQ(calls[1], "setTargetFQDN " + c.target + " AES-256-GCM SHA256");
    }
}

// Rows without a revocation-list file never send setCRLPath; makeDevice writes none.
INSTANTIATE_TEST_SUITE_P(
    Cases, PushCases,
    testing::Values(PushCase{"PreferTCPWithOnlyUDPSendsTheFirstUDP",
                             {endpoint("u1", "udp", 1), endpoint("u2", "UDP6", 2)},
                             true,
                             kNoExtras,
                             "",
                             kUntilKey,
                             "u1 1 udp"},
                    PushCase{"PreferUDPWithOnlyTCPSendsTheFirstTCP",
                             {endpoint("x", "ikev2", 9), endpoint("t1", "TCP-client", 1),
                              endpoint("t2", "tcp", 2)},
                             false,
                             kNoExtras,
                             "",
                             kUntilKey,
                             "t1 1 TCP-client"},
                    PushCase{"PreferTCPPicksTCPAmongBoth",
                             {endpoint("u1", "udp", 1), endpoint("t1", "tcp", 2)},
                             true,
                             kNothing,
                             "",
                             plus(kUntilKey, {"setExtras"}),
                             "t1 2 tcp"},
                    PushCase{"NoTCPOrUDPFailsBeforeAnyAnchor",
                             {endpoint("x", "ikev2", 9), endpoint("y", "", 8)},
                             false,
                             kNothing,
                             "No OpenVPN found with tcp or udp",
                             {"setOpenvpnManagementSocket"},
                             ""},
                    PushCase{"NoEndpointsAtAll",
                             {},
                             false,
                             kNothing,
                             "No OpenVPN found with tcp or udp",
                             {"setOpenvpnManagementSocket"},
                             ""},
                    PushCase{"AnchorsNil",
                             {endpoint("u", "udp", 1)},
                             false,
                             [](velt::ClientCertInfo& r, const std::string&) {
                                 // No anchor list at all: the push stops before
                                 // setAnchorVerification.
                                 r.setAnchors(std::nullopt);
                             },
                             "Anchors are nil",
                             kUntilLogLevel,
                             ""},
                    PushCase{"SecondAnchorMissingAfterTheFirstWasVerified",
                             {endpoint("u", "udp", 1)},
                             false,
                             [](velt::ClientCertInfo& r, const std::string&) {
                                 // "a1" is verified and sent in setAnchorVerification, then
                                 // "missing" has no keychain item, so setAnchors is never sent.
                                 r.setAnchors(velt::QLKStrings{"a1", "missing"});
                             },
                             "Anchor data is nil",
                             plus(kUntilLogLevel, {"setAnchorVerification"}),
                             ""},
                    PushCase{"CertificateFileMissing",
                             {endpoint("u", "udp", 1)},
                             false,
                             [](velt::ClientCertInfo&, const std::string& folder) {
                                 // Removing the certificate file fails after the anchors were
                                 // sent.
                                 std::filesystem::remove(folder + "/0a1b2c.pem");
                             },
                             "Certificate is nil",
                             kAnchors,
                             ""},
                    PushCase{"IntermediateMissing",
                             {endpoint("u", "udp", 1)},
                             false,
                             [](velt::ClientCertInfo& r, const std::string&) {
                                 // The failure text names the intermediate without a keychain
                                 // item, here "i9".
                                 r.setIntermediates(velt::QLKStrings{"i1", "i9"});
                             },
                             "intermediateData is nil: i9",
                             kAnchors,
                             ""},
                    PushCase{"KeyMissing",
                             {endpoint("u", "udp", 1)},
                             false,
                             [](velt::ClientCertInfo&, const std::string&) {
                                 // With the key pair erased, setCertificates has gone out but
                                 // setCertPrivateKey does not.
                                 velt::QLKRSAKeyPair::keyPairWithName("dev.net1")->erase();
                             },
                             "Key data is nil",
                             plus(kAnchors, {"setCertificates"}),
                             ""},
                    PushCase{"ExtraMissing",
                             {endpoint("u", "udp", 1)},
                             false,
                             [](velt::ClientCertInfo& r, const std::string&) {
                                 // "e9" has no keychain item; everything up to the private key was
                                 // already sent.
                                 r.setExtras(velt::QLKStrings{"e1", "e9"});
                             },
                             "Extra data is nil",
                             kUntilKey,
                             ""},
                    PushCase{"ACertificateInTwoListsIsSentInBoth",
                             {endpoint("u", "udp", 1)},
                             false,
                             [](velt::ClientCertInfo& r, const std::string&) {
                                 // "a2" sits in the anchors and in the extras, and is sent in both
                                 // archives.
                                 r.setExtras(velt::QLKStrings{"a2", "e1"});
                             },
                             "",
                             plus(kUntilKey, {"setExtras"}),
                             "u 1 udp"},
                    PushCase{"NoExtrasNoCRLSendNeitherCall",
                             {endpoint("u", "udp", 1)},
                             false,
                             [](velt::ClientCertInfo& r, const std::string& folder) {
                                 // Extras of nullopt behave like an empty list: no setExtras.
                                 r.setExtras(std::nullopt);
                                 // "<serial>.pem.crl" is not of the "<serial>-<n>.pem" form, so no
                                 // setCRLPath is sent.
                                 std::ofstream(folder + "/0a1b2c.pem.crl") << "not a list of ours";
                             },
                             "",
                             kUntilKey,
                             "u 1 udp"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the link ----

// The keychain's part read ahead (while the device update waits on the service) is what the push
// sends only while it still holds: after any change the push sends exactly what a push without
// it sends. The read-ahead's bytes are marked, so the test sees which the push took.
enum class Meanwhile {
    // Each value stands for a change between the read-ahead and the push; only Nothing lets the
    // read-ahead be used.
    Nothing,
    AnchorRewritten,
    OtherAnchorsNamed,
    KeyPairMadeAnew,
    UnrelatedItemSaved,
};

struct AheadCase {
    const char* name;
    Meanwhile meanwhile;
    // True when the push is expected to send the marked read-ahead bytes instead of reading the
    // keychain again.
    bool aheadTaken;
};

class PushAhead : public PushTest, public testing::WithParamInterface<AheadCase> {
  protected:
    // The archived strings of the four certificate and key calls of one push.
    struct Sent {
        std::vector<std::string> anchors, certificates, key, extras;
    };
    // Uses its own recording veltd and link, so each Sent holds the calls of this push alone;
    // setExtras is awaited as the last call because no revocation list exists.
    Sent pushOnce(std::optional<velt::ConnectionKeyMaterial> ahead) {
        auto daemon = std::make_shared<RecordingDaemon>();
        DaemonServer server(socket_, daemon);
        velt::VeltdManager link(settings());
        const auto result = push(link, std::move(ahead));
        EXPECT_TRUE(result.ok()) << result.failure;
        EXPECT_TRUE(testsupport::waitFor([&] { return daemon->count("setExtras") == 1; }));
        return {daemon->archived("setAnchors"), daemon->archived("setCertificates"),
                daemon->archived("setCertPrivateKey"), daemon->archived("setExtras")};
    }
};

TEST_P(PushAhead, TakesWhatWasReadAheadOnlyWhileItStillHolds) {
    const auto& c = GetParam();
    makeDevice({endpoint("u.example", "udp", 1194)});
    // take() moves the material out of the pending read; the names follow anchors, intermediates,
    // extras.
    auto pending = velt::readConnectionKeyMaterial(*store_);
    ASSERT_TRUE(pending);
    std::optional<velt::ConnectionKeyMaterial> ahead = pending->take();
    EXPECT_EQ(ahead->names, (std::vector<std::string>{"a1", "a2", "i1", "e1"}));
    ASSERT_EQ(ahead->chain.size(), 4u);
    EXPECT_EQ(ahead->chain[0], bytes("der of a1"));
    EXPECT_EQ(ahead->privateKey, key_);
    // Marks the first anchor and the key so the sent archives show whether the read-ahead was
    // used.
    ahead->chain[0] = bytes("der of a1, read ahead");
    ahead->privateKey = bytes("key, read ahead");

    switch (c.meanwhile) {
        case Meanwhile::Nothing:
            break;
        case Meanwhile::AnchorRewritten:
            // Rewrites a1's keychain bytes in place.
            ASSERT_TRUE(
                velt::SimpleKeychain::saveData(bytes("new der of a1"), "a1", std::nullopt, false));
            break;
        case Meanwhile::OtherAnchorsNamed:
            // The record now names only a2, so a push without the read-ahead sends a2 as its first
            // anchor.
            record_->setAnchors(velt::QLKStrings{"a2"});
            ASSERT_FALSE(store_->saveContext());
            break;
        case Meanwhile::KeyPairMadeAnew: {
            // Erase then generate gives a key that must differ from key_, which the next assertion
            // checks.
            auto pair = velt::QLKRSAKeyPair::keyPairWithName("dev.net1");
            pair->erase();
            pair->generate();
            ASSERT_TRUE(pair->privateKeyData());
            ASSERT_NE(*pair->privateKeyData(), key_);
            break;
        }
        case Meanwhile::UnrelatedItemSaved:
            // Changes nothing the push reads, yet still counts as a change.
            ASSERT_TRUE(
                velt::SimpleKeychain::saveData(bytes("x"), "unrelated", std::nullopt, false));
            break;
    }

    // The read-ahead push runs first; both then see the same keychain and store.
    const Sent withAhead = pushOnce(std::move(ahead));
    const Sent without = pushOnce(std::nullopt);
    // Certificates and extras are compared outright, since the marks touched only the first anchor
    // and the key.
    EXPECT_EQ(withAhead.certificates, without.certificates);
    EXPECT_EQ(withAhead.extras, without.extras);
    if (c.aheadTaken) {
        // The marked a1 comes first, followed by a2 as stored.
        EXPECT_EQ(blocks(withAhead.anchors, "CERTIFICATE"),
                  (std::vector<Data>{bytes("der of a1, read ahead"), bytes("der of a2")}));
        EXPECT_EQ(blocks(withAhead.key, "PRIVATE KEY"),
                  (std::vector<Data>{bytes("key, read ahead")}));
    } else {
        // A stale read-ahead is dropped whole: anchors and key match a push that never had one.
        EXPECT_EQ(withAhead.anchors, without.anchors);
        EXPECT_EQ(withAhead.key, without.key);
    }
    // What a push without it sends is the keychain's now.
    const auto anchors = blocks(without.anchors, "CERTIFICATE");
    ASSERT_FALSE(anchors.empty());
    // The first anchor a fresh push sends follows the change: new bytes for a1, a2 when only a2 is
    // named, else a1's original bytes.
    EXPECT_EQ(anchors.front(), c.meanwhile == Meanwhile::AnchorRewritten ? bytes("new der of a1")
                               : c.meanwhile == Meanwhile::OtherAnchorsNamed ? bytes("der of a2")
                                                                             : bytes("der of a1"));
    // The key a fresh push sends is key_ unless the pair was made anew.
    EXPECT_EQ(blocks(without.key, "PRIVATE KEY") == std::vector<Data>{key_},
              c.meanwhile != Meanwhile::KeyPairMadeAnew);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, PushAhead,
    testing::Values(AheadCase{"NothingChanged", Meanwhile::Nothing, true},
                    AheadCase{"AnAnchorWasRewritten", Meanwhile::AnchorRewritten, false},
                    AheadCase{"TheRecordNamesOtherAnchors", Meanwhile::OtherAnchorsNamed, false},
                    AheadCase{"TheKeyPairWasMadeAnew", Meanwhile::KeyPairMadeAnew, false},
                    // Any change of the process's: the push does not guess what it touched.
                    AheadCase{"AnUnrelatedItemWasSaved", Meanwhile::UnrelatedItemSaved, false}),
    [](const testing::TestParamInfo<AheadCase>& info) { return info.param.name; });

// The application's daemon link reads ahead while the device update runs: it makes the link
// (starting a veltd that is not running) and its push then sends the whole set.
TEST_F(PushTest, TheDaemonLinksReadAheadMakesTheLinkAndItsPushSendsTheWholeSet) {
    // Makes the link while veltd is away, then shows that the read-ahead connects it and that the
    // later push sends the whole set.
    makeDevice({endpoint("u.example", "udp", 1194)});
    // Made while veltd is not there: no link yet.
    velt::VeltdManager link(settings());
    DaemonServer server(socket_, daemon_);
    ASSERT_FALSE(link.hasLiveLink());
    velt::VeltdDaemonLink::Options options;
    options.link = &link;
    options.store = store_.get();
    options.defaults = &defaults_;
    // The management path is asked for through a function each time it is needed.
    options.managementSocketPath = [this] { return std::optional<std::string>(kManagement); };
    options.pluginPath = "/opt/Quillon.app/Contents/MacOS/veltvpn.so";
    const auto daemonLink = std::make_shared<velt::VeltdDaemonLink>(options);

    // Besides reading ahead, the call makes the link: setup calls arrive, but no parameter call
    // yet.
    daemonLink->readParametersAhead();
    EXPECT_TRUE(link.hasLiveLink());
    ASSERT_TRUE(testsupport::waitFor([&] { return daemon_->count("setAgentDefaults") == 1; }));
    EXPECT_EQ(daemon_->count("setOpenvpnManagementSocket"), 0u);

    // The call returns false here while the whole set still goes out on the link.
    EXPECT_FALSE(daemonLink->setVeltDParameters());
    ASSERT_TRUE(testsupport::waitFor([&] { return daemon_->count("setExtras") == 1; }));
    EXPECT_EQ(methods(pushed(*daemon_)), plus(kUntilKey, {"setExtras"}));
    // Nothing changed after the read-ahead, so the key sent equals key_.
    EXPECT_EQ(blocks(daemon_->archived("setCertPrivateKey"), "PRIVATE KEY"),
              (std::vector<Data>{key_}));
}

TEST_F(PushTest, WithoutVeltdThePushSaysSoAndChecksNothingElse) {
    // No server is running, so the reachability check fails first.
    makeDevice({});  // would fail "No OpenVPN found" if the checks ran
    velt::VeltdManager link(settings());
    testsupport::ScopedLogCapture log;
    const auto result = push(link);
    EXPECT_EQ(result.status, Status::HelperNotReachable);
    EXPECT_EQ(result.failure, velt::kHelperNotReachable);
    // The endpoint check never ran, so its failure is not logged.
    EXPECT_FALSE(log.logged("QLNVPNManager: No OpenVPN found with tcp or udp"));
    bool logged = false;
    for (const auto& r : log.sink().records()) {
        // rfind at position 0 is a prefix test: the logged message may carry more text after this
        // one.
        logged = logged || r.message.rfind("QLNVPNManager: helper not reachable", 0) == 0;
    }
    EXPECT_TRUE(logged);
}

TEST_F(PushTest, AVeltdThatWentAwayGetsTheWholePushOverANewLink) {
    makeDevice({endpoint("u", "udp", 1)});
    // Held by pointer so the first server can be stopped mid-test.
    auto first = std::make_unique<DaemonServer>(socket_, daemon_);
    velt::VeltdManager link(settings());
    int announced = 0;
    // Counts each link the manager announces; the first push makes the first one.
    link.setLinkHandler([&] { ++announced; });
    ASSERT_TRUE(push(link).ok());
    first.reset();
    // The link notices the server has gone only asynchronously, hence the wait.
    ASSERT_TRUE(testsupport::waitFor([&] { return !link.hasLiveLink(); }));

    // Not back: the push reports it (the link is tried once).
    EXPECT_EQ(push(link).status, Status::HelperNotReachable);

    // Activated again: a new link, announced, and the whole push on it.
    auto fresh = std::make_shared<RecordingDaemon>();
    DaemonServer second(socket_, fresh);
    ASSERT_TRUE(push(link).ok());
    ASSERT_TRUE(testsupport::waitFor([&] { return fresh->count("setExtras") == 1; }));
    // The new link repeats its three setup calls before the whole push.
    EXPECT_EQ(methods(fresh->calls()),
              plus({"setLoggingUid", "setAgentBundlePath", "setAgentDefaults"},
                   plus(kUntilKey, {"setExtras"})));
    // Announcements are delivered on the main run loop, so it runs until the second link has been
    // announced.
    ASSERT_TRUE(testsupport::runUntil(plat::RunLoop::main(), [&] { return announced == 2; }));
}

// A veltd that accepts the link and then reads nothing: the push gives up after the request
// time-out instead of waiting for ever, and says the helper is not reachable.
TEST_F(PushTest, AVeltdThatDoesNotReadFailsThePushAfterTheRequestTimeOut) {
    makeDevice({endpoint("u", "udp", 1)});
    // A listener that accepts but never reads stands in for a stalled veltd.
    const int listener = testsupport::listenUnix(socket_);
    ASSERT_GE(listener, 0);
    std::atomic<bool> done{false};
    std::vector<int> accepted;
    std::thread acceptor([&] {
        while (!done) {
            pollfd p{listener, POLLIN, 0};
            // Polls in 50 ms steps so the thread sees done soon after it is set.
            if (::poll(&p, 1, 50) == 1) {
                // The accepted sockets stay open, so the connection stays up while nothing reads
                // from it.
                accepted.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            }
        }
    });
    auto s = settings();
    // The push must give up after this time-out.
    s.requestTimeout = std::chrono::milliseconds(200);
    velt::VeltdManager link(s);
    // Fills the socket's buffer with what the stalled veltd never takes.
    velt::ConnectionParameterPushInputs inputs;
    inputs.link = &link;
    inputs.store = store_.get();
    inputs.defaults = &defaults_;
    // One mebibyte of path is larger than the socket buffer, so the write blocks against the
    // reader that never reads.
    inputs.managementSocketPath = std::string(1024 * 1024, 'm');
    const auto started = std::chrono::steady_clock::now();
    const auto result = velt::pushConnectionParameters(inputs);
    const auto took = std::chrono::steady_clock::now() - started;
    // The thread stops before its sockets and the listener are closed.
    done = true;
    acceptor.join();
    for (int fd : accepted) {
        ::close(fd);
    }
    ::close(listener);
    EXPECT_EQ(result.status, Status::HelperNotReachable);
    EXPECT_EQ(result.failure, velt::kHelperNotReachable);
    // A loose bound: the push must end well before this, without depending on exact timing.
    EXPECT_LT(took, std::chrono::seconds(5));
}

// ---- the real VeltD ----

// veltd's own daemon object (its collaborators faked), served on the link from a thread of its
// own as veltd's main loop serves it.
class ServedVeltD {
  public:
    // Starts veltd on its own thread and run loop, and returns only once it is listening on the
    // socket.
    ServedVeltD(const std::string& root, const std::string& socket) {
        std::promise<void> started;
        thread_ = std::thread([&, root, socket] {
            auto& loop = plat::RunLoop::current();
            // Set before started is signalled, so the destructor and directives() can post to this
            // loop.
            loop_ = &loop;
            logger_ = std::make_unique<velt::Logger>("com.orvale.velt.veltd", root + "/veltd.log");
            velt::VeltD::Dependencies deps;
            deps.logger = logger_.get();
            deps.loop = &loop;
            // Both fakes record into the same calls_.
            deps.pfManager = std::make_unique<daemon_test::FakePfManager>(calls_);
            deps.proxyManager = std::make_unique<daemon_test::FakeProxyManager>(calls_);
            deps.pluginServer =
                std::make_unique<daemon_test::FakePluginServer>(root + "/run/veltd/plugin.sock");
            deps.diagnostics = std::make_unique<daemon_test::FakeDiagnostics>();
            deps.anchorService = std::make_unique<daemon_test::FakeAnchorService>(loop);
            deps.launcher.verifiedPluginPath = root + "/run/veltd/veltvpn.so";
            deps.configFolder = root + "/run/veltd";
            deps.anchorCacheFolder = root + "/a";
            deps.openvpnLogPath = root + "/velt.log";
            deps.terminateAction = [] {};
            veltd_ = velt::VeltD::create(std::move(deps));
            // veltd serves the link on a socket listening at the test's socket path.
            veltd_->vendOnSocket(testsupport::listenUnix(socket), nullptr);
            // Held for as long as the loop runs and released after veltd_ has been destroyed.
            auto keepAlive = loop.addSignal([] {});
            started.set_value();
            loop.run();
            // veltd is destroyed on its own thread once the loop has stopped.
            veltd_.reset();
            keepAlive.reset();
        });
        started.get_future().wait();
    }
    ~ServedVeltD() {
        plat::RunLoop* loop = loop_;
        // Stopping is posted to veltd's thread; join then waits for the loop to end and veltd to
        // be destroyed.
        loop->post([loop] { loop->stop(); });
        thread_.join();
    }
    // The directives veltd would write now (asked on its own thread).
    plat::Result<std::vector<velt::OpenVPNParameter>> directives() {
        std::promise<plat::Result<std::vector<velt::OpenVPNParameter>>> answer;
        // The caller blocks on the future until veltd's thread has answered, so answer is still in
        // scope when it is set.
        loop_->post([&] { answer.set_value(veltd_->openVPNConfigParameters()); });
        return answer.get_future().get();
    }

  private:
    std::thread thread_;
    plat::RunLoop* loop_ = nullptr;
    daemon_test::Calls calls_;
    std::unique_ptr<velt::Logger> logger_;
    std::shared_ptr<velt::VeltD> veltd_;
};

// The push reaches veltd in a form it accepts whole: every parameter passes its checks, and the
// revocation-list path with its blank becomes one quoted "crl-verify" argument.
TEST_F(PushTest, VeltdAcceptsThePushAndQuotesTheRevocationListPath) {
    makeDevice({endpoint("u.example", "udp", 1194)});
    // Real PEM bodies: veltd parses the blocks.
    writeFile(kSerial + ".pem", velt::pemText("CERTIFICATE", bytes("client certificate")));
    // "<serial>-1.pem" is the only revocation list, so its path is the one quoted.
    writeFile(kSerial + "-1.pem", "a list");
    const std::string root = home_ / "root";
    // The empty suffix creates root itself before its subfolders.
    for (const char* d : {"", "/run", "/run/veltd", "/Quillon.app/Contents/MacOS"}) {
        std::filesystem::create_directories(root + d);
    }
    const std::string plugin = root + "/Quillon.app/Contents/MacOS/veltvpn.so";
    std::ofstream(plugin) << "plug-in";
    ServedVeltD veltd(root, socket_);
    auto s = settings();
    // The plugin path lies inside this bundle path.
    s.bundlePath = root + "/Quillon.app";
    velt::VeltdManager link(s);
    velt::ConnectionParameterPushInputs inputs;
    inputs.link = &link;
    inputs.store = store_.get();
    inputs.defaults = &defaults_;
    inputs.managementSocketPath = kManagement;
    inputs.pluginPath = plugin;
    ASSERT_TRUE(velt::pushConnectionParameters(inputs).ok());

    // One-way calls: veltd has them all once the revocation list shows.
    plat::Result<std::vector<velt::OpenVPNParameter>> list = plat::Error("test", 0);
    ASSERT_TRUE(testsupport::waitFor([&] {
        list = veltd.directives();
        // crl-verify is the last directive once every call has been handled.
        return list.ok() && list.value().back().key() == "crl-verify";
    })) << (list.ok() ? list.value().back().key() : list.error().localizedDescription());
    // The path with its blank arrives as one quoted argument.
    EXPECT_EQ(*list.value().back().param(), "\"" + folder_ + "/0a1b2c-1.pem\"");
    std::map<std::string, std::string> byKey;
    for (const auto& p : list.value()) {
        byKey[p.key()] = p.param().value_or("");
    }
    // The host is part of the key, and port and protocol are its parameter.
    EXPECT_EQ(byKey["remote u.example"], "1194 udp");
    EXPECT_EQ(byKey["management"], kManagement + " unix");
    // Each certificate and key directive carries content.
    for (const char* block : {"ca", "cert", "key", "extra-certs"}) {
        EXPECT_FALSE(byKey[block].empty()) << block;
    }
}

}  // namespace
