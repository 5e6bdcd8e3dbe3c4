#pragma once
// A real Secret Service for tests: a private D-Bus session bus and a gnome-keyring daemon
// unlocked with a test password, everything under a temporary HOME and XDG folders, so the
// host's own keyring is never touched.
//
// One per process (shared()): GLib keeps one session-bus connection per process, made from
// DBUS_SESSION_BUS_ADDRESS at first use, so the variable is set to the private bus before any
// keychain call and stays so. Each test starts with wipe(). Both daemons end when the process
// exits, and, through the parent-death signal, when it dies.

#include <sys/types.h>

#include <optional>
#include <string>

#include "testsupport/private_bus.h"
#include "testsupport/temp_dir.h"

namespace testsupport {

class PrivateKeyring {
  public:
    // Started on first use; the daemon is (re)started when it is not running.
    static PrivateKeyring& shared();
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    // True when both daemons run and the service answers.
    bool ready() const { return ready_; }
    const std::string& busAddress() const { return bus_.address(); }

    // Ends the keyring daemon (SIGKILL: a crash, not a clean exit) and waits for it.
    void killDaemon();
    // Starts it again on the same files; true once the service answers (at once when it runs).
    bool startDaemon();
    // Deletes every item of the keychain's schema; true when the service answered.
    bool wipe();

  private:
    PrivateKeyring();
    TempDir folder_;
    PrivateBus bus_;
    std::optional<std::string> previousAddress_;
    pid_t keyringPid_ = -1;
    bool ready_ = false;
};

}  // namespace testsupport
