#pragma once
// The packet-filter lock of veltd: anchor "com.veltguard" referenced from "/etc/pf.conf", table
// "permit_to" in it, the four lock rules while an interface is locked, and a reference on the
// enabled packet filter held through an enable token.
//
// Every change is one synchronous tool run (PfctlTask). Values from clients (interface names,
// permit entries) are validated before any run: a bad one is refused with an error and logged, and
// nothing is applied. A lock whose tool runs failed is logged at error level and answered as an
// error, never as success.
//
// The main rule file is made with the platform's default content when it is missing (a fresh
// machine has none), so that the anchor can be referenced. The enable reference is recorded in
// veltd's change journal ("pf-reference" with its token) from before "-E" runs until it is given
// back, so a successor can give back the reference of a veltd that died holding it.
//
// The start-up set-up can run without holding up the loop (beginPacketFilterSetUp): its tool runs
// follow one another in the same order, each started when the one before has ended, which the
// loop learns from the ended tool's process descriptor. Every other operation first finishes what
// is left of the set-up, waiting for the tool as any run does.
//
// Threading: veltd's main thread only (the thread that made it; asserted in debug builds).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/thread_owner.h"
#include "velt/ChangeJournal.h"
#include "velt/pf_config.h"
#include "veltd/Collaborators.h"
#include "veltd/PfctlTask.h"

namespace plat {
class FdSource;
class RunLoop;
}  // namespace plat

namespace velt {

inline constexpr const char* kPfErrorDomain = "PfManager";
enum PfErrorCode { kPfErrorInvalidArgument = 1, kPfErrorToolFailed = 2, kPfErrorNoAnchor = 3 };

inline constexpr const char* kVeltAnchorName = "com.veltguard";
inline constexpr const char* kPermitToTableName = "permit_to";

// Writes defaultMainConfig() to `path` when nothing is there; false when it cannot.
bool ensureMainConfig(const std::string& path);

// The rule text for a lock on `interfaceName` (each rule followed by a newline).
std::string lockRulesForInterface(const std::string& interfaceName);

class PfTableImpl : public PfTable {
  public:
    PfTableImpl(std::string name, std::string anchor, std::shared_ptr<PfctlRunner> runner,
                Logger& logger);
    static std::unique_ptr<PfTableImpl> tableWithName(const std::string& name,
                                                      const std::string& anchor,
                                                      std::shared_ptr<PfctlRunner> runner,
                                                      Logger& logger);

    // No run for an empty list; all entries are refused when one is invalid.
    std::optional<plat::Error> addHosts(const std::vector<std::string>& hosts) override;
    std::optional<plat::Error> removeHosts(const std::vector<std::string>& hosts) override;
    std::optional<plat::Error> flush() override;
    // The end of a flush (`status` of its run), as flush() reports it.
    std::optional<plat::Error> flushed(int status);

    const std::string& name() const { return name_; }
    const std::string& anchor() const { return anchor_; }

  private:
    std::optional<plat::Error> change(const std::vector<std::string>& hosts, bool add);

    std::string name_;
    std::string anchor_;
    std::shared_ptr<PfctlRunner> runner_;
    Logger* logger_;
};

class PfManagerImpl : public PfManager {
  public:
    // `logger` (veltD() in production) must outlive the manager. The main configuration is
    // "/etc/pf.conf" behind the root prefix. Without `loop`, the set-up's runs are made when
    // something waits for them; with one (the thread's own), they run as its sources.
    PfManagerImpl(std::shared_ptr<PfctlRunner> runner, Logger& logger,
                  plat::RunLoop* loop = nullptr);
    ~PfManagerImpl() override;

    void beginPacketFilterSetUp() override;
    // The set-up, waited for: anchor installed, table made and flushed, empty rules loaded.
    std::optional<plat::Error> initPacketFilter();
    // nullopt unlocks; unlocking while nothing is locked does nothing. An invalid name is refused
    // and the lock state stays as it was.
    std::optional<plat::Error> setLockedInterface(
        const std::optional<std::string>& interfaceName) override;
    std::optional<plat::Error> setEnabled(bool enabled) override;
    std::optional<plat::Error> releaseReference(const std::string& token) override;
    PfTable& table() override;
    // Records the enable reference in `journal` (not owned; may be null).
    void setJournal(ChangeJournal* journal) { journal_ = journal; }

    const std::optional<std::string>& lockedInterface() const { return lockedInterface_; }
    const std::optional<std::string>& enableToken() const { return enableToken_; }
    bool enabled() const { return enableToken_.has_value(); }
    PfTableImpl* permitTo() { return permitTo_.get(); }

    bool ensureVeltAnchor();
    bool isAnchorInstalled();
    bool installAnchor();
    std::optional<plat::Error> initTables();
    std::optional<plat::Error> updateLockingRules();

  private:
    struct SetUpStep;
    using SetUpContinuation = std::function<void(PfctlTask& task, int status)>;

    std::optional<plat::Error> failure(int code, const std::string& text);
    // The main rule file (made when missing) with the anchor's reference line; false when it
    // cannot be read, changed or has no place for the line. It is not loaded here.
    bool referenceAnchorInMainConfig();
    // The end of loading the lock rules (`status` of the run), as updateLockingRules() reports it.
    std::optional<plat::Error> rulesLoaded(int status, std::optional<plat::Error> enableError);
    // The set-up's steps after the first, each run when the one before has ended.
    void anchorsListed(PfctlTask& anchors);
    void flushTableInSetUp();
    void tableFlushed(int status);
    void emptyRulesLoaded(int status);
    void startSetUpStep(PfctlTask task, std::optional<std::string> input, SetUpContinuation then);
    void finishSetUpStep();
    // Finishes what is left of the set-up, on this thread.
    void awaitSetUp();

    plat::ThreadOwner owner_{"PfManagerImpl"};
    std::shared_ptr<PfctlRunner> runner_;
    Logger* logger_;
    plat::RunLoop* loop_;
    std::optional<std::string> lockedInterface_;
    std::optional<std::string> enableToken_;
    std::unique_ptr<PfTableImpl> permitTo_;
    bool anchorInstalled_ = false;
    ChangeJournal* journal_ = nullptr;
    ChangeJournal::Id journalId_ = 0;
    // The set-up step whose tool runs (none once the set-up has ended), and the set-up's outcome.
    std::unique_ptr<SetUpStep> setUpStep_;
    std::optional<plat::Error> setUpError_;
};

}  // namespace velt
