#pragma once
// Runs a program as a child process: posix_spawn, no shell, argv as given. The child keeps only
// fds 0-2 and the descriptors handed over with passDescriptor() (every other descriptor is closed
// in the child, whatever its close-on-exec flag). Standard input, output and error are each
// inherited, connected to /dev/null, or a pipe.

#include <sys/types.h>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plat/unique_fd.h"

namespace plat {

class Task {
  public:
    enum class Stream { Inherit, Null, Pipe };

    explicit Task(std::string launchPath, std::vector<std::string> arguments = {});
    ~Task();  // waits for a launched child that was not waited for (never leaves a zombie)
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    const std::string& launchPath() const { return launchPath_; }
    const std::vector<std::string>& arguments() const { return arguments_; }

    // Environment of the child; unset means the parent's.
    void setEnvironment(std::map<std::string, std::string> environment);
    void setStandardInput(Stream s) { stdin_ = s; }
    void setStandardOutput(Stream s) { stdout_ = s; }
    void setStandardError(Stream s) { stderr_ = s; }
    // Executes this descriptor (fexecve) in place of launchPath, so the bytes that were checked
    // through it are the ones that run. The Task does not own it.
    void setExecutableDescriptor(int fd) { execFd_ = fd; }
    // Hands an open descriptor to the child: the first one becomes its fd 3, the next fd 4, and so
    // on. The Task does not own it; it must stay open until launch() has returned.
    void passDescriptor(int fd) { passed_.push_back(fd); }

    // Starts the child. False (with `error` set to the errno text) when it cannot be started.
    bool launch(std::string* error = nullptr);
    pid_t processIdentifier() const { return pid_; }
    bool isRunning();

    // Writes `input` to the child's stdin pipe and closes it, without waiting: false (nothing
    // written, the pipe left for communicate()) when the pipe cannot take all of it at once.
    bool sendInput(const std::string& input);
    // Writes `input` to the child's stdin pipe (then closes it), reads its stdout and stderr pipes
    // to the end and waits for it. For Stream::Pipe streams only; the others are ignored. After
    // sendInput(), pass no input.
    void communicate(const std::string& input = {});
    // Reads the Stream::Pipe standard output to its end and waits for the child, but not past
    // `deadline`: a child still running then (or still holding its output open) is killed and
    // reaped. Keeps the first `limit` bytes of the output in standardOutput() (the rest is read
    // and dropped, so the child never blocks on a full pipe). True when the child ended by itself
    // in time; false when the deadline ended it, or without an output pipe.
    bool communicateUntil(std::chrono::steady_clock::time_point deadline,
                          std::size_t limit = static_cast<std::size_t>(-1));
    // The parent's end of a Stream::Pipe standard output, for a caller that reads it itself (for
    // instance as a run-loop source) instead of calling communicate(); -1 otherwise. Owned by the
    // task.
    int standardOutputDescriptor() const { return outFd_.get(); }
    // Sends SIGKILL to a launched child that has not been waited for.
    void kill();
    // Waits for the child; returns its exit status (128 + signal when it was killed).
    int waitUntilExit();
    int terminationStatus() const { return status_; }
    const std::string& standardOutput() const { return out_; }
    const std::string& standardError() const { return err_; }

    // Convenience: launch, communicate(input), wait. nullopt when the program cannot be started.
    struct Result {
        int status;
        std::string out;
        std::string err;
    };
    static std::optional<Result> run(const std::string& path, const std::vector<std::string>& args,
                                     const std::string& input = {});

  private:
    std::string launchPath_;
    std::vector<std::string> arguments_;
    std::optional<std::map<std::string, std::string>> environment_;
    Stream stdin_ = Stream::Inherit, stdout_ = Stream::Inherit, stderr_ = Stream::Inherit;
    int execFd_ = -1;
    std::vector<int> passed_;
    pid_t pid_ = -1;
    int status_ = -1;
    bool waited_ = false;
    UniqueFd inFd_, outFd_, errFd_;
    std::string out_, err_;
};

}  // namespace plat
