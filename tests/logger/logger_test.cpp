// Logger instances built whole inside a temporary tree, with a capture sink for the system log
// and the legacy store in a temporary SQLite file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <set>
#include <thread>

#include "logger_fixture.h"
#include "velt/Logger.h"

using logger_test::exists;
using logger_test::linesOf;
using logger_test::LoggerTest;
using logger_test::readFile;
using plat::LogType;
using velt::Logger;

namespace {

// Group 1 is the local timestamp with its numeric zone, and group 2 is everything after the single
// space that follows it. For a line "stamp hello", m[2] is "hello".
const std::regex kFileLine(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4}) (.*))");

// The message parts of the file's lines, in order.
std::vector<std::string> messagesIn(const std::string& path) {
    std::vector<std::string> messages;
    for (const auto& line : linesOf(readFile(path))) {
        std::smatch m;
        // Lines that do not match are kept with a prefix instead of being dropped, so a comparison
        // still sees them. The pre-written "earlier" line in the append test shows up this way.
        messages.push_back(std::regex_match(line, m, kFileLine) ? m[2].str()
                                                                : "<malformed> " + line);
    }
    return messages;
}

std::string veltdLogPath(const logger_test::TempEnvironment& env) {
    return env.root() + "/var/lib/com.orvale.velt.veltd/veltd.log";
}

// Sets TZ for the scope of the object.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* tz) {
        // The old TZ, if any, is kept for the destructor. tzset makes the C time functions reread
        // TZ, and without it the change might not apply.
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    std::optional<std::string> old_;
};

}  // namespace

// ---- Paths and files ----

TEST_F(LoggerTest, LogFilesLiveInTheFoldersOfTheRunningProgramWhichAreCreated) {
    // Every path resolves under the temporary data folder or root set by TempEnvironment.
    EXPECT_EQ(Logger::agentLogsURLPath(), env.data() + "/com.orvale.velt.veltd/Velt.log");
    EXPECT_EQ(Logger::veltdLogsURLPath(), veltdLogPath(env));
    EXPECT_EQ(Logger::veltvpnLogsURLPath(),
              env.root() + "/var/lib/com.orvale.velt.veltd/veltvpn.log");
    EXPECT_EQ(Logger::veltproxydLogsURLPath(), env.root() + "/var/cache/Velt/veltproxyd.log");
    // Only the path functions were called before these checks, so they are the ones that created
    // the folders.
    EXPECT_TRUE(exists(env.data() + "/com.orvale.velt.veltd"));
    EXPECT_TRUE(exists(env.root() + "/var/lib/com.orvale.velt.veltd"));
    EXPECT_TRUE(exists(env.root() + "/var/cache/Velt"));
}

struct FacilityRow {
    const char* name;
    // make points at one of the static factories, and file points at the path function whose
    // result that factory's logger is expected to report as logsURL.
    std::unique_ptr<Logger> (*make)();
    const char* facility;
    std::string (*file)();
};

class FacilityInitialiser : public LoggerTest, public ::testing::WithParamInterface<FacilityRow> {};

TEST_P(FacilityInitialiser, UsesItsFacilityAndFile) {
    const auto& row = GetParam();
    const auto logger = row.make();
    const std::string file = row.file();
    EXPECT_EQ(logger->facility(), row.facility);
    EXPECT_EQ(logger->logsURL(), file);
    EXPECT_TRUE(logger->modernLogging());
    EXPECT_TRUE(logger->hasFileHandle());
    // The file holds exactly this one message afterwards, so a factory-made logger starts from an
    // empty file.
    logger->notice("hello from {}", row.facility);
    EXPECT_EQ(messagesIn(file),
              std::vector<std::string>{std::string("hello from ") + row.facility});
}

INSTANTIATE_TEST_SUITE_P(
    Facilities, FacilityInitialiser,
    ::testing::Values(FacilityRow{"Velt", &Logger::initWithVeltFacility, "com.orvale.velt",
                                  &Logger::agentLogsURLPath},
                      FacilityRow{"VeltD", &Logger::initWithVeltDFacility, "com.orvale.velt.veltd",
                                  &Logger::veltdLogsURLPath},
                      FacilityRow{"VeltVPN", &Logger::initWithVeltVPNFacility,
                                  "com.orvale.velt.veltvpn", &Logger::veltvpnLogsURLPath},
                      FacilityRow{"VeltProxyD", &Logger::initWithVeltProxyDFacility,
                                  "com.orvale.velt.veltproxyd", &Logger::veltproxydLogsURLPath}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoggerTest, ARestartEmptiesTheFile) {
    {
        // The inner scope destroys the first logger before the second is created, which models a
        // restart.
        auto first = Logger::initWithVeltDFacility();
        first->info("first run");
    }
    auto second = Logger::initWithVeltDFacility();
    second->info("second run");
    // Creating the second logger emptied the file, so only its line is left.
    EXPECT_EQ(messagesIn(veltdLogPath(env)), std::vector<std::string>{"second run"});
}

TEST_F(LoggerTest, ASecondLiveInstanceDoesNotDeleteTheFirstOnesFile) {
    auto first = Logger::initWithVeltDFacility();
    first->info("a1");
    // Here the first logger is still alive when the second is created. All three lines are
    // expected in the one file, in the order they were written.
    auto second = Logger::initWithVeltDFacility();
    second->info("b1");
    first->info("a2");
    EXPECT_EQ(messagesIn(veltdLogPath(env)), (std::vector<std::string>{"a1", "b1", "a2"}));
}

TEST_F(LoggerTest, FileLinesCarryTheLocalTimeAndZoneThenTheMessage) {
    ScopedTimeZone zone("XYZ-3");  // three hours east of UTC, no daylight saving
    Logger logger("com.orvale.velt", env.dir() + "/t.log");
    // The stamp can fall in any second between before and after, so one expected line is built for
    // each such second.
    const std::time_t before = std::time(nullptr);
    logger.info("hello {}", "world");
    const std::time_t after = std::time(nullptr);

    const std::string text = readFile(env.dir() + "/t.log");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::set<std::string> expected;
    for (std::time_t t = before; t <= after; ++t) {
        // Adding three hours and formatting with gmtime_r gives the wall time under XYZ-3 without
        // calling localtime. For example, t of 0 becomes 03:00:00 with the zone +0300.
        const std::time_t shifted = t + 3 * 3600;
        std::tm tm{};
        ::gmtime_r(&shifted, &tm);
        char stamp[64];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S +0300", &tm);
        expected.insert(std::string(stamp) + " hello world\n");
    }
    // Exactly one candidate must equal the whole file, which shows a single line with its trailing
    // newline.
    EXPECT_EQ(expected.count(text), 1u) << text;
}

// A path or host with line breaks cannot forge lines: a message is one line, its breaks escaped.
TEST_F(LoggerTest, AMessageWithLineBreaksStaysOneLine) {
    Logger logger("com.orvale.velt", env.dir() + "/t.log");
    // Each CR and LF is written as a backslash and a letter, so the file keeps one line and "\r\n"
    // becomes four characters.
    logger.notice("first\nsecond\r\nthird");
    const auto lines = linesOf(readFile(env.dir() + "/t.log"));
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kFileLine)) << lines[0];
    EXPECT_EQ(m[2].str(), "first\\nsecond\\r\\nthird");
}

// ---- Levels and the system log ----

TEST_F(LoggerTest, LevelValuesFollowTheMode) {
    using L = Logger::Level;
    const L levels[] = {L::Debug, L::Info, L::Notice, L::Warning, L::Error};
    // These are the values levelValue must return for each level in each mode, in the order of
    // levels.
    const int modern[] = {2, 1, 0, 16, 17};
    const int legacy[] = {7, 6, 5, 4, 3};
    Logger modernLogger("f", env.dir() + "/m.log");
    // modernLogger was built under 10.15.7 before this call, so the mode is fixed when a logger is
    // constructed.
    useVersion(10, 11);
    Logger legacyLogger("f", env.dir() + "/l.log");
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(modernLogger.levelValue(levels[i]), modern[i]) << i;
        EXPECT_EQ(legacyLogger.levelValue(levels[i]), legacy[i]) << i;
    }
}

TEST_F(LoggerTest, EachLevelReachesTheSystemLogWithItsTypeAndAllButDebugReachTheFile) {
    Logger logger("com.orvale.velt.veltd", env.dir() + "/t.log");
    logger.debug("d");
    logger.info("i");
    logger.notice("n");
    logger.warning("w");
    logger.error("e");
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 5u);
    // Notice maps to Default, warning to Error and error to Fault.
    const std::pair<LogType, const char*> expected[] = {{LogType::Debug, "d"},
                                                        {LogType::Info, "i"},
                                                        {LogType::Default, "n"},
                                                        {LogType::Error, "w"},
                                                        {LogType::Fault, "e"}};
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].type, expected[i].first) << i;
        EXPECT_EQ(records[i].message, expected[i].second) << i;
        EXPECT_EQ(records[i].subsystem, "com.orvale.velt.veltd");
        EXPECT_EQ(records[i].category, "velt");
    }
    // Debug reached the sink but not the file.
    EXPECT_EQ(messagesIn(env.dir() + "/t.log"), (std::vector<std::string>{"i", "n", "w", "e"}));
}

TEST_F(LoggerTest, DebugNeverReachesTheFileAndTheSystemLogOnlyWhenEnabled) {
    // This sink discards debug records.
    useSink(std::make_shared<plat::CaptureSink>(false, true));
    Logger logger("com.orvale.velt", env.dir() + "/t.log");
    logger.debug("hidden");
    // logLevel is given 2 directly, which LevelValuesFollowTheMode shows as the modern Debug
    // value, so it is dropped in the same way.
    logger.logLevel(2, "explicit debug");
    EXPECT_TRUE(sink->records().empty());
    EXPECT_TRUE(messagesIn(env.dir() + "/t.log").empty());
}

TEST_F(LoggerTest, InfoReachesTheFileEvenWhenTheSystemLogDiscardsIt) {
    // This sink discards both debug and info, yet the file still gets the info line.
    useSink(std::make_shared<plat::CaptureSink>(false, false));
    Logger logger("com.orvale.velt", env.dir() + "/t.log");
    logger.info("kept in the file");
    EXPECT_TRUE(sink->records().empty());
    EXPECT_EQ(messagesIn(env.dir() + "/t.log"), std::vector<std::string>{"kept in the file"});
}

TEST_F(LoggerTest, FormatArgumentsAreNeverInterpretedAsFormat) {
    Logger logger("com.orvale.velt", env.dir() + "/t.log");
    // The single argument contains braces and printf-style specifiers, and it must come out
    // exactly as given.
    logger.info("{}", "100% {} %s %n");
    EXPECT_EQ(messagesIn(env.dir() + "/t.log"), std::vector<std::string>{"100% {} %s %n"});
}

// ---- Concurrency ----

TEST_F(LoggerTest, ConcurrentAppendsFromEightThreadsLoseAndTearNoLine) {
    Logger logger("com.orvale.velt", env.dir() + "/t.log");
    constexpr int kThreads = 8;
    constexpr int kLines = 1000;
    // Each message carries 300 x characters, so a line torn or interleaved by another thread would
    // fail the regex or the length check.
    const std::string padding(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                // t is a single digit because kThreads is 8, which lets the body regex use T(\d).
                logger.info("T{} L{} {}", t, i, padding);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto messages = messagesIn(env.dir() + "/t.log");
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(kThreads * kLines));
    const std::regex body(R"(T(\d) L(\d+) (x+))");
    std::set<std::pair<int, int>> seen;
    std::vector<int> lastOfThread(kThreads, -1);
    for (const auto& message : messages) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(message, m, body)) << message.substr(0, 80);
        // Exactly 300 x's means no other line's text was spliced into this one.
        ASSERT_EQ(m[3].length(), static_cast<long>(padding.size()));
        const int t = std::stoi(m[1].str());
        const int i = std::stoi(m[2].str());
        EXPECT_TRUE(seen.insert({t, i}).second) << "duplicate T" << t << " L" << i;
        // Threads may interleave freely, but the lines of any one thread must keep their
        // increasing order.
        EXPECT_GT(i, lastOfThread[t]) << "a thread's lines out of order";
        lastOfThread[t] = i;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

// ---- File failures ----

TEST_F(LoggerTest, AnUncreatableFileIsNoticedOnceAndLaterAppendsReportSuccess) {
    // The parent folder does not exist, so opening the file fails with ENOENT.
    const std::string path = env.dir() + "/missing-folder/t.log";
    Logger logger("com.orvale.velt", path);
    EXPECT_FALSE(logger.hasFileHandle());
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, LogType::Default);
    // The open failure is reported once, at Default type, as "Log file <path> error: " followed by
    // the system's error text.
    EXPECT_EQ(records[0].message, "Log file " + path + " error: No such file or directory");
    // With no file handle, appendToLog still answers true, and no later call reports the failure
    // again.
    EXPECT_TRUE(logger.appendToLog("nowhere"));
    logger.error("still reaches the system log");
    // The error still goes to the system log, which makes two records in all.
    EXPECT_EQ(sink->records().size(), 2u);
    EXPECT_FALSE(exists(path));
}

TEST_F(LoggerTest, AFailedWriteLosesTheLineAndAnswersFalse) {
    Logger logger("com.orvale.velt", "/dev/full");  // every write fails with ENOSPC
    ASSERT_TRUE(logger.hasFileHandle());
    // A write error makes appendToLog answer false, and the line is not retried.
    EXPECT_FALSE(logger.appendToLog("lost"));
    logger.warning("also lost, but reaches the system log");
    // Only the warning reached the sink, so a failed write adds no record of its own, unlike the
    // failed open.
    EXPECT_EQ(sink->records().size(), 1u);
}

TEST_F(LoggerTest, AnExistingFileIsAppendedToByTheDesignatedInitialiser) {
    const std::string path = env.dir() + "/t.log";
    { std::ofstream(path) << "earlier\n"; }
    Logger logger("com.orvale.velt", path);
    logger.info("later");
    // The earlier line has no timestamp, so messagesIn marks it as malformed.
    EXPECT_EQ(messagesIn(path), (std::vector<std::string>{"<malformed> earlier", "later"}));
}

// ---- Mode ----

struct VersionCase {
    const char* name;
    plat::OSVersion version;
    bool modern;
};
void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.name;
}

class LoggerMode : public LoggerTest, public ::testing::WithParamInterface<VersionCase> {};

// Mode is modern from 10.12 on, comparing major before minor. In legacy mode there is no logsURL
// and no file is created at the given path.
TEST_P(LoggerMode, IsModernFromVersion10_12OnComparedAsAWhole) {
    plat::SystemInfo::setVersion(GetParam().version);
    const std::string path = env.dir() + "/t.log";
    Logger logger("com.orvale.velt", path);
    EXPECT_EQ(logger.modernLogging(), GetParam().modern);
    EXPECT_EQ(logger.logsURL().has_value(), GetParam().modern);
    EXPECT_EQ(exists(path), GetParam().modern);
}

INSTANTIATE_TEST_SUITE_P(Versions, LoggerMode,
                         ::testing::Values(VersionCase{"v10_11", {10, 11, 6}, false},
                                           VersionCase{"v10_12", {10, 12, 0}, true},
                                           VersionCase{"v10_15", {10, 15, 7}, true},
                                           // The minor component alone would make these legacy.
                                           VersionCase{"v11_0", {11, 0, 1}, true},
                                           VersionCase{"v12_3", {12, 3, 0}, true},
                                           VersionCase{"v9_12", {9, 12, 0}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoggerTest, TheModernModeAnswersNoToEveryLegacyOperation) {
    Logger logger("com.orvale.velt", env.dir() + "/t.log");
    // Each legacy operation answers false or nullopt in modern mode.
    EXPECT_FALSE(logger.setValue("x", "Key"));
    EXPECT_FALSE(logger.setIntValue(501, "ReadUID"));
    EXPECT_FALSE(logger.copyMsg().has_value());
    EXPECT_FALSE(logger.messagesFromDate(0).has_value());
    EXPECT_FALSE(logger.messagesFromDate(0, 3).has_value());
    EXPECT_FALSE(logger.formatMessage({{"Time", "0"}}).has_value());
    logger.setFilter(63);
    logger.info("still logged");
    // setFilter had no effect on modern logging, so the info record still arrived.
    EXPECT_EQ(sink->records().size(), 1u);
}

// ---- Legacy mode ----

class LegacyLoggerTest : public LoggerTest {
  protected:
    void SetUp() override {
        LoggerTest::SetUp();
        // The base SetUp runs first, and this version then overrides its 10.15.7, so every logger
        // in these tests is legacy.
        useVersion(10, 11, 6);
    }
};

TEST_F(LegacyLoggerTest, RemovesTheFileAndWritesNone) {
    const std::string path = Logger::veltdLogsURLPath();
    { std::ofstream(path) << "from an earlier run\n"; }
    auto logger = Logger::initWithVeltDFacility();
    logger->error("to the legacy log");
    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(logger->modernLogging());
    EXPECT_FALSE(logger->logsURL().has_value());
    EXPECT_FALSE(logger->hasFileHandle());
    // With no file, appendToLog answers true.
    EXPECT_TRUE(logger->appendToLog("no file"));
    EXPECT_TRUE(sink->records().empty());  // the unified log is not used
}

TEST_F(LegacyLoggerTest, TheTemplateCarriesFacilityAndTheRealUserId) {
    // An empty path is enough, since legacy mode opens no file.
    Logger logger("com.orvale.velt.veltvpn", "");
    const auto msg = logger.copyMsg();
    ASSERT_TRUE(msg.has_value());
    // A new logger's template holds just its facility and the real user id as a decimal string.
    EXPECT_EQ(*msg, (plat::LegacyMessage{{"Facility", "com.orvale.velt.veltvpn"},
                                         {"ReadUID", std::to_string(::getuid())}}));
    // setIntValue stores the number as a decimal string, so -501 reads back as "-501".
    EXPECT_TRUE(logger.setIntValue(-501, "ReadUID"));
    EXPECT_TRUE(logger.setValue("v", "Extra"));
    EXPECT_EQ(logger.copyMsg()->at("ReadUID"), "-501");
    logger.notice("tagged");
    // The search reads the legacy store at VELT_ASL_DB in the temporary tree. The stored message
    // has the template fields, the text, and Level "5", the legacy Notice value from
    // LevelValuesFollowTheMode.
    const auto stored = plat::LegacyLogClient("x", "y").search({{"Extra", "v"}});
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].at("ReadUID"), "-501");
    EXPECT_EQ(stored[0].at("Level"), "5");
    EXPECT_EQ(stored[0].at("Message"), "tagged");
}

TEST_F(LegacyLoggerTest, MessagesFromDateHonoursTheLimitAndTheFacility) {
    // start is taken in whole seconds before any logging, so every message below is at or after
    // it.
    const double start = static_cast<double>(std::time(nullptr));
    auto logger = Logger::initWithVeltDFacility();
    // other writes to the same store under a different facility, and its messages must not appear
    // in the results.
    Logger other("com.orvale.velt", "");
    for (int i = 0; i < 5; ++i) {
        logger->info("message {}", i);
        other.info("other {}", i);
    }
    // A limit of 3 returns the first three of this facility's messages, oldest first, so numbers
    // 0, 1 and 2.
    const auto three = logger->messagesFromDate(start, 3);
    ASSERT_TRUE(three.has_value());
    ASSERT_EQ(three->size(), 3u);
    // Each result is formatted as a UTC stamp, the facility, the pid in brackets, then the
    // message.
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000 com\.orvale\.velt\.veltd\[)" +
                          std::to_string(::getpid()) + R"(\]: message (\d))");
    for (int i = 0; i < 3; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match((*three)[i], m, line)) << (*three)[i];
        EXPECT_EQ(m[1].str(), std::to_string(i));
    }
    const auto all = logger->messagesFromDate(start);
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 5u);
    EXPECT_NE(all->back().find("message 4"), std::string::npos);
    // A limit of 0 means no limit, so all five come back.
    EXPECT_EQ(logger->messagesFromDate(start, 0)->size(), 5u);
    // A start an hour ahead gives an empty list, not nullopt.
    EXPECT_TRUE(logger->messagesFromDate(start + 3600)->empty());
}

TEST_F(LegacyLoggerTest, TheFilterDropsLevelsAboveNoticeWhenSetTo63) {
    const double start = static_cast<double>(std::time(nullptr));
    Logger logger("com.orvale.velt", "");
    // With the filter at 63, debug and info are not stored and notice and error are, as the two
    // results below show.
    logger.setFilter(63);
    logger.debug("d");
    logger.info("i");
    logger.notice("n");
    logger.error("e");
    const auto messages = logger.messagesFromDate(start);
    ASSERT_EQ(messages->size(), 2u);
    EXPECT_NE((*messages)[0].find(": n"), std::string::npos);
    EXPECT_NE((*messages)[1].find(": e"), std::string::npos);
}

TEST_F(LegacyLoggerTest, FormatMessagePrintsTheDateInUtcWhateverTheLocalZone) {
    ScopedTimeZone zone("XYZ-3");
    Logger logger("com.orvale.velt", "");
    // Time is given in epoch seconds and printed in UTC despite the XYZ-3 zone. The newline in
    // Message stays raw, unlike file lines.
    EXPECT_EQ(logger.formatMessage({{"Time", "1500000000"},
                                    {"Sender", "veltd"},
                                    {"PID", "42"},
                                    {"Message", "up\nand running"}}),
              "2017-07-14 02:40:00 +0000 veltd[42]: up\nand running");
    // Missing fields print as "(null)", and a missing Time prints as time 0.
    EXPECT_EQ(logger.formatMessage({}), "1970-01-01 00:00:00 +0000 (null)[(null)]: (null)");
}

TEST_F(LegacyLoggerTest, EchoToConsoleCopiesEachMessageToStandardError) {
    Logger logger("com.orvale.velt", "");
    const std::string capture = env.dir() + "/stderr";
    // stderr is saved and redirected to a file, then restored before the assertions so that
    // gtest's own output goes to the real stderr.
    const int saved = ::dup(STDERR_FILENO);
    const int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    // Before echo is turned on, nothing goes to stderr.
    logger.info("silent");
    logger.setEchoToConsole(true);
    logger.info("echoed");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fd);
    EXPECT_TRUE(logger.echoToConsole());
    // The echo is the bare message plus a newline, with no timestamp.
    EXPECT_EQ(readFile(capture), "echoed\n");
}

TEST_F(LoggerTest, EchoToConsoleHasNoEffectInTheModernMode) {
    Logger logger("com.orvale.velt", env.dir() + "/t.log");
    // Echo is set before the redirect, yet in modern mode the line reaches only the file.
    logger.setEchoToConsole(true);
    const std::string capture = env.dir() + "/stderr";
    const int saved = ::dup(STDERR_FILENO);
    const int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    logger.info("not echoed");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fd);
    EXPECT_EQ(readFile(capture), "");
    EXPECT_EQ(messagesIn(env.dir() + "/t.log"), std::vector<std::string>{"not echoed"});
}
