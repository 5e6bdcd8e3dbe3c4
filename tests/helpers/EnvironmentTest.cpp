#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "plat/bundle.h"
#include "plat/paths.h"
#include "velt/app_support_paths.h"
#include "velt/bundle_version.h"
#include "velt/process_info.h"

namespace {

namespace fs = std::filesystem;

class FilePaths : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/velt-paths-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        root_ = dir;
        if (const char* old = std::getenv("XDG_DATA_HOME")) {
            oldXdg_ = old;
        }
        ::setenv("XDG_DATA_HOME", (root_ / "home/.local/share").c_str(), 1);
        plat::Paths::setRoot(root_.string());
        plat::Bundle::setMain(plat::BundleInfo{"com.orvale.velt.veltd", "1.2", "345", "veltd"});
    }
    void TearDown() override {
        plat::Paths::setRoot(std::nullopt);
        if (oldXdg_) {
            ::setenv("XDG_DATA_HOME", oldXdg_->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        fs::remove_all(root_);
    }

    fs::path root_;
    std::optional<std::string> oldXdg_;
};

TEST_F(FilePaths, FoldersAreNamedAfterTheBundleIdentifierAndCreated) {
    const std::string user = velt::userAppSupportPath();
    EXPECT_EQ(user, (root_ / "home/.local/share/com.orvale.velt.veltd").string());
    EXPECT_TRUE(fs::is_directory(user));

    const std::string system = velt::systemAppSupportPath();
    EXPECT_EQ(system, (root_ / "var/lib/com.orvale.velt.veltd").string());
    EXPECT_TRUE(fs::is_directory(system));

    // Asking again with the folder present is harmless.
    EXPECT_EQ(velt::userAppSupportPath(), user);
}

TEST_F(FilePaths, BundleVersionsComeFromTheMainBundle) {
    EXPECT_EQ(velt::version(), "1.2");
    EXPECT_EQ(velt::build(), "345");
    const plat::BundleInfo other{"x", "9.9", "1", "x"};
    EXPECT_EQ(velt::version(other), "9.9");
    EXPECT_EQ(velt::build(other), "1");
}

TEST(ProcessInfo, TestsRunningFollowsTheEnvironmentVariable) {
    ::unsetenv("XCTestConfigurationFilePath");
    EXPECT_FALSE(velt::areTestsRunning());
    ::setenv("XCTestConfigurationFilePath", "/tmp/x.xctestconfiguration", 1);
    EXPECT_TRUE(velt::areTestsRunning());
    ::unsetenv("XCTestConfigurationFilePath");
}

}  // namespace
