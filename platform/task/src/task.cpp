#include "plat/task.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace plat {

namespace {

// Moves `fd` to a number >= 3 (close-on-exec), so that dup2 onto 0-2 in the child never
// clobbers another pipe end when the parent runs with some of 0-2 closed.
UniqueFd aboveStandardFds(UniqueFd fd) {
    if (fd.get() < 0 || fd.get() > 2) {
        return fd;
    }
    UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    const int saved = errno;
    fd.reset();
    errno = saved;
    return moved;
}

// A pipe whose two ends are close-on-exec and above the standard descriptors; on failure both
// ends are empty and errno tells why.
bool makePipe(UniqueFd ends[2]) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    ends[0] = aboveStandardFds(UniqueFd(fds[0]));
    ends[1] = aboveStandardFds(UniqueFd(fds[1]));
    if (!ends[0] || !ends[1]) {
        const int saved = errno;
        ends[0].reset();
        ends[1].reset();
        errno = saved;
        return false;
    }
    return true;
}

int decodeStatus(int raw) {
    if (WIFEXITED(raw)) {
        return WEXITSTATUS(raw);
    }
    if (WIFSIGNALED(raw)) {
        return 128 + WTERMSIG(raw);
    }
    return raw;
}

// RAII for the spawn attribute and file-action objects.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Blocks SIGPIPE in this thread while it lives, and consumes one that arrived meanwhile: a child
// that exits without reading its input must not kill the caller.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigemptyset(&pipeSet_);
        sigaddset(&pipeSet_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet_, &oldMask_);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeGuard() {
        if (!wasPending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                timespec zero{0, 0};
                sigtimedwait(&pipeSet_, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    sigset_t pipeSet_;
    sigset_t oldMask_;
    bool wasPending_ = false;
};

}  // namespace

Task::Task(std::string launchPath, std::vector<std::string> arguments)
    : launchPath_(std::move(launchPath)), arguments_(std::move(arguments)) {}

Task::~Task() {
    inFd_.reset();
    outFd_.reset();
    errFd_.reset();
    if (pid_ > 0 && !waited_) {
        waitUntilExit();
    }
}

void Task::setEnvironment(std::map<std::string, std::string> environment) {
    environment_ = std::move(environment);
}

bool Task::launch(std::string* error) {
    auto fail = [error](int err) {
        if (error != nullptr) {
            *error = std::strerror(err);
        }
        return false;
    };
    if (pid_ > 0) {
        if (error != nullptr) {
            *error = "The task has already been launched.";
        }
        return false;
    }

    SpawnSetup setup;
    int rc = 0;
    // The child starts with default signal handling and an empty mask, whatever the parent
    // ignores or blocks (daemons ignore SIGPIPE).
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // Pipe ends; those the parent keeps are moved out after the spawn, the rest close here.
    UniqueFd inPipe[2], outPipe[2], errPipe[2];

    struct StreamPlan {
        Stream mode;
        int target;
        UniqueFd* pipe;
        bool childReads;
    };
    const StreamPlan plans[] = {
        {stdin_, 0, inPipe, true}, {stdout_, 1, outPipe, false}, {stderr_, 2, errPipe, false}};
    for (const auto& plan : plans) {
        switch (plan.mode) {
            case Stream::Inherit:
                break;
            case Stream::Null:
                rc = posix_spawn_file_actions_addopen(&setup.actions, plan.target, "/dev/null",
                                                      plan.childReads ? O_RDONLY : O_WRONLY, 0);
                break;
            case Stream::Pipe:
                if (!makePipe(plan.pipe)) {
                    return fail(errno);
                }
                rc = posix_spawn_file_actions_adddup2(
                    &setup.actions, plan.pipe[plan.childReads ? 0 : 1].get(), plan.target);
                break;
        }
        if (rc != 0) {
            return fail(rc);
        }
    }

    // Descriptors the child keeps above 2: the passed ones, moved to 3, 4, ... by dup2 from
    // close-on-exec copies numbered above every target (so no dup2 overwrites a source still to be
    // moved); then the executable descriptor, which is reached through /proc/self/fd and so must
    // survive the clean-up below (our own close-on-exec copy of it goes away at exec). That suits
    // binaries; a "#!" script could not be run this way (its interpreter would find the descriptor
    // closed), which is why callers verify and run binaries only.
    const int firstFree = 3 + static_cast<int>(passed_.size());
    std::vector<UniqueFd> copies;
    for (std::size_t i = 0; i < passed_.size() && rc == 0; ++i) {
        UniqueFd copy(::fcntl(passed_[i], F_DUPFD_CLOEXEC, firstFree));
        if (!copy) {
            return fail(errno);
        }
        rc = posix_spawn_file_actions_adddup2(&setup.actions, copy.get(), 3 + static_cast<int>(i));
        copies.push_back(std::move(copy));
    }
    UniqueFd execFd;
    std::string path = launchPath_;
    if (rc == 0 && execFd_ >= 0) {
        execFd.reset(::fcntl(execFd_, F_DUPFD_CLOEXEC, firstFree));
        if (!execFd) {
            return fail(errno);
        }
        path = "/proc/self/fd/" + std::to_string(execFd.get());
        for (int fd = firstFree; fd < execFd.get() && rc == 0; ++fd) {
            rc = posix_spawn_file_actions_addclose(&setup.actions, fd);
        }
        if (rc == 0) {
            rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, execFd.get() + 1);
        }
    } else if (rc == 0) {
        rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, firstFree);
    }
    if (rc != 0) {
        return fail(rc);
    }

    std::vector<char*> argv;
    argv.reserve(arguments_.size() + 2);
    argv.push_back(const_cast<char*>(launchPath_.c_str()));
    for (const auto& a : arguments_) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    std::vector<std::string> envStrings;
    std::vector<char*> envp;
    char** envArg = environ;
    if (environment_) {
        envStrings.reserve(environment_->size());
        for (const auto& [key, value] : *environment_) {
            envStrings.push_back(key + "=" + value);
        }
        for (auto& s : envStrings) {
            envp.push_back(s.data());
        }
        envp.push_back(nullptr);
        envArg = envp.data();
    }

    pid_t pid = -1;
    rc = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envArg);
    execFd.reset();
    copies.clear();
    if (rc != 0) {
        return fail(rc);
    }
    pid_ = pid;
    waited_ = false;
    status_ = -1;
    // Keep the parent's ends; the child's close with the arrays.
    inFd_ = std::move(inPipe[1]);
    outFd_ = std::move(outPipe[0]);
    errFd_ = std::move(errPipe[0]);
    return true;
}

bool Task::isRunning() {
    if (pid_ <= 0 || waited_) {
        return false;
    }
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        return true;
    }
    if (r == pid_) {
        status_ = decodeStatus(raw);
    }
    waited_ = true;
    return false;
}

bool Task::sendInput(const std::string& input) {
    if (!inFd_) {
        return input.empty();
    }
    if (!input.empty()) {
        const int capacity = ::fcntl(inFd_.get(), F_GETPIPE_SZ);
        if (capacity < 0 || input.size() > static_cast<std::size_t>(capacity)) {
            return false;
        }
        SigpipeGuard guard;
        // The pipe holds nothing yet, so it takes the whole input without waiting.
        for (std::size_t written = 0; written < input.size();) {
            const ssize_t w = ::write(inFd_.get(), input.data() + written, input.size() - written);
            if (w > 0) {
                written += static_cast<std::size_t>(w);
            } else if (w < 0 && errno == EINTR) {
                continue;
            } else {
                break;  // EPIPE: the child closed its input
            }
        }
    }
    inFd_.reset();
    return true;
}

void Task::communicate(const std::string& input) {
    SigpipeGuard guard;
    std::size_t written = 0;
    if (inFd_ && input.empty()) {
        inFd_.reset();
    }
    if (inFd_) {
        ::fcntl(inFd_.get(), F_SETFL, ::fcntl(inFd_.get(), F_GETFL) | O_NONBLOCK);
    }

    char buffer[16384];
    while (inFd_ || outFd_ || errFd_) {
        pollfd fds[3];
        UniqueFd* owners[3];
        nfds_t n = 0;
        for (auto [owner, events] :
             {std::pair{&inFd_, POLLOUT}, std::pair{&outFd_, POLLIN}, std::pair{&errFd_, POLLIN}}) {
            if (*owner) {
                fds[n] = {owner->get(), static_cast<short>(events), 0};
                owners[n++] = owner;
            }
        }
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            UniqueFd& fd = *owners[i];
            if (&fd == &inFd_) {
                const ssize_t w = ::write(fd.get(), input.data() + written, input.size() - written);
                if (w > 0) {
                    written += static_cast<std::size_t>(w);
                    if (written == input.size()) {
                        fd.reset();
                    }
                } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    fd.reset();  // EPIPE: the child closed its input
                }
                continue;
            }
            const ssize_t r = ::read(fd.get(), buffer, sizeof buffer);
            if (r > 0) {
                (&fd == &outFd_ ? out_ : err_).append(buffer, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                fd.reset();
            }
        }
    }

    waitUntilExit();
}

namespace {

// Milliseconds left until `deadline` for poll(2), at least 0.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

}  // namespace

bool Task::communicateUntil(std::chrono::steady_clock::time_point deadline, std::size_t limit) {
    if (!outFd_ || pid_ <= 0 || waited_) {
        return false;
    }
    ::fcntl(outFd_.get(), F_SETFL, ::fcntl(outFd_.get(), F_GETFL) | O_NONBLOCK);
    char buffer[16384];
    while (outFd_) {
        if (std::chrono::steady_clock::now() >= deadline) {
            outFd_.reset();
            kill();
            waitUntilExit();
            return false;
        }
        pollfd watched{outFd_.get(), POLLIN, 0};
        if (::poll(&watched, 1, millisecondsUntil(deadline)) <= 0) {
            continue;  // time-out or EINTR: the deadline check above decides
        }
        for (;;) {
            const ssize_t r = ::read(outFd_.get(), buffer, sizeof buffer);
            if (r > 0) {
                const std::size_t room = limit > out_.size() ? limit - out_.size() : 0;
                out_.append(buffer, std::min(room, static_cast<std::size_t>(r)));
                continue;
            }
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r == 0 || errno != EAGAIN) {
                outFd_.reset();
            }
            break;
        }
    }
    // The output is closed; the child may still be running. A process descriptor lets the wait
    // sleep until it ends; without one (old kernels) the wait looks again every 10 ms.
    UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    for (;;) {
        int raw = 0;
        const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = decodeStatus(raw);
            waited_ = true;
            return true;
        }
        if (r < 0 && errno != EINTR) {
            waited_ = true;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill();
            waitUntilExit();
            return false;
        }
        if (process) {
            pollfd watched{process.get(), POLLIN, 0};
            ::poll(&watched, 1, millisecondsUntil(deadline));
        } else {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::min(10, std::max(1, millisecondsUntil(deadline)))));
        }
    }
}

void Task::kill() {
    if (pid_ > 0 && !waited_) {
        ::kill(pid_, SIGKILL);
    }
}

int Task::waitUntilExit() {
    if (pid_ <= 0 || waited_) {
        return status_;
    }
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        status_ = decodeStatus(raw);
    }
    waited_ = true;
    return status_;
}

std::optional<Task::Result> Task::run(const std::string& path, const std::vector<std::string>& args,
                                      const std::string& input) {
    Task task(path, args);
    task.setStandardInput(Stream::Pipe);
    task.setStandardOutput(Stream::Pipe);
    task.setStandardError(Stream::Pipe);
    if (!task.launch()) {
        return std::nullopt;
    }
    task.communicate(input);
    return Result{task.terminationStatus(), task.standardOutput(), task.standardError()};
}

}  // namespace plat
