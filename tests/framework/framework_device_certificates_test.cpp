// The device refresh and certificate flows against the service emulator over HTTPS, with the
// store in SQLite, keys and certificates in a real gnome-keyring and the files checked with the
// openssl command: three networks stored with a certificate each, lists on disk, a renewal and a
// dropped network, sign-out; failures of one network and of list downloads.

#include <gtest/gtest.h>
#include <openssl/pkcs12.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "emulator_world.h"
#include "fixture/main_loop.h"
#include "fixture/service_emulator.h"
#include "network_holdings.h"
#include "plat/file_io.h"
#include "plat/notification_center.h"
#include "plat/run_loop.h"
#include "plat/task.h"
#include "qlnkit/QLKAPIManager.h"
#include "qlnkit/QLKAccountStatus.h"
#include "qlnkit/QLKCertificates.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "qlnkit/QLKHTTPSession.h"
#include "qlnkit/QLKNetworkViewModel.h"
#include "qlnkit/QLKRevocationLists.h"
#include "testsupport/log_capture.h"
#include "testsupport/private_keyring.h"
#include "testsupport/temp_dir.h"
#include "velt/hex.h"

namespace velt {
namespace {

const std::vector<std::string> kNetworks = {"net-public", "net-office", "net-lab"};

EmulatorWorld* world = nullptr;

struct Openssl {
    int status = -1;
    std::string out;
};
Openssl openssl(const std::vector<std::string>& arguments) {
    const auto run = plat::Task::run("/usr/bin/openssl", arguments);
    return run ? Openssl{run->status, run->out + run->err} : Openssl{};
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), ::toupper);
    return text;
}

class DeviceCertificates : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static EmulatorWorld theWorld("quillon-devcerts");
        world = &theWorld;
        QLKDeviceCredentials::setBrandName("Quillon");
        QLKAPIManager::sharedManager().setBrandName("Quillon");
    }

    void SetUp() override {
        plat::RunLoop::main();
        ASSERT_TRUE(testsupport::PrivateKeyring::shared().ready());
        ASSERT_TRUE(testsupport::PrivateKeyring::shared().wipe());
        // The service as seeded: every network offered (a test may drop one).
        world->emulator->server().clearScripts();
        world->emulator->reissueCertificates(false);
        for (const std::string& id : kNetworks) {
            world->emulator->restoreNetwork(id);
        }
        // Each test starts with no store and no files of an earlier one.
        for (const std::string& name : folderFiles()) {
            std::filesystem::remove(folder() + "/" + name);
        }
        credentials().clear();
        credentials().synchronize();
        coreDataChanged = plat::NotificationCenter::defaultCenter().addObserver(
            kVeltCoreDataChanged, nullptr, [this](const plat::Notification&) { ++changes; });
    }

    static DeviceCredentials& credentials() { return QLKDeviceCredentials::credentials(); }
    static std::string folder() { return qlkUserAppSupportPath(); }
    static std::vector<std::string> folderFiles() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder())) {
            if (entry.is_regular_file()) {
                names.push_back(entry.path().filename());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::vector<std::string> pemFiles() {
        auto names = folderFiles();
        std::erase_if(names, [](const std::string& n) { return !n.ends_with(".pem"); });
        return names;
    }

    std::optional<plat::Error> update(QLKCoreDataManager& manager) {
        bool done = false;
        std::optional<plat::Error> error;
        manager.updateDeviceWithCompletionBlock([&](std::optional<plat::Error> e) {
            error = std::move(e);
            done = true;
        });
        EXPECT_TRUE(fixture::runMainLoopUntil([&] { return done; }, std::chrono::seconds(60)));
        return error;
    }

    struct Run {
        std::optional<QLKCoreDataManager::GenerationErrors> errors;
        bool generated = false;
    };
    Run generate(QLKCoreDataManager& manager) {
        bool done = false;
        Run run;
        manager.generateCertificatesIfNeededWithCompletionBlock([&](auto errors, bool generated) {
            run = {std::move(errors), generated};
            done = true;
        });
        EXPECT_TRUE(fixture::runMainLoopUntil([&] { return done; }, std::chrono::seconds(60)));
        return run;
    }

    plat::NotificationCenter::Token coreDataChanged;
    int changes = 0;
};

TEST_F(DeviceCertificates, SignInRefreshRenewalDroppedNetworkAndSignOut) {
    ASSERT_NO_FATAL_FAILURE(signInSeededUser());
    const std::string deviceID = *credentials().deviceID();
    QLKCoreDataManager manager;
    ASSERT_EQ(update(manager), std::nullopt);
    EXPECT_EQ(changes, 1);
    // The hourly list refresh exists from the first refresh on; later refreshes keep it.
    const plat::Timer* timer = manager.crlTimer();
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isValid());

    // Three networks in the service's order, with their targets and endpoints.
    auto device = manager.device();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->deviceID(), deviceID);
    const auto networks = device->networks();
    ASSERT_EQ(networks.size(), 3u);
    for (std::size_t i = 0; i < networks.size(); ++i) {
        EXPECT_EQ(networks[i]->networkID(), kNetworks[i]);
    }
    EXPECT_EQ(networks[0]->targets().size(), 2u);
    EXPECT_EQ(networks[1]->targets().size(), 1u);
    const auto lab = networks[2]->targets();
    ASSERT_EQ(lab.size(), 2u);
    EXPECT_EQ(lab[0]->region(), "East");
    const auto endpoints = lab[0]->openVPNs();
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(endpoints[0]->proto(), "udp");
    EXPECT_EQ(endpoints[1]->proto(), "udp6");
    EXPECT_EQ(endpoints[1]->port(), 1194);
    ASSERT_TRUE(manager.quillonNetworkViewModel());
    EXPECT_EQ(manager.quillonNetworkViewModel()->network(), networks[0]);

    // A certificate per network: the service's serial, its chain in the keychain, the key pair, a
    // keychain item, the PEM file that chains to the network's anchor, and both lists on disk,
    // which openssl reads and which do not revoke it.
    std::map<std::string, Held> before;
    for (const auto& network : networks) {
        const std::string id = *network->networkID();
        const auto record = network->certificate();
        ASSERT_TRUE(record) << id;
        EXPECT_EQ(record->serialHex(), world->emulator->certificateSerial(deviceID, id));
        EXPECT_FALSE(record->renew());
        EXPECT_FALSE(network->needsToGenerateCertificate());
        ASSERT_TRUE(record->expiresAt());
        EXPECT_GT(record->expiresAt()->secondsSince1970, static_cast<double>(std::time(nullptr)));
        ASSERT_TRUE(record->crls());
        EXPECT_EQ(record->crls()->size(), 2u);
        for (const std::string& serial : chainOf(*record)) {
            EXPECT_TRUE(ClientCertInfo::dataFromSimpleKeychain(serial)) << serial;
        }
        EXPECT_EQ(chainOf(*record).size(), 3u);
        EXPECT_TRUE(hasKeyPair(deviceID, id)) << id;
        EXPECT_EQ(certificateItems(record->serialHex()), 1u);
        EXPECT_TRUE(record->certificateRef());
        EXPECT_TRUE(network->identityRef());
        // The identity's export opens with the configured password.
        const auto bundle = network->identityData();
        ASSERT_TRUE(bundle) << id;
        const unsigned char* p = bundle->data();
        PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(bundle->size()));
        ASSERT_NE(p12, nullptr);
        EXPECT_EQ(PKCS12_verify_mac(p12, ClientNetwork::identityDataPassword().c_str(), -1), 1);
        PKCS12_free(p12);
        const std::string pem = folder() + "/" + record->serialHex() + ".pem";
        const auto verified = openssl({"verify", "-crl_check", "-CRLfile",
                                       folder() + "/" + crlFileName(record->serialHex(), 0),
                                       "-CAfile", world->emulator->anchorFile(id), "-untrusted",
                                       world->emulator->intermediateFile(id), pem});
        EXPECT_EQ(verified.status, 0) << verified.out;
        before[id] = held(*network, deviceID);
    }
    std::vector<std::string> expected;
    for (const auto& [id, h] : before) {
        expected.insert(expected.end(),
                        {h.serial + ".pem", crlFileName(h.serial, 0), crlFileName(h.serial, 1)});
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pemFiles(), expected);
    for (const std::string& name : pemFiles()) {
        if (name.find('-') != std::string::npos) {
            const auto read = openssl({"crl", "-in", folder() + "/" + name, "-noout"});
            EXPECT_EQ(read.status, 0) << name << ": " << read.out;
        }
    }

    // The service drops the lab network and renews the office certificate.
    const std::string oldOfficePem = world->home / "old-office.pem";
    ASSERT_TRUE(plat::writeFileAtomically(oldOfficePem, before["net-office"].pem, 0644));
    world->emulator->dropNetwork("net-lab");
    world->emulator->renewCertificates("net-office");
    ASSERT_EQ(update(manager), std::nullopt);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(manager.crlTimer(), timer);
    device = manager.device();
    ASSERT_TRUE(device);
    ASSERT_EQ(device->networks().size(), 2u);
    EXPECT_EQ(device->networks()[0]->networkID(), "net-public");
    EXPECT_EQ(device->networks()[1]->networkID(), "net-office");

    // Everything of the public network is as it was.
    const Held publicNow = held(*device->networks()[0], deviceID);
    EXPECT_EQ(publicNow.serial, before["net-public"].serial);
    EXPECT_EQ(publicNow.pem, before["net-public"].pem);
    EXPECT_EQ(publicNow.publicKey, before["net-public"].publicKey);
    EXPECT_EQ(certificateItems(publicNow.serial), 1u);

    // The office network has a new certificate for the same key; the old one is gone from the
    // keychain and the folder, its chain (the same anchor and intermediate) stays, and the new
    // list revokes the old certificate.
    const Held officeNow = held(*device->networks()[1], deviceID);
    const Held& officeBefore = before["net-office"];
    EXPECT_NE(officeNow.serial, officeBefore.serial);
    EXPECT_EQ(officeNow.serial, world->emulator->certificateSerial(deviceID, "net-office"));
    EXPECT_EQ(officeNow.publicKey, officeBefore.publicKey);
    EXPECT_EQ(certificateItems(officeBefore.serial), 0u);
    EXPECT_EQ(certificateItems(officeNow.serial), 1u);
    for (const std::string& serial : officeNow.chain) {
        EXPECT_TRUE(ClientCertInfo::dataFromSimpleKeychain(serial)) << serial;
    }
    const std::string officeList = folder() + "/" + crlFileName(officeNow.serial, 0);
    const auto listed = openssl({"crl", "-in", officeList, "-noout", "-text"});
    EXPECT_EQ(listed.status, 0) << listed.out;
    EXPECT_NE(listed.out.find(upper(officeBefore.serial)), std::string::npos) << listed.out;
    const auto revoked = openssl({"verify", "-crl_check", "-CRLfile", officeList, "-CAfile",
                                  world->emulator->anchorFile("net-office"), "-untrusted",
                                  world->emulator->intermediateFile("net-office"), oldOfficePem});
    EXPECT_NE(revoked.status, 0);
    EXPECT_NE(revoked.out.find("revoked"), std::string::npos) << revoked.out;

    // Nothing of the lab network is left: record, key pair, certificate item, chain, files.
    const Held& labBefore = before["net-lab"];
    EXPECT_FALSE(
        ClientNetwork::networkWithNetworkID("net-lab", false, manager.managedObjectContext()));
    EXPECT_FALSE(hasKeyPair(deviceID, "net-lab"));
    EXPECT_EQ(certificateItems(labBefore.serial), 0u);
    for (const std::string& serial : labBefore.chain) {
        EXPECT_FALSE(ClientCertInfo::dataFromSimpleKeychain(serial)) << serial;
    }
    expected = {publicNow.serial + ".pem",        crlFileName(publicNow.serial, 0),
                crlFileName(publicNow.serial, 1), officeNow.serial + ".pem",
                crlFileName(officeNow.serial, 0), crlFileName(officeNow.serial, 1)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pemFiles(), expected);

    // Sign-out: no key, certificate item, chain item or file of the account stays.
    const std::vector<Held> last = {publicNow, officeNow};
    ASSERT_EQ(manager.deleteDevice(), std::nullopt);
    EXPECT_FALSE(manager.device());
    for (const std::string& id : kNetworks) {
        EXPECT_FALSE(hasKeyPair(deviceID, id)) << id;
    }
    for (const Held& h : last) {
        EXPECT_EQ(certificateItems(h.serial), 0u);
        for (const std::string& serial : h.chain) {
            EXPECT_FALSE(ClientCertInfo::dataFromSimpleKeychain(serial)) << serial;
        }
    }
    EXPECT_EQ(pemFiles(), std::vector<std::string>{});
}

TEST_F(DeviceCertificates, ACertificateIssuedAgainKeepsItsRecordItemsAndFiles) {
    ASSERT_NO_FATAL_FAILURE(signInSeededUser());
    QLKCoreDataManager manager;
    ASSERT_EQ(update(manager), std::nullopt);
    const auto network = manager.device()->networks()[0];
    const auto record = network->certificate();
    ASSERT_TRUE(record);
    const std::string serial = record->serialHex();
    const QLKStrings chain = chainOf(*record);

    // A record without its chain needs a certificate; the service answers with the one it issued
    // before, under the same serial: the record found for it is the network's own.
    record->setAnchors(std::nullopt);
    ASSERT_EQ(manager.saveContext(), std::nullopt);
    ASSERT_TRUE(network->needsToGenerateCertificate());
    world->emulator->reissueCertificates(true);
    const Run run = generate(manager);
    EXPECT_EQ(run.errors, std::nullopt);
    EXPECT_TRUE(run.generated);
    EXPECT_EQ(world->emulator->certificateSerial(*credentials().deviceID(), "net-public"), serial);

    EXPECT_EQ(network->certificate(), record);
    EXPECT_TRUE(record->isValid());
    EXPECT_EQ(record->serialHex(), serial);
    EXPECT_FALSE(network->needsToGenerateCertificate());
    EXPECT_EQ(certificateItems(serial), 1u);
    for (const std::string& name :
         {serial + ".pem", crlFileName(serial, 0), crlFileName(serial, 1)}) {
        EXPECT_TRUE(std::filesystem::exists(folder() + "/" + name)) << name;
    }
    for (const std::string& item : chain) {
        EXPECT_TRUE(ClientCertInfo::dataFromSimpleKeychain(item)) << item;
    }
    ASSERT_EQ(manager.deleteDevice(), std::nullopt);
}

TEST_F(DeviceCertificates, OneNetworkFailingIsReportedAndTheNextRunMakesOnlyItsCertificate) {
    // Without credentials the refresh asks nothing of the service.
    QLKCoreDataManager manager;
    const std::size_t requests = world->emulator->server().requestCount();
    bool done = false;
    manager.refreshDeviceWithCompletionBlock([&](auto device, std::optional<plat::Error> error) {
        EXPECT_FALSE(device);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "Quillon");
        EXPECT_EQ(error->code(), 400);
        EXPECT_EQ(error->localizedDescription(), "Missing device credentials");
        done = true;
    });
    EXPECT_TRUE(done);
    EXPECT_EQ(world->emulator->server().requestCount(), requests);

    ASSERT_NO_FATAL_FAILURE(signInSeededUser());
    done = false;
    manager.refreshDeviceWithCompletionBlock([&](auto, auto error) {
        EXPECT_EQ(error, std::nullopt);
        done = true;
    });
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return done; }));

    // The second certificate request fails: the run ends once, after all three, with that one
    // network's error and no notification.
    world->emulator->server().script("POST", "/api/client/device/cert/",
                                     {503, R"({"errors": {}})", false, false, 1});
    const Run failed = generate(manager);
    ASSERT_TRUE(failed.errors);
    ASSERT_EQ(failed.errors->size(), 1u);
    const std::string key = failed.errors->begin()->first;
    ASSERT_EQ(key.rfind("generateCertificateIfNeeded:", 0), 0u);
    const std::string failedID = key.substr(std::string("generateCertificateIfNeeded:").size());
    EXPECT_NE(std::find(kNetworks.begin(), kNetworks.end(), failedID), kNetworks.end());
    EXPECT_EQ(failed.errors->begin()->second.code(), 503);
    EXPECT_TRUE(failed.generated);
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(manager.isGeneratingCertificates());
    std::map<std::string, std::string> serials;
    for (const auto& network : manager.device()->networks()) {
        EXPECT_EQ(network->needsToGenerateCertificate(), network->networkID() == failedID);
        if (network->certificate()) {
            serials[*network->networkID()] = network->certificate()->serialHex();
        }
    }
    EXPECT_EQ(serials.size(), 2u);

    // The next run asks for that one certificate only; the others are kept.
    const std::size_t before = world->emulator->server().requestCount();
    const Run again = generate(manager);
    EXPECT_EQ(again.errors, std::nullopt);
    EXPECT_TRUE(again.generated);
    EXPECT_EQ(changes, 1);
    std::size_t certificateRequests = 0;
    const auto all = world->emulator->server().requests();
    for (std::size_t i = before; i < all.size(); ++i) {
        certificateRequests += all[i].path == "/api/client/device/cert/";
    }
    EXPECT_EQ(certificateRequests, 1u);
    for (const auto& network : manager.device()->networks()) {
        ASSERT_TRUE(network->certificate());
        if (network->networkID() != failedID) {
            EXPECT_EQ(network->certificate()->serialHex(), serials[*network->networkID()]);
        }
    }

    // Nothing needed: no request, no notification, nothing generated.
    const Run idle = generate(manager);
    EXPECT_EQ(idle.errors, std::nullopt);
    EXPECT_FALSE(idle.generated);
    EXPECT_EQ(changes, 1);

    // An update asked while one runs starts nothing of its own: it is answered with the running
    // one's result when that ends, not before (the device is not fresh until then).
    int answered = 0;
    int first = 0;
    int second = 0;
    manager.updateDeviceWithCompletionBlock([&](auto error) {
        EXPECT_EQ(error, std::nullopt);
        first = ++answered;
    });
    manager.updateDeviceWithCompletionBlock([&](auto error) {
        EXPECT_EQ(error, std::nullopt);
        second = ++answered;
    });
    EXPECT_EQ(answered, 0);
    EXPECT_TRUE(fixture::runMainLoopUntil([&] { return answered == 2; }));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    EXPECT_FALSE(manager.isUpdatingDevice());
    ASSERT_EQ(manager.deleteDevice(), std::nullopt);
}

TEST_F(DeviceCertificates, AListIsReplacedOnlyByAGoodDownload) {
    testsupport::ScopedLogCapture capture;
    const auto loggedContaining = [&](const std::string& text) {
        const auto records = capture.sink().records();
        return std::any_of(records.begin(), records.end(), [&](const auto& record) {
            return record.message.find(text) != std::string::npos;
        });
    };
    ASSERT_NO_FATAL_FAILURE(signInSeededUser());
    QLKCoreDataManager manager;
    ASSERT_EQ(update(manager), std::nullopt);
    const auto record = manager.device()->networks()[0]->certificate();
    ASSERT_TRUE(record);
    const std::string list = folder() + "/" + crlFileName(record->serialHex(), 0);
    const auto good = plat::readFile(list);
    ASSERT_TRUE(good);
    const std::string path = fixture::ServiceEmulator::crlPath("net-public", 0);

    // Plain members: rows that own strings trip GCC 12's uninitialised-use warning at -O3.
    struct Row {
        int status;
        const char* body;
        bool drop;
        const char* logged;
    };
    for (const Row& row :
         {Row{503, "", false, "could not download"},
          Row{200, "<html>Sign in to the Wi-Fi</html>", false, "kept the previous list"},
          Row{0, "", true, "could not download"}}) {
        capture.sink().clear();
        world->emulator->server().script("GET", path, {row.status, row.body, false, row.drop, 1});
        manager.refreshCRLs();
        ASSERT_TRUE(fixture::runMainLoopUntil([&] { return loggedContaining(row.logged); }))
            << row.logged;
        EXPECT_EQ(plat::readFile(list), good);
    }

    // A good download replaces it: the list now names a serial the service revoked.
    world->emulator->revokeCertificate("net-public", "0badc0de");
    manager.refreshCRLs();
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return plat::readFile(list) != good; }));
    const auto text = openssl({"crl", "-in", list, "-noout", "-text"});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("0BADC0DE"), std::string::npos) << text.out;
    ASSERT_EQ(manager.deleteDevice(), std::nullopt);
}

TEST_F(DeviceCertificates, AStalledListHostHoldsTheUpdateOnlyBrieflyAndTheListsFollow) {
    ASSERT_NO_FATAL_FAILURE(signInSeededUser());
    // Every list download waits until the test lets it go (at the latest after 45 s, well past
    // the wait an update may spend on them).
    auto gate = std::make_shared<fixture::Gate>();
    struct Release {
        std::shared_ptr<fixture::Gate> gate;
        ~Release() { gate->open(); }
    } release{gate};
    for (const std::string& id : kNetworks) {
        for (int index : {0, 1}) {
            world->emulator->server().hold("GET", fixture::ServiceEmulator::crlPath(id, index),
                                           gate, std::chrono::seconds(45));
        }
    }

    QLKCoreDataManager manager;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(update(manager), std::nullopt);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(gate->waitForArrival(std::chrono::milliseconds(0))) << "no list was asked for";
    // Three certificates issued, then at most the wait for their lists (and time to spare on a
    // busy machine), never the stalled downloads' own time.
    EXPECT_LT(took, QLKCoreDataManager::kRevocationListWait + std::chrono::seconds(20));
    EXPECT_EQ(changes, 1);
    std::vector<std::string> lists;
    for (const auto& network : manager.device()->networks()) {
        const auto record = network->certificate();
        ASSERT_TRUE(record);
        for (std::size_t index : {0u, 1u}) {
            lists.push_back(folder() + "/" + crlFileName(record->serialHex(), index));
            EXPECT_FALSE(std::filesystem::exists(lists.back())) << lists.back();
        }
    }
    ASSERT_EQ(lists.size(), 6u);
    // The hourly refresh is set for lists that never come.
    EXPECT_TRUE(manager.crlTimer());

    // The host answers at last: the downloads still under way write their lists.
    gate->open();
    EXPECT_TRUE(fixture::runMainLoopUntil(
        [&] {
            return std::all_of(lists.begin(), lists.end(), [](const std::string& list) {
                return std::filesystem::exists(list);
            });
        },
        std::chrono::seconds(30)));
    for (const std::string& list : lists) {
        const auto read = openssl({"crl", "-in", list, "-noout"});
        EXPECT_EQ(read.status, 0) << list << ": " << read.out;
    }
    ASSERT_EQ(manager.deleteDevice(), std::nullopt);
}

TEST_F(DeviceCertificates, ATricklingServiceFailsSignInRefreshAndCertificateRequestWithinBounds) {
    // An API session whose exchanges may last 1.5 s, and a service that sends a blank every
    // 100 ms without ever finishing its answer.
    using Seconds = plat::http::Seconds;
    constexpr Seconds kBound{1.5};
    auto configuration = QLKHTTPSession::qlkConfiguration();
    configuration.timeoutIntervalForResource = kBound;
    QLKHTTPSession session(configuration);
    QLKAPIManager api({&credentials(), &session, &QLKAccountManager::sharedManager(),
                       [] { return std::optional<std::string>("stable-id"); }, nullptr});
    api.setBrandName("Quillon");
    QLKCoreDataManager manager({.api = &api});
    fixture::ServiceServer::Failure trickle;
    trickle.trickle = std::chrono::milliseconds(100);
    auto& server = world->emulator->server();

    // Runs `start` (which calls its argument once with the outcome); the error and the time.
    const auto timed =
        [](const std::function<void(std::function<void(std::optional<plat::Error>)>)>& start) {
            bool done = false;
            std::optional<plat::Error> error;
            const auto began = std::chrono::steady_clock::now();
            start([&](std::optional<plat::Error> e) {
                error = std::move(e);
                done = true;
            });
            // Far below the trickle's own 60 s.
            EXPECT_TRUE(fixture::runMainLoopUntil([&] { return done; }, std::chrono::seconds(30)));
            return std::make_pair(error, Seconds(std::chrono::steady_clock::now() - began));
        };
    const auto expectTimedOut = [](const std::optional<plat::Error>& error, const char* what) {
        ASSERT_TRUE(error) << what;
        EXPECT_EQ(error->domain(), plat::http::kURLErrorDomain) << what;
        EXPECT_EQ(error->code(), plat::http::kURLErrorTimedOut) << what;
    };

    server.script("POST", "/api/client/devices/", trickle);
    auto [signIn, signInTook] = timed([&](auto done) {
        api.loginWithEmail(kSeededUser, kSeededPassword,
                           [done](auto, std::optional<plat::Error> e) { done(std::move(e)); });
    });
    expectTimedOut(signIn, "sign-in");
    EXPECT_LT(signInTook.count(), kBound.count() + 5.0);
    EXPECT_FALSE(credentials().hasCredentials());
    server.clearScripts();
    ASSERT_NO_FATAL_FAILURE(signInSeededUser());

    server.script("GET", "/api/client/device/", trickle);
    auto [refresh, refreshTook] = timed([&](auto done) {
        manager.refreshDeviceWithCompletionBlock(
            [done](auto, std::optional<plat::Error> e) { done(std::move(e)); });
    });
    expectTimedOut(refresh, "device refresh");
    EXPECT_LT(refreshTook.count(), kBound.count() + 5.0);
    EXPECT_FALSE(manager.device());
    server.clearScripts();

    // The device description comes, the certificate requests trickle: the update ends within
    // the two exchanges' bounds (plus the key pairs made meanwhile).
    server.script("POST", "/api/client/device/cert/", trickle);
    auto [certificates, updateTook] =
        timed([&](auto done) { manager.updateDeviceWithCompletionBlock(std::move(done)); });
    expectTimedOut(certificates, "certificate request");
    EXPECT_LT(updateTook.count(), 2 * kBound.count() + 10.0);
    ASSERT_TRUE(manager.device());
    for (const auto& network : manager.device()->networks()) {
        EXPECT_FALSE(network->certificate() && network->certificate()->anchors())
            << *network->networkID();
    }
    EXPECT_EQ(changes, 0);
    server.clearScripts();
    ASSERT_EQ(manager.deleteDevice(), std::nullopt);
}

TEST_F(DeviceCertificates, TheRecordOfAResponseKeepsExpiriesBeyond2038AndItsChain) {
    QLKCoreDataManager manager;
    struct Row {
        double sent;
        double stored;
    };
    for (const Row& row : {Row{99.9, 99}, Row{-5.5, -5}, Row{4102444800.7, 4102444800}}) {
        const std::string body =
            R"({"network": "n", "entity": {"data": "AAAA", "serial": "0A1B", "expires_at": )" +
            std::to_string(row.sent) +
            R"(}, "anchors": [{"data": "AQID", "serial": "aa01"}], "extras": [],
                "intermediates": [{"data": "BAUG", "serial": "bb02"}, {"data": "BwgJ"}],
                "crls": ["https://lists.quillon.example/0.crl", 7]})";
        plat::http::Response http;
        http.statusCode = 200;
        const auto response = std::static_pointer_cast<QLKDeviceCertificatesResponse>(
            QLKResponseClass::of<QLKDeviceCertificatesResponse>().responseWithHTTPResponse(
                http, Data(body.begin(), body.end())));
        const auto record =
            ClientCertInfo::certInfromFromResponse(*response, manager.managedObjectContext());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->serialHex(), "0a1b");
        ASSERT_TRUE(record->expiresAt());
        EXPECT_EQ(record->expiresAt()->secondsSince1970, row.stored) << row.sent;
        EXPECT_EQ(record->anchors(), QLKStrings{"aa01"});
        EXPECT_EQ(record->extras(), QLKStrings{});
        // A certificate without a serial cannot be kept under one.
        EXPECT_EQ(record->intermediates(), QLKStrings{"bb02"});
        EXPECT_EQ(record->crls(), QLKStrings{"https://lists.quillon.example/0.crl"});
        EXPECT_FALSE(record->renew());
        EXPECT_EQ(ClientCertInfo::dataFromSimpleKeychain("aa01"), (Data{1, 2, 3}));
    }
    // One record per serial, however often it comes.
    EXPECT_EQ(manager.managedObjectContext()->execute(ClientCertInfo::fetchRequest()).size(), 1u);
}

// An answer of the device route that lacks what the import needs, or has it in the wrong shape,
// or is longer than the store's bounds, is an error of the refresh; the stored device stays as it
// was (in the context and in the file). Each row breaks one thing in the service's real answer.
using Plat = plat::Value;
// The object at a dotted path of members and list positions ("networks.2.targets.0").
Plat::Dict& member(Plat::Dict& object, const std::string& path) {
    Plat* value = nullptr;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '.')) {
        if (value && value->asArray()) {
            value = &value->asArray()->at(std::stoul(part));
        } else {
            value = &(value ? *value->asDict() : object)[part];
        }
    }
    return *value->asDict();
}

struct BadAnswer {
    const char* name;
    std::function<void(Plat::Dict&)> breakIt;
};

class BadDeviceAnswer : public DeviceCertificates, public ::testing::WithParamInterface<BadAnswer> {
  protected:
    std::optional<plat::Error> refresh(QLKCoreDataManager& manager) {
        bool done = false;
        std::optional<plat::Error> error;
        manager.refreshDeviceWithCompletionBlock([&](auto, std::optional<plat::Error> e) {
            error = std::move(e);
            done = true;
        });
        EXPECT_TRUE(fixture::runMainLoopUntil([&] { return done; }, std::chrono::seconds(60)));
        return error;
    }
    static std::string stored(const QLKCoreDataManager& manager) {
        const auto device = manager.device();
        return device ? device->log() : "no device";
    }
};

TEST_P(BadDeviceAnswer, IsAnErrorAndLeavesTheStoredDeviceAsItWas) {
    ASSERT_NO_FATAL_FAILURE(signInSeededUser());
    QLKCoreDataManager manager;
    ASSERT_EQ(refresh(manager), std::nullopt);
    const std::string before = stored(manager);
    ASSERT_NE(before.find("Network ID: net-lab"), std::string::npos) << before;

    // The service's real answer, broken in one place.
    std::optional<Plat::Dict> answer;
    QLKAPIManager::sharedManager().fetchDeviceStatusWithCompletionBlock(
        [&](auto json, auto) { answer = json ? std::optional(*json) : Plat::Dict{}; });
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return answer.has_value(); }));
    ASSERT_EQ(member(*answer, "networks.2.targets.0").count("openvpn"), 1u);
    GetParam().breakIt(*answer);
    world->emulator->server().script("GET", "/api/client/device/",
                                     {200, plat::toJson(Plat(*answer)), false, false, 1});

    testsupport::ScopedLogCapture log;
    const auto error = refresh(manager);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -1);
    EXPECT_EQ(stored(manager), before);
    const auto& records = log.sink().records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
        return r.message.find("The device description was not stored") != std::string::npos;
    }));
    // Nothing was written either: a manager reading the file finds the same device.
    EXPECT_EQ(stored(QLKCoreDataManager()), before);
}

const Plat kNull;
INSTANTIATE_TEST_SUITE_P(
    Refresh, BadDeviceAnswer,
    ::testing::Values(
        BadAnswer{"EmptyObject", [](Plat::Dict& a) { a = {}; }},
        BadAnswer{"NoDeviceId", [](Plat::Dict& a) { a.erase("device_id"); }},
        BadAnswer{"NoNetworks", [](Plat::Dict& a) { a.erase("networks"); }},
        BadAnswer{"NullNetworks", [](Plat::Dict& a) { a["networks"] = kNull; }},
        BadAnswer{"NetworksNotAList",
                  [](Plat::Dict& a) { a["networks"] = Plat(member(a, "networks.0")); }},
        BadAnswer{"NetworkNotAnObject",
                  [](Plat::Dict& a) { (*a["networks"].asArray())[1] = Plat("net-office"); }},
        BadAnswer{"NetworkWithoutId",
                  [](Plat::Dict& a) { member(a, "networks.1").erase("network_id"); }},
        BadAnswer{"NetworkWithoutTargets",
                  [](Plat::Dict& a) { member(a, "networks.1").erase("targets"); }},
        BadAnswer{"TargetsNotAList",
                  [](Plat::Dict& a) { member(a, "networks.0")["targets"] = Plat("none"); }},
        BadAnswer{"CertificateNotAnObject",
                  [](Plat::Dict& a) { member(a, "networks.0")["certificate"] = Plat("0a1b"); }},
        BadAnswer{"TargetWithoutId",
                  [](Plat::Dict& a) { member(a, "networks.2.targets.1").erase("target_id"); }},
        BadAnswer{"TargetWithoutEndpoints",
                  [](Plat::Dict& a) { member(a, "networks.2.targets.0").erase("openvpn"); }},
        BadAnswer{"EndpointsNotAList",
                  [](Plat::Dict& a) {
                      member(a, "networks.2.targets.0")["openvpn"] = Plat(Plat::Dict{});
                  }},
        BadAnswer{
            "EndpointWithoutHost",
            [](Plat::Dict& a) { member(a, "networks.2.targets.0.openvpn.1").erase("fqdn"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceCertificates, AManagerGoneWhileItsCertificateRequestIsOutDoesNothingWhenItAnswers) {
    ASSERT_NO_FATAL_FAILURE(signInSeededUser());
    // The first certificate request waits until the manager is gone.
    auto gate = std::make_shared<fixture::Gate>();
    struct Release {
        std::shared_ptr<fixture::Gate> gate;
        ~Release() { gate->open(); }
    } release{gate};
    auto& server = world->emulator->server();
    server.hold("POST", "/api/client/device/cert/", gate, std::chrono::seconds(30));

    bool completed = false;
    auto manager = std::make_unique<QLKCoreDataManager>();
    manager->updateDeviceWithCompletionBlock([&](std::optional<plat::Error>) { completed = true; });
    ASSERT_TRUE(fixture::runMainLoopUntil(
        [&] { return gate->waitForArrival(std::chrono::milliseconds(0)); },
        std::chrono::seconds(30)));
    manager.reset();
    gate->open();
    // The held request is answered at once and its answer reaches the main loop, which runs it
    // with the manager gone (the sanitizer reports any use of it). Nothing is left to observe
    // once the manager is gone, so the loop runs for a window far longer than a loopback answer.
    fixture::runMainLoopUntil([] { return false; }, std::chrono::seconds(3));
    EXPECT_FALSE(completed);
    server.clearScripts();
}

}  // namespace
}  // namespace velt
