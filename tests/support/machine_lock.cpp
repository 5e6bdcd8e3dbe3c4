/*
 * Serialises tests across processes on one machine: the constructor takes an exclusive flock on
 * /run/lock/<name>.lock, retrying until `limit`, and aborts when the file cannot be opened or the
 * lock is not won in time. The lock lives with the descriptor held in fd_.
 */
#include "testsupport/machine_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testsupport/wait.h"

namespace testsupport {

MachineLock::MachineLock(const std::string& name, std::chrono::milliseconds limit) {
    const std::string path = "/run/lock/" + name + ".lock";
    // O_NOFOLLOW refuses a symbolic link at this path; O_CREAT makes the file on first use.
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) {
        std::fprintf(stderr, "MachineLock: cannot open %s: %s\n", path.c_str(),
                     std::strerror(errno));
        std::abort();
    }
    // LOCK_NB makes each attempt return at once, so waitFor alone bounds the wait, trying every 50
    // ms.
    const bool locked = waitFor([&] { return ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0; }, limit,
                                std::chrono::milliseconds(50));
    if (!locked) {
        // Seconds by integer division: a 1500 ms limit prints 1 s.
        std::fprintf(stderr, "MachineLock: %s is still held by another process after %lld s\n",
                     path.c_str(), static_cast<long long>(limit.count() / 1000));
        std::abort();
    }
}

}  // namespace testsupport
