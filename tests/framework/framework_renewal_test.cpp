// A certificate renewal that fails, is cut short or cannot be stored never takes the certificate in
// use away: against the service emulator behind a fault-injecting proxy, with the store in SQLite
// and keys and certificates in a real gnome-keyring.

#include <gtest/gtest.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "emulator_world.h"
#include "fixture/fault_proxy.h"
#include "fixture/main_loop.h"
#include "fixture/service_emulator.h"
#include "network_holdings.h"
#include "plat/run_loop.h"
#include "plat/task.h"
#include "qlnkit/QLKAPIManager.h"
#include "qlnkit/QLKAccountStatus.h"
#include "qlnkit/QLKCertificates.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "qlnkit/QLKErrors.h"
#include "qlnkit/QLKHTTPSession.h"
#include "qlnkit/QLKRevocationLists.h"
#include "testsupport/private_keyring.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_name.h"
#include "testsupport/thread_mount.h"

namespace velt {
namespace {

constexpr const char* kCertificateRoute = "/api/client/device/cert/";
constexpr const char* kOffice = "net-office";
using Fault = fixture::FaultProxy::Fault;

// The emulator, and the proxy in front of it that the framework talks to (the service address is
// read once per process, so it is the proxy's from the start).
struct ProxiedWorld {
    EmulatorWorld world{"quillon-renewal"};
    fixture::FaultProxy proxy{world.emulator->rootURL(), world.emulator->caFile(),
                              world.emulator->server().certificateFile(),
                              world.emulator->server().keyFile()};
    ProxiedWorld() { ::setenv("VELT_SERVICE_ROOT", proxy.rootURL().c_str(), 1); }
};
ProxiedWorld* world = nullptr;

class Renewal : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static ProxiedWorld theWorld;
        world = &theWorld;
        QLKDeviceCredentials::setBrandName("Quillon");
        QLKAPIManager::sharedManager().setBrandName("Quillon");
    }

    void SetUp() override {
        plat::RunLoop::main();
        ASSERT_TRUE(testsupport::PrivateKeyring::shared().ready());
        ASSERT_TRUE(testsupport::PrivateKeyring::shared().wipe());
        world->proxy.clearFaults();
        std::filesystem::remove_all(qlkUserAppSupportPath());
        QLKDeviceCredentials::credentials().clear();
        QLKDeviceCredentials::credentials().synchronize();
        // Exchanges bounded at 3 s, so a stalled or trickling answer ends the request soon.
        auto configuration = QLKHTTPSession::qlkConfiguration();
        configuration.timeoutIntervalForResource = plat::http::Seconds(3.0);
        session = std::make_unique<QLKHTTPSession>(configuration);
        api = std::make_unique<QLKAPIManager>(QLKAPIManager::Dependencies{
            &QLKDeviceCredentials::credentials(), session.get(),
            &QLKAccountManager::sharedManager(),
            [] { return std::optional<std::string>("stable-id"); }, nullptr});
        api->setBrandName("Quillon");
        ASSERT_NO_FATAL_FAILURE(signInSeededUser());
        deviceID = *QLKDeviceCredentials::credentials().deviceID();
        open();
        ASSERT_EQ(update(), std::nullopt);
        before = held(*office(), deviceID);
        world->world.emulator->renewCertificates(kOffice);
    }

    void TearDown() override {
        world->proxy.clearFaults();
        if (manager) {
            manager->deleteDevice();
        }
        manager.reset();
    }

    // The application's start: a manager over the stored device.
    void open() {
        manager.reset();
        manager = std::make_unique<QLKCoreDataManager>(
            QLKCoreDataManager::Dependencies{.api = api.get()});
    }

    std::optional<plat::Error> update() {
        bool done = false;
        std::optional<plat::Error> error;
        manager->updateDeviceWithCompletionBlock([&](std::optional<plat::Error> e) {
            error = std::move(e);
            done = true;
        });
        EXPECT_TRUE(fixture::runMainLoopUntil([&] { return done; }, std::chrono::seconds(60)));
        return error;
    }

    std::shared_ptr<ClientNetwork> office() const {
        return ClientNetwork::networkWithNetworkID(kOffice, false, manager->managedObjectContext());
    }

    // What a connection needs of the network, as the parameter push reads it: the record with its
    // chain in the keychain, the certificate file and lists, the private key and the identity.
    void expectStillInUse(const char* when) {
        const auto network = office();
        ASSERT_TRUE(network) << when;
        const auto record = network->certificate();
        ASSERT_TRUE(record) << when;
        EXPECT_EQ(record->serialHex(), before.serial) << when;
        ASSERT_TRUE(record->anchors()) << when;
        EXPECT_EQ(chainOf(*record), before.chain) << when;
        for (const std::string& serial : before.chain) {
            EXPECT_TRUE(ClientCertInfo::dataFromSimpleKeychain(serial)) << when << " " << serial;
        }
        const std::string folder = qlkUserAppSupportPath();
        EXPECT_EQ(readFile(folder + "/" + before.serial + ".pem"), before.pem) << when;
        EXPECT_TRUE(std::filesystem::exists(folder + "/" + crlFileName(before.serial, 0))) << when;
        EXPECT_EQ(certificateItems(before.serial), 1u) << when;
        const auto pair = network->rsaKeyPair(false);
        ASSERT_TRUE(pair) << when;
        EXPECT_EQ(pair->publicKeyData().value_or(Data{}), before.publicKey) << when;
        EXPECT_TRUE(pair->privateKeyData()) << when;
        EXPECT_TRUE(network->identityRef()) << when;
    }

    // The renewal goes through now; the old certificate's items and files go with its record.
    void expectRenewed() {
        const Held renewed = held(*office(), deviceID);
        EXPECT_NE(renewed.serial, before.serial);
        EXPECT_EQ(renewed.serial, world->world.emulator->certificateSerial(deviceID, kOffice));
        EXPECT_FALSE(office()->certificate()->renew());
        EXPECT_EQ(certificateItems(renewed.serial), 1u);
        EXPECT_EQ(certificateItems(before.serial), 0u);
        const std::string folder = qlkUserAppSupportPath();
        EXPECT_TRUE(std::filesystem::exists(folder + "/" + renewed.serial + ".pem"));
        EXPECT_FALSE(std::filesystem::exists(folder + "/" + before.serial + ".pem"));
        EXPECT_FALSE(std::filesystem::exists(folder + "/" + crlFileName(before.serial, 0)));
        // One record per network: nothing of a failed attempt is left.
        EXPECT_EQ(fetchAllManagedObjectsWithName(ClientCertInfo::kEntityName,
                                                 manager->managedObjectContext())
                      .size(),
                  manager->device()->networks().size());
    }

    std::unique_ptr<QLKHTTPSession> session;
    std::unique_ptr<QLKAPIManager> api;
    std::unique_ptr<QLKCoreDataManager> manager;
    std::string deviceID;
    Held before;
};

// Faults of the framework folder (store, certificate files) that meet a renewal after the service
// has issued the new certificate.
enum class FolderFault {
    Immutable,  // no entry can be created, removed or replaced, as root too
    ReadOnly,   // the folder read-only; the store file open since before stays writable
    Locked,     // another connection holds the store's exclusive lock
    Full,       // every block of the folder's file system taken
};

struct StorageFaultRow {
    const char* name;
    FolderFault fault;
    std::int64_t code;
};

void PrintTo(const StorageFaultRow& row, std::ostream* out) {
    *out << row.name;
}

class RenewalMeetingAStorageFault : public Renewal,
                                    public ::testing::WithParamInterface<StorageFaultRow> {
  protected:
    // Empty when the fault is in place, else why it cannot be made here.
    std::string begin() {
        const std::string folder = qlkUserAppSupportPath();
        switch (GetParam().fault) {
            case FolderFault::Immutable:
                if (!chattr("+i")) {
                    return "the file system of " + folder + " cannot make a folder immutable";
                }
                immutable = true;
                return "";
            case FolderFault::ReadOnly:
                // Bound over itself after the store was opened: the store's file stays writable
                // through the host's mount, nothing can be created in the folder.
                mount.emplace(folder, testsupport::ThreadMount::Kind::Bind);
                if (!mount->mounted() || !mount->setReadOnly(true)) {
                    return "no mount namespace here (needs root)";
                }
                return "";
            case FolderFault::Locked:
                EXPECT_EQ(sqlite3_open(QLKCoreDataManager::storePath().c_str(), &other), SQLITE_OK);
                EXPECT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
                          SQLITE_OK);
                return "";
            case FolderFault::Full: {
                // The folder's files copied onto a small tmpfs over it, the store opened there.
                manager.reset();
                testsupport::TempDir copy{"quillon-renewal-copy"};
                std::filesystem::copy(folder, copy.path(),
                                      std::filesystem::copy_options::recursive);
                mount.emplace(folder, testsupport::ThreadMount::Kind::Tmpfs, "size=4m,mode=0755");
                if (!mount->mounted()) {
                    open();
                    return "no mount namespace here (needs root)";
                }
                std::filesystem::copy(copy.path(), folder,
                                      std::filesystem::copy_options::recursive);
                open();
                std::ofstream filler(folder + "/filler", std::ios::binary);
                const std::string block(4096, 'f');
                for (int i = 0; i < 2048 && filler.write(block.data(), block.size()); ++i) {
                    filler.flush();
                }
                return "";
            }
        }
        return "unknown fault";
    }

    void end() {
        if (immutable) {
            EXPECT_TRUE(chattr("-i"));
            immutable = false;
        }
        if (other) {
            sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(other);
            other = nullptr;
        }
        if (GetParam().fault == FolderFault::ReadOnly && mount && mount->mounted()) {
            EXPECT_TRUE(mount->setReadOnly(false));
        }
        std::filesystem::remove(qlkUserAppSupportPath() + "/filler");
    }

    void TearDown() override {
        end();
        Renewal::TearDown();
        // The manager's store may be on the tmpfs: it goes before the mount.
        manager.reset();
        mount.reset();
    }

    bool chattr(const char* flag) const {
        const auto run = plat::Task::run("/usr/bin/chattr", {flag, qlkUserAppSupportPath()});
        return run && run->status == 0;
    }

    // The store's file is never set aside for a fault of its surroundings.
    void expectStoreNotSetAside(const char* when) {
        for (const auto& entry : std::filesystem::directory_iterator(qlkUserAppSupportPath())) {
            EXPECT_EQ(entry.path().filename().string().find("unreadable"), std::string::npos)
                << when;
        }
    }

    std::optional<testsupport::ThreadMount> mount;
    bool immutable = false;
    sqlite3* other = nullptr;
};

TEST_P(RenewalMeetingAStorageFault,
       FailsWithTheFaultKeepsTheOldCertificateAndTheDeviceAndRenewsOnceItHasEnded) {
    const auto& row = GetParam();
    // A first attempt refused by the service, so that the renewal mark is stored and the fault
    // meets the storing of an issued certificate, not the refresh before it.
    world->proxy.setFault("POST", kCertificateRoute, Fault::withStatus(503));
    ASSERT_NE(update(), std::nullopt);
    world->proxy.clearFaults();
    const auto marked = office()->certificate();
    ASSERT_TRUE(marked) << "the certificate in use was dropped for the renewal";
    ASSERT_TRUE(marked->renew());

    if (const auto why = begin(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const auto requests = world->proxy.requestCount("POST", kCertificateRoute);
    const auto error = update();
    ASSERT_NE(error, std::nullopt);
    EXPECT_EQ(world->proxy.requestCount("POST", kCertificateRoute), requests + 1)
        << "the certificate was not issued: " << error->localizedDescription();
    EXPECT_EQ(error->domain(), kQLKStorageErrorDomain) << error->localizedDescription();
    EXPECT_EQ(error->code(), row.code) << error->localizedDescription();
    EXPECT_FALSE(error->localizedDescription().empty());
    ASSERT_NO_FATAL_FAILURE(expectStillInUse("with the fault"));
    EXPECT_TRUE(office()->needsToGenerateCertificate());
    EXPECT_EQ(manager->device()->deviceID(), deviceID);
    // Nothing of the issued certificate is left to be found later.
    const std::string issued = world->world.emulator->certificateSerial(deviceID, kOffice);
    EXPECT_NE(issued, before.serial);
    EXPECT_EQ(certificateItems(issued), 0u);
    EXPECT_FALSE(std::filesystem::exists(qlkUserAppSupportPath() + "/" + issued + ".pem"));

    // A start during the fault, with the service down: a store it cannot open says why and is
    // kept as it is; one it can open still has the device and its certificate.
    world->proxy.setFault(fixture::FaultProxy::kEveryRoute, fixture::FaultProxy::kEveryRoute,
                          Fault::drop());
    open();
    if (const auto& fault = manager->storeError()) {
        EXPECT_EQ(fault->domain(), kQLKStorageErrorDomain) << fault->localizedDescription();
        EXPECT_EQ(fault->code(), row.code) << fault->localizedDescription();
    } else {
        ASSERT_TRUE(manager->device());
        EXPECT_EQ(manager->device()->deviceID(), deviceID);
        ASSERT_NO_FATAL_FAILURE(expectStillInUse("offline, after a restart during the fault"));
    }
    EXPECT_NE(update(), std::nullopt);
    expectStoreNotSetAside("during the fault");

    // The fault ends; a start while the service is still down has the device and certificate.
    end();
    open();
    ASSERT_FALSE(manager->storeError()) << manager->storeError()->localizedDescription();
    ASSERT_TRUE(manager->device());
    EXPECT_EQ(manager->device()->deviceID(), deviceID);
    EXPECT_NE(update(), std::nullopt);
    ASSERT_NO_FATAL_FAILURE(expectStillInUse("offline, after a restart once the fault ended"));
    const auto known = world->world.emulator->deviceIDs();
    EXPECT_NE(std::ranges::find(known, deviceID), known.end()) << "the service lost the device";

    // The service back: the next refresh renews.
    world->proxy.clearFaults();
    ASSERT_EQ(update(), std::nullopt);
    expectRenewed();
}

INSTANTIATE_TEST_SUITE_P(
    Folder, RenewalMeetingAStorageFault,
    ::testing::Values(
        StorageFaultRow{"folder immutable", FolderFault::Immutable, kQLKStoreNotWritable},
        StorageFaultRow{"folder read-only", FolderFault::ReadOnly, kQLKStoreNotWritable},
        StorageFaultRow{"store locked by another connection", FolderFault::Locked, kQLKStoreLocked},
        StorageFaultRow{"disk full", FolderFault::Full, kQLKDiskFull}),
    [](const auto& info) { return testsupport::testName(info.param.name); });

struct RenewalFault {
    const char* name;
    Fault fault;
};

void PrintTo(const RenewalFault& row, std::ostream* out) {
    *out << row.name;
}

class FailedRenewal : public Renewal, public ::testing::WithParamInterface<RenewalFault> {};

TEST_P(FailedRenewal, LeavesTheOldCertificateInUseAndIsTriedAgainAtTheNextRefresh) {
    world->proxy.setFault("POST", kCertificateRoute, GetParam().fault);
    const auto requests = world->proxy.requestCount("POST", kCertificateRoute);
    EXPECT_NE(update(), std::nullopt);
    EXPECT_EQ(world->proxy.requestCount("POST", kCertificateRoute), requests + 1);
    ASSERT_NO_FATAL_FAILURE(expectStillInUse("after the failed renewal"));
    EXPECT_TRUE(office()->needsToGenerateCertificate());

    // The service goes down and the application starts again: the stored device is whole.
    world->proxy.clearFaults();
    world->proxy.setFault(fixture::FaultProxy::kEveryRoute, fixture::FaultProxy::kEveryRoute,
                          Fault::drop());
    open();
    EXPECT_NE(update(), std::nullopt);
    ASSERT_NO_FATAL_FAILURE(expectStillInUse("offline, after a restart"));

    // Back up: the next refresh renews.
    world->proxy.clearFaults();
    ASSERT_EQ(update(), std::nullopt);
    expectRenewed();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedRenewal,
    ::testing::Values(
        RenewalFault{"unavailable 503", Fault::withStatus(503, R"({"detail":"maintenance"})")},
        RenewalFault{"server error 500", Fault::withStatus(500)},
        RenewalFault{"truncated answer", Fault::truncate(40)},
        RenewalFault{"connection cut mid answer", Fault::cut(40)},
        RenewalFault{"answer of 100 MB", Fault::oversize(100u * 1024 * 1024)},
        RenewalFault{"entity of the wrong type", Fault::rewrite("/entity", R"("certificate")")},
        RenewalFault{"entity data not base64", Fault::rewrite("/entity/data", R"("***")")},
        RenewalFault{"stalled answer", Fault::stall()},
        RenewalFault{"trickling answer", Fault::trickle(std::chrono::milliseconds(200))}),
    [](const auto& info) { return testsupport::testName(info.param.name); });

}  // namespace
}  // namespace velt
