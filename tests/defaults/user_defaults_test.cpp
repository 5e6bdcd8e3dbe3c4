// User defaults: the persistent domain over the registered one, written through to a private file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "plat/user_defaults.h"
#include "testsupport/temp_dir.h"

namespace plat {
namespace {

// A is only registered and B is written over its registered value, all inside a block so this
// instance is gone before the file is checked and reopened.
TEST(UserDefaults, PersistentValuesWinOverRegisteredOnesAndSurviveARestart) {
    testsupport::TempDir dir("quillon-defaults");
    const std::string path = dir / "defaults.json";
    {
        UserDefaults defaults(path);
        defaults.registerDefaults({{"A", 1}, {"B", "registered"}});
        defaults.setObject("set", "B");
        // setObject takes the value first and the key second; binary data is written here so that
        // it is checked to come back equal from the file after reopening.
        defaults.setObject(Value::Data{1, 2}, "C");
        EXPECT_EQ(defaults.objectForKey("A"), Value(1));
        EXPECT_EQ(defaults.stringForKey("B"), "set");
        // Removing the persistent B uncovers the registered value instead of leaving the key
        // without one.
        defaults.removeObjectForKey("B");
        EXPECT_EQ(defaults.stringForKey("B"), "registered");
        defaults.setObject("kept", "B");
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file must be exactly owner read and write, with every group and other bit clear.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    UserDefaults reopened(path);
    EXPECT_EQ(reopened.stringForKey("B"), "kept");
    EXPECT_EQ(reopened.objectForKey("C"), Value(Value::Data{1, 2}));
    // Registered values are not written to the file, and the reopened instance registered nothing,
    // so A reads as empty.
    EXPECT_FALSE(reopened.objectForKey("A"));
}

TEST(UserDefaults, ObserversSeeEachChangeOfTheValueAReaderGets) {
    // With no path the defaults live only in memory.
    UserDefaults defaults(std::nullopt);
    std::vector<std::string> seen;
    auto token = defaults.addObserver("Trust", [&](const std::string& key, const auto& value) {
        // Called after the change, with no lock held: reading back must not deadlock.
        EXPECT_EQ(defaults.objectForKey(key), value);
        // An empty value is recorded as "none"; the expected list never contains it.
        seen.push_back(value ? toJson(*value) : "none");
    });
    // Only Trust changes below, so "other" must never reach `seen`.
    auto other =
        defaults.addObserver("Other", [&](const auto&, const auto&) { seen.push_back("other"); });
    // Trace: registering false changes what a reader gets (nothing to false), then true is set;
    // the repeat, the hidden 1 and the second removal change nothing, and the first removal
    // uncovers 1, giving "false", "true", "1".
    defaults.registerDefaults({{"Trust", false}});
    defaults.setObject(true, "Trust");
    defaults.setObject(true, "Trust");          // same value: nobody called
    defaults.registerDefaults({{"Trust", 1}});  // hidden by the persistent value
    defaults.removeObjectForKey("Trust");       // the registered value shows again
    defaults.removeObjectForKey("Trust");       // nothing to remove
    EXPECT_EQ(seen, (std::vector<std::string>{"false", "true", "1"}));
    defaults.registerDefaults({});
    // After the token is reset its observer gets no further calls, so the count stays three.
    token.reset();
    defaults.setObject(false, "Trust");
    EXPECT_EQ(seen.size(), 3u);
}

TEST(UserDefaults, AnObserverMayChangeTheDefaultsAndEndObservations) {
    testsupport::TempDir dir("quillon-defaults");
    // File-backed, so the write made inside an observer can be read back by a second instance.
    UserDefaults defaults(dir / "defaults.json");
    std::vector<std::string> seen;
    ObserverToken second;
    ObserverToken first = defaults.addObserver("A", [&](const std::string&, const auto& value) {
        seen.push_back("first " + value->description());
        second.reset();
        first.reset();
        // This write calls the Copy observer from inside this callback, which is why "copy x"
        // follows "first x".
        defaults.setObject(*value, "Copy");
    });
    second = defaults.addObserver("A", [&](const auto&, const auto&) { seen.push_back("second"); });
    auto copy = defaults.addObserver("Copy", [&](const auto&, const auto& value) {
        seen.push_back("copy " + value->description());
    });
    defaults.setObject("x", "A");
    defaults.setObject("y", "A");
    // "second" never appears, even for the change in progress, because the first observer reset
    // it; "y" reaches nobody once both are reset.
    EXPECT_EQ(seen, (std::vector<std::string>{"first x", "copy x"}));
    EXPECT_EQ(UserDefaults(dir / "defaults.json").stringForKey("Copy"), "x");
    // A token may outlive the defaults.
    ObserverToken late;
    {
        UserDefaults gone(std::nullopt);
        late = gone.addObserver("A", [](const auto&, const auto&) {});
    }
    // `late` is reset after `gone` is destroyed, and this must complete.
    late.reset();
}

}  // namespace
}  // namespace plat
