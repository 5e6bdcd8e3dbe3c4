// The process-wide shared instances, in a process whose bundle is veltd. Everything a shared
// logger reads at creation is set up once, before the first one is made.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "logger_fixture.h"
#include "velt/Logger.h"
#include "velt/safe_array.h"

using logger_test::readFile;
using velt::Logger;

namespace {

// Members are built before the constructor body runs, so the temporary tree and the sink exist
// before the bundle, version and sink are set. Nothing is restored, because the shared loggers
// outlive every test.
struct Process {
    Process() {
        plat::Bundle::setMain({logger_test::kVeltdIdentifier, "1.0", "100", "veltd"});
        plat::SystemInfo::setVersion(plat::OSVersion{10, 15, 7});
        plat::SystemLog::setSink(sink);
    }
    logger_test::TempEnvironment env;
    std::shared_ptr<plat::CaptureSink> sink = std::make_shared<plat::CaptureSink>(true, true);
};

Process& process() {
    // The function-local static is built on first use, once, even if several threads arrive
    // together. Each test calls process() before touching a shared logger, so the setup happens
    // first in whatever order or subset the tests run.
    static Process p;
    return p;
}

std::string sharedLogPath() {
    // The shared log lives in the data folder, in a subfolder named after the bundle identifier.
    return process().env.data() + "/com.orvale.velt.veltd/Velt.log";
}
std::string veltdLogPath() {
    return process().env.root() + "/var/lib/com.orvale.velt.veltd/veltd.log";
}

}  // namespace

TEST(SharedLoggers, EachIsCreatedOnceEvenWhenFirstAskedForFromManyThreads) {
    // Setup finishes before the threads start, so each shared logger is created from the prepared
    // bundle, version and paths.
    process();
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::vector<std::array<const Logger*, 4>> seen(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // Each thread writes only its own slot in seen, so no lock is needed. join orders those
        // writes before the comparison.
        threads.emplace_back([&seen, t] {
            seen[t] = {&Logger::shared(), &Logger::veltD(), &Logger::veltVPN(),
                       &Logger::veltProxyD()};
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Every thread saw the same four addresses, so each accessor built its logger only once.
    for (int t = 1; t < kThreads; ++t) {
        EXPECT_EQ(seen[t], seen[0]);
    }
    EXPECT_EQ(Logger::shared().facility(), "com.orvale.velt");
    EXPECT_EQ(Logger::veltD().facility(), "com.orvale.velt.veltd");
    EXPECT_EQ(Logger::veltVPN().facility(), "com.orvale.velt.veltvpn");
    EXPECT_EQ(Logger::veltProxyD().facility(), "com.orvale.velt.veltproxyd");
    // The four accessors return four distinct loggers.
    EXPECT_EQ(std::set<const Logger*>(seen[0].begin(), seen[0].end()).size(), 4u);
}

TEST(SharedLoggers, ClassLevelLoggingInVeltdLandsInTheSharedVeltLogNotInVeltdLog) {
    process();
    Logger::shared().warning("class-level warning");
    Logger::veltD().info("daemon line");
    const std::string shared = readFile(sharedLogPath());
    const std::string daemon = readFile(veltdLogPath());
    // The leading space and trailing newline match the message as the whole text after the
    // timestamp, not as part of another line.
    EXPECT_NE(shared.find(" class-level warning\n"), std::string::npos) << shared;
    // Each logger writes only to its own file, so daemon lines do not leak into the shared file or
    // the other way round.
    EXPECT_EQ(shared.find("daemon line"), std::string::npos);
    EXPECT_NE(daemon.find(" daemon line\n"), std::string::npos) << daemon;
    EXPECT_EQ(daemon.find("class-level"), std::string::npos);
}

TEST(SafeArray, AddingAnAbsentElementLogsAndLeavesTheVectorUnchanged) {
    process();
    // The sink is shared by every test in this process, so it is cleared to count only this test's
    // records.
    process().sink->clear();
    std::vector<std::shared_ptr<int>> pointers{std::make_shared<int>(1)};
    velt::addObject(pointers, nullptr);
    ASSERT_EQ(pointers.size(), 1u);
    velt::addObject(pointers, std::make_shared<int>(2));
    ASSERT_EQ(pointers.size(), 2u);
    EXPECT_EQ(*pointers[1], 2);

    std::vector<std::string> texts;
    velt::addObject(texts, std::nullopt);
    EXPECT_TRUE(texts.empty());
    velt::addObject(texts, std::string("present"));
    EXPECT_EQ(texts, std::vector<std::string>{"present"});

    const auto records = process().sink->records();
    // Each absent element (nullptr, then nullopt) gives one fault record, and a present element
    // adds none, so there are two records.
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
        EXPECT_EQ(record.subsystem, "com.orvale.velt");
        EXPECT_EQ(record.type, plat::LogType::Fault);
        EXPECT_EQ(record.message, "(null) was nil");
    }
    // The fault also reaches the shared log file.
    EXPECT_NE(readFile(sharedLogPath()).find(" (null) was nil\n"), std::string::npos);
}
