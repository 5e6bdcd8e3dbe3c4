#pragma once
// The application's side of an end-to-end run, beside a VeltdSession: its folders in a temporary
// home, the service emulator as its service, and the sign-in through the framework.
//
// Threading: the test thread, which runs the main loop.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/error.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

#include "veltd_session.h"

namespace fixture {
class OpenVPNPki;
class ServiceEmulator;
}  // namespace fixture

namespace e2e {

class TunnelProbe;

// The application's own folders (XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR) in a temporary
// home; the data folder (and with it the revocation lists the push names) has a blank in its
// path, as "Application Support" has. The emulator's address and CA are the service's; the
// framework's brand is "Quillon". The environment is restored by the destructor.
class ApplicationHome {
  public:
    explicit ApplicationHome(const fixture::ServiceEmulator& emulator);
    const testsupport::TempDir& home() const { return home_; }

  private:
    testsupport::TempDir home_{"quillon-app-e2e"};
    std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
};

// The service of this test program. The framework reads the service root once per process, at
// its first use, so every test of a program talks to one emulator: the first call makes it from
// `seed`, later calls get the same one and must pass the same seed (std::logic_error otherwise).
// Accounts and devices stay from test to test. Test thread.
fixture::ServiceEmulator& programService(const std::string& seed);

// The test CA of this test program, made at the first call: the sessions of its tests take it
// (SessionOptions::pki), so the network root the program's one emulator is seeded with signs
// every session's OpenVPN server.
std::shared_ptr<const fixture::OpenVPNPki> programPki();

// Signs in through the framework's API manager (the main loop served meanwhile) and stores the
// device credentials. The failure, or nullopt.
std::optional<plat::Error> signIn(const std::string& email, const std::string& password,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30));

// The session as the application's tests run it: veltd's debug records on, no DHCP on the veth
// link (the stand-in tool would find no packet either), and the program's test CA.
SessionOptions applicationSessionOptions();

// veltd's output, OpenVPN's log and the system log, for failure messages.
std::string sessionDiagnostics(const VeltdSession& session, const TunnelProbe& probe);

// Waits until the client namespace is ready for a connection: its primary service published with
// its IPv6 entity, and `name` answered by the outer network's DNS. "" when ready, else what is
// missing.
std::string waitUntilReadyForConnection(const TunnelProbe& probe, const std::string& name);

}  // namespace e2e
