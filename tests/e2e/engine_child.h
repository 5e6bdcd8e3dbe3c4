#pragma once
// quillon-engine as a child process, for end-to-end tests and benches: its commands written to a
// pipe that is its standard input, its output going to a file. `wrapper` (unshare and its
// options) runs first and executes the rest of its arguments; `under` (a profiler's command line)
// runs the engine itself, after the shell that connects the pipe. QUILLON_ENGINE_PATH is the
// program's path.
//
// Ownership: the child (ended and reaped on destruction) and the pipe. One owner thread.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixture/child_process.h"

namespace e2e {

class EngineChild {
  public:
    // Makes the command pipe in `folder` and starts the engine with `environment`, its output
    // going to `log`. Throws std::runtime_error when the pipe cannot be made.
    EngineChild(const std::string& folder, std::string log,
                const std::vector<std::string>& environment, std::vector<std::string> wrapper = {},
                const std::string& under = {})
        : fifo_(folder + "/commands"), log_(std::move(log)) {
        ::unlink(fifo_.c_str());
        if (::mkfifo(fifo_.c_str(), 0600) != 0) {
            throw std::runtime_error("cannot make " + fifo_);
        }
        // Read and write: the open does not wait for the reader, and the engine never sees an
        // end of input before the owner closes it.
        fd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
        const std::string prefix = under.empty() ? std::string() : under + " ";
        for (const std::string& argument :
             {std::string("/bin/sh"), std::string("-c"), "exec " + prefix + "\"$0\" < \"$1\"",
              std::string(QUILLON_ENGINE_PATH), fifo_}) {
            wrapper.push_back(argument);
        }
        process_ = std::make_unique<fixture::ChildProcess>(wrapper, log_, environment);
    }
    ~EngineChild() {
        process_.reset();
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    EngineChild(const EngineChild&) = delete;
    EngineChild& operator=(const EngineChild&) = delete;

    // False when the whole line could not be written.
    bool send(const std::string& line) {
        const std::string text = line + "\n";
        return ::write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    const std::string& log() const { return log_; }
    std::string output() const { return fixture::readFile(log_); }
    fixture::ChildProcess& process() { return *process_; }

  private:
    std::string fifo_;
    std::string log_;
    int fd_ = -1;
    std::unique_ptr<fixture::ChildProcess> process_;
};

}  // namespace e2e
