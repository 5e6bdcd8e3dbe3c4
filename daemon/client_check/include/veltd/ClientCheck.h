#pragma once
// Who may use veltd: root, and the user of an active local session (a seat's active session, as
// logind keeps them) when the peer process runs the application signed by the maker with the
// agent's identifier. Everyone else is refused, with one log line (at most one a second per user;
// the refusals in between are counted in the next line).
//
// A file's signature says nothing about a process, so the user comes first. The executable is then
// looked at through the process (its /proc/<pid>/exe opened, never the path text that link shows):
// a deleted executable, one larger than kMaxExecutableSize, one that is not where its path says,
// or one without a signature file beside it is refused at once. So is a process that could run
// other code than its file's: the file is checked, not the process, and the signed application
// run with a preloaded library or under a tracer is no longer what was signed. The application
// makes itself non-dumpable as it starts (plat::makeNonDumpable), so veltd requires of the process
// (its /proc folder opened while the pidfd shows the pid is still the peer's, and read only
// through that): not dumpable, not traced, no executable memory but files' (code a preloaded
// library copies into anonymous memory and runs from there was never checked; only the kernel's
// [vdso] and [vsyscall] are admitted, so the application makes none: no JIT), and every file it
// has mapped executable (the application, its libraries, a preloaded one) a regular file owned by
// root that nobody else may write, reached from / through folders of root's that nobody else may
// write either (or that are sticky, as /tmp, where only root can rename root's entries). A
// process that passes has its executable's signature checked: a short-lived verifier program
// (velt-clientcheck) gets the opened executable and signature as descriptors and checks them, so
// the hashing and the crypto library stay out of veltd, and veltd's loop goes on serving while it
// runs (the connection waits for the verdict, see plat::rpc::Listener). A verifier that has not
// answered within kVerifierTimeLimit is killed and the peer refused. At most kMaxVerifiers run at
// once; further checks wait for a free place, in order.
//
// Once admitted, the process is looked at again, the same way, before each of its calls (the
// connection's call check, plat::rpc::CallCheck): code made executable after admission is refused
// at its next call, which is not handled and closes the connection (logged as a refusal is). It
// costs one read of the process's status and memory map and a scan: the executable file mappings
// found sound are remembered per connection.
//
// A verdict is remembered by the identities (device, inode, size, modification and status-change
// times) of the executable and its signature as they were opened, when neither changed while the
// verifier read them and both were last changed before the check began: the next connection of
// the same, unchanged executable (the application reconnecting, also to a later veltd of the same
// boot) is admitted without running the verifier again. Any change to either file gives it a new
// status-change time, which no process can set back, so a changed executable is checked afresh.
// The remembered verdicts are kept in Options::verifiedCachePath (veltd's root-only folder), with
// the boot's identifier: nothing carries over a reboot.
//
// Threading: the run loop given at construction (veltd's main loop); the gate and its verdicts
// run there.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "plat/clock.h"
#include "plat/rpc.h"
#include "plat/run_loop.h"

namespace plat {
class ActiveSessions;
}

namespace velt {

class Logger;

class ClientCheck : public std::enable_shared_from_this<ClientCheck> {
  public:
    static constexpr off_t kMaxExecutableSize = off_t{256} * 1024 * 1024;
    static constexpr std::chrono::seconds kVerifierTimeLimit{10};
    static constexpr std::size_t kMaxVerifiers = 4;

    struct Options {
        std::shared_ptr<const plat::ActiveSessions> sessions;
        // The verifier program: standardVerifierPath() in production.
        std::string verifierPath;
        // What the executable must satisfy: agentRequirement() in production.
        std::string requirement;
        Logger* logger = nullptr;       // Logger::veltD()
        plat::RunLoop* loop = nullptr;  // the calling thread's loop
        plat::Duration verifierTimeLimit = kVerifierTimeLimit;
        // Times the refusal log lines; the loop's clock when null.
        std::shared_ptr<plat::Clock> clock;
        // Where the remembered verdicts are kept between runs (a file in a folder only root may
        // change); empty: for this object's lifetime only.
        std::string verifiedCachePath;
    };
    // At most this many executables are remembered (the least recently admitted go first).
    static constexpr std::size_t kMaxRemembered = 16;
    // plat::VerifierTool::standardPath(): $VELT_TOOL_CLIENTCHECK when set, else
    // "velt-clientcheck" beside the running executable (veltd and its verifier are installed
    // together).
    static std::string standardVerifierPath();
    // <veltd's temporary folder>/verified-clients.
    static std::string standardVerifiedCachePath();
    // The maker's requirement for the application: its identifier and the pinned leaf hash.
    static std::string agentRequirement();

    static std::shared_ptr<ClientCheck> create(Options options);
    ~ClientCheck();
    ClientCheck(const ClientCheck&) = delete;
    ClientCheck& operator=(const ClientCheck&) = delete;

    // The gate for veltd's listeners; it holds the check.
    plat::rpc::Listener::Gate gate();
    void check(const plat::rpc::PeerCredentials& peer, int pidfd,
               plat::rpc::Listener::Verdict verdict);

    std::size_t runningVerifiers() const { return running_.size(); }
    std::size_t waitingChecks() const { return waiting_.size(); }
    // How many times the verifier was started.
    std::size_t verifierRuns() const { return verifierRuns_; }

  private:
    struct Opened;
    struct Running;
    class Remembered;
    class ProcessCode;
    explicit ClientCheck(Options options);
    // Admits the peer; each of its calls first passes `code`'s check again.
    void admit(const plat::rpc::PeerCredentials& peer, std::shared_ptr<ProcessCode> code,
               const plat::rpc::Listener::Verdict& verdict);
    void refuse(const plat::rpc::PeerCredentials& peer, const std::string& why,
                const plat::rpc::Listener::Verdict& verdict);
    // One line per refusal, at most one a second per uid (see above).
    void logRefusal(const plat::rpc::PeerCredentials& peer, const std::string& what,
                    const std::string& why);
    void startNext();
    void onVerifierOutput(std::uint64_t id);
    void finish(std::uint64_t id, bool timedOut);

    Options options_;
    Logger& log_;
    plat::RunLoop& loop_;
    std::deque<std::unique_ptr<Opened>> waiting_;
    std::map<std::uint64_t, std::unique_ptr<Running>> running_;
    std::uint64_t nextId_ = 1;
    std::size_t verifierRuns_ = 0;
    std::unique_ptr<Remembered> remembered_;
    // Per refused uid: when its last refusal was logged, and how many went unlogged since.
    struct Refusals {
        plat::TimePoint lastLogged{};
        std::size_t unlogged = 0;
    };
    std::map<uid_t, Refusals> refusals_;
};

}  // namespace velt
