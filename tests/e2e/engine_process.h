#pragma once
// quillon-engine as a child process of an end-to-end test: commands go to its standard input, its
// output to a file the test reads. QUILLON_ENGINE_PATH is the program's path.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixture/child_process.h"

namespace e2e {

// quillon-engine as a child, its commands written to a pipe that is its standard input.
class EngineProcess {
  public:
    EngineProcess(const std::string& folder, const std::vector<std::string>& environment)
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
            std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" < \"$1\"", QUILLON_ENGINE_PATH,
                                     fifo_},
            log_, environment);
    }
    ~EngineProcess() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    void send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    std::string output() const { return fixture::readFile(log_); }
    fixture::ChildProcess& process() { return *process_; }

  private:
    static inline int runs_ = 0;
    std::string fifo_;
    std::string log_;
    int fd_ = -1;
    std::unique_ptr<fixture::ChildProcess> process_;
};

}  // namespace e2e
