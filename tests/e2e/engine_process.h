#pragma once
// quillon-engine as a child process for end-to-end tests: its commands written to a pipe that is
// its standard input, its output read back from a log file, while the session plays the service
// manager for the helpers the engine installs.
//
// Ownership: an EngineProcess owns its child (ended and reaped on destruction) and the pipe. One
// owner thread.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixture/child_process.h"
#include "testsupport/wait.h"
#include "veltd_session.h"

namespace e2e {

class EngineProcess {
  public:
    // Starts `program` (the engine) with `environment`; its output goes to a new log file in
    // `folder`, where the command pipe is made too. Throws std::runtime_error when the pipe
    // cannot be made or the child not started.
    EngineProcess(const std::string& program, const std::string& folder,
                  const std::vector<std::string>& environment)
        : fifo_(folder + "/commands"),
          log_(folder + "/engine-" + std::to_string(++runs_) + ".out") {
        ::unlink(fifo_.c_str());
        if (::mkfifo(fifo_.c_str(), 0600) != 0) {
            throw std::runtime_error("cannot make " + fifo_);
        }
        // Read and write: the open does not wait for the reader, and the engine never sees an
        // end of input before the test closes it.
        fd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
        process_ = std::make_unique<fixture::ChildProcess>(
            std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" < \"$1\"", program, fifo_}, log_,
            environment);
    }
    ~EngineProcess() {
        process_.reset();
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    void send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    std::string output() const { return fixture::readFile(log_); }
    fixture::ChildProcess& process() { return *process_; }
    // Lines of the output so far that match `pattern`.
    std::size_t count(const std::string& pattern) const {
        const std::string text = output();
        const std::regex expression(pattern, std::regex::multiline);
        return static_cast<std::size_t>(std::distance(
            std::sregex_iterator(text.begin(), text.end(), expression), std::sregex_iterator()));
    }

    // Waits for a line of the output that matches `pattern`, starting the helpers' installed
    // units meanwhile once the engine has installed and enabled them.
    bool awaitLine(VeltdSession& session, const std::string& pattern,
                   std::chrono::milliseconds limit = std::chrono::seconds(90)) {
        const std::regex expression(pattern, std::regex::multiline);
        return await(
            session, [&] { return std::regex_search(output(), expression); }, limit);
    }

    // Sends a command and waits for the engine's answer to it: a "done" or "failed" line for
    // `name` beyond those already there. False when it failed or no answer came.
    bool run(VeltdSession& session, const std::string& command, const std::string& name) {
        const std::string answers = "^\\[engine\\] (done|failed): " + name;
        const std::string failures = "^\\[engine\\] failed: " + name;
        const std::size_t answered = count(answers);
        const std::size_t failed = count(failures);
        send(command);
        return await(
                   session, [&] { return count(answers) > answered; }, std::chrono::seconds(90)) &&
               count(failures) == failed;
    }

  private:
    bool await(VeltdSession& session, const std::function<bool()>& done,
               std::chrono::milliseconds limit) {
        return testsupport::waitFor(
            [&] {
                if (session.installedHelpersEnabled()) {
                    session.startInstalledHelpers();
                }
                return done();
            },
            limit, std::chrono::milliseconds(50));
    }

    static inline int runs_ = 0;
    std::string fifo_;
    std::string log_;
    int fd_ = -1;
    std::unique_ptr<fixture::ChildProcess> process_;
};

}  // namespace e2e
