/*
 * Exercises plat::DynamicStore sessions that share one store folder made by StoreFolder. The tests
 * cover the key grammar and its escaped file names, typed values written by one session and read
 * by another, files the store must refuse, temporary values tied to their owning session or
 * process, and change reports. Several tests fork, so a second process reads, writes or dies
 * holding values, and they coordinate through waitpid or pipes. Notification tests set the watched
 * keys first and then write. They then either poll the session's descriptor (pollKeys) or run the
 * current run loop until the callout has recorded the report.
 */
#include "plat/dynamic_store.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plat/run_loop.h"
#include "testsupport/store_folder.h"
#include "testsupport/wait.h"

namespace {

using plat::DynamicStore;
using plat::Value;
using namespace std::chrono_literals;

using testsupport::runUntil;
using testsupport::StoreFolder;

// Waits for a session's descriptor and answers its changed keys (empty after `limit`).
std::vector<std::string> pollKeys(DynamicStore& store, std::chrono::milliseconds limit) {
    // Each poll waits at most the time left, and at least 1 ms, because a remainder under a
    // millisecond truncates to 0. A wake-up whose copyNotifiedKeys is empty keeps the loop waiting
    // rather than returning.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{store.notificationDescriptor(), POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (poll(&pfd, 1, static_cast<int>(std::max<long>(1, left.count()))) > 0) {
            auto keys = store.copyNotifiedKeys();
            if (!keys.empty())
                return keys;
        }
    }
    // An empty result means the deadline passed. Callers compare it with a non-empty expected
    // list, so a timeout fails the test.
    return {};
}

// ---- keys -------------------------------------------------------------------------------------

struct KeyCase {
    const char* name;
    std::string key;
    bool valid;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}

class KeyGrammar : public ::testing::TestWithParam<KeyCase> {};

// For a valid key, the file name has no '/' and no leading '.', and it decodes back to exactly the
// key. For an invalid key, fileNameForKey returns nothing, in agreement with isValidKey.
TEST_P(KeyGrammar, ValidKeysRoundTripThroughTheirFileNameAndOthersAreRefused) {
    const auto& c = GetParam();
    EXPECT_EQ(DynamicStore::isValidKey(c.key), c.valid);
    auto fileName = DynamicStore::fileNameForKey(c.key);
    ASSERT_EQ(fileName.has_value(), c.valid);
    if (c.valid) {
        EXPECT_EQ(fileName->find('/'), std::string::npos);
        EXPECT_NE((*fileName)[0], '.');
        EXPECT_EQ(DynamicStore::keyForFileName(*fileName), c.key);
    }
}

// From these rows, a key is a domain that starts with a letter, then ":/", then one or more
// non-empty segments with no trailing slash and no control characters. Spaces, '%' and UTF-8 bytes
// are allowed. A ".." segment is accepted because its file name escapes every '/', and the
// 307-byte key is refused.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyGrammar,
    ::testing::Values(KeyCase{"GlobalIPv4", "State:/Network/Global/IPv4", true},
                      KeyCase{"ServiceProxies", "Setup:/Network/Service/1A-2B/Proxies", true},
                      KeyCase{"SimDomain", "Sim:/WLAN/Interface/wlan0", true},
                      KeyCase{"SpacesAndPercent", "Setup:/Network/Service/a b%c/DNS", true},
                      KeyCase{"Utf8Segment", "State:/Users/J\xc3\xbcrgen", true},
                      KeyCase{"Empty", "", false}, KeyCase{"DomainOnly", "State:", false},
                      KeyCase{"EmptyPath", "State:/", false},
                      KeyCase{"EmptySegment", "State:/Network//IPv4", false},
                      KeyCase{"TrailingSlash", "State:/Network/", false},
                      KeyCase{"NoDomain", ":/Network", false},
                      KeyCase{"DigitFirstDomain", "1State:/Network", false},
                      KeyCase{"NoColon", "Network/Global", false},
                      KeyCase{"ControlCharacter", "State:/Net\nwork", false},
                      KeyCase{"DotDot", "State:/../../etc/passwd", true},
                      KeyCase{"TooLong", "State:/" + std::string(300, 'x'), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Decoding accepts only the exact spelling fileNameForKey produces: upper-case, complete escapes,
// with ':' and '/' escaped and '.' left alone. Dot-prefixed temporary file names never decode. For
// example, "State:/../x" encodes to "State%3A%2F..%2Fx", which still has no '/'.
TEST(KeyFileNames, OnlyCanonicalNamesDecode) {
    EXPECT_EQ(DynamicStore::keyForFileName("State%3A%2FNetwork"), "State:/Network");
    EXPECT_FALSE(DynamicStore::keyForFileName("State%3a%2fNetwork"));  // lower-case escapes
    EXPECT_FALSE(DynamicStore::keyForFileName("State%3A%2FNetwork%2"));
    EXPECT_FALSE(DynamicStore::keyForFileName("State:%2FNetwork"));  // raw ':'
    EXPECT_FALSE(DynamicStore::keyForFileName(".tmp.12.1.abcdef00"));
    EXPECT_FALSE(DynamicStore::keyForFileName("State%3A%2F%2E%2E"));  // "." needs no escape
    EXPECT_EQ(*DynamicStore::fileNameForKey("State:/../x"), "State%3A%2F..%2Fx");
}

// ---- values -----------------------------------------------------------------------------------

TEST(DynamicStoreValues, ValuesKeepTheirTypes) {
    StoreFolder folder;
    DynamicStore store("test", {}, folder.options());
    // Covers every value type. "WholeDouble" checks that 2.0 is not turned into an int within the
    // session, and the nested "$data" string checks that a plain string with that key is not read
    // back as binary data.
    Value::Dict dict{{"Int", Value(7)},
                     {"Double", Value(1.5)},
                     {"WholeDouble", Value(2.0)},
                     {"Bool", Value(true)},
                     {"String", Value("text")},
                     {"Data", Value(Value::Data{0, 1, 255})},
                     {"Date", Value(Value::Date{1600000000.25})},
                     {"Array", Value(Value::Array{Value(1), Value("two")})},
                     {"Nested", Value(Value::Dict{{"$data", Value("not data")}})}};
    ASSERT_TRUE(store.setValue("Setup:/Test/Types", Value(dict)));
    auto read = store.copyValue("Setup:/Test/Types");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, Value(dict));
    // Each typed accessor must succeed on the value read back, so the types survive the round trip
    // through the writing session.
    EXPECT_TRUE(read->find("Int")->asInt());
    EXPECT_TRUE(read->find("WholeDouble")->asDouble());
    EXPECT_TRUE(read->find("Bool")->asBool());
    EXPECT_TRUE(read->find("Data")->asData());
    EXPECT_TRUE(read->find("Date")->asDate());
    EXPECT_TRUE(read->find("Nested")->asDict());

    // Another session (as another process would) sees the same entity, numbers by value.
    DynamicStore other("other", {}, folder.options());
    // A fresh session reads the file anew; there, 2.0 compares equal to the integer Value(2).
    auto seen = other.copyValue("Setup:/Test/Types");
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen->find("WholeDouble"), Value(2));
}

TEST(DynamicStoreValues, SetAddRemoveFollowTheirContracts) {
    StoreFolder folder;
    std::vector<std::string> problems;
    DynamicStore store("test", {}, folder.options(&problems));
    const std::string key = "Setup:/Network/Service/S1/DNS";

    // For a missing key, copying gives nothing and removal fails with ENOENT in lastError.
    EXPECT_FALSE(store.copyValue(key));
    EXPECT_FALSE(store.removeValue(key));
    EXPECT_EQ(store.lastError(), ENOENT);

    // addValue only creates: the second add fails with EEXIST and leaves the first value in place.
    // setValue replaces a value whatever is stored.
    EXPECT_TRUE(store.addValue(key, Value(Value::Dict{{"ServerAddresses", Value("1.1.1.1")}})));
    EXPECT_FALSE(store.addValue(key, Value("second")));
    EXPECT_EQ(store.lastError(), EEXIST);
    EXPECT_EQ(*store.copyValue(key)->find("ServerAddresses"), Value("1.1.1.1"));

    EXPECT_TRUE(store.setValue(key, Value("replaced")));
    EXPECT_EQ(*store.copyValue(key), Value("replaced"));
    EXPECT_TRUE(store.removeValue(key));
    EXPECT_FALSE(store.copyValue(key));
    EXPECT_TRUE(problems.empty());

    // A key that does not parse is refused by every operation, and reported.
    EXPECT_FALSE(store.setValue("State:/a//b", Value(1)));
    // Each of these five calls has a key that fails the grammar, and each adds exactly one entry
    // to problems, hence the count of 5.
    EXPECT_EQ(store.lastError(), EINVAL);
    EXPECT_FALSE(store.addValue("nonsense", Value(1)));
    EXPECT_FALSE(store.addTemporaryValue("", Value(1)));
    EXPECT_FALSE(store.removeValue("State:"));
    EXPECT_FALSE(store.copyValue("State:/x\n"));
    EXPECT_EQ(problems.size(), 5u);
    // copyKeyList takes a regular expression; ".*" matches any key, so an empty list shows that
    // nothing was stored.
    EXPECT_TRUE(store.copyKeyList(".*").empty());
    // Nothing was written: no stray files either (the writers' folder is empty).
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
        // The only entry allowed is the writers' ".tmp" folder; anything inside it would also be
        // listed by the recursive walk and fail.
        if (entry.path() != folder.path() + "/.tmp") {
            ADD_FAILURE() << "unexpected file " << entry.path();
        }
    }
}

TEST(DynamicStoreValues, MalformedFilesAreReportedAndSkipped) {
    StoreFolder folder;
    std::vector<std::string> problems;
    DynamicStore store("test", {}, folder.options(&problems));
    struct Bad {
        std::string key;
        std::string contents;
    };
    // The malformed cases are unterminated JSON, a bare array without the envelope object, an
    // object without "value", a temporary owner whose pid is a string, and raw binary bytes.
    std::vector<Bad> bad = {
        {"State:/Bad/NotJson", "{\"value\": [1, 2"},
        {"State:/Bad/NoEnvelope", "[1, 2, 3]"},
        {"State:/Bad/NoValue", "{\"other\": 1}"},
        {"State:/Bad/BadOwner", "{\"value\": 1, \"temporary\": {\"pid\": \"x\"}}"},
        {"State:/Bad/Binary", std::string("\x00\xff\xfe", 3)}};
    for (const auto& b : bad) {
        // Written directly at each key's file name, bypassing the store, so that the store meets
        // files it did not write.
        std::ofstream(folder.fileOf(b.key), std::ios::binary) << b.contents;
    }
    std::filesystem::create_directory(folder.fileOf("State:/Bad/Directory"));
    // A directory and a symlink at key file names are refused too, and each is reported, giving 5
    // + 2 problems.
    std::filesystem::create_symlink("/etc/hostname", folder.fileOf("State:/Bad/Symlink"));
    // A good key next to the bad files shows that they do not stop other keys from being read.
    ASSERT_TRUE(store.setValue("State:/Good", Value(1)));

    for (const auto& b : bad)
        EXPECT_FALSE(store.copyValue(b.key)) << b.key;
    EXPECT_FALSE(store.copyValue("State:/Bad/Directory"));
    EXPECT_FALSE(store.copyValue("State:/Bad/Symlink"));
    EXPECT_EQ(problems.size(), bad.size() + 2);
    EXPECT_EQ(*store.copyValue("State:/Good"), Value(1));
    // The listing names every decodable key; stray names are left out.
    std::ofstream(folder.path() + "/not%2a-a-key") << "{}";
    EXPECT_EQ(store.copyKeyList("^State:/Bad/").size(), bad.size() + 2);
    EXPECT_EQ(store.copyKeyList("Good"), std::vector<std::string>{"State:/Good"});
}

TEST(DynamicStoreValues, WritesAreAtomicReplacementsReadableByOthers) {
    StoreFolder folder;
    DynamicStore store("test", {}, folder.options());
    ASSERT_TRUE(store.setValue("State:/Mode", Value("a")));
    struct stat st {};
    ASSERT_EQ(stat(folder.fileOf("State:/Mode").c_str(), &st), 0);
    // Value files are 0644 and the store folder 0755, so sessions without write rights can still
    // read.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(folder.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // No temporary file is left behind, and none is made in the store folder itself.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        const std::string name = entry.path().filename().string();
        // The only dot-named entry allowed is the ".tmp" directory, and it must end up empty: the
        // write leaves no temporary file in either place.
        EXPECT_TRUE(name[0] != '.' || (name == ".tmp" && entry.is_directory())) << name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder.path() + "/.tmp"));
}

TEST(DynamicStoreValues, OnlyRootCanWrite) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to an unprivileged user";
    StoreFolder folder;
    DynamicStore root("root", {}, folder.options());
    ASSERT_TRUE(root.setValue("State:/Owned", Value(1)));
    // The child drops its group id before its user id, since after setuid it would no longer be
    // allowed to change groups. Exit code 10 means the drop failed, 1 means an expectation failed,
    // and 0 means all passed.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        DynamicStore user("user", {}, folder.options());
        // The unprivileged child may read, but set must fail with EACCES, and add and remove must
        // fail too.
        bool readOk = user.copyValue("State:/Owned") == Value(1);
        bool setRefused = !user.setValue("State:/Owned", Value(2)) && user.lastError() == EACCES;
        bool addRefused = !user.addValue("State:/New", Value(2));
        bool removeRefused = !user.removeValue("State:/Owned");
        _exit(readOk && setRefused && addRefused && removeRefused ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's value is unchanged by the child's refused attempts.
    EXPECT_EQ(*root.copyValue("State:/Owned"), Value(1));
}

// ---- temporary values -------------------------------------------------------------------------

TEST(DynamicStoreTemporary, ValueGoesAwayWithItsSession) {
    StoreFolder folder;
    DynamicStore reader("reader", {}, folder.options());
    {
        DynamicStore owner("owner", {}, folder.options());
        // A temporary add also refuses a key that already exists.
        ASSERT_TRUE(owner.addTemporaryValue("State:/Temp/A", Value("t")));
        EXPECT_FALSE(owner.addTemporaryValue("State:/Temp/A", Value("again")));
        EXPECT_EQ(*reader.copyValue("State:/Temp/A"), Value("t"));
    }
    // Once the owning session is destroyed, the value neither reads nor appears in a listing.
    EXPECT_FALSE(reader.copyValue("State:/Temp/A"));
    EXPECT_TRUE(reader.copyKeyList("Temp").empty());
}

TEST(DynamicStoreTemporary, AValueReplacedByAnotherSessionOutlivesTheFirstOwner) {
    StoreFolder folder;
    DynamicStore writer("writer", {}, folder.options());
    {
        DynamicStore owner("owner", {}, folder.options());
        ASSERT_TRUE(owner.addTemporaryValue("State:/Temp/B", Value("t")));
        // A plain setValue from another session replaces the temporary value with a permanent one,
        // no longer tied to the first owner.
        ASSERT_TRUE(writer.setValue("State:/Temp/B", Value("permanent")));
    }
    EXPECT_EQ(*writer.copyValue("State:/Temp/B"), Value("permanent"));
}

TEST(DynamicStoreTemporary, ValueOfADeadProcessReadsAsAbsentAndIsReaped) {
    StoreFolder folder;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit() runs no destructor: the session dies the way a crashed process's would.
        DynamicStore crashing("crashing", {}, folder.options());
        bool ok = crashing.addTemporaryValue("State:/Temp/Dead", Value(1)) &&
                  crashing.addTemporaryValue("State:/Temp/Dead2", Value(1));
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The file survives the owner's death; only readers treat it as gone.
    ASSERT_TRUE(std::filesystem::exists(folder.fileOf("State:/Temp/Dead")));

    DynamicStore store("reaper", {}, folder.options());
    // The key is watched before reaping, so that the removal reaping does is reported below.
    ASSERT_TRUE(store.setNotificationKeys({"State:/Temp/Dead"}, {}));
    EXPECT_FALSE(store.copyValue("State:/Temp/Dead"));
    // A stale value does not block add.
    EXPECT_TRUE(store.addValue("State:/Temp/Dead2", Value(2)));
    EXPECT_EQ(*store.copyValue("State:/Temp/Dead2"), Value(2));
    EXPECT_EQ(store.reapStaleTemporaryValues(), std::vector<std::string>{"State:/Temp/Dead"});
    EXPECT_FALSE(std::filesystem::exists(folder.fileOf("State:/Temp/Dead")));
    // The file removed by reaping reaches watchers as an ordinary change.
    EXPECT_EQ(pollKeys(store, 2000ms), std::vector<std::string>{"State:/Temp/Dead"});
    EXPECT_EQ(*store.copyValue("State:/Temp/Dead2"), Value(2));
}

TEST(DynamicStoreTemporary, AForkedChildDoesNotRemoveItsParentsValues) {
    StoreFolder folder;
    auto owner =
        std::make_unique<DynamicStore>("plugin", DynamicStore::Callout{}, folder.options());
    ASSERT_TRUE(owner->addTemporaryValue("State:/Temp/Parent", Value(1)));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child destroys its copy of the session; the parent's file must survive this, and vanish
    // only when the parent's own session is destroyed.
    if (child == 0) {
        owner.reset();  // the child's copy of the session goes away
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(*owner->copyValue("State:/Temp/Parent"), Value(1));
    owner.reset();
    EXPECT_FALSE(std::filesystem::exists(folder.fileOf("State:/Temp/Parent")));
}

// ---- change reports ---------------------------------------------------------------------------

TEST(DynamicStoreNotifications, EveryWatchingSessionHearsOfEachChangeOnce) {
    StoreFolder folder;
    plat::RunLoop& loop = plat::RunLoop::current();
    std::vector<std::vector<std::string>> writerReports, watcherReports;
    // The writer also watches the key, so its own writes come back to it as reports, just like the
    // watcher's.
    DynamicStore writer(
        "writer", [&](DynamicStore&, const auto& keys) { writerReports.push_back(keys); },
        folder.options());
    DynamicStore watcher(
        "watcher", [&](DynamicStore&, const auto& keys) { watcherReports.push_back(keys); },
        folder.options());
    const std::string key = "State:/Network/Global/IPv4";
    ASSERT_TRUE(writer.setNotificationKeys({key}, {}));
    ASSERT_TRUE(watcher.setNotificationKeys({key}, {}));
    auto writerSource = writer.createRunLoopSource();
    auto watcherSource = watcher.createRunLoopSource();
    ASSERT_TRUE(writerSource->schedule(loop));
    ASSERT_TRUE(watcherSource->schedule(loop));

    for (int change = 1; change <= 3; ++change) {
        ASSERT_TRUE(writer.setValue(key, Value(Value::Dict{{"Router", Value(change)}})));
        // The loop runs until each callout has exactly `change` reports. The extra 0.2 s turn that
        // follows catches a duplicate report for the same write.
        ASSERT_TRUE(runUntil(loop,
                             [&] {
                                 return writerReports.size() == static_cast<std::size_t>(change) &&
                                        watcherReports.size() == static_cast<std::size_t>(change);
                             }))
            << "change " << change;
        // Nothing more arrives for this change.
        loop.runOnce(plat::kDefaultRunLoopMode, plat::seconds(0.2));
        EXPECT_EQ(writerReports.size(), static_cast<std::size_t>(change));
        EXPECT_EQ(watcherReports.back(), std::vector<std::string>{key});
    }
    // Rewriting the same entity changes nothing and reports nothing; removing it reports.
    ASSERT_TRUE(writer.setValue(key, Value(Value::Dict{{"Router", Value(3)}})));
    loop.runOnce(plat::kDefaultRunLoopMode, plat::seconds(0.2));
    EXPECT_EQ(watcherReports.size(), 3u);
    ASSERT_TRUE(writer.removeValue(key));
    ASSERT_TRUE(runUntil(loop, [&] { return watcherReports.size() == 4; }));

    // Unwatched keys are not reported.
    ASSERT_TRUE(writer.setValue("State:/Unwatched", Value(1)));
    loop.runOnce(plat::kDefaultRunLoopMode, plat::seconds(0.2));
    EXPECT_EQ(watcherReports.size(), 4u);
}

// A watcher's descriptor gets one event per change (a set, an add, a removal), so a write wakes
// each watching process once.
TEST(DynamicStoreNotifications, EachChangeQueuesOneEventForAWatcher) {
    StoreFolder folder;
    DynamicStore writer("writer", {}, folder.options());
    DynamicStore watcher("watcher", {}, folder.options());
    const std::string key = "State:/Network/Global/IPv4";
    ASSERT_TRUE(watcher.setNotificationKeys({key}, {}));
    const int fd = watcher.notificationDescriptor();
    ASSERT_GE(fd, 0);
    // The writers' subfolder appears with the first write; it is not a change of a key.
    ASSERT_TRUE(writer.setValue("State:/Other", Value(0)));
    // Consumes the events from the first write, so they are not counted as events of the watched
    // key.
    watcher.copyNotifiedKeys();
    // Drains the raw descriptor until read stops returning data, counting one record per header
    // plus its len name bytes.
    auto queuedEvents = [fd] {
        alignas(inotify_event) char buffer[4096];
        int events = 0;
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
            for (char* p = buffer; p < buffer + n;) {
                p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len;
                ++events;
            }
        }
        return events;
    };
    const std::vector<std::pair<const char*, std::function<bool()>>> changes = {
        {"set", [&] { return writer.setValue(key, Value(1)); }},
        {"set again with another value", [&] { return writer.setValue(key, Value(2)); }},
        {"remove", [&] { return writer.removeValue(key); }},
        {"add", [&] { return writer.addValue(key, Value(3)); }},
        {"add temporary", [&] {
             // A temporary add needs the key to be absent, so the key is removed first. The
             // removal's own single event is drained and checked inside the lambda, leaving only
             // the add's event for the loop's check.
             return writer.removeValue(key) && queuedEvents() == 1 &&
                    writer.addTemporaryValue(key, Value(4));
         }}};
    for (const auto& [name, change] : changes) {
        ASSERT_TRUE(change()) << name;
        EXPECT_EQ(queuedEvents(), 1) << name;
    }
}

TEST(DynamicStoreNotifications, PatternsMatchKeysAndBadPatternsChangeNothing) {
    StoreFolder folder;
    DynamicStore writer("writer", {}, folder.options());
    std::vector<std::string> problems;
    DynamicStore watcher("watcher", {}, folder.options(&problems));
    ASSERT_TRUE(watcher.setNotificationKeys({}, {"^State:/Network/Interface/[^/]+/IPv4$"}));
    // A bad regular expression fails the whole call with EINVAL, and so does "bad key". Each is
    // reported, and the earlier pattern subscription stays in force.
    EXPECT_FALSE(watcher.setNotificationKeys({"State:/Ok"}, {"(unclosed"}));
    EXPECT_EQ(watcher.lastError(), EINVAL);
    EXPECT_FALSE(watcher.setNotificationKeys({"bad key"}, {}));
    EXPECT_EQ(problems.size(), 2u);

    ASSERT_TRUE(writer.setValue("State:/Network/Interface/eth0/IPv4", Value(1)));
    ASSERT_TRUE(writer.setValue("State:/Network/Interface/eth0/IPv6", Value(1)));
    ASSERT_TRUE(writer.setValue("State:/Ok", Value(1)));
    // Only the IPv4 key matches the anchored pattern. The IPv6 key does not match, and State:/Ok
    // came only in a refused call, so it is not watched.
    EXPECT_EQ(pollKeys(watcher, 2000ms),
              std::vector<std::string>{"State:/Network/Interface/eth0/IPv4"});

    // Watching nothing closes the subscription.
    ASSERT_TRUE(watcher.setNotificationKeys({}, {}));
    EXPECT_EQ(watcher.notificationDescriptor(), -1);
}

TEST(DynamicStoreNotifications, AnInvalidatedOrOrphanedSourceNeverFires) {
    StoreFolder folder;
    plat::RunLoop& loop = plat::RunLoop::current();
    int reports = 0;
    DynamicStore writer("writer", {}, folder.options());
    auto watcher = std::make_unique<DynamicStore>(
        "watcher", [&](DynamicStore&, const auto&) { ++reports; }, folder.options());
    ASSERT_TRUE(watcher->setNotificationKeys({"State:/K"}, {}));
    auto source = watcher->createRunLoopSource();
    ASSERT_TRUE(source->schedule(loop));
    // An invalidated source cannot be scheduled again and never runs its callout.
    source->invalidate();
    EXPECT_FALSE(source->isValid());
    EXPECT_FALSE(source->schedule(loop));
    ASSERT_TRUE(writer.setValue("State:/K", Value(1)));
    loop.runOnce(plat::kDefaultRunLoopMode, plat::seconds(0.2));
    EXPECT_EQ(reports, 0);

    auto second = watcher->createRunLoopSource();
    ASSERT_TRUE(second->schedule(loop));
    // Destroying the session invalidates every source made from it.
    watcher.reset();  // the session goes first; its source must not call into it
    EXPECT_FALSE(second->isValid());
    ASSERT_TRUE(writer.setValue("State:/K", Value(2)));
    loop.runOnce(plat::kDefaultRunLoopMode, plat::seconds(0.2));
    EXPECT_EQ(reports, 0);
}

// Two processes: each side sees the other's writes as change reports.
TEST(DynamicStoreNotifications, ProcessesSeeEachOthersWrites) {
    StoreFolder folder;
    // toChild carries one "go" byte per round; toParent carries the child's single "ready" byte.
    // Each side closes the ends it does not use.
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    const std::string parentKey = "Setup:/Network/Service/P/Proxies";
    const std::string childKey = "State:/Network/Global/IPv4";

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child watches synchronously (no run loop, as the plug-in would) and writes.
        close(toChild[1]);
        close(toParent[0]);
        DynamicStore store("child", {}, folder.options());
        // The child subscribes before it signals ready, so the parent's first write cannot come
        // before the watch is in place.
        if (!store.setNotificationKeys({parentKey}, {}))
            _exit(2);
        char ready = 'r';
        if (write(toParent[1], &ready, 1) != 1)
            _exit(3);
        int failures = 0;
        // In each round the child waits for "go", expects exactly the parent's key, then writes
        // its own key with Router = round. Its exit status is the failure count, or 2, 3 or 4 for
        // a setup failure.
        for (int round = 0; round < 3; ++round) {
            char go = 0;
            if (read(toChild[0], &go, 1) != 1)
                _exit(4);
            auto keys = pollKeys(store, 5000ms);
            if (keys != std::vector<std::string>{parentKey})
                ++failures;
            if (!store.setValue(childKey, Value(Value::Dict{{"Router", Value(round)}})))
                ++failures;
        }
        _exit(failures);
    }
    close(toChild[0]);
    close(toParent[1]);
    char ready = 0;
    ASSERT_EQ(read(toParent[0], &ready, 1), 1);

    plat::RunLoop& loop = plat::RunLoop::current();
    std::vector<std::vector<std::string>> reports;
    DynamicStore store(
        "parent", [&](DynamicStore&, const auto& keys) { reports.push_back(keys); },
        folder.options());
    ASSERT_TRUE(store.setNotificationKeys({childKey}, {}));
    auto source = store.createRunLoopSource();
    ASSERT_TRUE(source->schedule(loop));
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(store.setValue(parentKey, Value(Value::Dict{{"Round", Value(round)}})));
        char go = 'g';
        ASSERT_EQ(write(toChild[1], &go, 1), 1);
        // The parent waits for the report of the child's write, then checks that the stored Router
        // value matches this round.
        ASSERT_TRUE(runUntil(loop, [&] { return reports.size() == std::size_t(round) + 1; }));
        EXPECT_EQ(reports.back(), std::vector<std::string>{childKey});
        EXPECT_EQ(*store.copyValue(childKey)->find("Router"), Value(round));
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(toChild[1]);
    close(toParent[0]);
}

// ---- system values ----------------------------------------------------------------------------

TEST(DynamicStoreSystem, ComputerNameAndConsoleUserPreferSeededKeys) {
    StoreFolder folder;
    DynamicStore store("test", {}, folder.options());
    char host[256] = {};
    // Reads at most 255 bytes, so the zero-filled buffer keeps its terminating NUL.
    gethostname(host, sizeof host - 1);
    // With no seeded keys, the computer name falls back to gethostname, and a console user is
    // still found.
    EXPECT_EQ(store.copyComputerName(), std::string(host));
    auto user = store.copyConsoleUser();
    ASSERT_TRUE(user);

    // Once Setup:/System holds ComputerName, that value wins; likewise the ConsoleUser
    // dictionary's Name, UID and GID become the user's name, uid and gid.
    ASSERT_TRUE(
        store.setValue("Setup:/System", Value(Value::Dict{{"ComputerName", Value("Mac")}})));
    EXPECT_EQ(store.copyComputerName(), "Mac");
    ASSERT_TRUE(store.setValue(
        "State:/Users/ConsoleUser",
        Value(Value::Dict{{"Name", Value("alice")}, {"UID", Value(501)}, {"GID", Value(20)}})));
    user = store.copyConsoleUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->name, "alice");
    EXPECT_EQ(user->uid, 501);
    EXPECT_EQ(user->gid, 20);
}

}  // namespace
