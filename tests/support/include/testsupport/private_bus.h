#pragma once
// A private D-Bus session bus for tests: a dbus-daemon of its own, listening in a temporary
// folder, that starts no service by activation, so a test sees only the services it starts
// itself and never the desktop's. The daemon ends with this object, and, through the
// parent-death signal, when the test process dies.

#include <sys/types.h>

#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace testsupport {

// Starts `argv` (argv[0] an absolute path) with exactly the environment `env`, stdin from
// `stdinPath`, stdout and stderr to /dev/null. The child's process id, or -1.
pid_t spawnQuiet(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& stdinPath = "/dev/null");

class PrivateBus {
  public:
    // `everyUser`: processes of any user may connect (a daemon that drops to a system user of
    // its own, such as polkitd); otherwise only this process's user.
    explicit PrivateBus(bool everyUser = false);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // True once the daemon listens.
    bool ready() const { return pid_ > 0; }
    // "unix:path=<folder>/bus".
    const std::string& address() const { return address_; }
    // A folder for the test's own files, removed with the bus.
    const TempDir& folder() const { return folder_; }

  private:
    TempDir folder_;
    std::string address_;
    pid_t pid_ = -1;
};

}  // namespace testsupport
