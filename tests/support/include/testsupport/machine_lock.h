#pragma once
// A lock shared by every process on the machine (flock on /run/lock/<name>.lock), held for the
// life of the object. CTest's resource locks order the tests of one run only; this one also orders
// the suites that other checkouts run on the same machine at the same time. Waits at most `limit`
// for the lock, then aborts the test process with a message (a test must not go on unlocked).

#include <chrono>
#include <string>

#include "plat/unique_fd.h"

namespace testsupport {

class MachineLock {
  public:
    explicit MachineLock(const std::string& name,
                         std::chrono::milliseconds limit = std::chrono::minutes(15));
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

  private:
    plat::UniqueFd fd_;
};

// The lock every test that creates or removes the "veltproxy" system user holds from before it
// looks for the user until after it has removed it.
inline constexpr const char* kProxyUserLock = "quillon-veltproxy-user";

}  // namespace testsupport
