/*
 * Tests checkIn in two ways. Parameterised refusal rows set the activation variables in the test
 * process itself and expect no answer, an error in kErrorDomain with a description, and all three
 * variables gone afterwards. One end-to-end test spawns systemd-socket-activate on a Unix socket
 * in a temporary folder. It connects to that socket, which starts the check-in helper, then reads
 * the helper's JSON report back over the connection and compares it with the expected answer.
 * ActivationEnv, TempDir and Child each undo their own setup in their destructors, so a failed
 * assertion leaves no variables, folders or processes behind.
 */
#include "plat/launchd.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace plat::launchd {
namespace {

using namespace std::chrono_literals;

// Sets or unsets the three activation variables for one test, restoring them afterwards.
class ActivationEnv {
  public:
    // A nullopt argument unsets its variable, so a row can test a missing variable as well as a
    // malformed one.
    ActivationEnv(std::optional<std::string> pid, std::optional<std::string> fds,
                  std::optional<std::string> names) {
        set("LISTEN_PID", pid);
        set("LISTEN_FDS", fds);
        set("LISTEN_FDNAMES", names);
    }
    // The destructor unsets all three variables instead of restoring earlier values. A later test
    // therefore starts with none of them set, even when checkIn failed to remove one.
    ~ActivationEnv() {
        ::unsetenv("LISTEN_PID");
        ::unsetenv("LISTEN_FDS");
        ::unsetenv("LISTEN_FDNAMES");
    }

  private:
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
};

bool environmentCleared() {
    return std::getenv("LISTEN_PID") == nullptr && std::getenv("LISTEN_FDS") == nullptr &&
           std::getenv("LISTEN_FDNAMES") == nullptr;
}

struct Refusal {
    const char* name;
    std::optional<std::string> pid;  // "self" is replaced by this process's id
    std::optional<std::string> fds;
    std::optional<std::string> names;
};

// gtest calls this overload to print a parameter in failure messages, so a row appears by its name
// instead of as raw bytes.
void PrintTo(const Refusal& row, std::ostream* os) {
    *os << row.name;
}

class CheckInRefusal : public ::testing::TestWithParam<Refusal> {};

// Each of these answers nothing (the daemon then vends nothing) and leaves no variable behind for
// a child to inherit. None reaches a descriptor, so they are safe in the test process.
TEST_P(CheckInRefusal, AnswersNothingAndConsumesTheVariables) {
    const Refusal& c = GetParam();
    std::optional<std::string> pid = c.pid;
    // The process id is not known when the rows are built, so "self" is resolved here. With a
    // matching pid, checkIn gets past the pid check and reaches the count and name checks that the
    // row is meant to exercise.
    if (pid && *pid == "self") {
        pid = std::to_string(::getpid());
    }
    ActivationEnv env(pid, c.fds, c.names);
    Error error("", 0);
    EXPECT_FALSE(checkIn(&error).has_value());
    EXPECT_EQ(error.domain(), kErrorDomain);
    EXPECT_FALSE(error.localizedDescription().empty());
    // Removing the variables must happen on refusal too, or a child spawned later would inherit
    // them.
    EXPECT_TRUE(environmentCleared());
}

// FewerNamesThanDescriptors gives a count of 2 with one name, and MoreNamesThanDescriptors gives a
// count of 1 with two names separated by a colon. DescriptorsNotOpen claims 4000 descriptors that
// the test process does not hold, which checkIn must notice without using them.
INSTANTIATE_TEST_SUITE_P(
    Variables, CheckInRefusal,
    ::testing::Values(Refusal{"NotActivated", std::nullopt, std::nullopt, std::nullopt},
                      Refusal{"ForAnotherProcess", "1", "1", "MasterSocket"},
                      Refusal{"PidNotANumber", "12x", "1", "MasterSocket"},
                      Refusal{"NoCount", "self", std::nullopt, "MasterSocket"},
                      Refusal{"ZeroCount", "self", "0", std::nullopt},
                      Refusal{"NegativeCount", "self", "-2", std::nullopt},
                      Refusal{"CountNotANumber", "self", "one", "MasterSocket"},
                      Refusal{"FewerNamesThanDescriptors", "self", "2", "MasterSocket"},
                      Refusal{"MoreNamesThanDescriptors", "self", "1", "MasterSocket:Other"},
                      Refusal{"DescriptorsNotOpen", "self", "4000", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a real socket-activated process ----

class TempDir {
  public:
    TempDir() {
        std::string pattern = std::filesystem::temp_directory_path() / "quillon-launchd-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place inside pattern's buffer. On failure path_ stays
        // empty, and the test asserts against that before using it.
        path_ = ::mkdtemp(pattern.data()) ? pattern : "";
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails or path_
        // is empty.
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The activator and the helper it becomes; killed if still running at the end.
class Child {
  public:
    // The strings are owned by argv, which outlives posix_spawn, so the char pointers collected in
    // args stay valid for the call. The list ends with nullptr, as posix_spawn requires.
    explicit Child(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        // args[0] is used as a path, because posix_spawn does not search PATH. Passing environ
        // gives the activator the test's own environment.
        if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
    }
    ~Child() {
        // A child already reaped by wait is left alone. Otherwise it is killed and then waited
        // for, so no zombie remains.
        if (pid_ > 0 && !exitStatus_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    // The exit status, or nullopt when it has not exited within `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!exitStatus_ && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // Death by a signal is reported as 128, which never equals the 0 that the test
                // expects.
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
                break;
            }
            // Polls every 10 ms until the deadline, because WNOHANG returns at once while the
            // child is still running.
            std::this_thread::sleep_for(10ms);
        }
        return exitStatus_;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
};

int connectWhenListening(const std::string& path, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr was zeroed and the copy stops one byte short of sun_path, so the path always ends with
    // a zero byte. A path that is too long is cut off.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // Right after the spawn the activator may not have bound the socket yet, so a failed connect
    // is retried until the deadline. A fresh socket is used for each attempt.
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            return fd;
        }
        ::close(fd);
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

std::string readToEnd(int fd, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        // The 50 ms poll timeout makes the loop check the deadline between waits, and a timed-out
        // or failed poll simply tries again.
        if (::poll(&pfd, 1, 50) <= 0) {
            continue;
        }
        ssize_t n = ::read(fd, buf, sizeof(buf));
        // Zero means the helper closed the connection after sending the whole report. An error
        // also ends the read, and whatever arrived so far is returned.
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

TEST(CheckIn, ASocketActivatedProcessGetsItsNamedListeningSocket) {
    const char* activator = "/usr/bin/systemd-socket-activate";
    if (::access(activator, X_OK) != 0) {
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    }
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string socketPath = dir.path() + "/com.orvale.velt.veltd.socket";
    // The activator listens on socketPath under the descriptor name MasterSocket. The first
    // connection makes it run CHECKIN_HELPER with that listening socket passed in.
    Child child({activator, "-l", socketPath, "--fdname=MasterSocket", CHECKIN_HELPER});
    ASSERT_TRUE(child.started());

    int fd = connectWhenListening(socketPath, 5000ms);
    ASSERT_GE(fd, 0) << "the activator never listened";
    std::string text = readToEnd(fd, 5000ms);
    ::close(fd);
    // Exit status 0 means the helper got an answer and wrote the report, as traced through its
    // exit codes 2 to 5.
    EXPECT_EQ(child.wait(5000ms), std::optional<int>(0));

    auto report = fromJson(text);
    ASSERT_TRUE(report && report->asDict()) << text;
    const Value* answer = report->find("answer");
    ASSERT_NE(answer, nullptr);
    // One socket, named as the job names it, handed over as the first passed descriptor.
    EXPECT_EQ(
        *answer,
        Value(Value::Dict{
            {kSocketsKey, Value(Value::Dict{{"MasterSocket", Value(Value::Array{Value(3)})}})}}));
    EXPECT_EQ(answer->find(kTimeOutKey), nullptr);
    EXPECT_EQ(*report->find("envCleared"), Value(true));
    EXPECT_EQ(*report->find("cloexec"), Value(true));
    EXPECT_EQ(*report->find("secondIsEmpty"), Value(true));
}

}  // namespace
}  // namespace plat::launchd
