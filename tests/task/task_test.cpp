/*
 * Exercises plat::Task, which starts a program without a shell and reports its result. Tests
 * either call the static Task::run, which returns an optional result holding status, out and err,
 * or build a Task, set its streams, environment and descriptors, call launch, and then
 * communicate, communicateUntil or waitUntilExit before reading standardOutput and
 * terminationStatus. The status is the exit code, or 128 plus the signal that ended the child.
 * Other tests check that both pipe directions are served at once, that only the standard
 * descriptors and the passed ones reach the child, that its signal state starts clean, and that
 * the destructor reaps the child.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

#include "plat/unique_fd.h"

#include "plat/task.h"

namespace plat {
namespace {

// Turns a listing of /proc/self/fd, one number per line, into a set. Blank lines are skipped; a
// non-numeric line would make stoi throw.
std::set<int> fdNumbers(const std::string& listing) {
    std::set<int> fds;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty())
            fds.insert(std::stoi(line));
    }
    return fds;
}

// A descriptor above the usual range, inheritable (no close-on-exec), closed at scope end.
class LeakableFd {
  public:
    // Opens /dev/null into a temporary UniqueFd, which closes at the end of the expression, and
    // duplicates it with F_DUPFD to the lowest free number of at least 100. F_DUPFD leaves
    // close-on-exec clear on the copy, so only Task itself can keep it out of a child.
    LeakableFd()
        : fd_(::fcntl(plat::UniqueFd(::open("/dev/null", O_RDONLY)).get(), F_DUPFD, 100)) {}
    int fd() const { return fd_.get(); }

  private:
    plat::UniqueFd fd_;
};

struct StatusCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};

class TaskStatus : public ::testing::TestWithParam<StatusCase> {};

// For example, kill -TERM gives 128 + 15 = 143, while exit 255 stays 255.
TEST_P(TaskStatus, ReportsExitCodeOr128PlusSignal) {
    const auto result = Task::run("/bin/sh", GetParam().args);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TaskStatus,
    ::testing::Values(StatusCase{"Success", {"-c", "exit 0"}, 0},
                      StatusCase{"ExitCode", {"-c", "exit 3"}, 3},
                      StatusCase{"HighExitCode", {"-c", "exit 255"}, 255},
                      StatusCase{"KilledByTerm", {"-c", "kill -TERM $$"}, 128 + SIGTERM},
                      StatusCase{"KilledByKill", {"-c", "kill -KILL $$"}, 128 + SIGKILL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Task, CapturesOutputAndErrorSeparatelyWithArgumentsPassedVerbatim) {
    // Arguments are never seen by a shell of ours: the metacharacters arrive as written.
    const auto result = Task::run(
        "/bin/sh", {"-c", "printf '%s|' \"$@\"; printf err >&2", "sh", "a b", "$HOME", ";*"});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->out, "a b|$HOME|;*|");
    EXPECT_EQ(result->err, "err");
    EXPECT_EQ(result->status, 0);
}

TEST(Task, InputLargerThanAPipeBufferDoesNotDeadlock) {
    // cat echoes while we are still writing: both directions must be served at once.
    std::string input(4 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<char>(i * 7 + i / 4096);
    const auto result = Task::run("/bin/cat", {}, input);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 0);
    EXPECT_EQ(result->out.size(), input.size());
    EXPECT_TRUE(result->out == input);
}

TEST(Task, AChildThatIgnoresItsInputDoesNotKillTheParent) {
    const std::string input(1024 * 1024, 'x');
    // The shell closes its stdin and exits, so Task's remaining writes hit a pipe with no reader.
    const auto result = Task::run("/bin/sh", {"-c", "exec 0<&-; echo done"}, input);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->out, "done\n");
    EXPECT_EQ(result->status, 0);
    sigset_t pending;
    // sigpending lists signals that are blocked and pending, so a SIGPIPE that was blocked but
    // never consumed would show up here.
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "the write's SIGPIPE must be consumed";
}

TEST(Task, AMissingProgramFailsToLaunchWithAnError) {
    Task task("/nonexistent/velt-tool", {"x"});
    std::string error;
    EXPECT_FALSE(task.launch(&error));
    // launch reports the exec failure as strerror text, and the pid stays -1.
    EXPECT_EQ(error, std::strerror(ENOENT));
    EXPECT_EQ(task.processIdentifier(), -1);
    EXPECT_FALSE(task.isRunning());
    EXPECT_EQ(Task::run("/nonexistent/velt-tool", {}), std::nullopt);

    // A file without execute permission is refused too (even for root).
    char path[] = "/tmp/quillon-task-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::chmod(path, 0644);
    Task notExecutable(path);
    EXPECT_FALSE(notExecutable.launch(&error));
    ::unlink(path);
    EXPECT_EQ(error, std::strerror(EACCES));
}

TEST(Task, TheChildKeepsOnlyTheStandardDescriptors) {
    // An inheritable fd at 100 or above, plus a pipe, exist while the child launches. None may
    // show up in its listing.
    LeakableFd leak;
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);  // no close-on-exec either
    Task task("/bin/ls", {"/proc/self/fd"});
    task.setStandardOutput(Task::Stream::Pipe);
    ASSERT_TRUE(task.launch());
    // communicate reads to the end and waits for the child, so terminationStatus is valid
    // afterwards.
    task.communicate();
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_EQ(task.terminationStatus(), 0);
    // 3 is the directory ls opened to list the folder.
    EXPECT_EQ(fdNumbers(task.standardOutput()), (std::set<int>{0, 1, 2, 3}))
        << task.standardOutput() << " (the test's own fds were " << leak.fd() << ", " << pipeFds[0]
        << ", " << pipeFds[1] << ")";
}

TEST(Task, AnExecutableDescriptorRunsInPlaceOfThePathAndDoesNotLeak) {
    LeakableFd leak;
    const int exe = ::open("/bin/ls", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(exe, 0);
    // The path names nothing that exists: only the descriptor can make this run.
    Task task("/nonexistent/ls", {"/proc/self/fd"});
    // The child runs the program from this descriptor. The path does not exist, so a successful
    // launch proves the descriptor was used.
    task.setExecutableDescriptor(exe);
    task.setStandardOutput(Task::Stream::Pipe);
    std::string error;
    ASSERT_TRUE(task.launch(&error)) << error;
    task.communicate();
    EXPECT_EQ(task.terminationStatus(), 0);
    EXPECT_EQ(fdNumbers(task.standardOutput()), (std::set<int>{0, 1, 2, 3}))
        << task.standardOutput();
    // The Task does not own the descriptor.
    EXPECT_EQ(::fcntl(exe, F_GETFD), FD_CLOEXEC);
    ::close(exe);
}

TEST(Task, PassedDescriptorsArriveAsThreeAndFourAndNothingElseLeaks) {
    LeakableFd leak;
    char firstPath[] = "/tmp/quillon-task-XXXXXX";
    char secondPath[] = "/tmp/quillon-task-XXXXXX";
    const int first = ::mkstemp(firstPath);
    const int second = ::mkstemp(secondPath);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ::unlink(firstPath);
    ::unlink(secondPath);
    ASSERT_EQ(::write(first, "first\n", 6), 6);
    ASSERT_EQ(::write(second, "second\n", 7), 7);
    ::lseek(first, 0, SEEK_SET);
    ::lseek(second, 0, SEEK_SET);
    // Passed in the other order, with an executable descriptor too: both must land as asked.
    const int exe = ::open("/bin/sh", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(exe, 0);
    Task task("/nonexistent/sh", {"-c", "cat <&3; cat <&4; ls /proc/self/fd"});
    task.setExecutableDescriptor(exe);
    // Descriptors are numbered 3, 4 and so on in the order they are passed, so second becomes 3
    // and the child prints "second" first.
    task.passDescriptor(second);
    task.passDescriptor(first);
    task.setStandardOutput(Task::Stream::Pipe);
    std::string error;
    ASSERT_TRUE(task.launch(&error)) << error;
    task.communicate();
    EXPECT_EQ(task.terminationStatus(), 0);
    const std::string& out = task.standardOutput();
    // "second\n" is 7 bytes and "first\n" is 6, so the listing starts at offset 13.
    ASSERT_EQ(out.rfind("second\nfirst\n", 0), 0u) << out;
    // ls's own directory descriptor comes after 3 and 4.
    EXPECT_EQ(fdNumbers(out.substr(13)), (std::set<int>{0, 1, 2, 3, 4, 5})) << out;
    ::close(exe);
    ::close(first);
    ::close(second);
}

TEST(Task, KillEndsARunningChild) {
    Task task("/bin/sleep", {"30"});
    ASSERT_TRUE(task.launch());
    task.kill();
    // The child was killed, so the status is 128 + 9 = 137.
    EXPECT_EQ(task.waitUntilExit(), 128 + SIGKILL);
    task.kill();  // after the wait: nothing to signal
}

// limit caps how many output bytes are kept; endsInTime is what communicateUntil must return.
struct DeadlineCase {
    const char* name;
    const char* script;
    std::size_t limit;
    bool endsInTime;
    const char* output;
};

class TaskDeadline : public testing::TestWithParam<DeadlineCase> {};

// communicateUntil returns true if the child ends before the deadline. Otherwise it kills the
// child and returns false. In OutputBeyondTheLimitIsDrained, 1,000,000 x's arrive and only 4 are
// kept; the rest must still be read so the writer is not blocked. HangsWithOutputClosed shows that
// end of output is not treated as the child's exit.
TEST_P(TaskDeadline, ReadsUntilTheEndOrKillsAtTheDeadline) {
    const DeadlineCase& c = GetParam();
    Task task("/bin/sh", {"-c", c.script});
    task.setStandardOutput(Task::Stream::Pipe);
    ASSERT_TRUE(task.launch());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(task.communicateUntil(started + std::chrono::milliseconds(500), c.limit),
              c.endsInTime);
    // Three seconds against a 500 ms deadline allows for scheduling delay but catches a wait that
    // ignores the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(task.standardOutput(), c.output);
    EXPECT_FALSE(task.isRunning());
    if (!c.endsInTime) {
        EXPECT_EQ(task.terminationStatus(), 128 + SIGKILL);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TaskDeadline,
    testing::Values(DeadlineCase{"EndsInTime", "echo done; exit 2", 100, true, "done\n"},
                    DeadlineCase{"OutputBeyondTheLimitIsDrained",
                                 "head -c 1000000 /dev/zero | tr '\\0' x", 4, true, "xxxx"},
                    DeadlineCase{"HangsWhilePrinting", "echo a; exec sleep 30", 100, false, "a\n"},
                    DeadlineCase{"HangsWithOutputClosed", "exec >&-; exec sleep 30", 100, false,
                                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Task, EnvironmentReplacesTheParentsWhenSet) {
    Task task("/usr/bin/env");
    // After setEnvironment, env prints exactly these two variables, so nothing of the parent's
    // environment reaches the child.
    task.setEnvironment({{"VELT_A", "1"}, {"VELT_B", "two words"}});
    task.setStandardOutput(Task::Stream::Pipe);
    ASSERT_TRUE(task.launch());
    task.communicate();
    EXPECT_EQ(task.standardOutput(), "VELT_A=1\nVELT_B=two words\n");

    ::setenv("VELT_TASK_TEST", "inherited", 1);
    const auto inherited = Task::run("/usr/bin/env", {});
    ::unsetenv("VELT_TASK_TEST");
    ASSERT_TRUE(inherited.has_value());
    EXPECT_NE(inherited->out.find("VELT_TASK_TEST=inherited\n"), std::string::npos);
}

TEST(Task, NullStreamsReadNothingAndSwallowOutput) {
    Task task("/bin/sh", {"-c", "cat; echo out; echo err >&2"});
    // With a Null stdin, cat sees end of input at once. The text given to communicate is not
    // written because stdin is not a pipe, and a Null stdout discards the output.
    task.setStandardInput(Task::Stream::Null);
    task.setStandardOutput(Task::Stream::Null);
    task.setStandardError(Task::Stream::Pipe);
    ASSERT_TRUE(task.launch());
    task.communicate("ignored: stdin is not a pipe");
    EXPECT_EQ(task.terminationStatus(), 0);
    EXPECT_EQ(task.standardOutput(), "");
    EXPECT_EQ(task.standardError(), "err\n");
}

TEST(Task, TheChildStartsWithDefaultSignalHandlingAndNoBlockedSignals) {
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    // The parent ignores SIGPIPE and blocks SIGUSR1 during the run. Both must be reset in the
    // child.
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);

    const auto result = Task::run("/bin/grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"});

    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(result.has_value());
    unsigned long long blocked = ~0ull, ignored = ~0ull;
    // SigBlk and SigIgn are hex masks in which bit n-1 stands for signal n. 0x7fffffff covers
    // signals 1 to 31.
    ASSERT_EQ(std::sscanf(result->out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored),
              2)
        << result->out;
    EXPECT_EQ(blocked, 0u);
    // Signals 1-31 only: the C library keeps its two internal real-time signals ignored in a
    // spawned child when the parent handles them, which no tool relies on.
    EXPECT_EQ(ignored & 0x7fffffffull, 0u) << result->out;
}

TEST(Task, RunningStateAndWaitFollowTheChild) {
    Task task("/bin/cat");
    task.setStandardInput(Task::Stream::Pipe);
    task.setStandardOutput(Task::Stream::Pipe);
    ASSERT_TRUE(task.launch());
    EXPECT_GT(task.processIdentifier(), 0);
    EXPECT_TRUE(task.isRunning());  // cat waits for its input to end
    std::string error;
    // A second launch fails with an error message and leaves the running child alone.
    EXPECT_FALSE(task.launch(&error)) << "a task runs once";
    EXPECT_FALSE(error.empty());
    // The input is written and then stdin is closed, which lets cat finish. The later
    // waitUntilExit returns the stored status of the reaped child.
    task.communicate("last words");
    EXPECT_FALSE(task.isRunning());
    EXPECT_EQ(task.standardOutput(), "last words");
    EXPECT_EQ(task.waitUntilExit(), 0);
    EXPECT_EQ(task.terminationStatus(), 0);
}

TEST(Task, DestroyingALaunchedTaskReapsTheChild) {
    pid_t pid = -1;
    {
        Task task("/bin/sh", {"-c", "exit 4"});
        task.setStandardOutput(Task::Stream::Null);
        ASSERT_TRUE(task.launch());
        pid = task.processIdentifier();
    }
    errno = 0;
    // ECHILD means the destructor already collected the child, so no zombie is left behind.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "the child was left as a zombie";
}

}  // namespace
}  // namespace plat
