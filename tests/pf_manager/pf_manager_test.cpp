// PfManagerImpl and PfctlTask against a recording tool runner: the exact argv and stdin of every
// run of the lock, the unlock and the release, input validation, and the pf.conf installation.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "plat/paths.h"
#include "plat/run_loop.h"
#include "velt/Logger.h"
#include "veltd/PfManagerImpl.h"

namespace {

using velt::PfctlRunner;
using Args = std::vector<std::string>;

// One recorded call of the tool. An absent input (nullopt) is kept apart from an empty one,
// because the sequence tests tell runs without stdin from loads of an empty rule set.
struct Run {
    std::string path;
    Args args;
    std::optional<std::string> input;
};

// Records every call in one list and answers it through the replaceable answer function. start
// goes through run and passes the outcome to ended, so started runs are listed in the same order
// as synchronous ones.
class RecordingRunner : public PfctlRunner {
  public:
    // Listed in call order. Tests clear it when they only want to check the runs that come after
    // some point.
    std::vector<Run> runs;
    // Answers a run; the default succeeds with no output.
    std::function<Outcome(const Args&)> answer = [](const Args&) { return Outcome{0, "", 4242}; };

    // Records the call before answering, so a run is listed even when its answer is a failure.
    Outcome run(const std::string& path, const Args& args,
                const std::optional<std::string>& input) override {
        runs.push_back({path, args, input});
        return answer(args);
    }
    std::unique_ptr<Running> start(const std::string& path, const Args& args,
                                   const std::optional<std::string>& input) override {
        return ended(run(path, args, input));
    }
};

// The rules loaded into the anchor when en0 is locked. Only the first line names the interface;
// the relock test swaps just that line and expects the other three unchanged.
const std::string kLockEn0 =
    "block return out on en0 proto {tcp, udp} all\n"
    "pass out proto {tcp, udp} from self to any port {domain, ssh, https}\n"
    "pass out proto {tcp, udp} from self to <permit_to>\n"
    "pass out proto tcp from self to any user veltproxy\n";

// A References listing in which the token is the third word of the line whose PID equals the third
// outcome field of the enable run. The default answer gives 4242, so the token is 9876543210 and
// the 77 line is skipped.
const std::string kReferences =
    "TOKENS:\nPID      Process Name                TOKEN                 TIMESTAMP\n"
    "77       other                       111                   1\n"
    "4242     velt-pfctl                  9876543210            2\n";

// Each test gets its own file root under the temporary directory, a log file there, and a manager
// that uses the recording runner with no run loop.
class PfManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps runs of this test program in separate processes from sharing a
        // root.
        root_ = std::filesystem::temp_directory_path() /
                ("pf_manager_test." + std::to_string(::getpid()));
        std::filesystem::create_directories(root_ / "etc");
        // The anchor tests write etc/pf.conf below root_ and expect the manager to read and
        // rewrite that copy, while the argv still names /etc/pf.conf.
        plat::Paths::setRoot(root_.string());
        logger_ = std::make_unique<velt::Logger>("com.orvale.velt.veltd.test",
                                                 (root_ / "veltd.log").string());
        runner_ = std::make_shared<RecordingRunner>();
        // By default the Anchors listing already contains com.veltguard, so set-up treats the
        // anchor as installed and leaves pf.conf alone. The References answer lets the enable
        // token be found.
        runner_->answer = [](const Args& args) {
            if (args == Args{"-s", "Anchors"}) {
                return PfctlRunner::Outcome{0, "  com.apple\n  com.veltguard\n", 10};
            }
            if (args == Args{"-s", "References"}) {
                return PfctlRunner::Outcome{0, kReferences, 11};
            }
            return PfctlRunner::Outcome{0, "", 4242};
        };
        manager_ = std::make_unique<velt::PfManagerImpl>(runner_, *logger_);
    }
    // Clearing the root first means no later test resolves paths into a directory that is being
    // removed.
    void TearDown() override {
        plat::Paths::setRoot(std::nullopt);
        std::filesystem::remove_all(root_);
    }
    // Reads the whole log so tests can search it for a message.
    std::string logText() {
        std::ifstream in(root_ / "veltd.log");
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path root_;
    std::unique_ptr<velt::Logger> logger_;
    std::shared_ptr<RecordingRunner> runner_;
    std::unique_ptr<velt::PfManagerImpl> manager_;
};

// Only checks the argv each factory builds. No task is run, so the runner records nothing.
TEST(PfctlTaskFactories, BuildTheToolArgumentsOfEachOperation) {
    auto runner = std::make_shared<RecordingRunner>();
    velt::Logger logger("com.orvale.velt.veltd.test", "/dev/null");
    using T = velt::PfctlTask;
    // In load-anchor tasks the number picks a flag: 1 gives -O, 2 gives -N, 3 gives -A, 4 gives
    // -R, and 7 gives no flag. A nullopt anchor drops the -a pair. Host and flush tasks put -a
    // before -t and omit it when the anchor is nullopt.
    const std::vector<std::pair<T, Args>> rows = {
        {T::taskToShowAnchors(runner, logger, false), {"-s", "Anchors"}},
        {T::taskToShowAnchors(runner, logger, true), {"-s", "Anchors", "-v"}},
        {T::taskToLoadMainConfig(runner, logger), {"-f", "/etc/pf.conf"}},
        {T::taskToEnable(runner, logger), {"-E"}},
        {T::taskToGetEnableTokenForPid(runner, logger, 5), {"-s", "References"}},
        {T::taskToDisableWithToken(runner, logger, "99"), {"-X", "99"}},
        {T::taskToLoadAnchor(runner, logger, std::nullopt, 0), {"-f", "-"}},
        {T::taskToLoadAnchor(runner, logger, "a", 1), {"-a", "a", "-O", "-f", "-"}},
        {T::taskToLoadAnchor(runner, logger, "a", 2), {"-a", "a", "-N", "-f", "-"}},
        {T::taskToLoadAnchor(runner, logger, "a", 3), {"-a", "a", "-A", "-f", "-"}},
        {T::taskToLoadAnchor(runner, logger, "a", 4), {"-a", "a", "-R", "-f", "-"}},
        {T::taskToLoadAnchor(runner, logger, "a", 7), {"-a", "a", "-f", "-"}},
        {T::taskToAddHosts(runner, logger, {"h1", "h2"}, "t", "a"),
         {"-a", "a", "-t", "t", "-T", "add", "h1", "h2"}},
        {T::taskToDeleteHosts(runner, logger, {"h1"}, "t", std::nullopt),
         {"-t", "t", "-T", "delete", "h1"}},
        {T::taskToFlushTable(runner, logger, "t", "a"), {"-a", "a", "-t", "t", "-T", "flush"}},
    };
    for (const auto& [task, args] : rows) {
        EXPECT_EQ(task.arguments(), args);
    }
}

// One answer serves both parsers, keyed on the second argument: Anchors for the listing, anything
// else for References.
TEST(PfctlTaskParsers, AnchorsAreTrimmedLinesAndTheTokenIsTheThirdWordOfThePidLine) {
    auto runner = std::make_shared<RecordingRunner>();
    velt::Logger logger("com.orvale.velt.veltd.test", "/dev/null");
    runner->answer = [](const Args& args) {
        if (args[1] == "Anchors") {
            return PfctlRunner::Outcome{0, "  com.apple \n\n\tcom.veltguard\n", 1};
        }
        // The header line and "42 a 1" do not match pid 4. "4 a 7" is the first exact match, so
        // its third word 7 is the token and the later "4 b 8" is ignored.
        return PfctlRunner::Outcome{0, "PID x TOKEN\n42 a 1\n4 a 7\n4 b 8\n", 1};
    };
    auto anchors = velt::PfctlTask::taskToShowAnchors(runner, logger, false);
    EXPECT_EQ(anchors.runWithInput(), 0);
    // Surrounding blanks and tabs are trimmed and the empty line is dropped.
    EXPECT_EQ(anchors.parsedOutput(), (Args{"com.apple", "com.veltguard"}));
    auto token = velt::PfctlTask::taskToGetEnableTokenForPid(runner, logger, 4);
    token.runWithInput();
    EXPECT_EQ(token.parsedOutput(), Args{"7"});  // "42" is not "4"; the first "4" line wins
    auto none = velt::PfctlTask::taskToGetEnableTokenForPid(runner, logger, 5);
    none.runWithInput();
    // With no matching line the result is an empty list, not nullopt.
    EXPECT_EQ(none.parsedOutput(), Args{});
    // A task with no parser, here never even run, yields nullopt.
    EXPECT_EQ(velt::PfctlTask::taskToEnable(runner, logger).parsedOutput(), std::nullopt);
}

// Traces every run from set-up through lock, unlock and release against the fixture's default
// answers.
TEST_F(PfManagerTest, LockUnlockAndReleaseRunTheToolInTheExactSequence) {
    ASSERT_EQ(manager_->initPacketFilter(), std::nullopt);
    ASSERT_EQ(manager_->setLockedInterface("en0"), std::nullopt);
    EXPECT_EQ(manager_->enableToken(), "9876543210");
    // The token came from the kReferences line whose PID, 4242, is the enable run's third outcome
    // field.
    EXPECT_TRUE(manager_->enabled());
    ASSERT_EQ(manager_->setLockedInterface(std::nullopt), std::nullopt);
    EXPECT_TRUE(manager_->enabled());  // the reference stays until the release
    // A second unlock does nothing.
    ASSERT_EQ(manager_->setLockedInterface(std::nullopt), std::nullopt);
    // The release at exit.
    ASSERT_EQ(manager_->setEnabled(false), std::nullopt);
    // The release gives the reference back with -X and the token, then the table flush empties
    // permit_to.
    ASSERT_EQ(manager_->table().flush(), std::nullopt);
    EXPECT_FALSE(manager_->enabled());

    // Set-up: Anchors, flush, and an empty rule load. Lock: -E, References, and the en0 rules.
    // Unlock: an empty load. The second unlock adds no run. Release: -X and a flush.
    const std::vector<std::pair<Args, std::optional<std::string>>> expected = {
        {{"-s", "Anchors"}, std::nullopt},
        {{"-a", "com.veltguard", "-t", "permit_to", "-T", "flush"}, std::nullopt},
        {{"-a", "com.veltguard", "-f", "-"}, ""},
        {{"-E"}, std::nullopt},
        {{"-s", "References"}, std::nullopt},
        {{"-a", "com.veltguard", "-f", "-"}, kLockEn0},
        {{"-a", "com.veltguard", "-f", "-"}, ""},
        {{"-X", "9876543210"}, std::nullopt},
        {{"-a", "com.veltguard", "-t", "permit_to", "-T", "flush"}, std::nullopt},
    };
    // Checked as ASSERT so the indexing below stays in range.
    ASSERT_EQ(runner_->runs.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Tags each failure with the index of the run that differs.
        SCOPED_TRACE(i);
        EXPECT_EQ(runner_->runs[i].path, "/sbin/pfctl");
        EXPECT_EQ(runner_->runs[i].args, expected[i].first);
        EXPECT_EQ(runner_->runs[i].input, expected[i].second);
    }
}

// Runs that end when the test says so: an eventfd per run stands for the tool's process.
class GatedRunner : public PfctlRunner {
  public:
    // Shares the recorder so started runs land in the same list. A started run's outcome is
    // computed at once, but the loop only sees the run end once the test writes to its eventfd.
    explicit GatedRunner(std::shared_ptr<RecordingRunner> recorder)
        : recorder_(std::move(recorder)) {}
    // One eventfd per started run, in start order, so back() is the latest run. Each one is closed
    // when its Gated object is destroyed.
    std::vector<int> gates;
    Outcome run(const std::string& path, const Args& args,
                const std::optional<std::string>& input) override {
        return recorder_->run(path, args, input);
    }
    std::unique_ptr<Running> start(const std::string& path, const Args& args,
                                   const std::optional<std::string>& input) override {
        class Gated : public Running {
          public:
            Gated(int fd, Outcome outcome) : fd_(fd), outcome_(std::move(outcome)) {}
            ~Gated() override { ::close(fd_); }
            // The run loop waits for this descriptor to become readable before it treats the run
            // as ended.
            int descriptor() const override { return fd_; }
            Outcome finish() override { return outcome_; }

          private:
            int fd_;
            Outcome outcome_;
        };
        // The counter starts at zero, so the descriptor is not readable until the test writes to
        // it.
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        gates.push_back(fd);
        return std::make_unique<Gated>(fd, recorder_->run(path, args, input));
    }

  private:
    std::shared_ptr<RecordingRunner> recorder_;
};

// The set-up on a run loop: each run is started when the one before has ended (its descriptor
// readable on the loop); a lock meanwhile finishes the set-up first, in order.
TEST_F(PfManagerTest, TheSetUpRunsOnTheLoopAndALockWaitsForIt) {
    // The manager below gets this loop; without one, the fixture manager runs each step in
    // sequence.
    plat::RunLoop& loop = plat::RunLoop::current();
    auto gated = std::make_shared<GatedRunner>(runner_);
    velt::PfManagerImpl manager(gated, *logger_, &loop);
    // Collects the last argument of each run, which is enough to tell the steps apart: "-" marks a
    // rule load from stdin.
    auto started = [&] {
        Args firsts;
        for (const auto& run : runner_->runs) {
            firsts.push_back(run.args.back());
        }
        return firsts;
    };

    // The first step is started and recorded at once, before the loop turns.
    manager.beginPacketFilterSetUp();
    EXPECT_EQ(started(), (Args{"Anchors"}));
    // A short turn while the gate is closed must not start the next step.
    loop.runOnce(plat::kDefaultRunLoopMode, std::chrono::milliseconds(20));
    EXPECT_EQ(started(), (Args{"Anchors"})) << "a run that has not ended is not followed";
    const std::uint64_t one = 1;
    // Adding 1 to the eventfd counter makes the descriptor readable; the write moves the 8-byte
    // counter.
    ASSERT_EQ(::write(gated->gates.back(), &one, sizeof one), 8);
    loop.runOnce(plat::kDefaultRunLoopMode, std::chrono::seconds(1));
    EXPECT_EQ(started(), (Args{"Anchors", "flush"}));

    // The lock finishes the flush and the rules of the set-up, then locks.
    ASSERT_EQ(manager.setLockedInterface("en0"), std::nullopt);
    // The lock does not wait for the flush's gate. It runs the remaining set-up steps and then its
    // own, in order, within the call.
    EXPECT_EQ(started(), (Args{"Anchors", "flush", "-", "-E", "References", "-"}));
    // Index 2 is the set-up's empty rule load and index 5 is the lock's en0 rules.
    EXPECT_EQ(runner_->runs[2].input, "");
    EXPECT_EQ(runner_->runs[5].input, kLockEn0);
}

// When the anchor is not installed yet, the set-up adds it to the main rule file and loads that
// as one more step on the loop; the flush follows the load's end, and a failed load leaves the
// lock reported as having no effect.
class AnchorInstallation : public PfManagerTest, public ::testing::WithParamInterface<int> {};

// The parameter is the exit status of the main rule file's load: 0 passes, 1 fails.
TEST_P(AnchorInstallation, IsAStepOfTheSetUpOnTheLoop) {
    const int loadStatus = GetParam();  // of the main rules' load
    // Starts from an empty list so only this test's manager's runs are compared.
    runner_->runs.clear();
    std::ofstream(root_ / "etc/pf.conf") << "anchor \"com.apple/*\"\n";
    // The Anchors listing lacks com.veltguard, so set-up installs the anchor. Only the load of
    // /etc/pf.conf gets the chosen status.
    runner_->answer = [loadStatus](const Args& args) {
        if (args == Args{"-s", "Anchors"}) {
            return PfctlRunner::Outcome{0, "  com.apple\n", 10};
        }
        if (args == Args{"-s", "References"}) {
            return PfctlRunner::Outcome{0, kReferences, 11};
        }
        return PfctlRunner::Outcome{args == Args{"-f", "/etc/pf.conf"} ? loadStatus : 0, "", 4242};
    };
    plat::RunLoop& loop = plat::RunLoop::current();
    auto gated = std::make_shared<GatedRunner>(runner_);
    velt::PfManagerImpl manager(gated, *logger_, &loop);
    auto started = [&] {
        Args lasts;
        for (const auto& run : runner_->runs) {
            lasts.push_back(run.args.back());
        }
        return lasts;
    };
    const std::uint64_t one = 1;
    manager.beginPacketFilterSetUp();
    // Ending the Anchors run leads the set-up to rewrite pf.conf and start its load.
    ASSERT_EQ(::write(gated->gates.back(), &one, sizeof one), 8);
    loop.runOnce(plat::kDefaultRunLoopMode, std::chrono::seconds(1));
    EXPECT_EQ(started(), (Args{"Anchors", "/etc/pf.conf"}));
    std::ifstream in(root_ / "etc/pf.conf");
    std::ostringstream written;
    written << in.rdbuf();
    EXPECT_EQ(written.str(), "anchor \"com.apple/*\"\nanchor \"com.veltguard\"\n")
        << "the line is in the file before the file is loaded";
    // The load's gate is still closed, so no flush may start yet.
    loop.runOnce(plat::kDefaultRunLoopMode, std::chrono::milliseconds(20));
    EXPECT_EQ(started(), (Args{"Anchors", "/etc/pf.conf"})) << "the load has not ended";
    ASSERT_EQ(::write(gated->gates.back(), &one, sizeof one), 8);
    loop.runOnce(plat::kDefaultRunLoopMode, std::chrono::seconds(1));
    // The flush follows the load's end even when the load failed.
    EXPECT_EQ(started(), (Args{"Anchors", "/etc/pf.conf", "flush"}));

    const auto lockError = manager.setLockedInterface("en0");
    if (loadStatus == 0) {
        EXPECT_EQ(lockError, std::nullopt);
    } else {
        ASSERT_TRUE(lockError.has_value());
        // With the main rules not loaded, the anchor is unreachable, so the lock reports
        // kPfErrorNoAnchor instead of success.
        EXPECT_EQ(lockError->code(), velt::kPfErrorNoAnchor);
    }
}

INSTANTIATE_TEST_SUITE_P(PfManager, AnchorInstallation, ::testing::Values(0, 1),
                         [](const auto& info) {
                             return std::string(info.param == 0 ? "LoadSucceeds" : "LoadFails");
                         });

// After init and a first lock, a relock on another interface takes no new reference. It makes one
// run, a rule load with only the first line changed.
TEST_F(PfManagerTest, ARelockKeepsTheReferenceAndOnlyReloadsTheRules) {
    ASSERT_EQ(manager_->initPacketFilter(), std::nullopt);
    ASSERT_EQ(manager_->setLockedInterface("en0"), std::nullopt);
    runner_->runs.clear();
    ASSERT_EQ(manager_->setLockedInterface("eth1"), std::nullopt);
    ASSERT_EQ(runner_->runs.size(), 1u);
    // Builds the expected rules by dropping kLockEn0's first line and putting an eth1 block line
    // in its place.
    EXPECT_EQ(runner_->runs[0].input, "block return out on eth1 proto {tcp, udp} all\n" +
                                          kLockEn0.substr(kLockEn0.find('\n') + 1));
}

struct NameCase {
    const char* name;
    std::string interface;
};

// Lets GoogleTest print the case name rather than the raw interface string.
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.name;
}

class InvalidInterfaceNames : public PfManagerTest,
                              public ::testing::WithParamInterface<NameCase> {};

// A bad name makes no tool run, leaves en0 locked, and is logged.
TEST_P(InvalidInterfaceNames, AreRefusedBeforeAnyRunAndTheEarlierLockStands) {
    ASSERT_EQ(manager_->initPacketFilter(), std::nullopt);
    ASSERT_EQ(manager_->setLockedInterface("en0"), std::nullopt);
    runner_->runs.clear();
    const auto error = manager_->setLockedInterface(GetParam().interface);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), velt::kPfErrorDomain);
    EXPECT_EQ(error->code(), velt::kPfErrorInvalidArgument);
    EXPECT_TRUE(runner_->runs.empty());
    EXPECT_EQ(manager_->lockedInterface(), "en0");
    EXPECT_NE(logText().find("Refusing to lock an invalid interface name"), std::string::npos);
}

// The cases cover an empty name, a newline carrying a rule, a trailing blank, sixteen characters
// (one past the longest accepted), a semicolon, quotes and a slash.
INSTANTIATE_TEST_SUITE_P(PfManager, InvalidInterfaceNames,
                         ::testing::Values(NameCase{"Empty", ""},
                                           NameCase{"WithARuleAfterANewline", "en0\npass out all"},
                                           NameCase{"TrailingBlank", "en0 "},
                                           NameCase{"SixteenCharacters", "sixteen-chars-xx"},
                                           NameCase{"Semicolon", "en0;"},
                                           NameCase{"Quoted", "\"en0\""},
                                           NameCase{"Slash", "en/0"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The accepted shapes include one character, fifteen characters, a dot, an underscore and a
// hyphen.
TEST_F(PfManagerTest, InterfaceNamesOfEveryAllowedShapeAreLocked) {
    ASSERT_EQ(manager_->initPacketFilter(), std::nullopt);
    for (const std::string name : {"a", "fifteen-chars-x", "wlp2s0.100", "br_0"}) {
        EXPECT_EQ(manager_->setLockedInterface(name), std::nullopt) << name;
    }
}

// Empty lists succeed without running the tool. A mixed list of IPv4 and IPv6 networks, an address
// and a host name goes in one add run, in the order given.
TEST_F(PfManagerTest, PermitEntriesAreValidatedAndSentInOneRun) {
    auto& table = manager_->table();
    EXPECT_EQ(table.addHosts({}), std::nullopt);
    EXPECT_EQ(table.removeHosts({}), std::nullopt);
    EXPECT_TRUE(runner_->runs.empty());

    ASSERT_EQ(table.addHosts({"17.0.0.0/8", "2001:db8::/32", "10.0.0.1", "api.example.com"}),
              std::nullopt);
    ASSERT_EQ(table.removeHosts({"10.0.0.1"}), std::nullopt);
    ASSERT_EQ(runner_->runs.size(), 2u);
    EXPECT_EQ(runner_->runs[0].args,
              (Args{"-a", "com.veltguard", "-t", "permit_to", "-T", "add", "17.0.0.0/8",
                    "2001:db8::/32", "10.0.0.1", "api.example.com"}));
    EXPECT_EQ(runner_->runs[1].args,
              (Args{"-a", "com.veltguard", "-t", "permit_to", "-T", "delete", "10.0.0.1"}));
}

struct EntryCase {
    const char* name;
    std::string entry;
};

void PrintTo(const EntryCase& c, std::ostream* os) {
    *os << c.name;
}

class InvalidPermitEntries : public PfManagerTest,
                             public ::testing::WithParamInterface<EntryCase> {};

TEST_P(InvalidPermitEntries, AreRefusedAndNothingIsHalfApplied) {
    auto& table = manager_->table();
    const auto error = table.addHosts({"10.0.0.1", GetParam().entry});
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), velt::kPfErrorInvalidArgument);
    EXPECT_TRUE(table.removeHosts({GetParam().entry}).has_value());
    EXPECT_TRUE(runner_->runs.empty());
}

// The cases cover option-like leading dashes, whitespace, an IPv4 prefix above 32, a leading dot,
// a newline, a shell substitution, an empty prefix and an empty entry.
INSTANTIATE_TEST_SUITE_P(
    PfManager, InvalidPermitEntries,
    ::testing::Values(EntryCase{"AnOption", "-F"}, EntryCase{"AnOptionWithItsValue", "-Fall"},
                      EntryCase{"TwoWords", "a b"}, EntryCase{"PrefixTooLong", "1.2.3.4/33"},
                      EntryCase{"LeadingDot", ".x"}, EntryCase{"Newline", "host\n"},
                      EntryCase{"ShellSubstitution", "$(id)"},
                      EntryCase{"EmptyPrefix", "10.0.0.0/"}, EntryCase{"Empty", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Without initPacketFilter, the lock runs -E, References and its rules. None of the listed PIDs
// matches the enable run's 4242, so no token is kept.
TEST_F(PfManagerTest, AReferencesListWithoutTheEnablePidLeavesNoTokenAndReportsTheLock) {
    runner_->answer = [](const Args& args) {
        if (args == Args{"-s", "References"}) {
            return PfctlRunner::Outcome{0, "TOKENS:\n77 other 111 1\n", 11};
        }
        return PfctlRunner::Outcome{0, "", 4242};
    };
    const auto error = manager_->setLockedInterface("en0");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), velt::kPfErrorToolFailed);
    EXPECT_EQ(manager_->enableToken(), std::nullopt);
    // Only three runs are expected: no set-up steps, and the rules still follow the failed token
    // lookup.
    ASSERT_EQ(runner_->runs.size(), 3u);  // the rules are loaded all the same
    EXPECT_EQ(runner_->runs[2].input, kLockEn0);
    EXPECT_NE(logText().find("reference token was not found"), std::string::npos);
    // The next lock tries to take the reference again.
    runner_->runs.clear();
    // The result is ignored; the point is that the first run is -E again because no token was
    // kept.
    manager_->setLockedInterface("en1");
    EXPECT_EQ(runner_->runs.front().args, Args{"-E"});
}

struct FailingRun {
    const char* name;
    Args failing;
};

void PrintTo(const FailingRun& row, std::ostream* os) {
    *os << row.name;
}

class FailedToolRuns : public PfManagerTest, public ::testing::WithParamInterface<FailingRun> {};

// A fresh runner means the fixture's default answers play no part. Every successful run reports 9,
// which matches the "9 velt-pfctl 55" References line.
TEST_P(FailedToolRuns, AreReportedNeverAsSuccess) {
    const auto& row = GetParam();
    auto runner = std::make_shared<RecordingRunner>();
    // row is a reference into the test parameter, which stays alive for the whole test.
    runner->answer = [&](const Args& args) {
        if (args == row.failing) {
            return PfctlRunner::Outcome{1, "", 9};
        }
        if (args == Args{"-s", "References"}) {
            return PfctlRunner::Outcome{0, "9 velt-pfctl 55 0\n", 10};
        }
        return PfctlRunner::Outcome{0, "", 9};
    };
    velt::PfManagerImpl manager(runner, *logger_);
    const auto error = manager.setLockedInterface("en0");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), velt::kPfErrorToolFailed);
    // When the rule load itself fails, the last run is that failed load, whose input is still
    // kLockEn0.
    EXPECT_EQ(runner->runs.back().input, kLockEn0);  // rules loaded even when enabling failed
}

INSTANTIATE_TEST_SUITE_P(PfManager, FailedToolRuns,
                         ::testing::Values(FailingRun{"Enable", {"-E"}},
                                           FailingRun{"References", {"-s", "References"}},
                                           FailingRun{"Rules", {"-a", "com.veltguard", "-f", "-"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// setEnabled(true) takes the reference without a lock. Every run after that fails, so the -X
// release fails and the token stays.
TEST_F(PfManagerTest, AFailedReleaseKeepsTheTokenToGiveItBackLater) {
    ASSERT_EQ(manager_->setEnabled(true), std::nullopt);
    runner_->answer = [](const Args&) { return PfctlRunner::Outcome{1, "", 1}; };
    EXPECT_TRUE(manager_->setEnabled(false).has_value());
    EXPECT_EQ(manager_->enableToken(), "9876543210");
}

TEST_F(PfManagerTest, TheAnchorLineGoesRightAfterThePlatformAnchorOnce) {
    // Every run succeeds and lists only com.apple, so the manager always sees the anchor as not
    // loaded.
    runner_->answer = [](const Args&) { return PfctlRunner::Outcome{0, "  com.apple\n", 1}; };
    const std::string stock =
        "#\n# Default PF configuration file.\n#\nscrub-anchor \"com.apple/*\"\n"
        "nat-anchor \"com.apple/*\"\nrdr-anchor \"com.apple/*\"\nanchor \"com.apple/*\"\n"
        "load anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\"\n";
    std::ofstream(root_ / "etc/pf.conf") << stock;
    EXPECT_TRUE(manager_->installAnchor());
    std::ifstream in(root_ / "etc/pf.conf");
    std::ostringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(),
              "#\n# Default PF configuration file.\n#\nscrub-anchor \"com.apple/*\"\n"
              "nat-anchor \"com.apple/*\"\nrdr-anchor \"com.apple/*\"\nanchor \"com.apple/*\"\n"
              "anchor \"com.veltguard\"\n"
              "load anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\"\n");
    // Installing also loads the main rule file.
    EXPECT_EQ(runner_->runs.back().args, (Args{"-f", "/etc/pf.conf"}));
    // Installing again (the main rule set was not loaded meanwhile) adds no second line.
    EXPECT_TRUE(manager_->installAnchor());
    std::ifstream again(root_ / "etc/pf.conf");
    std::ostringstream second;
    second << again.rdbuf();
    EXPECT_EQ(second.str(), got.str());
}

// The References answer "1 p 5 0" matches the PID 1 every run reports, so only the missing anchor
// can cause the errors checked here.
TEST_F(PfManagerTest, AMainConfigWithoutThePlatformAnchorIsLeftAloneAndReported) {
    runner_->answer = [](const Args& args) {
        return PfctlRunner::Outcome{0, args == Args{"-s", "References"} ? "1 p 5 0\n" : "", 1};
    };
    // Neither a commented-out anchor line nor the "anchors com.apple" word counts as the platform
    // anchor.
    std::ofstream(root_ / "etc/pf.conf") << "# anchor \"com.apple/*\"\nanchors com.apple\n";
    const auto error = manager_->initPacketFilter();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), velt::kPfErrorNoAnchor);
    std::ifstream in(root_ / "etc/pf.conf");
    std::ostringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "# anchor \"com.apple/*\"\nanchors com.apple\n");
    for (const auto& run : runner_->runs) {
        EXPECT_NE(run.args, (Args{"-f", "/etc/pf.conf"}));
    }
    // A lock then is reported: its rules would have no effect.
    EXPECT_EQ(manager_->setLockedInterface("en0")->code(), velt::kPfErrorNoAnchor);
}

// The default Anchors listing already holds com.veltguard, so the file keeps its text. Init makes
// three runs: Anchors, flush and the empty rule load.
TEST_F(PfManagerTest, AnInstalledAnchorLeavesTheMainConfigUntouched) {
    std::ofstream(root_ / "etc/pf.conf") << "anchor \"com.apple/*\"\n";
    ASSERT_EQ(manager_->initPacketFilter(), std::nullopt);
    std::ifstream in(root_ / "etc/pf.conf");
    std::ostringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "anchor \"com.apple/*\"\n");
    EXPECT_EQ(runner_->runs.size(), 3u);
}

}  // namespace
