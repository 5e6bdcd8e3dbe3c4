/*
 * Checks how plat::Bundle reports its identity and its folders. The main identity starts with an
 * empty identifier and non-empty versions, and setMain() replaces it without invalidating older
 * references. The executable path must match /proc/self/exe. VELT_BUNDLE_ROOT, when set, decides
 * the Contents, MacOS and Resources paths. Without it, the location of the running executable
 * decides them, which the last test proves by running hard-linked or copied duplicates of this
 * program placed inside a temporary Quillon.app tree.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "plat/bundle.h"
#include "plat/task.h"
#include "testsupport/scoped_env.h"

namespace plat {
namespace {

namespace fs = std::filesystem;

TEST(Bundle, MainStartsWithTheProjectVersionAndKeepsEarlierReferencesValid) {
    const BundleInfo& before = Bundle::main();
    EXPECT_EQ(before.identifier, "");
    EXPECT_FALSE(before.shortVersion.empty());
    EXPECT_FALSE(before.version.empty());

    // Changes the process-wide identity; the test after it reads the values it set.
    Bundle::setMain({"com.orvale.velt.veltd", "2.1", "321", "veltd"});
    const BundleInfo& after = Bundle::main();
    EXPECT_EQ(after.identifier, "com.orvale.velt.veltd");
    EXPECT_EQ(after.version, "321");
    // A reference taken before setMain() still reads the identity it referred to.
    EXPECT_EQ(before.identifier, "");
}

TEST(Bundle, ExecutablePathIsThisProgram) {
    const std::string exe = Bundle::executablePath();
    EXPECT_EQ(exe, fs::canonical("/proc/self/exe").string());
    // The program must be built under the name base_tests; the duplicates made below keep that
    // name.
    EXPECT_EQ(fs::path(exe).filename(), "base_tests");
}

TEST(Bundle, OverrideRootGivesTheBundleFolders) {
    testsupport::ScopedEnv env("VELT_BUNDLE_ROOT", "/opt/b/Quillon.app/Contents/");
    // The trailing slash given in the variable is not kept in the returned paths.
    EXPECT_EQ(Bundle::contentsPath(), "/opt/b/Quillon.app/Contents");
    EXPECT_EQ(Bundle::auxiliaryExecutablesPath(), "/opt/b/Quillon.app/Contents/MacOS");
    EXPECT_EQ(Bundle::resourcesPath(), "/opt/b/Quillon.app/Contents/Resources");
}

TEST(Bundle, OutsideABundleThereIsNoContentsPath) {
    testsupport::ScopedEnv env("VELT_BUNDLE_ROOT", std::nullopt);
    if (Bundle::executablePath().find("/Quillon.app/Contents/") != std::string::npos) {
        GTEST_SKIP() << "this copy of the test runs inside a bundle";
    }
    // With the override removed and no bundle around the executable, both paths are std::nullopt.
    EXPECT_EQ(Bundle::contentsPath(), std::nullopt);
    EXPECT_EQ(Bundle::resourcesPath(), std::nullopt);
}

// Runs only in a copy of this program placed inside a bundle tree by the test below (disabled, so
// that the test runner does not list it on its own).
TEST(BundleInside, DISABLED_FindsContentsFromTheExecutableLocation) {
    const char* expected = std::getenv("QUILLON_TEST_EXPECT_CONTENTS");
    if (expected == nullptr) {
        // The skip stops a manual run with disabled tests from failing when there is no expected
        // path to compare with.
        GTEST_SKIP() << "only run from FindsItsBundleFromWhereItLives";
    }
    testsupport::ScopedEnv env("VELT_BUNDLE_ROOT", std::nullopt);
    EXPECT_EQ(Bundle::contentsPath(), std::string(expected));
    EXPECT_EQ(Bundle::resourcesPath(), std::string(expected) + "/Resources");
}

TEST(Bundle, FindsItsBundleFromWhereItLives) {
    // Under the build tree so that a hard link (same file system) usually works.
    const fs::path base = fs::path(QUILLON_BINARY_DIR) / "tests-tmp";
    fs::create_directories(base);
    std::string pattern = (base / "bundle-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so the created folder's name is read back from
    // pattern.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path tree = pattern;
    // The destructor removes the tree even when an ASSERT leaves the test early; the error_code
    // overload keeps it from throwing.
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } cleanup{tree};

    // An executable in either folder must resolve to the same Contents folder.
    for (const char* sub : {"MacOS", "Library/LaunchServices"}) {
        const fs::path dir = tree / "Quillon.app/Contents" / sub;
        fs::create_directories(dir);
        const fs::path copy = dir / "base_tests";
        std::error_code ec;
        fs::create_hard_link("/proc/self/exe", copy, ec);
        if (ec) {
            // When the link cannot be made, a full copy of the resolved executable is used
            // instead.
            fs::copy_file(fs::canonical("/proc/self/exe"), copy, ec);
            ASSERT_FALSE(ec) << ec.message();
        }
        Task task(copy.string(),
                  {"--gtest_also_run_disabled_tests", "--gtest_filter=BundleInside.*"});
        // The environment given to the child carries only the expected path and PATH.
        std::map<std::string, std::string> environment{
            {"QUILLON_TEST_EXPECT_CONTENTS", (tree / "Quillon.app/Contents").string()}};
        if (const char* path = std::getenv("PATH"))
            environment["PATH"] = path;
        task.setEnvironment(environment);
        task.setStandardOutput(Task::Stream::Pipe);
        task.setStandardError(Task::Stream::Pipe);
        std::string error;
        ASSERT_TRUE(task.launch(&error)) << error;
        task.communicate();
        EXPECT_EQ(task.terminationStatus(), 0) << task.standardOutput() << task.standardError();
        // Exit status 0 alone would also pass if the inside test skipped; the PASSED count shows
        // it really ran.
        EXPECT_NE(task.standardOutput().find("[  PASSED  ] 1 test"), std::string::npos)
            << task.standardOutput();
    }
}

}  // namespace
}  // namespace plat
