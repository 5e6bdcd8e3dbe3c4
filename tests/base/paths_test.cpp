/*
 * Checks how Paths builds file locations. The root comes from a setRoot override, else the
 * VELT_ROOT variable, else nothing, and it is put in front of system and mapped paths. A table
 * rewrites folder prefixes to their Linux places, user folders come from XDG variables or the home
 * directory, and createDirectories builds nested folders. The override is process-wide state of
 * Paths, so each fixture clears it in TearDown. Each ScopedEnv restores its variable when its
 * block ends, so later blocks of a test see the earlier values again.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "plat/paths.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace plat {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// Every test starts from the environment's root and leaves no override behind.
class PathsTest : public ::testing::Test {
  protected:
    // Clearing the static override here stops one test's setRoot from leaking into the next test
    // that runs in the same process.
    void TearDown() override { Paths::setRoot(std::nullopt); }
};

// The blocks follow the order of precedence. With the variable unset, the root is empty and system
// paths pass through unchanged. Trailing slashes are trimmed from both the variable and the
// override: "/tmp/envroot//" gives "/tmp/envroot". Clearing the override falls back to the
// variable. A root of "/" trims to empty, so it acts like no root at all.
TEST_F(PathsTest, RootComesFromTheOverrideThenTheEnvironmentThenSlash) {
    {
        ScopedEnv env("VELT_ROOT", std::nullopt);
        EXPECT_EQ(Paths::root(), "");
        EXPECT_EQ(Paths::system("/var/run/x.pid"), "/var/run/x.pid");
    }
    {
        ScopedEnv env("VELT_ROOT", "/tmp/envroot//");
        EXPECT_EQ(Paths::root(), "/tmp/envroot");
        Paths::setRoot("/tmp/override/");
        EXPECT_EQ(Paths::root(), "/tmp/override");
        Paths::setRoot(std::nullopt);
        EXPECT_EQ(Paths::root(), "/tmp/envroot");
    }
    ScopedEnv env("VELT_ROOT", "/");
    EXPECT_EQ(Paths::root(), "");
}

struct MapCase {
    const char* name;
    const char* mac;
    const char* mapped;  // below the root
    friend void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }
};

class PathsMap : public ::testing::TestWithParam<MapCase> {
  protected:
    void TearDown() override { Paths::setRoot(std::nullopt); }
};

// Each case sets a fresh temporary root and expects the root plus the mapped text. For
// "/Library/Application Support/Velt/a/1.der" that is the root + "/var/lib/Velt/a/1.der". Paths
// already in Linux form, and names that only share a prefix with a mapped folder, still gain the
// root but keep their own text.
TEST_P(PathsMap, PutsMacFoldersAtTheirLinuxPlaceBehindTheRoot) {
    TempDir root;
    Paths::setRoot(root.path());
    EXPECT_EQ(Paths::map(GetParam().mac), root.path() + GetParam().mapped);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PathsMap,
    ::testing::Values(
        MapCase{"AppSupportFile", "/Library/Application Support/Velt/a/1.der",
                "/var/lib/Velt/a/1.der"},
        MapCase{"AppSupportFolder", "/Library/Application Support", "/var/lib"},
        MapCase{"Caches", "/Library/Caches/com.orvale.velt", "/var/cache/com.orvale.velt"},
        MapCase{"DiagnosticReports", "/Library/Logs/DiagnosticReports/x.crash",
                "/var/crash/x.crash"},
        MapCase{"HelperTools", "/Library/PrivilegedHelperTools/com.orvale.velt.veltd",
                "/usr/local/libexec/velt/com.orvale.velt.veltd"},
        MapCase{"LaunchDaemons", "/Library/LaunchDaemons/com.orvale.velt.veltd.plist",
                "/etc/systemd/system/com.orvale.velt.veltd.plist"},
        MapCase{"LinuxPathOnlyPrefixed", "/var/run/com.orvale.velt.veltd.socket",
                "/var/run/com.orvale.velt.veltd.socket"},
        MapCase{"PfConf", "/etc/pf.conf", "/etc/pf.conf"},
        // Only whole components match.
        MapCase{"SimilarNameNotMapped", "/Library/CachesOld/x", "/Library/CachesOld/x"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each fixed folder is its Linux location joined to the root, with no trailing slash. The daemon's
// temporary folder sits under /run rather than /var/run.
TEST_F(PathsTest, FixedFoldersSitBehindTheRoot) {
    TempDir root;
    Paths::setRoot(root.path());
    const std::string r = root.path();
    EXPECT_EQ(Paths::localApplicationSupport(), r + "/var/lib");
    EXPECT_EQ(Paths::localCaches(), r + "/var/cache");
    EXPECT_EQ(Paths::localDiagnosticReports(), r + "/var/crash");
    EXPECT_EQ(Paths::daemonTemporary(), r + "/run/veltd");
    EXPECT_EQ(Paths::privilegedHelperTools(), r + "/usr/local/libexec/velt");
    EXPECT_EQ(Paths::launchDaemons(), r + "/etc/systemd/system");
}

// HOME is pinned for the whole test while the inner blocks unset or set the three XDG variables.
// Data and desktop values are used exactly as given. Diagnostic reports add a DiagnosticReports
// folder under the state directory, whether that directory comes from XDG_STATE_HOME or from
// ~/.local/state.
TEST_F(PathsTest, UserFoldersFollowXdgVariablesElseHome) {
    ScopedEnv home("HOME", "/home/tester");
    {
        ScopedEnv data("XDG_DATA_HOME", std::nullopt);
        ScopedEnv state("XDG_STATE_HOME", std::nullopt);
        ScopedEnv desk("XDG_DESKTOP_DIR", std::nullopt);
        EXPECT_EQ(Paths::home(), "/home/tester");
        EXPECT_EQ(Paths::userApplicationSupport(), "/home/tester/.local/share");
        EXPECT_EQ(Paths::userDiagnosticReports(), "/home/tester/.local/state/DiagnosticReports");
        EXPECT_EQ(Paths::desktop(), "/home/tester/Desktop");
    }
    {
        ScopedEnv data("XDG_DATA_HOME", "/x/data");
        ScopedEnv state("XDG_STATE_HOME", "/x/state");
        ScopedEnv desk("XDG_DESKTOP_DIR", "/x/Schreibtisch");
        EXPECT_EQ(Paths::userApplicationSupport(), "/x/data");
        EXPECT_EQ(Paths::userDiagnosticReports(), "/x/state/DiagnosticReports");
        EXPECT_EQ(Paths::desktop(), "/x/Schreibtisch");
    }
    // Relative XDG values are invalid and ignored.
    ScopedEnv data("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(Paths::userApplicationSupport(), "/home/tester/.local/share");
    // User folders are the user's own, not under the test root.
    Paths::setRoot("/tmp/someroot");
    EXPECT_EQ(Paths::userApplicationSupport(), "/home/tester/.local/share");
}

// With HOME unset, home() must equal the password-database entry for the real user id, with
// trailing slashes trimmed the same way the expected value is trimmed here.
TEST_F(PathsTest, HomeFallsBackToThePasswordDatabase) {
    ScopedEnv home("HOME", std::nullopt);
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    std::string expected = pw->pw_dir;
    while (!expected.empty() && expected.back() == '/')
        expected.pop_back();
    EXPECT_EQ(Paths::home(), expected);
}

// Doubled and trailing slashes in the request are accepted, and the result is checked with stat on
// the plain path. Each failure case returns false: a regular file as an inner component, the file
// itself as the target, and an empty path.
TEST_F(PathsTest, CreateDirectoriesMakesEveryMissingLevel) {
    TempDir root;
    const std::string deep = root.path() + "/a/b//c/";
    ASSERT_TRUE(Paths::createDirectories(deep));
    struct stat st {};
    ASSERT_EQ(::stat((root.path() + "/a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Existing folders are fine.
    EXPECT_TRUE(Paths::createDirectories(root.path() + "/a/b"));
    // A file in the way is a failure, not a silent success.
    std::ofstream(root.path() + "/file") << "x";
    EXPECT_FALSE(Paths::createDirectories(root.path() + "/file/sub"));
    EXPECT_FALSE(Paths::createDirectories(root.path() + "/file"));
    EXPECT_FALSE(Paths::createDirectories(""));
}

}  // namespace
}  // namespace plat
