/*
 * The file helpers here read a whole file or split text into lines without trailing newlines.
 * TempEnvironment points the path root, XDG_DATA_HOME and VELT_ASL_DB into a fresh mkdtemp folder.
 * LoggerTest holds it as a member, so those paths are in place before SetUp and before any Logger
 * made in a test. SetUp fixes the main bundle and version 10.15.7 and installs the capture sink,
 * remembering the sink it replaced so that TearDown can put it back.
 */
#pragma once
// A temporary root, user data folder and legacy store, a capture sink and a chosen system version,
// all restored when the test ends.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "plat/bundle.h"
#include "plat/paths.h"
#include "plat/system_info.h"
#include "plat/system_log.h"

namespace logger_test {

// For a missing file nothing is streamed, so the result is an empty string.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// getline drops each '\n', and a final line without one still counts. Empty text gives no lines,
// so "a\nb\n" yields {"a", "b"}.
inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline bool exists(const std::string& path) {
    return std::filesystem::exists(path);
}

class TempEnvironment {
  public:
    TempEnvironment() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "logger.XXXXXX").string();
        // The result of mkdtemp is not checked here. On failure dir_ would hold a null result
        // instead of the folder.
        dir_ = ::mkdtemp(tmpl.data());
        plat::Paths::setRoot(dir_ + "/root");
        ::setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
        ::setenv("VELT_ASL_DB", (dir_ + "/root/var/log/velt-asl.db").c_str(), 1);
    }
    ~TempEnvironment() {
        ::unsetenv("VELT_ASL_DB");
        ::unsetenv("XDG_DATA_HOME");
        // nullopt clears the root override before the folder is deleted, so no later path points
        // into a removed tree.
        plat::Paths::setRoot(std::nullopt);
        std::filesystem::remove_all(dir_);
    }
    const std::string& dir() const { return dir_; }
    std::string root() const { return dir_ + "/root"; }
    std::string data() const { return dir_ + "/data"; }

  private:
    std::string dir_;
};

inline constexpr const char* kVeltdIdentifier = "com.orvale.velt.veltd";

class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only loggers created after useVersion see the new version, so a test can build a modern
        // and a legacy logger side by side.
        plat::Bundle::setMain({kVeltdIdentifier, "1.0", "100", "veltd"});
        plat::SystemInfo::setVersion(plat::OSVersion{10, 15, 7});
        // setSink hands back the sink it replaced, and TearDown reinstalls that one.
        previousSink_ = plat::SystemLog::setSink(sink);
    }
    void TearDown() override {
        plat::SystemLog::setSink(previousSink_);
        plat::SystemInfo::setVersion(std::nullopt);
    }
    void useVersion(long major, long minor, long patch = 0) {
        plat::SystemInfo::setVersion(plat::OSVersion{major, minor, patch});
    }
    void useSink(std::shared_ptr<plat::CaptureSink> replacement) {
        sink = std::move(replacement);
        // The sink member is replaced as well as installed, so sink->records() in the test reads
        // the sink now in use.
        plat::SystemLog::setSink(sink);
    }

    TempEnvironment env;
    // With both arguments true, debug and info records are captured. The tests that pass false for
    // either one show those records being discarded.
    std::shared_ptr<plat::CaptureSink> sink = std::make_shared<plat::CaptureSink>(true, true);

  private:
    std::shared_ptr<plat::SystemLogSink> previousSink_;
};

}  // namespace logger_test
