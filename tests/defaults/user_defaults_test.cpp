// User defaults: the persistent domain over the registered one, written through to a private file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "plat/user_defaults.h"
#include "testsupport/temp_dir.h"

namespace plat {
namespace {

TEST(UserDefaults, PersistentValuesWinOverRegisteredOnesAndSurviveARestart) {
    testsupport::TempDir dir("quillon-defaults");
    const std::string path = dir / "defaults.json";
    {
        UserDefaults defaults(path);
        defaults.registerDefaults({{"A", 1}, {"B", "registered"}});
        defaults.setObject("set", "B");
        defaults.setObject(Value::Data{1, 2}, "C");
        EXPECT_EQ(defaults.objectForKey("A"), Value(1));
        EXPECT_EQ(defaults.stringForKey("B"), "set");
        defaults.removeObjectForKey("B");
        EXPECT_EQ(defaults.stringForKey("B"), "registered");
        defaults.setObject("kept", "B");
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    UserDefaults reopened(path);
    EXPECT_EQ(reopened.stringForKey("B"), "kept");
    EXPECT_EQ(reopened.objectForKey("C"), Value(Value::Data{1, 2}));
    EXPECT_FALSE(reopened.objectForKey("A"));
}

}  // namespace
}  // namespace plat
