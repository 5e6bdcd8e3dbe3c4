// The unified-log sinks and the legacy store, against a real datagram socket and a real SQLite
// file inside a temporary root.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "plat/paths.h"
#include "plat/system_log.h"

namespace fs = std::filesystem;
using plat::LegacyLogClient;
using plat::LegacyMessage;
using plat::LegacyQueryOp;
using plat::LogType;

namespace {

// Makes a unique temporary directory, points plat::Paths at it and points VELT_ASL_DB at a store
// under its var/log, which does not exist yet. Every test that owns one starts with an empty store
// and its own /dev/log location.
class TempRoot {
  public:
    TempRoot() {
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable buffer; that is
        // why it is passed as std::string::data().
        std::string tmpl = (fs::temp_directory_path() / "syslog.XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
        plat::Paths::setRoot(path_);
        ::setenv("VELT_ASL_DB", (path_ + "/var/log/velt-asl.db").c_str(), 1);
    }
    // The variable and the root are reset before the tree is deleted, so nothing that runs after
    // this resolves a path into the removed directory.
    ~TempRoot() {
        ::unsetenv("VELT_ASL_DB");
        plat::Paths::setRoot(std::nullopt);
        fs::remove_all(path_);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A datagram server on <root>/dev/log, as syslogd would have.
class DevLogServer {
  public:
    // Binds a Unix datagram socket at <root>/dev/log. A failed bind is recorded in bound_ instead
    // of being thrown, so each test can ASSERT on it before relying on the server.
    explicit DevLogServer(const std::string& root) {
        fs::create_directories(root + "/dev");
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = root + "/dev/log";
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // Inside a fresh TempRoot there is no stale socket file at this path, so bind is expected
        // to succeed.
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~DevLogServer() { ::close(fd_); }
    bool bound() const { return bound_; }

    // The next datagram, or nullopt after the time-out.
    std::optional<std::string> receive(int timeoutMs = 2000) {
        pollfd p{fd_, POLLIN, 0};
        // A return of 0 (time-out) or -1 (error) means no datagram is ready, and both give
        // nullopt.
        if (::poll(&p, 1, timeoutMs) != 1) {
            return std::nullopt;
        }
        char buffer[65536];
        // recv takes one whole datagram per call. A datagram longer than the 64 KiB buffer would
        // be cut and the rest lost, as datagram sockets do.
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) {
            return std::nullopt;
        }
        // A zero-length datagram gives an empty string, not nullopt.
        return std::string(buffer, static_cast<std::size_t>(n));
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace

// One row per log type: the name labels the test, and the expected priority is the LOG_USER
// facility (8) plus the syslog severity.
struct PriorityCase {
    const char* name;
    LogType type;
    int priority;  // LOG_USER | severity
};

// Makes gtest print just the case name in failure output.
void PrintTo(const PriorityCase& c, std::ostream* os) {
    *os << c.name;
}

class SyslogSinkPriority : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(SyslogSinkPriority, SendsOneTaggedDatagramWithThePriorityOfItsType) {
    TempRoot root;
    DevLogServer server(root.path());
    ASSERT_TRUE(server.bound());
    ::setenv("VELT_LOG_DEBUG", "1", 1);
    plat::SyslogSink sink;
    // Debug is filtered out unless VELT_LOG_DEBUG is set, so the variable is set around this
    // write. The sink sends the newline raw; escaping happens at the Handle level, as
    // AHandleLogsEveryMessageAsOnePrintableLine shows.
    sink.write({"com.orvale.velt.veltd", "velt", GetParam().type, "two\nlines"});
    ::unsetenv("VELT_LOG_DEBUG");
    const auto datagram = server.receive();
    ASSERT_TRUE(datagram.has_value());
    // RFC 3164 layout: <PRI>, then "Mmm dd hh:mm:ss" with a single-digit day padded by a space,
    // then the subsystem as the tag, the pid in brackets, and the message. regex_match must cover
    // the whole datagram, so any trailing newline or extra field fails the test.
    const std::regex rfc3164(
        "<" + std::to_string(GetParam().priority) +
        R"(>[A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d com\.orvale\.velt\.veltd\[)" +
        std::to_string(::getpid()) + R"(\]: two\nlines)");
    EXPECT_TRUE(std::regex_match(*datagram, rfc3164)) << *datagram;
}

// Severities are crit 2, err 3, notice 5, info 6 and debug 7. For example, Default maps to notice,
// so the datagram starts with <13>.
INSTANTIATE_TEST_SUITE_P(Types, SyslogSinkPriority,
                         ::testing::Values(PriorityCase{"Fault", LogType::Fault, 8 + 2},
                                           PriorityCase{"Error", LogType::Error, 8 + 3},
                                           PriorityCase{"Default", LogType::Default, 8 + 5},
                                           PriorityCase{"Info", LogType::Info, 8 + 6},
                                           PriorityCase{"Debug", LogType::Debug, 8 + 7}),
                         [](const auto& info) { return std::string(info.param.name); });

// The sink exists before any socket is bound, so the first write has no listener. The second write
// proves the sink reaches /dev/log once it appears, instead of failing for good.
TEST(SyslogSink, DropsMessagesWhileNoDevLogListensAndSendsOnceOneDoes) {
    TempRoot root;
    plat::SyslogSink sink;
    sink.write({"com.orvale.velt", "velt", LogType::Default, "lost"});
    DevLogServer server(root.path());
    ASSERT_TRUE(server.bound());
    sink.write({"com.orvale.velt", "velt", LogType::Default, "kept"});
    const auto datagram = server.receive();
    ASSERT_TRUE(datagram.has_value());
    EXPECT_NE(datagram->find("]: kept"), std::string::npos) << *datagram;
    // A short wait finds nothing more, so the first message was dropped and not held back for
    // later delivery.
    EXPECT_FALSE(server.receive(100).has_value());
}

// The kernel queues only a handful of datagrams per /dev/log reader. A reader that is behind holds
// a message for a short bound at most; what could not wait is counted, and the count reaches the
// log ahead of the next message that goes out.
TEST(SyslogSink, AFullQueueHoldsTheWriterBrieflyAndWhatItDropsIsCounted) {
    TempRoot root;
    DevLogServer server(root.path());
    ASSERT_TRUE(server.bound());
    // Used when /proc cannot be read or parsed.
    int queueLength = 10;
    if (std::FILE* f = std::fopen("/proc/sys/net/unix/max_dgram_qlen", "r")) {
        if (std::fscanf(f, "%d", &queueLength) != 1) {
            queueLength = 10;
        }
        std::fclose(f);
    }
    // The server reads nothing during the loop, so five times the kernel queue length is sure to
    // overflow it. With a queue length of 10 that is 50 lines.
    const int lines = queueLength * 5;
    plat::SyslogSink sink;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < lines; ++i) {
        sink.write(
            {"com.orvale.velt.veltd", "velt", LogType::Default, "line " + std::to_string(i)});
    }
    // Each line waiting the bound would take lines x 20 ms; a stuck reader held writers for
    // seconds per line before.
    EXPECT_LT(std::chrono::steady_clock::now() - started, plat::SyslogSink::kSendWait * 10);

    int received = 0;
    // Drain until 100 ms pass with no datagram. received counts what the kernel queued plus
    // anything accepted while the writer waited.
    while (server.receive(100)) {
        ++received;
    }
    EXPECT_GE(received, 1);
    // Fewer than all lines arrived, so some must have been dropped.
    EXPECT_LT(received, lines);
    // The drained queue now has room for both datagrams. The drop count is sent first, then
    // "after".
    sink.write({"com.orvale.velt.veltd", "velt", LogType::Default, "after"});
    const auto count = server.receive();
    ASSERT_TRUE(count.has_value());
    // Worked case: with 50 lines and 10 received, the notice must say "40 earlier messages were
    // dropped".
    EXPECT_NE(count->find("]: " + std::to_string(lines - received) +
                          " earlier messages were dropped: the system log did not take them in "
                          "time"),
              std::string::npos)
        << *count;
    const auto after = server.receive();
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(after->find("]: after"), std::string::npos) << *after;
}

// Raw input and the exact text expected after escaping.
struct PrintableCase {
    const char* name;
    std::string text;
    std::string logged;
};

void PrintTo(const PrintableCase& c, std::ostream* os) {
    *os << c.name;
}

class PrintableLogText : public ::testing::TestWithParam<PrintableCase> {};

// The second check requires escaping to be idempotent. Backslashes themselves are therefore left
// alone, which BackslashesStay pins down.
TEST_P(PrintableLogText, EscapesControlCharactersAndIsStable) {
    const auto& c = GetParam();
    const std::string logged = plat::printableLogText(c.text);
    EXPECT_EQ(logged, c.logged);
    EXPECT_EQ(plat::printableLogText(logged), logged);
}

// UTF-8 bytes pass through unchanged. A newline becomes \n, so a message cannot forge a second
// timestamped line. CR and tab get letter escapes, and other controls, including NUL and DEL,
// become lowercase \xNN. The explicit length 13 keeps the embedded NUL in the std::string.
INSTANTIATE_TEST_SUITE_P(
    Texts, PrintableLogText,
    ::testing::Values(
        PrintableCase{"Plain", "veltd started", "veltd started"},
        PrintableCase{"UTF8", "Netzwerk \xc3\xa4 \xe2\x9c\x93", "Netzwerk \xc3\xa4 \xe2\x9c\x93"},
        PrintableCase{"ForgedLine", "/tmp/x\n2024-01-01 00:00:00 +0000 veltd asked to terminate",
                      "/tmp/x\\n2024-01-01 00:00:00 +0000 veltd asked to terminate"},
        PrintableCase{"OtherControls", std::string("a\rb\tc\x1b[2Jd\0e\x7f", 13),
                      "a\\rb\\tc\\x1b[2Jd\\x00e\\x7f"},
        PrintableCase{"BackslashesStay", "C:\\x1b", "C:\\x1b"}),
    [](const auto& info) { return std::string(info.param.name); });

// The input is 16 MiB plus the 13-byte "call failed: " prefix, which is 16777229 bytes. The note
// reports that full length, while the output stays within kMaxLogMessageBytes and keeps the
// original beginning.
TEST(PrintableLogText, AHugeArgumentIsCutAndSaysSo) {
    const std::string huge(16 * 1024 * 1024, 'a');
    const std::string logged = plat::printableLogText("call failed: " + huge);
    EXPECT_LE(logged.size(), plat::kMaxLogMessageBytes);
    EXPECT_EQ(logged.rfind("call failed: aaaa", 0), 0u);
    EXPECT_NE(logged.find("(16777229 bytes in all, cut)"), std::string::npos)
        << logged.substr(8000);
    // Escaping the cut text again must not cut it a second time or add another note.
    EXPECT_EQ(plat::printableLogText(logged), logged);
    // Escapes that grow the text count against the limit too.
    EXPECT_LE(plat::printableLogText(std::string(10000, '\n')).size(), plat::kMaxLogMessageBytes);
}

// Handle::log runs the message through printableLogText before it reaches the sink, so the sink
// receives a single line. The previous sink is put back so other tests do not log into this
// capture.
TEST(SystemLog, AHandleLogsEveryMessageAsOnePrintableLine) {
    auto capture = std::make_shared<plat::CaptureSink>();
    // setSink returns the sink it replaces.
    auto previous = plat::SystemLog::setSink(capture);
    plat::SystemLog::Handle("com.orvale.velt.veltd", "rpc")
        .log(LogType::Error, "refused call of a\nb");
    plat::SystemLog::setSink(previous);
    ASSERT_EQ(capture->records().size(), 1u);
    EXPECT_EQ(capture->records()[0].message, "refused call of a\\nb");
}

TEST(SyslogSink, KeepsDebugOnlyWhenEnabledByTheEnvironment) {
    plat::SyslogSink sink;
    ::unsetenv("VELT_LOG_DEBUG");
    EXPECT_FALSE(sink.isEnabled("com.orvale.velt", LogType::Debug));
    EXPECT_TRUE(sink.isEnabled("com.orvale.velt", LogType::Info));
    ::setenv("VELT_LOG_DEBUG", "1", 1);
    EXPECT_TRUE(sink.isEnabled("com.orvale.velt", LogType::Debug));
    ::unsetenv("VELT_LOG_DEBUG");
}

// The two constructor flags control whether Debug and Info pass. Default and Fault pass either
// way. records() returns writes in order, and clear() empties the list.
TEST(CaptureSink, FiltersDebugAndInfoAsConfiguredAndKeepsRecordsInOrder) {
    plat::CaptureSink quiet(false, false);
    EXPECT_FALSE(quiet.isEnabled("s", LogType::Debug));
    EXPECT_FALSE(quiet.isEnabled("s", LogType::Info));
    EXPECT_TRUE(quiet.isEnabled("s", LogType::Default));
    EXPECT_TRUE(quiet.isEnabled("s", LogType::Fault));
    plat::CaptureSink verbose(true, true);
    EXPECT_TRUE(verbose.isEnabled("s", LogType::Debug));

    verbose.write({"a", "velt", LogType::Info, "one"});
    verbose.write({"b", "velt", LogType::Error, "two"});
    const auto records = verbose.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "one");
    EXPECT_EQ(records[1].subsystem, "b");
    verbose.clear();
    EXPECT_TRUE(verbose.records().empty());
}

TEST(SystemLog, HandlesWriteToTheInstalledSinkAndNullptrRestoresTheDefault) {
    auto capture = std::make_shared<plat::CaptureSink>();
    const auto previous = plat::SystemLog::setSink(capture);
    plat::SystemLog::Handle handle("com.orvale.velt.veltvpn", "velt");
    // A default-constructed CaptureSink rejects Debug, and the Handle asks the installed sink.
    EXPECT_FALSE(handle.isEnabled(LogType::Debug));
    handle.log(LogType::Error, "hello");
    const auto records = capture->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].subsystem, "com.orvale.velt.veltvpn");
    EXPECT_EQ(records[0].category, "velt");
    EXPECT_EQ(records[0].type, LogType::Error);
    EXPECT_EQ(records[0].message, "hello");

    // Passing nullptr installs a SyslogSink as the default and hands back the sink it removed.
    EXPECT_EQ(plat::SystemLog::setSink(nullptr), capture);
    EXPECT_NE(dynamic_cast<plat::SyslogSink*>(plat::SystemLog::sink().get()), nullptr);
    plat::SystemLog::setSink(previous);
}

// ---- Legacy store ----

TEST(LegacyLog, StoresTemplateKeysAndStampsEachRecord) {
    TempRoot root;
    LegacyLogClient client("/usr/lib/velt/com.orvale.velt.veltd", "com.orvale.velt.veltd");
    const auto before = static_cast<long long>(std::time(nullptr));
    // Template keys are stored as given, except Message, which the message argument overrides.
    // Level is stored as the decimal string of the level.
    ASSERT_TRUE(client.log({{"Color", "blue"}, {"Message", "overwritten"}}, 5, "hello"));
    const auto records = client.search({{"Facility", "com.orvale.velt.veltd"}});
    ASSERT_EQ(records.size(), 1u);
    const LegacyMessage& r = records[0];
    EXPECT_EQ(r.at("Color"), "blue");
    EXPECT_EQ(r.at("Message"), "hello");
    EXPECT_EQ(r.at("Sender"), "com.orvale.velt.veltd");
    EXPECT_EQ(r.at("PID"), std::to_string(::getpid()));
    EXPECT_EQ(r.at("Level"), "5");
    // Time is in whole seconds, bracketed by time() reads before and after the write.
    EXPECT_GE(std::stoll(r.at("Time")), before);
    EXPECT_LE(std::stoll(r.at("Time")), static_cast<long long>(std::time(nullptr)));
}

// A Facility in the template replaces the client's facility. A record without one is stored under
// the client's.
TEST(LegacyLog, TheTemplatesFacilityWinsOverTheClients) {
    TempRoot root;
    LegacyLogClient client("ident", "client.facility");
    ASSERT_TRUE(client.log({{"Facility", "template.facility"}}, 3, "x"));
    ASSERT_TRUE(client.log({}, 3, "y"));
    const auto templ = client.search({{"Facility", "template.facility"}});
    const auto own = client.search({{"Facility", "client.facility"}});
    ASSERT_EQ(templ.size(), 1u);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(templ[0].at("Message"), "x");
    EXPECT_EQ(own[0].at("Message"), "y");
}

TEST(LegacyLog, SearchesByEqualityAndNumericLowerBoundOldestFirstWithALimit) {
    TempRoot root;
    LegacyLogClient client("ident", "f");
    for (int i = 0; i < 6; ++i) {
        // "Seq" 8, 9, 10, 11, 12, 13: a text comparison would put "10" before "8".
        ASSERT_TRUE(client.log({{"Seq", std::to_string(8 + i)}}, 5, "m" + std::to_string(i)));
    }
    // GreaterOrEqual compares numerically, so Seq 9 through 13 match, oldest first.
    const auto fromNine =
        client.search({{"Facility", "f"}, {"Seq", "9", LegacyQueryOp::GreaterOrEqual}});
    ASSERT_EQ(fromNine.size(), 5u);
    EXPECT_EQ(fromNine.front().at("Message"), "m1");
    EXPECT_EQ(fromNine.back().at("Message"), "m5");

    // With a bound of 9.5, the matches start at Seq 10 (m2), and the limit of 2 stops after m3.
    const auto limited = client.search({{"Seq", "9.5", LegacyQueryOp::GreaterOrEqual}}, 2);
    ASSERT_EQ(limited.size(), 2u);
    EXPECT_EQ(limited[0].at("Message"), "m2");
    EXPECT_EQ(limited[1].at("Message"), "m3");

    EXPECT_TRUE(client.search({{"Facility", "other"}}).empty());
    // A bound that is not a number matches nothing rather than falling back to a text comparison.
    EXPECT_TRUE(client.search({{"Seq", "nine", LegacyQueryOp::GreaterOrEqual}}).empty());
    EXPECT_EQ(client.search({}).size(), 6u);
}

TEST(LegacyLog, KeysAndValuesAreDataNeverSql) {
    TempRoot root;
    LegacyLogClient client("ident", "f");
    // Used as key, value and message. It must round-trip unchanged, and a count of 2 afterwards
    // shows the table still holds both records.
    const std::string hostile = "x' OR '1'='1'); DROP TABLE records; --";
    ASSERT_TRUE(client.log({{hostile, hostile}}, 5, hostile));
    ASSERT_TRUE(client.log({}, 5, "other"));
    const auto byKey = client.search({{hostile, hostile}});
    ASSERT_EQ(byKey.size(), 1u);
    EXPECT_EQ(byKey[0].at("Message"), hostile);
    // Equality is exact, so a prefix of the stored message matches nothing.
    EXPECT_TRUE(client.search({{"Message", "x' OR '1'='1"}}).empty());
    EXPECT_EQ(client.search({}).size(), 2u);
}

TEST(LegacyLog, TheFilterDropsLevelsWhoseBitIsClear) {
    TempRoot root;
    LegacyLogClient client("ident", "f");
    // Bit n of the filter enables level n, and the default 0xff keeps levels 0 to 7.
    EXPECT_EQ(client.filter(), 0xff);
    client.setFilter(63);  // levels 0-5
    // A level filtered out still counts as success. Only level 8, outside 0 to 7, makes log return
    // false.
    EXPECT_TRUE(client.log({}, 7, "debug"));
    EXPECT_TRUE(client.log({}, 6, "info"));
    EXPECT_TRUE(client.log({}, 5, "notice"));
    EXPECT_TRUE(client.log({}, 3, "error"));
    EXPECT_FALSE(client.log({}, 8, "no such level"));
    const auto records = client.search({});
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].at("Message"), "notice");
    EXPECT_EQ(records[1].at("Message"), "error");
}

TEST(LegacyLog, CreatesTheStoreFolderAndA0644FileWhateverTheUmask) {
    TempRoot root;
    // With a umask of 077 a plain create would give 0600. The test expects 0644, so the store sets
    // its mode explicitly. The client is destroyed before the umask is restored.
    const mode_t old = ::umask(077);
    {
        LegacyLogClient client("ident", "f");
        EXPECT_TRUE(client.log({}, 5, "x"));
    }
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat((root.path() + "/var/log/velt-asl.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(LegacyLog, ReportsFailureWhenTheStoreCannotBeCreated) {
    TempRoot root;
    // A regular file where the folder should be.
    fs::create_directories(root.path() + "/var");
    {
        // Opening with "w" creates an empty regular file, so creating the var/log folder must
        // fail.
        std::FILE* f = std::fopen((root.path() + "/var/log").c_str(), "w");
        std::fclose(f);
    }
    LegacyLogClient client("ident", "f");
    EXPECT_FALSE(client.log({}, 5, "x"));
    // Failure to create the store gives false from log and an empty result from search, not an
    // exception.
    EXPECT_TRUE(client.search({}).empty());
}

// Four threads, each with its own client, write 50 records each. The total must be 200, and each
// writer's records must come back with messages 0 to 49 in order, which relies on search returning
// the oldest first.
TEST(LegacyLog, WritersOnSeparateConnectionsLoseNoRecord) {
    TempRoot root;
    constexpr int kWriters = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kWriters; ++t) {
        threads.emplace_back([t, &failures] {
            LegacyLogClient client("ident", "f");
            for (int i = 0; i < kEach; ++i) {
                if (!client.log({{"Writer", std::to_string(t)}}, 5, std::to_string(i))) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    LegacyLogClient reader("ident", "f");
    EXPECT_EQ(reader.search({}).size(), static_cast<std::size_t>(kWriters * kEach));
    for (int t = 0; t < kWriters; ++t) {
        const auto mine = reader.search({{"Writer", std::to_string(t)}});
        ASSERT_EQ(mine.size(), static_cast<std::size_t>(kEach));
        for (int i = 0; i < kEach; ++i) {
            EXPECT_EQ(mine[i].at("Message"), std::to_string(i));  // each writer's order kept
        }
    }
}
