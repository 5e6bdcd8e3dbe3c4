// The device store: the import from the device description, the exact look-ups, the chosen
// network and target, sign-out with a real keychain and real files, restarts, unreadable
// store files, faults of the store's surroundings (locked, read-only, full) and orphan
// certificate files.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture/main_loop.h"
#include "plat/keychain.h"
#include "plat/plain_json.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKCertificates.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "qlnkit/QLKErrors.h"
#include "qlnkit/QLKKeyedCoding.h"
#include "qlnkit/QLKLogger.h"
#include "qlnkit/QLKNetworkViewModel.h"
#include "testsupport/log_capture.h"
#include "testsupport/private_keyring.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_name.h"
#include "testsupport/thread_mount.h"

namespace velt {
namespace {

// Parses a JSON object for test input. A parse failure or a non-object counts as a test failure
// but yields an empty dictionary, so the test carries on.
plat::Value::Dict json(const std::string& text) {
    auto value = plat::parsePlainJson(text);
    EXPECT_TRUE(value && value->asDict()) << text;
    return value && value->asDict() ? *value->asDict() : plat::Value::Dict{};
}

// A device description with the networks given as JSON texts.
plat::Value::Dict device(const std::string& id, const std::vector<std::string>& networks) {
    // Networks are spliced in as raw JSON texts joined by commas, and every device is named
    // Laptop.
    std::string text = R"({"device_id":")" + id + R"(","name":"Laptop","networks":[)";
    for (std::size_t i = 0; i < networks.size(); ++i) {
        text += (i ? "," : "") + networks[i];
    }
    return json(text + "]}");
}

std::string network(const std::string& id, const std::string& more = "") {
    // more is pasted just before the closing brace, so it must start with a comma. network("A")
    // alone gives an object with network_id A and name Net A.
    return R"({"network_id":")" + id + R"(","name":"Net )" + id + "\"" + more + "}";
}

std::vector<std::string> ids(const std::vector<std::shared_ptr<ClientNetwork>>& networks) {
    std::vector<std::string> out;
    for (const auto& n : networks) {
        // A missing id shows as nil, so a failed list comparison still prints every position.
        out.push_back(n->networkID().value_or("nil"));
    }
    return out;
}

std::size_t count(const char* entity, QLKManagedObjectContext* context) {
    return fetchAllManagedObjectsWithName(entity, context).size();
}

// A DER certificate with `serial`, signed by a throw-away key.
Data certificateWithSerial(long serial) {
    // Only the serial and an hour of validity are set. The serial is what the keychain look-ups
    // below match on.
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    unsigned char* out = nullptr;
    const int n = i2d_X509(cert, &out);
    Data der(out, out + n);
    OPENSSL_free(out);
    X509_free(cert);
    EVP_PKEY_free(key);
    return der;
}

bool certificateItemExists(const std::string& serialHex) {
    plat::keychain::Attributes query;
    query.itemClass = plat::keychain::ItemClass::Certificate;
    query.serialNumber = plat::Value::Data();
    // Each pair of hex digits becomes one byte, so 0a1b gives 0x0a, 0x1b. A trailing odd digit is
    // dropped by the i + 1 bound.
    for (std::size_t i = 0; i + 1 < serialHex.size(); i += 2) {
        query.serialNumber->push_back(
            static_cast<std::uint8_t>(std::stoi(serialHex.substr(i, 2), nullptr, 16)));
    }
    std::vector<plat::keychain::Item> items;
    // Only the success of the query counts; the matched items themselves are not examined.
    return QLKKeychainWrapper::keychain()->copyMatching(query, &items) ==
           plat::keychain::errSecSuccess;
}

// Deleting records erases keys and keychain items: every test runs on the private keyring.
class Store : public ::testing::Test {
  protected:
    void SetUp() override {
        // Wiping first means keys and items left by earlier tests can neither satisfy nor spoil
        // this test's checks.
        ASSERT_TRUE(testsupport::PrivateKeyring::shared().ready());
        ASSERT_TRUE(testsupport::PrivateKeyring::shared().wipe());
    }
    std::unique_ptr<QLKCoreDataManager> makeManager() {
        return std::make_unique<QLKCoreDataManager>(
            QLKCoreDataManager::Dependencies{&defaults, nullptr, nullptr, nullptr});
    }
    QLKManagedObjectContext* context() { return manager->managedObjectContext(); }
    std::shared_ptr<ClientDevice> import(const plat::Value::Dict& description) {
        auto record = ClientDevice::createOrUpdateDeviceFromJSON(description, context());
        // saveContext returns an error only when saving fails, so false here means the import was
        // stored.
        EXPECT_FALSE(manager->saveContext());
        return record;
    }

    // Members initialize in declaration order. The temporary home and XDG_DATA_HOME are therefore
    // in place before defaults and the manager are built.
    testsupport::TempDir home{"quillon-store"};
    testsupport::ScopedEnv data{"XDG_DATA_HOME", home / "data"};
    plat::UserDefaults defaults{std::nullopt};
    std::unique_ptr<QLKCoreDataManager> manager = makeManager();
};

TEST_F(Store, SurvivingNetworksKeepTheirPlaceAndNewOnesFollowInOrder) {
    const auto first = import(device("dev", {network("A"), network("C")}));
    // The record for A is kept, to check later that the second import reuses the same object.
    const auto a = first->networks().at(0);
    const auto second = import(device("dev", {network("B"), network("A")}));
    // Re-importing the same device id updates the existing record in place.
    EXPECT_EQ(second, first);
    // A, C re-imported as B, A: A keeps its first place, C is dropped and the new B is appended,
    // giving A, B rather than the listed B, A.
    EXPECT_EQ(ids(second->networks()), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(second->networks().at(0), a);
    EXPECT_EQ(count(ClientNetwork::kEntityName, context()), 2u);

    // Read back from the file, in the same order.
    manager = makeManager();
    EXPECT_EQ(ids(manager->device()->networks()), (std::vector<std::string>{"A", "B"}));

    // A missing "networks" array removes them all; a new device id replaces the device.
    EXPECT_TRUE(import(json(R"({"device_id":"dev","networks":null})"))->networks().empty());
    EXPECT_EQ(count(ClientNetwork::kEntityName, context()), 0u);
    const auto old = manager->device();
    const auto replaced = import(device("other", {network("A")}));
    EXPECT_NE(replaced, old);
    // Replacing the device with another id leaves the old record invalid, and only one device
    // remains in the store.
    EXPECT_FALSE(old->isValid());
    EXPECT_EQ(count(ClientDevice::kEntityName, context()), 1u);
    EXPECT_EQ(replaced->deviceID(), "other");
    EXPECT_EQ(replaced->name(), "Laptop");
    // Fields the description lacks, such as lang, read as nullopt.
    EXPECT_EQ(replaced->lang(), std::nullopt);
}

TEST_F(Store, LookUpsMatchWholeIdsAndNeverTouchAnotherRecord) {
    // Ids 1 and 12 share a prefix, and so do hosts vpn1.x and vpn11.x, while udp and udp6 share a
    // host. A look-up that matched by prefix or ignored the protocol would return the wrong row.
    const std::string endpoints =
        R"(,"openvpn":[{"fqdn":"vpn1.x","proto":"udp","port":1194},
                       {"fqdn":"vpn1.x","proto":"udp6","port":1195},
                       {"fqdn":"vpn11.x","proto":"udp","port":1196}])";
    const auto description =
        device("dev", {network("1", R"(,"targets":[{"target_id":"1","name":"One")" + endpoints +
                                        R"(},{"target_id":"12","name":"Twelve"}])"),
                       network("12")});
    import(description);
    // target is t1, whose three endpoints the endpoint look-ups below search.
    const auto target = ClientTarget::targetWithId("1", context());
    ASSERT_TRUE(target);

    struct Row {
        const char* what;
        std::function<std::string()> lookUp;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"network 1",
         [&] { return *ClientNetwork::networkWithNetworkID("1", false, context())->name(); },
         "Net 1"},
        {"network 12",
         [&] { return *ClientNetwork::networkWithNetworkID("12", false, context())->name(); },
         "Net 12"},
        {"network 2",
         [&] {
             return ClientNetwork::networkWithNetworkID("2", false, context()) ? "found" : "none";
         },
         "none"},
        {"target 1", [&] { return *ClientTarget::targetWithId("1", context())->name(); }, "One"},
        {"target 12", [&] { return *ClientTarget::targetWithId("12", context())->name(); },
         "Twelve"},
        {"target 2", [&] { return ClientTarget::targetWithId("2", context()) ? "found" : "none"; },
         "none"},
        {"device",
         [&] { return *ClientDevice::deviceWithDeviceID("dev", false, context())->deviceID(); },
         "dev"},
        {"device d",
         [&] { return ClientDevice::deviceWithDeviceID("d", false, context()) ? "found" : "none"; },
         "none"},
        {"vpn1.x udp",
         [&] {
             return std::to_string(
                 ClientOpenVPN::openVPNWithFQDN("vpn1.x", "udp", target, context())->port());
         },
         "1194"},
        {"vpn1.x udp6",
         [&] {
             return std::to_string(
                 ClientOpenVPN::openVPNWithFQDN("vpn1.x", "udp6", target, context())->port());
         },
         "1195"},
        {"vpn11.x udp",
         [&] {
             return std::to_string(
                 ClientOpenVPN::openVPNWithFQDN("vpn11.x", "udp", target, context())->port());
         },
         "1196"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.lookUp(), row.expected) << row.what;
    }
    // The look-ups must create nothing: the counts are exactly what the description holds.
    EXPECT_EQ(count(ClientNetwork::kEntityName, context()), 2u);
    EXPECT_EQ(count(ClientTarget::kEntityName, context()), 2u);
    EXPECT_EQ(count(ClientOpenVPN::kEntityName, context()), 3u);
    // An endpoint not found is a new one, without a target until a target's list takes it.
    const auto fresh = ClientOpenVPN::openVPNWithFQDN("vpn1.x", "tcp", target, context());
    EXPECT_EQ(fresh->target(), nullptr);
    EXPECT_EQ(target->openVPNs().size(), 3u);
    // The new endpoint is deleted again, so the re-import below starts from the imported rows
    // only.
    context()->deleteObject(*fresh);

    // Importing the same description again changes nothing.
    const auto before = target->openVPNs();
    import(description);
    // The same objects come back, in the same order.
    EXPECT_EQ(target->openVPNs(), before);
    EXPECT_EQ(count(ClientOpenVPN::kEntityName, context()), 3u);
    EXPECT_EQ(ids(manager->device()->networks()), (std::vector<std::string>{"1", "12"}));
}

TEST_F(Store, TargetsAndEndpointsFollowTheDescription) {
    import(device("dev", {network("A", R"(,"is_authorized":true,"targets":[
        {"target_id":"t1","name":"Zurich",
         "location":{"city":"Zurich","country":"CH","continent":"Europe","region":null},
         "openvpn":[{"fqdn":"a.x","proto":"udp","port":1194,"cipher":"AES-256-GCM","digest":null},
                    {"fqdn":"b.x","proto":"udp"}]},
        {"target_id":"t2","name":"Bern","openvpn":[{"fqdn":"c.x","proto":"tcp","port":443}]}])")}));
    const auto a = manager->device()->networks().at(0);
    EXPECT_TRUE(a->isAuthorized());
    const auto t1 = a->targets().at(0);
    EXPECT_EQ(t1->city(), "Zurich");
    EXPECT_EQ(t1->region(), std::nullopt);
    EXPECT_EQ(t1->openVPNs().at(0)->cipher(), "AES-256-GCM");
    EXPECT_EQ(t1->openVPNs().at(0)->digest(), std::nullopt);
    // An endpoint without a port reads as 0.
    EXPECT_EQ(t1->openVPNs().at(1)->port(), 0);
    EXPECT_EQ(t1->openVPNs().at(0)->target(), t1);

    // No "location": the place stays. No "openvpn": the endpoints go. A changed protocol leaves
    // nothing behind. A target no longer listed goes; no "is_authorized" reads as false.
    import(device("dev", {network("A", R"(,"targets":[
        {"target_id":"t1","name":"Zurich 2","openvpn":[{"fqdn":"a.x","proto":"tcp","port":443}]},
        {"target_id":"t3","name":"Geneva"}])")}));
    EXPECT_FALSE(a->isAuthorized());
    EXPECT_EQ(a->targets().size(), 2u);
    EXPECT_EQ(t1->name(), "Zurich 2");
    EXPECT_EQ(t1->country(), "CH");
    ASSERT_EQ(t1->openVPNs().size(), 1u);
    EXPECT_EQ(t1->openVPNs().at(0)->proto(), "tcp");
    EXPECT_TRUE(a->targets().at(1)->openVPNs().empty());
    EXPECT_EQ(count(ClientTarget::kEntityName, context()), 2u);
    // One endpoint remains in the whole store, t1's new tcp one. The old udp ones and t2's were
    // deleted, not left unattached.
    EXPECT_EQ(count(ClientOpenVPN::kEntityName, context()), 1u);

    // Without "targets" the targets stay.
    import(device("dev", {network("A")}));
    EXPECT_EQ(a->targets().size(), 2u);
    EXPECT_EQ(a->name(), "Net A");
}

TEST_F(Store, ARepeatedTargetOrEndpointKeepsItsFirstPlaceAndItsLastValues) {
    const auto description = device("dev", {network("A", R"(,"targets":[
        {"target_id":"t1","name":"First","openvpn":[{"fqdn":"a.x","proto":"udp","port":1},
                                                   {"fqdn":"b.x","proto":"udp","port":2},
                                                   {"fqdn":"a.x","proto":"udp","port":3}]},
        {"target_id":"t2","name":"Two","openvpn":[]},
        {"target_id":"t1","name":"Again","openvpn":[{"fqdn":"b.x","proto":"udp","port":4},
                                                   {"fqdn":"b.x","proto":"udp","port":5}]}])")});
    // Two rounds, the second over a reopened store, must give the same result. t1 keeps index 0
    // from its first appearance but takes the name Again and the endpoint list of its last. That
    // list holds b.x twice, which collapses to one endpoint with the last port, 5.
    for (int round = 0; round < 2; ++round) {
        import(description);
        const auto targets = manager->device()->networks().at(0)->targets();
        ASSERT_EQ(targets.size(), 2u);
        EXPECT_EQ(targets[0]->name(), "Again");
        EXPECT_EQ(targets[1]->targetID(), "t2");
        const auto endpoints = targets[0]->openVPNs();
        ASSERT_EQ(endpoints.size(), 1u);
        EXPECT_EQ(endpoints[0]->fqdn(), "b.x");
        EXPECT_EQ(endpoints[0]->port(), 5);
        EXPECT_EQ(count(ClientTarget::kEntityName, context()), 2u);
        EXPECT_EQ(count(ClientOpenVPN::kEntityName, context()), 1u);
        manager = makeManager();
    }
}

TEST_F(Store, AReopenedStoreReadsATargetsEndpointsWhenTheyAreFirstUsed) {
    const auto description = device("dev", {network("A", R"(,"targets":[
        {"target_id":"t1","name":"Zurich","openvpn":[{"fqdn":"a.x","proto":"udp","port":1194},
                                                     {"fqdn":"a.x","proto":"tcp","port":443}]},
        {"target_id":"t2","name":"Bern","openvpn":[{"fqdn":"b.x","proto":"udp","port":1194}]},
        {"target_id":"t3","name":"Basel","openvpn":[{"fqdn":"c.x","proto":"udp","port":1194}]}])")});
    import(description);
    // Reopening drops everything loaded, so the endpoints below come from the file when openVPNs
    // is first called.
    manager = makeManager();
    // What the region menu reads: the targets and the current choice.
    const auto targets = manager->device()->networks().at(0)->targets();
    ASSERT_EQ(targets.size(), 3u);
    // currentTarget falls back to the first target, so the chosen one is t1 with its udp and tcp
    // endpoints.
    const auto chosen = manager->currentTarget();
    ASSERT_EQ(chosen, targets[0]);
    // Endpoint rows changed in the file afterwards are what the connection then reads.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QLKCoreDataManager::storePath().c_str(), &db), SQLITE_OK);
    // The file changes after the targets were read but before the endpoints were. The tcp row
    // reading 8443 shows endpoints are not loaded together with their target.
    EXPECT_EQ(sqlite3_exec(db, "UPDATE OpenVPN SET port=8443 WHERE proto='tcp'", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    const auto endpoints = chosen->openVPNs();
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(endpoints[0]->port(), 1194);
    EXPECT_EQ(endpoints[1]->port(), 8443);
    // Endpoints read late still point back at the same target object.
    EXPECT_EQ(endpoints[1]->target(), chosen);

    // A refresh over the reopened store finds every stored endpoint again: none is doubled.
    import(description);
    // Four endpoints: two for t1 and one each for t2 and t3. The import writes the description's
    // 443 back into the same object.
    EXPECT_EQ(count(ClientOpenVPN::kEntityName, context()), 4u);
    EXPECT_EQ(chosen->openVPNs(), endpoints);
    EXPECT_EQ(endpoints[1]->port(), 443);
    manager = makeManager();
    EXPECT_EQ(count(ClientOpenVPN::kEntityName, context()), 4u);
    EXPECT_EQ(manager->targetWithId("t3")->openVPNs().at(0)->fqdn(), "c.x");
}

TEST_F(Store, ARefreshThatCouldNotReadTheEndpointsIsDoneWholeOnceTheStoreIsFree) {
    const auto description = device("dev", {network("A", R"(,"targets":[
        {"target_id":"t1","openvpn":[{"fqdn":"a.x","proto":"udp"},{"fqdn":"b.x","proto":"udp"}]},
        {"target_id":"t2","openvpn":[{"fqdn":"c.x","proto":"udp"}]}])")});
    import(description);
    manager = makeManager();
    // Another process holds the store while the refresh needs the stored endpoints.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(QLKCoreDataManager::storePath().c_str(), &other), SQLITE_OK);
    // An exclusive transaction on a second connection keeps the manager from using the store, so
    // this refresh's save must fail.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The description is applied directly rather than through import, because import expects the
    // save to succeed.
    ClientDevice::createOrUpdateDeviceFromJSON(description, context());
    EXPECT_TRUE(manager->saveContext());
    // Rolling back releases the lock without changing the file.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // The next refresh finds the stored endpoints again: none doubled, none lost.
    EXPECT_FALSE(manager->targetWithId("t1")->openVPNs().empty());
    import(description);
    // Three endpoints, as in the description: a.x and b.x under t1, and c.x under t2.
    EXPECT_EQ(count(ClientOpenVPN::kEntityName, context()), 3u);
    manager = makeManager();
    EXPECT_EQ(count(ClientOpenVPN::kEntityName, context()), 3u);
    EXPECT_EQ(manager->targetWithId("t1")->openVPNs().size(), 2u);
}

enum class CertificateOutcome { Kept, KeptUntilRenewed, Deleted };

struct CertificateRow {
    const char* what;
    std::string certificate;  // "" for none
    CertificateOutcome outcome;
};

class CertificateRecord : public Store, public ::testing::WithParamInterface<CertificateRow> {};

TEST_P(CertificateRecord, IsKeptWhileListedAndMarkedForRenewalWhenTheServiceAsksForANewOne) {
    const auto& row = GetParam();
    import(device("dev", {network("A", R"(,"certificate":{"serial":"0a1b","expires_at":99.9})")}));
    const auto a = manager->device()->networks().at(0);
    const auto record = a->certificate();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->serialHex(), "0a1b");
    // expires_at 99.9 is stored as 99 whole seconds.
    EXPECT_EQ(record->expiresAt()->secondsSince1970, 99);
    EXPECT_EQ(record->network(), a);
    EXPECT_FALSE(record->renew());

    import(device("dev",
                  {network("A", row.certificate.empty() ? std::string()
                                                        : ",\"certificate\":" + row.certificate)}));
    switch (row.outcome) {
        case CertificateOutcome::Kept:
        case CertificateOutcome::KeptUntilRenewed:
            // The record in use stays until a new certificate replaces it; a renewal only marks
            // it, and the mark is saved so that a restart asks again.
            EXPECT_EQ(a->certificate(), record);
            EXPECT_FALSE(record->isDeleted());
            EXPECT_EQ(record->serialHex(), "0a1b");
            EXPECT_EQ(record->expiresAt()->secondsSince1970, 99);  // not refreshed
            EXPECT_EQ(record->renew(), row.outcome == CertificateOutcome::KeptUntilRenewed);
            EXPECT_TRUE(a->needsToGenerateCertificate());  // no anchors yet either way
            // The old manager is released before a new one opens, so only one holds the store at a
            // time. Assigning alone would build the new one first.
            manager.reset();
            manager = makeManager();
            {
                const auto reopened = manager->device()->networks().at(0)->certificate();
                ASSERT_TRUE(reopened);
                EXPECT_EQ(reopened->serialHex(), "0a1b");
                EXPECT_EQ(reopened->renew(), row.outcome == CertificateOutcome::KeptUntilRenewed);
            }
            break;
        case CertificateOutcome::Deleted:
            EXPECT_EQ(a->certificate(), nullptr);
            // Without a certificate in the description the record is deleted, and no certificate
            // row remains.
            EXPECT_TRUE(record->isDeleted());
            EXPECT_EQ(count(ClientCertInfo::kEntityName, context()), 0u);
            break;
    }
}

// The same serial, even in capitals, keeps the record unmarked. Renew true or a different serial
// keeps the old record with its old serial but marks it for renewal. No certificate key deletes
// it.
INSTANTIATE_TEST_SUITE_P(
    Rows, CertificateRecord,
    ::testing::Values(CertificateRow{"same serial",
                                     R"({"serial":"0a1b","renew":false,"expires_at":5})",
                                     CertificateOutcome::Kept},
                      CertificateRow{"same serial in capitals",
                                     R"({"serial":"0A1B","renew":false})",
                                     CertificateOutcome::Kept},
                      CertificateRow{"renew asked", R"({"serial":"0a1b","renew":true})",
                                     CertificateOutcome::KeptUntilRenewed},
                      CertificateRow{"other serial", R"({"serial":"0a1c","renew":false})",
                                     CertificateOutcome::KeptUntilRenewed},
                      CertificateRow{"no certificate", "", CertificateOutcome::Deleted}),
    [](const auto& info) { return testsupport::testName(info.param.what); });

struct ExpiryRow {
    const char* name;
    std::string text;
    double seconds;
};

class CertificateExpiry : public Store, public ::testing::WithParamInterface<ExpiryRow> {};

// Whole seconds toward zero, and past 2038.
TEST_P(CertificateExpiry, IsKeptInWholeSecondsTowardZero) {
    const auto record = ClientCertInfo::createCertificateFromJSON(
        json(R"({"serial":"01","expires_at":)" + GetParam().text + "}"), context());
    // -5.5 becomes -5, not -6, and 4102444800.7 becomes 4102444800, beyond the 2147483647 a 32-bit
    // count of seconds can hold.
    EXPECT_EQ(record->expiresAt()->secondsSince1970, GetParam().seconds);
}

INSTANTIATE_TEST_SUITE_P(Rows, CertificateExpiry,
                         ::testing::Values(ExpiryRow{"Negative", "-5.5", -5},
                                           ExpiryRow{"After2038", "4102444800.7", 4102444800}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Store, ACertificateObjectFromARecordNamesItsSerialInHexAndSavesGivenData) {
    const auto record = ClientCertInfo::createCertificateFromJSON(
        json(R"({"serial":"0a1b","expires_at":4102444800})"), context());
    const auto bare = QLKCertificateObject::objectFromClientCertInfo(*record);
    // The serial comes back in hex exactly as the record holds it.
    EXPECT_EQ(bare.serial(), "0a1b");
    EXPECT_EQ(bare.expiresAt(), 4102444800.0);
    // Without data the object carries none, and nothing is put in the keychain.
    EXPECT_FALSE(bare.data());
    EXPECT_FALSE(certificateItemExists("0a1b"));

    const Data der = certificateWithSerial(0x0a1b);
    const auto withData = QLKCertificateObject::objectFromClientCertInfo(*record, der);
    EXPECT_EQ(withData.data(), der);
    // Given DER, the object keeps it, and a keychain certificate with serial 0a1b now exists.
    EXPECT_TRUE(certificateItemExists("0a1b"));

    const auto empty = QLKCertificateObject::objectFromClientCertInfo(
        *ClientCertInfo::createCertificateFromJSON(json("{}"), context()));
    // A record made from an empty object has neither serial nor expiry.
    EXPECT_FALSE(empty.serial());
    EXPECT_FALSE(empty.expiresAt());
}

// A description from the service is read off the main loop and applied in one step: until its
// completion the store shows the device as it was, and a list longer than its bound is an error
// that leaves the stored device alone.
TEST_F(Store, AServiceDescriptionIsAppliedInOneStepAndOnlyWithinItsBounds) {
    const auto seeded = import(device(
        "dev", {network("A", R"(,"targets":[{"target_id":"a1","openvpn":[{"fqdn":"h"}]}])")}));
    const std::string before = seeded->log();
    // Each run hands a description to importDeviceDescription, then turns the main loop for up to
    // 60 seconds until the completion sets done. It returns the error the completion gave, if any.
    const auto run = [&](const plat::Value::Dict& description) {
        bool done = false;
        std::optional<plat::Error> error;
        manager->importDeviceDescription(std::make_shared<const plat::Value::Dict>(description),
                                         [&](auto, auto e) {
                                             error = std::move(e);
                                             done = true;
                                         });
        // Nothing is applied on the caller's turn of the loop.
        EXPECT_FALSE(done);
        EXPECT_EQ(manager->device()->log(), before);
        EXPECT_TRUE(fixture::runMainLoopUntil([&] { return done; }, std::chrono::seconds(60)));
        return error;
    };

    // One endpoint more than the per-target bound. Each has only an fqdn, the one field the
    // reasons below show to be required.
    plat::Value::Array endpoints(QLKCoreDataManager::kMaxEndpointsPerTarget + 1);
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        endpoints[i] = plat::Value(plat::Value::Dict{{"fqdn", "h" + std::to_string(i)}});
    }
    auto tooLong = device("dev", {network("A", R"(,"targets":[{"target_id":"a1","openvpn":[]}])")});
    (*(*(*tooLong["networks"].asArray())[0].asDict())["targets"].asArray())[0]
        .asDict()
        ->insert_or_assign("openvpn", plat::Value(std::move(endpoints)));
    const auto refused = run(tooLong);
    ASSERT_TRUE(refused);
    // A bound breach has code -1 and a user info that mentions more than 100000, and the stored
    // device's log is unchanged.
    EXPECT_EQ(refused->code(), -1);
    EXPECT_NE(plat::Value(refused->userInfo()).description().find("more than 100000"),
              std::string::npos);
    EXPECT_EQ(manager->device()->log(), before);
    // The reason names the part that is wrong.
    for (const auto& [targets, reason] : std::vector<std::pair<std::string, std::string>>{
             {R"([{"target_id":"a1","openvpn":[{"fqdn":"h"},{"proto":"udp"}]}])",
              R"(network 1, target 0, endpoint 1 has no "fqdn")"},
             {R"([{"target_id":"a1","openvpn":[]},{"name":"x","openvpn":[]}])",
              R"(network 1, target 1 has no "target_id")"},
             {R"([{"target_id":"a1","openvpn":[]},7])", "network 1, target 1 is not an object"},
             {R"([{"target_id":"a1"}])", R"(network 1, target 0 has no "openvpn" list)"}}) {
        // Network A comes first with no targets, so every reason names network 1, the second.
        // Indexes in reasons count from zero.
        const auto wrong = run(device(
            "dev", {network("A", R"(,"targets":[])"), network("B", R"(,"targets":)" + targets)}));
        ASSERT_TRUE(wrong) << reason;
        // The reason sits under the NSLocalizedFailureReason key of the user info.
        const auto said = wrong->userInfo().find("NSLocalizedFailureReason");
        ASSERT_NE(said, wrong->userInfo().end()) << reason;
        EXPECT_EQ(said->second, plat::Value(reason));
        EXPECT_EQ(manager->device()->log(), before);
    }

    // A valid description completes without error and replaces the networks with B alone.
    EXPECT_EQ(run(device("dev", {network("B", R"(,"targets":[])")})), std::nullopt);
    EXPECT_EQ(ids(manager->device()->networks()), std::vector<std::string>{"B"});
}

TEST_F(Store, TheChosenNetworkAndTargetFallBackToTheFirstOnes) {
    // Before any import there is no network to fall back to.
    EXPECT_EQ(manager->currentNetwork(), nullptr);
    import(device("dev", {network("A", R"(,"targets":[{"target_id":"t1"},{"target_id":"t2"}])"),
                          network("B", R"(,"targets":[{"target_id":"t3"}])")}));
    EXPECT_EQ(manager->currentNetwork()->networkID(), "A");
    // The fallback is written back to the defaults under the current-network and current-target
    // keys.
    EXPECT_EQ(defaults.stringForKey(kCurrentNetworkKey), "A");
    EXPECT_EQ(manager->currentTarget()->targetID(), "t1");
    EXPECT_EQ(defaults.stringForKey(kCurrentTargetKey), "t1");

    manager->setCurrentNetwork(manager->device()->networks().at(1).get());
    manager->setCurrentTarget(manager->targetWithId("t3").get());
    // Choosing B and its t3 explicitly overrides the fallback.
    EXPECT_EQ(manager->currentNetwork()->networkID(), "B");
    EXPECT_EQ(manager->currentTarget()->targetID(), "t3");

    // Ids that find nothing: nil while the stored network differs from the view model's.
    defaults.setObject(plat::Value("gone"), kCurrentNetworkKey);
    defaults.setObject(plat::Value("gone"), kCurrentTargetKey);
    EXPECT_EQ(manager->currentNetwork(), nullptr);
    EXPECT_EQ(manager->currentTarget(), nullptr);
    // The view model's network: back to the first ones.
    defaults.setObject(plat::Value("A"), kCurrentNetworkKey);
    // With the network id A again, the target id gone still finds nothing, so the first target of
    // A, t1, is chosen.
    EXPECT_EQ(manager->currentTarget()->targetID(), "t1");
    manager->setQuillonNetworkViewModel(
        std::make_shared<QLKNetworkViewModel>(manager->device()->networks().at(1)));
    // The view model keeps the network it was made with, here B.
    EXPECT_EQ(manager->quillonNetworkViewModel()->network()->networkID(), "B");
}

TEST_F(Store, RecordsOfARestartedContextReadAsInvalid) {
    import(device("dev", {network("A", R"(,"targets":[{"target_id":"t1"}])")}));
    const auto old = manager->device();
    const auto target = old->networks().at(0)->targets().at(0);
    // Restarting the context invalidates every record taken from it, and a target's network link
    // then reads null.
    manager->restartManagedObjectContext();
    EXPECT_FALSE(old->isValid());
    EXPECT_FALSE(target->isValid());
    EXPECT_EQ(target->network(), nullptr);
    const auto fresh = manager->device();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(fresh->networks().at(0)->targets().at(0)->targetID(), "t1");
    // An empty store: deleteDevice saves, restarts and reports no error.
    EXPECT_FALSE(manager->deleteDevice());
    EXPECT_FALSE(manager->deleteDevice());
    EXPECT_EQ(manager->device(), nullptr);
}

TEST_F(Store, IKEv2EndpointsAreKeptApartFromTheImport) {
    import(device("dev", {network("A", R"(,"targets":[{"target_id":"t1","openvpn":[]}])")}));
    const auto target = manager->targetWithId("t1");
    const auto list = plat::parsePlainJson(R"([{"fqdn":"ike.x","remote_id":"r","local_id":"l"},
                                                 {"fqdn":"ike2.x"}])");
    ASSERT_TRUE(list && list->asArray());
    // IKEv2 endpoints come from their own JSON list and are attached with setIkev2s, not by the
    // device import.
    const auto ikev2s = ClientIKEv2::ikev2sFromJSON(*list->asArray(), target, context());
    ASSERT_EQ(ikev2s.size(), 2u);
    target->setIkev2s(ikev2s);
    EXPECT_EQ(ikev2s[0]->remoteID(), "r");
    EXPECT_EQ(ikev2s[0]->target(), target);
    EXPECT_EQ(ClientIKEv2::ikev2WithFQDN("ike.x", target, context()), ikev2s[0]);
    ikev2s[1]->updateFromJSON(json(R"({"fqdn":"ike2.x","local_id":"mine"})"));
    // The device import leaves them alone.
    import(device("dev", {network("A", R"(,"targets":[{"target_id":"t1","openvpn":[]}])")}));
    EXPECT_EQ(target->ikev2s(), ikev2s);
    manager = makeManager();
    const auto reread = manager->targetWithId("t1")->ikev2s();
    ASSERT_EQ(reread.size(), 2u);
    // The local id changed by updateFromJSON was saved and survives the reopen.
    EXPECT_EQ(reread[1]->localID(), "mine");
    // The log lists Local ID, Remote ID and FQDN in that order, each on its own line under the
    // heading.
    EXPECT_EQ(reread[0]->log(), "---ClientIKEv2\nLocal ID: l\nRemote ID: r\nFQDN: ike.x\n");
}

TEST_F(Store, DescriptionsListEveryFieldAndNestTheRecords) {
    import(device("dev", {network("A", R"(,"certificate":{"serial":"0a1b"},"targets":[
        {"target_id":"t1","name":"Zurich",
         "openvpn":[{"fqdn":"a.x","proto":"udp","port":1194,"cipher":"C","digest":"D"}]}])")}));
    const auto endpoint = manager->targetWithId("t1")->openVPNs().at(0);
    // Headings and labels are matched character for character, so any change to their text must be
    // made here as well.
    EXPECT_EQ(endpoint->log(),
              "---CientOpenVPN\nCipher: C\nDigest: D\nFQDN: a.x\nProtocol: udp\nPort: 1194\n");
    const std::string text = manager->device()->log();
    // The device log starts with its heading, name and id, and nests the network, certificate,
    // target and endpoint sections inside bracketed lists.
    EXPECT_EQ(text.rfind("---ClientDevice\nName: Laptop\nDevice ID: dev\n", 0), 0u) << text;
    for (const auto* part : {"Networks: [\n---ClientNetwork\nName: Net A\nNetwork ID: A\n",
                             "ClientCertInfo: [---ClientCertInfo\nSerial: 0a1b\n",
                             "Targets: [\n---ClientTarget\nName: Zurich\nTarget ID: t1\n",
                             "ClientOpenVPNs: [\n---CientOpenVPN\n"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
}

TEST(KeyedCoding, NilIsNeverStoredOrIsMarked) {
    plat::Value::Dict coder;
    // safeEncodeObject leaves the key out for nil, while encodeObjectOrNil stores a marker under
    // it.
    safeEncodeObject(coder, std::nullopt, "a");
    safeEncodeObject(coder, plat::Value("x"), "b");
    encodeObjectOrNil(coder, std::nullopt, "c");
    encodeObjectOrNil(coder, plat::Value(3), "d");
    EXPECT_FALSE(coder.count("a"));
    EXPECT_EQ(safeDecodeObjectForKey(coder, "b"), plat::Value("x"));
    EXPECT_EQ(safeDecodeObjectForKey(coder, "a"), std::nullopt);
    // The marker is there, and reads as nil.
    EXPECT_TRUE(coder.count("c"));
    // The marker under c decodes as nil, the same as a key that was never written.
    EXPECT_EQ(decodeObjectOrNilForKey(coder, "c"), std::nullopt);
    EXPECT_EQ(decodeObjectOrNilForKey(coder, "missing"), std::nullopt);
    EXPECT_EQ(decodeObjectOrNilForKey(coder, "d"), plat::Value(3));
    EXPECT_EQ(safeDecodeIntegerForKey(coder, "d"), 3);
    // Missing keys decode as 0 and false, and the integer 3 decodes as true.
    EXPECT_EQ(safeDecodeIntegerForKey(coder, "missing"), 0);
    EXPECT_FALSE(safeDecodeBoolForKey(coder, "missing"));
    EXPECT_TRUE(safeDecodeBoolForKey(coder, "d"));
}

class SignOut : public Store {
  protected:
    // A network with a key pair, a certificate item and file, two revocation-list files and
    // keychain data for its anchor and extra.
    void equip(const std::string& networkID, long serial, const std::string& serialHex,
               const std::vector<std::string>& anchors) {
        // equip needs a network already imported with a certificate record, since it sets anchors
        // and list URLs on that record.
        const auto n = ClientNetwork::networkWithNetworkID(networkID, false, context());
        ASSERT_TRUE(n);
        // rsaKeyPair(true) must yield a pair with a key. The checks later look the pair up as
        // dev.A or dev.B, the device id and network id joined by a dot.
        ASSERT_TRUE(n->rsaKeyPair(true)->hasKey());
        // The checks below expect both a keychain item and the serial's .pem file after this save.
        ASSERT_TRUE(QLKCertificateObject(certificateWithSerial(serial), serialHex, 1e9).save());
        for (const auto& name : {serialHex + "-0.pem", serialHex + "-1.pem"}) {
            // The two list files, serial-0.pem and serial-1.pem, have the names isCRLFileOf
            // accepts for that serial.
            std::ofstream(folder + "/" + name) << "list";
        }
        for (const auto& anchor : anchors) {
            ASSERT_TRUE(QLKKeychainWrapper::saveData(
                Data{1, 2, 3}, anchor, plat::keychain::Accessible::AfterFirstUnlockThisDeviceOnly,
                false));
        }
        n->certificate()->setAnchors(anchors);
        n->certificate()->setCrls(QLKStrings{"https://x/0", "https://x/1"});
        ASSERT_FALSE(manager->saveContext());
    }

    bool filesOf(const std::string& serialHex) {
        // True if the certificate file or either of the serial's two list files is still there.
        return std::filesystem::exists(folder + "/" + serialHex + ".pem") ||
               std::filesystem::exists(folder + "/" + serialHex + "-0.pem") ||
               std::filesystem::exists(folder + "/" + serialHex + "-1.pem");
    }

    std::string folder = qlkUserAppSupportPath();
};

TEST_F(SignOut, DroppedNetworksAndTheDeviceTakeTheirKeysItemsAndFilesWithThem) {
    const auto cert = [](const char* serial) {
        // Builds the certificate fragment for network(). Renew false keeps the records unmarked.
        return std::string(R"(,"certificate":{"serial":")") + serial + "\",\"renew\":false}";
    };
    import(device("dev", {network("A", cert("0a1b")), network("B", cert("0b2c"))}));
    equip("A", 0x0a1b, "0a1b", {"aa01", "cc03"});
    // Anchor cc03 is shared by A and B, so dropping B alone must not remove it.
    equip("B", 0x0b2c, "0b2c", {"bb02", "cc03"});
    // A file of a serial no record names (one that merely ends in A's), and an unrelated file.
    std::ofstream(folder + "/ff0a1b-0.pem") << "list";
    std::ofstream(folder + "/notes-1.pem") << "mine";

    // The service drops B.
    import(device("dev", {network("A", cert("0a1b"))}));
    // Dropping network B removes its key pair, its certificate item, its files and the anchor only
    // it used.
    EXPECT_FALSE(QLKRSAKeyPair("dev.B").hasKey());
    EXPECT_FALSE(certificateItemExists("0b2c"));
    EXPECT_FALSE(filesOf("0b2c"));
    EXPECT_FALSE(QLKKeychainWrapper::loadData("bb02", false));
    // What A still uses stays, the shared anchor included.
    EXPECT_TRUE(QLKRSAKeyPair("dev.A").hasKey());
    EXPECT_TRUE(certificateItemExists("0a1b"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/0a1b.pem"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/0a1b-1.pem"));
    EXPECT_TRUE(QLKKeychainWrapper::loadData("aa01", false));
    EXPECT_TRUE(QLKKeychainWrapper::loadData("cc03", false));

    // Sign-out.
    EXPECT_FALSE(manager->deleteDevice());
    EXPECT_FALSE(QLKRSAKeyPair("dev.A").hasKey());
    EXPECT_FALSE(certificateItemExists("0a1b"));
    EXPECT_FALSE(filesOf("0a1b"));
    EXPECT_FALSE(QLKKeychainWrapper::loadData("aa01", false));
    EXPECT_FALSE(QLKKeychainWrapper::loadData("cc03", false));
    // The orphan went with the first save after it appeared; other files stay.
    EXPECT_FALSE(std::filesystem::exists(folder + "/ff0a1b-0.pem"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/notes-1.pem"));
    manager = makeManager();
    // These are the store's own entity names. After reopening, no row of any kind is left.
    for (const char* entity : {"Device", "Network", "Target", "OpenVPN", "IKEv2", "CertInfo"}) {
        EXPECT_EQ(count(entity, context()), 0u) << entity;
    }
}

class UnreadableStore : public Store, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnreadableStore, IsSetAsideWithALogLineAndRebuilt) {
    const std::string path = QLKCoreDataManager::storePath();
    // A store with content, so that cutting it short loses pages.
    std::vector<std::string> many;
    // 40 networks of 50 targets, each target with one endpoint, give 2000 targets and 2000
    // endpoints, so the file spans many pages.
    for (int i = 0; i < 40; ++i) {
        std::string targets;
        for (int t = 0; t < 50; ++t) {
            if (t) {
                targets += ',';
            }
            targets += R"({"target_id":")" + std::to_string(i) + "-" + std::to_string(t) +
                       R"(","openvpn":[{"fqdn":"h.x","proto":"udp"}]})";
        }
        many.push_back(network(std::to_string(i), ",\"targets\":[" + targets + "]"));
    }
    import(device("dev", many));
    // The manager is released so that the file is closed before it is damaged.
    manager.reset();
    if (std::string(GetParam()) == "garbage") {
        // Either 20000 bytes of a single repeated byte replace the file, or the file is cut to a
        // third of its size.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(20000, '\x5a');
    } else {
        std::filesystem::resize_file(path, std::filesystem::file_size(path) / 3);
    }
    std::stringstream original;
    // The damaged bytes are read before the manager opens the file, to compare with the set-aside
    // copy.
    original << std::ifstream(path, std::ios::binary).rdbuf();

    testsupport::ScopedLogCapture capture;
    manager = makeManager();
    bool reported = false;
    for (const auto& record : capture.sink().records()) {
        // A log record must say both that the store could not be read and the exact set-aside path
        // prefix.
        reported |=
            record.message.find("could not be read") != std::string::npos &&
            record.message.find("set aside as " + path + ".unreadable-") != std::string::npos;
    }
    EXPECT_TRUE(reported);
    std::vector<std::string> asides;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
        // Set-aside files sit beside the store, and their names begin with
        // Client.sqlite.unreadable-.
        if (entry.path().filename().string().starts_with("Client.sqlite.unreadable-")) {
            asides.push_back(entry.path());
        }
    }
    ASSERT_EQ(asides.size(), 1u);
    std::stringstream kept;
    kept << std::ifstream(asides[0], std::ios::binary).rdbuf();
    // Exactly one set-aside file exists, and it holds the damaged bytes unchanged.
    EXPECT_EQ(kept.str(), original.str());

    // The new store is empty and works.
    ASSERT_TRUE(manager->persistentStoreCoordinator());
    EXPECT_EQ(manager->device(), nullptr);
    import(device("dev", {network("A")}));
    manager = makeManager();
    EXPECT_EQ(ids(manager->device()->networks()), std::vector<std::string>{"A"});
}

TEST_F(Store, AStoreLockedByAnotherProcessIsNotSetAside) {
    import(device("dev", {network("A")}));
    // Released first, so the new manager below is the one that meets the lock.
    manager.reset();
    const std::string path = QLKCoreDataManager::storePath();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    manager = makeManager();
    // Under another process's exclusive lock the store does not open, no device is shown and
    // saving fails, yet the file is not treated as unreadable.
    EXPECT_FALSE(manager->persistentStoreCoordinator());
    EXPECT_EQ(manager->device(), nullptr);
    EXPECT_TRUE(manager->saveContext());
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
        EXPECT_EQ(entry.path().filename().string().find("unreadable"), std::string::npos);
    }
    manager = makeManager();
    EXPECT_EQ(ids(manager->device()->networks()), std::vector<std::string>{"A"});
}

INSTANTIATE_TEST_SUITE_P(Files, UnreadableStore, ::testing::Values("garbage", "truncated"));

struct StoreFaultRow {
    const char* name;
    std::int64_t code;
};

class StoreFault : public Store, public ::testing::WithParamInterface<StoreFaultRow> {
  protected:
    // begin sets up the fault the row names. end undoes all three kinds, so it is called whatever
    // the row.
    void begin(testsupport::ThreadMount& mount) {
        const std::string name = GetParam().name;
        if (name == "locked") {
            ASSERT_EQ(sqlite3_open(QLKCoreDataManager::storePath().c_str(), &other), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        } else if (name == "read-only folder") {
            // A file system with a file open for writing cannot become read-only.
            manager.reset();
            ASSERT_TRUE(mount.setReadOnly(true));
            manager = makeManager();
        } else {
            // Every block of the file system taken.
            std::ofstream filler(folder + "/filler", std::ios::binary);
            const std::string block(4096, 'f');
            // Writes 4096-byte blocks until a write fails or 4096 blocks, 16 MiB, are written, far
            // past the 512 KiB file system.
            for (int i = 0; i < 4096 && filler.write(block.data(), block.size()); ++i) {
                // Each block is flushed, so a full file system shows up as a failed write inside
                // the loop.
                filler.flush();
            }
        }
    }
    void end(testsupport::ThreadMount& mount) {
        if (other) {
            sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(other);
            // Resetting to null keeps TearDown from closing the connection a second time.
            other = nullptr;
        }
        ASSERT_TRUE(mount.setReadOnly(false));
        std::filesystem::remove(folder + "/filler");
    }
    void TearDown() override {
        // Closes the second connection if an assertion ended the test before end ran.
        if (other) {
            sqlite3_close(other);
        }
    }

    std::string folder = qlkUserAppSupportPath();
    sqlite3* other = nullptr;
};

TEST_P(StoreFault, IsReportedAsItselfWritesNothingAndEndsWithTheFault) {
    manager.reset();
    // The diagnostics log, in the same folder, stays open for writing once used: it is opened
    // here, outside the small file system, so that the file system can be made read-only.
    QLKLogger::logOfType(QLKLogger::kInfo, "StoreFault", "the fault's file system comes next");
    testsupport::ThreadMount mount(folder, testsupport::ThreadMount::Kind::Tmpfs,
                                   "size=512k,mode=0755");
    if (!mount.mounted()) {
        GTEST_SKIP() << "no mount namespace here (needs root)";
    }
    // The manager is made after the mount, so it opens the store with the small file system in
    // place.
    manager = makeManager();
    ASSERT_FALSE(manager->storeError());
    import(device("dev", {network("A")}));
    begin(mount);
    const auto shown = [&] {
        const auto stored = manager->device();
        return stored ? ids(stored->networks()) : std::vector<std::string>{};
    };
    // Snapshot taken with the fault in place; the failed save below must leave it as it is.
    const auto before = shown();

    // A change that cannot be kept is reported as the fault, and nothing of it is written.
    ClientDevice::createOrUpdateDeviceFromJSON(device("dev", {network("A"), network("B")}),
                                               context());
    // The change adds B, and saving it must fail because of the fault.
    const auto failed = manager->saveContext();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->domain(), kQLKStorageErrorDomain) << failed->localizedDescription();
    EXPECT_EQ(failed->code(), GetParam().code) << failed->localizedDescription();
    // The error belongs to the storage domain, carries the row's code and offers a recovery
    // suggestion.
    EXPECT_TRUE(failed->localizedRecoverySuggestion());
    // What was not kept is not shown: the device is as before.
    EXPECT_EQ(shown(), before);

    // A start during the fault: a store it cannot open says why, and is not set aside.
    manager = makeManager();
    // Either outcome is accepted. A store that cannot open reports the row's code, and reopening
    // and saving fail with that code again. A store that does open shows the device with A.
    if (const auto& fault = manager->storeError()) {
        EXPECT_EQ(fault->domain(), kQLKStorageErrorDomain);
        EXPECT_EQ(fault->code(), GetParam().code);
        const auto again = manager->reopenStoreIfNeeded();
        ASSERT_TRUE(again) << "still failing";
        EXPECT_EQ(again->code(), GetParam().code);
        const auto save = manager->saveContext();
        ASSERT_TRUE(save);
        EXPECT_EQ(save->code(), GetParam().code);
    } else {
        EXPECT_EQ(ids(manager->device()->networks()), std::vector<std::string>{"A"});
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().filename().string().find("unreadable"), std::string::npos);
    }

    // Once the fault has ended the same manager uses the store again.
    end(mount);
    // reopenStoreIfNeeded returns no error once the fault is gone, and the same manager then reads
    // and stores again.
    EXPECT_FALSE(manager->reopenStoreIfNeeded());
    EXPECT_FALSE(manager->storeError());
    ASSERT_TRUE(manager->device());
    EXPECT_EQ(ids(manager->device()->networks()), std::vector<std::string>{"A"});
    import(device("dev", {network("A"), network("B")}));
    // With the fault over, B is added and stored, and a fresh manager reads A, B.
    manager = makeManager();
    EXPECT_EQ(ids(manager->device()->networks()), (std::vector<std::string>{"A", "B"}));
}

INSTANTIATE_TEST_SUITE_P(Surroundings, StoreFault,
                         ::testing::Values(StoreFaultRow{"locked", kQLKStoreLocked},
                                           StoreFaultRow{"read-only folder", kQLKStoreNotWritable},
                                           StoreFaultRow{"full disk", kQLKDiskFull}),
                         [](const auto& info) { return testsupport::testName(info.param.name); });

TEST_F(Store, CertificateFilesNoRecordNamesAreRemovedAtStart) {
    import(device("dev", {network("A", R"(,"certificate":{"serial":"0a1b","renew":false})")}));
    manager.reset();
    const std::string folder = qlkUserAppSupportPath();
    // These stay: the record's own certificate and list files, names that are not lowercase hex
    // serials, an index that is not digits, and another extension.
    const std::vector<std::string> kept = {"0a1b.pem",   "0a1b-0.pem", "notes.pem",
                                           "0a1b-x.pem", "0A1B9.pem",  "dead01.txt"};
    // These go: certificate and list files of serials no record names, including 0a1b0, which only
    // begins with the record's serial.
    const std::vector<std::string> orphans = {"dead01.pem", "dead01-0.pem", "0a1b0-3.pem"};
    for (const auto& name : kept) {
        std::ofstream(folder + "/" + name) << "x";
    }
    for (const auto& name : orphans) {
        std::ofstream(folder + "/" + name) << "x";
    }
    // Creating the manager is what removes the orphans; the old manager was released before the
    // files were written.
    manager = makeManager();
    for (const auto& name : kept) {
        EXPECT_TRUE(std::filesystem::exists(folder + "/" + name)) << name;
    }
    for (const auto& name : orphans) {
        EXPECT_FALSE(std::filesystem::exists(folder + "/" + name)) << name;
    }
}

}  // namespace
}  // namespace velt
