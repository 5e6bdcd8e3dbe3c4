// The framework's diagnostics logger and its facade: what reaches the system log, what reaches
// "diagnostics.logs", and that the file survives a restart.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <algorithm>
#include "plat/system_info.h"
#include "plat/system_log.h"
#include "qlnkit/QLKLogger.h"
#include "testsupport/log_capture.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace velt {
namespace {

// Tests the diagnostics logger both through the QLKLogger facade and as HVLogger instances,
// checking which entries reach the system log (collected by a capture sink) and which reach a log
// file. The suite points XDG_DATA_HOME at one temporary folder, so the shared logger's default
// file lands there for the whole run. Each fixture counts the shared file's lines when it is
// built, so a test can check only the lines it added. readFile and messages read the files back,
// and messages strips each line's timestamp. Other tests give HVLogger its own file path to check
// appending across instances, a replaced system-log handle, and legacy mode.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The message part of each line of a log file (after "yyyy-MM-dd HH:mm:ss +zzzz ").
std::vector<std::string> messages(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        // The prefix is 10 date characters, a space, 8 time characters, a space, 5 zone characters
        // and a space: 26 in all. A line of 26 characters or fewer is kept whole.
        out.push_back(line.size() > 26 ? line.substr(26) : line);
    }
    return out;
}

// The shared logger is made once per process, so its folder lives as long as the suite.
class FrameworkLogging : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The shared logger is made only once, so the variable is set here, before any test can
        // create it. The third argument 1 overwrites any value the environment already had. The
        // folder is freed in TearDownTestSuite.
        suiteHome = new testsupport::TempDir("quillon-hvlogger");
        ::setenv("XDG_DATA_HOME", (*suiteHome / "data").c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete suiteHome;
        ::unsetenv("XDG_DATA_HOME");
    }
    // Lines the shared logger wrote since the test began.
    std::vector<std::string> newSharedLines() const {
        auto lines = messages(HVLogger::defaultLogsPath());
        // std::min clamps the skip to the current line count, so a file now shorter than the count
        // taken at the start gives an empty result instead of an iterator past the end.
        return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(before, lines.size())),
                lines.end()};
    }

    static inline testsupport::TempDir* suiteHome = nullptr;
    // This is valid because SetUpTestSuite always runs before any fixture of the suite is
    // constructed.
    const testsupport::TempDir& home = *suiteHome;
    // Member initializers run when the fixture is constructed, before the test body, so this
    // counts only lines that were already in the file.
    std::size_t before = messages(HVLogger::defaultLogsPath()).size();
    testsupport::ScopedLogCapture capture{true};
};

TEST_F(FrameworkLogging, TheFacadeWritesClassAndTextAndKeepsDebugOutOfTheFile) {
    const std::string file = HVLogger::defaultLogsPath();
    EXPECT_EQ(file, home / "data/HVDiagnostics/diagnostics.logs");
    // Debug goes to the system log but not the file. The error's format-like text "%@ %d {}" must
    // pass through literally. Type 7 and the info entry with no text must produce nothing
    // anywhere.
    QLKLogger::logOfType(QLKLogger::kDebug, "A", "b");
    QLKLogger::logOfType(QLKLogger::kError, "QLKAPIManager", "failed %@ %d {}");
    QLKLogger::logOfType(7, "A", "never");
    QLKLogger::logOfType(QLKLogger::kInfo, "A", std::nullopt);
    QLKLogger::logOfType(QLKLogger::kWarning, "QLKRSAKeyPair", "w");
    QLKLogger::logOfType(QLKLogger::kInfo, "StatusWindowController", "i");

    const auto records = capture.sink().records();
    // The four records are the debug, error, warning and final info entries, in that order. The
    // unknown type and the missing text add none.
    ASSERT_EQ(records.size(), 4u);
    const auto& debug = records[0];
    EXPECT_EQ(debug.message, "A: b");
    EXPECT_EQ(debug.type, plat::LogType::Debug);
    EXPECT_EQ(debug.subsystem, "com.halvard.app.diagnostics");
    EXPECT_EQ(debug.category, "Application");
    // Error entries reach the system log as Fault.
    EXPECT_EQ(records[1].type, plat::LogType::Fault);
    EXPECT_EQ(newSharedLines(),
              (std::vector<std::string>{"QLKAPIManager: failed %@ %d {}", "QLKRSAKeyPair: w",
                                        "StatusWindowController: i"}));
}

TEST_F(FrameworkLogging, LogErrorJoinsDescriptionAndUserInformation) {
    // This is a byte length, so the substr below keeps only what the three calls appended.
    const std::size_t size = readFile(HVLogger::defaultLogsPath()).size();
    QLKLogger::logError(std::nullopt);
    // The first error carries a localized description and the second does not, so the second gets
    // the default text built from its domain "D" and code 4. logError(std::nullopt) logs nothing.
    QLKLogger::logError(plat::Error("D", 3, {{plat::kLocalizedDescriptionKey, "It broke"}}));
    QLKLogger::logError(plat::Error("D", 4));
    const std::string added = readFile(HVLogger::defaultLogsPath()).substr(size);
    const std::string userInfo =
        plat::Value(plat::Value::Dict{{plat::kLocalizedDescriptionKey, "It broke"}}).description();
    // One line: the user information's line breaks are escaped as every logged text's are.
    EXPECT_NE(added.find(" Error: It brokeUserInfo: " + plat::printableLogText(userInfo) + "\n"),
              std::string::npos)
        << added;
    EXPECT_NE(added.find(" Error: The operation couldn’t be completed. (D error 4.)\n"),
              std::string::npos)
        << added;
    // Two records, one for each real error. The nullopt call adds none.
    EXPECT_EQ(capture.sink().records().size(), 2u);
}

TEST_F(FrameworkLogging, TheFileGrowsAcrossRunsAndAppendToLogNoWritesNothing) {
    const std::string file = home / "restarted.logs";
    // Each temporary logger opens the same path, so the second run appends to the first. The third
    // logger's false argument keeps its entry out of the file, but the entry still reaches the
    // system log.
    HVLogger("s", "c", file, true).error("first run");
    HVLogger("s", "c", file, true).warning("second run");
    HVLogger("s", "c", file, false).error("not in the file");
    EXPECT_EQ(messages(file), (std::vector<std::string>{"first run", "second run"}));
    EXPECT_TRUE(capture.logged("not in the file"));
}

TEST_F(FrameworkLogging, TheApplicationsHandleTakesOverTheSystemLog) {
    const std::string file = home / "handle.logs";
    HVLogger logger("s", "c", file, true);
    // Once a handle is set, records carry its subsystem and category in place of the ones given to
    // the constructor.
    logger.setOsLogger(std::make_shared<plat::SystemLog::Handle>("Quillon", "Diagnostics"));
    logger.info("after");
    const auto records = capture.sink().records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().subsystem, "Quillon");
    EXPECT_EQ(records.back().category, "Diagnostics");
    EXPECT_EQ(messages(file), std::vector<std::string>{"after"});
}

TEST_F(FrameworkLogging, TheLegacyModeWritesNoFile) {
    // Version 10.11.6 puts the logger in legacy mode. VELT_ASL_DB is redirected into the temporary
    // folder for the scope of the test.
    plat::SystemInfo::setVersion(plat::OSVersion{10, 11, 6});
    testsupport::ScopedEnv asl("VELT_ASL_DB", home / "asl.db");
    const std::string file = home / "legacy.logs";
    {
        // The inner scope destroys the logger before the version is reset and the file is read.
        HVLogger logger("s", "c", file, true);
        EXPECT_FALSE(logger.modernLogging());
        logger.error("legacy");
    }
    plat::SystemInfo::setVersion(std::nullopt);
    // readFile gives an empty string for a missing file, so this passes whether the file was never
    // made or left empty.
    EXPECT_EQ(readFile(file), "");
}

}  // namespace
}  // namespace velt
