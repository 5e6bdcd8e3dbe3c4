/*
 * Tests drive a velt::SCProxyManager against a second plat::DynamicStore handle, foreign_, opened
 * on the same store directory: they seed the primary service and the service's Proxies entity
 * through it, act on the manager, and read back what the manager wrote. Setters mark the manager
 * dirty. The write happens either through flush(), whose false result the tests assert as success,
 * or through a deferred update served by the current run loop. Captured log records show how many
 * times a message was logged. The rows cover overlaying and restoring, journalling, tunnel
 * precedence, reasserting after foreign writes, start-up cleanup, a missing primary service and
 * cancellation.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "plat/dynamic_store.h"
#include "plat/notification_center.h"
#include "plat/run_loop.h"
#include "plat/sc_schema.h"
#include "plat/system_log.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"
#include "velt/ChangeJournal.h"
#include "velt/Logger.h"
#include "veltd/SCProxyManager.h"

namespace {

using testsupport::runUntil;

using namespace std::chrono_literals;
using plat::Value;
using Dict = plat::Value::Dict;
using Array = plat::Value::Array;

// The Proxies entity of service S1, the service that seedPrimaryService names as primary; the
// manager is expected to write here only when that state key exists.
constexpr const char* kProxiesKey = "Setup:/Network/Service/S1/Proxies";

class ProxyManagerTest : public testing::Test {
  protected:
    void SetUp() override {
        logger_ = std::make_unique<velt::Logger>("com.orvale.velt.test", (dir_ / "t.log").string());
        plat::DynamicStoreOptions options;
        options.directory = (dir_ / "store").string();
        // foreign_ uses the same directory that make() gives the manager's store options, so its
        // writes arrive at the manager as foreign changes, and its reads show what the manager
        // stored.
        foreign_ = std::make_unique<plat::DynamicStore>("foreign", nullptr, options);
    }
    void TearDown() override {
        // The manager goes first because it holds raw pointers to logger_ and center_, and because
        // destroying it cancels any pending deferred update before the store it writes to is gone.
        manager_.reset();
        foreign_.reset();
        logger_.reset();
    }

    // Without this key the manager writes nothing at all, as
    // WithoutAPrimaryServiceNothingIsWrittenAndNothingFails shows.
    void seedPrimaryService() {
        ASSERT_TRUE(foreign_->setValue("State:/Network/Global/IPv4",
                                       Value(Dict{{"PrimaryService", Value("S1")},
                                                  {"PrimaryInterface", Value("eth0")},
                                                  {"Router", Value("192.168.1.1")}})));
    }

    // Replaces any earlier manager; the returned reference stays valid until manager_ is reset,
    // and the manager serves the run loop of the calling thread.
    velt::SCProxyManager& make() {
        velt::SCProxyManager::Options options;
        options.loop = &plat::RunLoop::current();
        options.center = &center_;
        options.logger = logger_.get();
        options.storeOptions.directory = (dir_ / "store").string();
        manager_ = std::make_unique<velt::SCProxyManager>(std::move(options));
        return *manager_;
    }

    // Returns nullopt when the key is absent, which the tests use both for "never written" and for
    // "removed again".
    std::optional<Value> stored() const { return foreign_->copyValue(kProxiesKey); }

    // Only exact matches count, so a message that differs in any character, such as a different
    // port, is not counted.
    int logCount(const std::string& text) const {
        int n = 0;
        for (const auto& r : capture_->records()) {
            n += r.message == text ? 1 : 0;
        }
        return n;
    }

    // Serves whatever the loop has ready, until it has been quiet for 200 ms (at most 40 rounds).
    void drainLoop() {
        for (int i = 0;
             i < 40 && plat::RunLoop::current().runOnce(plat::kDefaultRunLoopMode, 200ms); ++i) {
        }
    }

    static Dict localOverlayOn(Dict base, Array exceptions) {
        base[std::string(plat::kSCPropNetProxiesHTTPEnable)] = Value(1);
        base[std::string(plat::kSCPropNetProxiesHTTPProxy)] = Value("127.0.0.1");
        base[std::string(plat::kSCPropNetProxiesHTTPPort)] = Value(63074);
        // This replaces the base's own list rather than appending to it, so callers must repeat
        // the base entries they expect to survive.
        base[std::string(plat::kSCPropNetProxiesExceptionsList)] = Value(std::move(exceptions));
        return base;
    }

    // Declaration order matters: dir_ is initialised from tmp_, and because members are destroyed
    // in reverse order, the temporary directory outlives the store, the logger and the manager.
    testsupport::TempDir tmp_{"q-proxy", 0755};
    std::filesystem::path dir_ = tmp_.path();
    // Debug records are captured too, so logCount sees the manager's messages whatever their
    // level.
    testsupport::ScopedLogCapture log_{/*debugEnabled=*/true};
    std::shared_ptr<plat::CaptureSink> capture_ = log_.shared();
    std::unique_ptr<velt::Logger> logger_;
    plat::NotificationCenter center_;
    std::unique_ptr<plat::DynamicStore> foreign_;
    std::unique_ptr<velt::SCProxyManager> manager_;
};

TEST_F(ProxyManagerTest, LockingOverlaysTheLocalProxyOnTheBaseAndUnlockingWritesTheBaseBack) {
    seedPrimaryService();
    const Dict base{
        {std::string(plat::kSCPropNetProxiesSOCKSEnable), Value(0)},
        {std::string(plat::kSCPropNetProxiesExceptionsList), Value(Array{Value("*.local")})}};
    ASSERT_TRUE(foreign_->setValue(kProxiesKey, Value(base)));
    auto& manager = make();
    // A base without the local proxy at start-up is left alone, and no key is claimed yet.
    ASSERT_FALSE(manager.cleanUpAtStart());
    EXPECT_FALSE(manager.proxyKey());

    manager.setLocalProxyEnabled(true);
    manager.addProxyExceptions({"10.1.2.3"});
    ASSERT_FALSE(manager.flush());
    // The list order shows how the manager builds it: the base's entries first, then its defaults
    // localhost and 127/8, then the added exception.
    EXPECT_EQ(stored(), Value(localOverlayOn(base, {Value("*.local"), Value("localhost"),
                                                    Value("127/8"), Value("10.1.2.3")})));
    EXPECT_EQ(manager.proxyKey(), std::optional<std::string>(kProxiesKey));
    EXPECT_EQ(logCount("Installing local proxy: 63074"), 1);

    // resetAll followed by flush writes the exact saved base back and forgets both the claimed key
    // and the current settings.
    manager.resetAll();
    ASSERT_FALSE(manager.flush());
    EXPECT_EQ(stored(), Value(base));
    EXPECT_EQ(logCount("Restoring base proxies"), 1);
    EXPECT_FALSE(manager.proxyKey());
    EXPECT_FALSE(manager.currentSettings());
}

// A base that already lists our exceptions (left by an overlay of a veltd that died) does not get
// them twice; and every overlay write is journalled with the base it replaces, until written back.
TEST_F(ProxyManagerTest, ExceptionsAreNeverAppendedTwiceAndTheOverlayIsJournalledUntilRestored) {
    seedPrimaryService();
    const Dict base{{std::string(plat::kSCPropNetProxiesExceptionsList),
                     Value(Array{Value("*.local"), Value("localhost"), Value("127/8")})}};
    ASSERT_TRUE(foreign_->setValue(kProxiesKey, Value(base)));
    // The journal lives under the temporary directory and is handed to the manager through
    // options.journal, unlike make().
    velt::ChangeJournal journal((dir_ / "journal").string(), "veltd", *logger_);
    velt::SCProxyManager::Options options;
    options.loop = &plat::RunLoop::current();
    options.center = &center_;
    options.logger = logger_.get();
    options.storeOptions.directory = (dir_ / "store").string();
    options.journal = &journal;
    manager_ = std::make_unique<velt::SCProxyManager>(std::move(options));

    manager_->setLocalProxyEnabled(true);
    ASSERT_FALSE(manager_->flush());
    EXPECT_EQ(stored(),
              Value(localOverlayOn(base, {Value("*.local"), Value("localhost"), Value("127/8")})));
    manager_->addProxyExceptions({"10.1.2.3"});
    ASSERT_FALSE(manager_->flush());
    auto contents = velt::ChangeJournal::read(journal.path());
    ASSERT_TRUE(contents);
    ASSERT_EQ(contents->pending.size(), 1u);  // the second write replaced the first record
    // Even after the second overlay write, the single record keeps the original base as "before",
    // not the first overlay; "after" is what the store now holds.
    EXPECT_EQ(*contents->pending[0].second.find("before"), Value(base));
    EXPECT_EQ(*contents->pending[0].second.find("after"), *stored());

    manager_->resetAll();
    ASSERT_FALSE(manager_->flush());
    EXPECT_EQ(stored(), Value(base));
    // Writing the base back clears the record, so nothing is left pending.
    EXPECT_EQ(journal.pendingCount(), 0u);
}

TEST_F(ProxyManagerTest, SeveralChangesInOnePassMakeOneDeferredUpdate) {
    seedPrimaryService();
    auto& manager = make();
    manager.setLocalProxyEnabled(true);
    manager.addException("a.example");
    manager.addException("b.example");
    EXPECT_TRUE(manager.isDirty());
    // Setters only schedule; without flush the store stays untouched until the run loop serves the
    // deferred update.
    EXPECT_FALSE(stored());  // nothing written before the loop runs
    ASSERT_TRUE(runUntil([&] { return !manager.isDirty(); }));
    // Draining after the dirty flag clears catches any second update; a single install log proves
    // that the three changes made one write.
    drainLoop();
    EXPECT_EQ(logCount("Installing local proxy: 63074"), 1);
    EXPECT_EQ(stored(), Value(localOverlayOn({}, {Value("localhost"), Value("127/8"),
                                                  Value("a.example"), Value("b.example")})));
}

TEST_F(ProxyManagerTest, TunnelProxiesWinOverTheLocalProxy) {
    seedPrimaryService();
    auto& manager = make();
    manager.setLocalProxyEnabled(true);
    const Dict tunnel{{std::string(plat::kSCPropNetProxiesHTTPEnable), Value(0)},
                      {std::string(plat::kSCPropNetProxiesHTTPSEnable), Value(0)},
                      {std::string(plat::kSCPropNetProxiesFTPEnable), Value(0)},
                      {std::string(plat::kSCPropNetProxiesSOCKSEnable), Value(0)}};
    manager.setTunnelProxies(tunnel);
    ASSERT_FALSE(manager.flush());
    Dict expected = tunnel;
    expected[std::string(plat::kSCPropNetProxiesExceptionsList)] =
        Value(Array{Value("localhost"), Value("127/8")});
    EXPECT_EQ(stored(), Value(expected));

    // The tunnel goes down while the interface stays locked: back to the local proxy.
    manager.clearProxies();
    ASSERT_FALSE(manager.flush());
    // No base existed, so falling back to the local proxy overlays it on an empty dictionary.
    EXPECT_EQ(stored(), Value(localOverlayOn({}, {Value("localhost"), Value("127/8")})));
}

TEST_F(ProxyManagerTest, SingleTunnelSettersBuildTheTunnelProxies) {
    seedPrimaryService();
    auto& manager = make();
    manager.setHTTPSProxyHost("proxy.example", 8443);
    // The true third argument appears as FTPPassive 1 in the stored entity.
    manager.setFTPProxyHost("ftp.example", 21, true);
    manager.disableSOCKSProxy();
    ASSERT_FALSE(manager.flush());
    auto value = stored();
    ASSERT_TRUE(value && value->asDict());
    const Dict& d = *value->asDict();
    EXPECT_EQ(d.at(std::string(plat::kSCPropNetProxiesHTTPSEnable)), Value(1));
    EXPECT_EQ(d.at(std::string(plat::kSCPropNetProxiesHTTPSProxy)), Value("proxy.example"));
    EXPECT_EQ(d.at(std::string(plat::kSCPropNetProxiesHTTPSPort)), Value(8443));
    EXPECT_EQ(d.at(std::string(plat::kSCPropNetProxiesFTPPassive)), Value(1));
    EXPECT_EQ(d.at(std::string(plat::kSCPropNetProxiesFTPPort)), Value(21));
    EXPECT_EQ(d.at(std::string(plat::kSCPropNetProxiesSOCKSEnable)), Value(0));
    // Keys no setter touched stay absent, so these setters neither enable the local proxy nor add
    // HTTP keys.
    EXPECT_EQ(d.count(plat::kSCPropNetProxiesHTTPEnable), 0u);
}

TEST_F(ProxyManagerTest, AForeignWriteIsOverwrittenOnceAndItsOwnWritesCauseNothing) {
    seedPrimaryService();
    auto& manager = make();
    manager.setLocalProxyEnabled(true);
    ASSERT_FALSE(manager.flush());
    // The store reports the manager's own write back to it; draining it here proves that this echo
    // triggers no reassertion.
    drainLoop();  // the echo of our own write
    EXPECT_EQ(logCount("ProxyManager: reasserting our settings"), 0);
    const auto ours = stored();
    ASSERT_TRUE(ours);

    Dict foreign = *ours->asDict();
    foreign[std::string(plat::kSCPropNetProxiesSOCKSEnable)] = Value(1);
    foreign[std::string(plat::kSCPropNetProxiesSOCKSProxy)] = Value("socks.example");
    foreign[std::string(plat::kSCPropNetProxiesSOCKSPort)] = Value(1080);
    ASSERT_TRUE(foreign_->setValue(kProxiesKey, Value(foreign)));

    // The manager rewrites its own settings over the foreign SOCKS edit; the second install log
    // below is that rewrite.
    ASSERT_TRUE(runUntil([&] { return stored() == ours; }));
    // Further draining shows that the rewrite's own echo does not start another round.
    drainLoop();
    EXPECT_EQ(stored(), ours);
    EXPECT_EQ(logCount("ProxyManager: reasserting our settings"), 1);
    EXPECT_EQ(logCount("Installing local proxy: 63074"), 2);

    // The foreign edit is not taken into the base: unlocking restores the settings from before.
    manager.setLocalProxyEnabled(false);
    ASSERT_FALSE(manager.flush());
    // The base before locking was absent, so unlocking removes the entity, foreign edit included.
    EXPECT_FALSE(stored());
}

// One start-up case: before is seeded as the entity, after is what cleanUpAtStart must leave, and
// cleaned says whether the cleanup message is logged.
struct LeftOverRow {
    const char* name;
    Dict before;
    Dict after;
    bool cleaned;
};
// Lets gtest print a row by its name instead of dumping the struct's bytes.
void PrintTo(const LeftOverRow& row, std::ostream* os) {
    *os << row.name;
}

class ProxyManagerStartTest : public ProxyManagerTest,
                              public testing::WithParamInterface<LeftOverRow> {};

TEST_P(ProxyManagerStartTest, StartUpWritesBackTheEntityWithoutALeftOverLocalOverlay) {
    seedPrimaryService();
    ASSERT_TRUE(foreign_->setValue(kProxiesKey, Value(GetParam().before)));
    auto& manager = make();
    ASSERT_FALSE(manager.cleanUpAtStart());
    EXPECT_EQ(stored(), Value(GetParam().after));
    EXPECT_EQ(logCount("Cleaning up OverVelt proxies."), GetParam().cleaned ? 1 : 0);
    EXPECT_FALSE(manager.proxyKey());
    // After cleanup the manager holds neither a claimed key nor a saved base, whatever the row.
    EXPECT_FALSE(manager.baseProxies());
}

// Exceptions left by an earlier overlay; the first row shows that cleanup keeps them and every
// other key except HTTPProxy and HTTPPort.
const Array kLeftExceptions{Value("localhost"), Value("127/8")};

INSTANTIATE_TEST_SUITE_P(Rows, ProxyManagerStartTest,
                         testing::Values(LeftOverRow{"LeftOverLocalOverlay",
                                                     {{"HTTPEnable", Value(1)},
                                                      {"HTTPProxy", Value("127.0.0.1")},
                                                      {"HTTPPort", Value(63074)},
                                                      {"HTTPSEnable", Value(0)},
                                                      {"ExceptionsList", Value(kLeftExceptions)}},
                                                     {{"HTTPEnable", Value(0)},
                                                      {"HTTPSEnable", Value(0)},
                                                      {"ExceptionsList", Value(kLeftExceptions)}},
                                                     true},
                                         LeftOverRow{"PortAsDouble",
                                                     {{"HTTPEnable", Value(1)},
                                                      {"HTTPProxy", Value("127.0.0.1")},
                                                      {"HTTPPort", Value(63074.0)}},
                                                     {{"HTTPEnable", Value(0)}},
                                                     true},
                                         LeftOverRow{"OtherLocalPortStays",
                                                     {{"HTTPEnable", Value(1)},
                                                      {"HTTPProxy", Value("127.0.0.1")},
                                                      {"HTTPPort", Value(8080)}},
                                                     {{"HTTPEnable", Value(1)},
                                                      {"HTTPProxy", Value("127.0.0.1")},
                                                      {"HTTPPort", Value(8080)}},
                                                     false},
                                         LeftOverRow{"DisabledOverlayStays",
                                                     {{"HTTPEnable", Value(0)},
                                                      {"HTTPProxy", Value("127.0.0.1")},
                                                      {"HTTPPort", Value(63074)}},
                                                     {{"HTTPEnable", Value(0)},
                                                      {"HTTPProxy", Value("127.0.0.1")},
                                                      {"HTTPPort", Value(63074)}},
                                                     false},
                                         LeftOverRow{"UserProxyStays",
                                                     {{"HTTPEnable", Value(1)},
                                                      {"HTTPProxy", Value("proxy.example")},
                                                      {"HTTPPort", Value(63074)}},
                                                     {{"HTTPEnable", Value(1)},
                                                      {"HTTPProxy", Value("proxy.example")},
                                                      {"HTTPPort", Value(63074)}},
                                                     false}),
                         [](const testing::TestParamInfo<LeftOverRow>& info) {
                             // Uses each row's name as the test-name suffix.
                             return std::string(info.param.name);
                         });

TEST_F(ProxyManagerTest, AMissingBaseIsRemovedAgainEvenAfterSeveralUpdates) {
    seedPrimaryService();
    auto& manager = make();
    ASSERT_FALSE(manager.cleanUpAtStart());
    EXPECT_FALSE(stored());

    manager.setLocalProxyEnabled(true);
    ASSERT_FALSE(manager.flush());
    ASSERT_TRUE(stored());
    // A second overlay while the first is held must not take the overlay for the base.
    manager.addException("10.9.9.9");
    ASSERT_FALSE(manager.flush());
    manager.setTunnelProxies({{std::string(plat::kSCPropNetProxiesHTTPEnable), Value(0)}});
    ASSERT_FALSE(manager.flush());
    // The saved base is still "absent", not a copy of the first overlay, so resetAll below removes
    // the entity instead of writing one back.
    EXPECT_FALSE(manager.baseProxies());

    manager.resetAll();
    ASSERT_FALSE(manager.flush());
    EXPECT_FALSE(stored());
    EXPECT_FALSE(manager.proxyKey());
}

TEST_F(ProxyManagerTest, WithoutAPrimaryServiceNothingIsWrittenAndNothingFails) {
    auto& manager = make();
    ASSERT_FALSE(manager.cleanUpAtStart());
    manager.setLocalProxyEnabled(true);
    // With no primary service, flush reports no error even though nothing can be written.
    EXPECT_FALSE(manager.flush());
    EXPECT_FALSE(manager.proxyKey());
    // No key under Setup: exists in the store, so the manager created nothing.
    EXPECT_TRUE(foreign_->copyKeyList("^Setup:").empty());
    manager.setLocalProxyEnabled(false);
    EXPECT_FALSE(manager.flush());
}

TEST_F(ProxyManagerTest, ExceptionsAreKeptOnceAndRemovedWhole) {
    auto& manager = make();
    manager.addException("10.0.0.1");
    manager.addException("10.0.0.1");
    // The list starts with the defaults localhost and 127/8, and adding a duplicate leaves it
    // unchanged.
    EXPECT_EQ(manager.proxyExceptions(),
              (std::vector<std::string>{"localhost", "127/8", "10.0.0.1"}));
    manager.removeException("10.0.0.1");
    EXPECT_EQ(manager.proxyExceptions(), (std::vector<std::string>{"localhost", "127/8"}));
    // Waits for the update the add and the remove scheduled, so the dirty check below sees only
    // the effect of removing an absent entry.
    ASSERT_TRUE(runUntil([&] { return !manager.isDirty(); }));
    // Removing an absent entry changes nothing and schedules nothing.
    manager.removeException("absent");
    EXPECT_FALSE(manager.isDirty());
}

TEST_F(ProxyManagerTest, DestroyingTheManagerCancelsAPendingUpdate) {
    seedPrimaryService();
    auto& manager = make();
    manager.setLocalProxyEnabled(true);
    ASSERT_TRUE(manager.isDirty());
    manager_.reset();
    // Serving the loop after destruction gives a cancelled update its chance to run; the empty
    // store shows it did not.
    drainLoop();
    EXPECT_FALSE(stored());
}

}  // namespace
