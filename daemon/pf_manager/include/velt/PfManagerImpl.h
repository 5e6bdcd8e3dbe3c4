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
// Threading: veltd's main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velt/ChangeJournal.h"
#include "velt/PfctlTask.h"
#include "veltd/Collaborators.h"

namespace velt {

inline constexpr const char* kPfErrorDomain = "PfManager";
enum PfErrorCode { kPfErrorInvalidArgument = 1, kPfErrorToolFailed = 2, kPfErrorNoAnchor = 3 };

inline constexpr const char* kVeltAnchorName = "com.veltguard";
inline constexpr const char* kPfMainConfigPath = "/etc/pf.conf";
inline constexpr const char* kPermitToTableName = "permit_to";
// The kind of veltd's journal records of an enable reference ({"kind", "token"}).
inline constexpr const char* kPfReferenceChange = "pf-reference";

// The main rule file as the platform installs it: its own anchor point, nothing else.
std::string defaultMainConfig();
// Writes defaultMainConfig() to `path` when nothing is there; false when it cannot.
bool ensureMainConfig(const std::string& path);

// The rule text for a lock on `interfaceName` (each rule followed by a newline).
std::string lockRulesForInterface(const std::string& interfaceName);
// 1-15 characters of [A-Za-z0-9._-].
bool isValidInterfaceName(const std::string& name);
// An IPv4/IPv6 address, a CIDR range, or a host name of [A-Za-z0-9.-] not starting with "-" or ".".
bool isValidPermitEntry(const std::string& entry);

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
    // "/etc/pf.conf" behind the root prefix.
    PfManagerImpl(std::shared_ptr<PfctlRunner> runner, Logger& logger);

    std::optional<plat::Error> initPacketFilter() override;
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
    std::optional<plat::Error> failure(int code, const std::string& text);

    std::shared_ptr<PfctlRunner> runner_;
    Logger* logger_;
    std::optional<std::string> lockedInterface_;
    std::optional<std::string> enableToken_;
    std::unique_ptr<PfTableImpl> permitTo_;
    bool anchorInstalled_ = false;
    ChangeJournal* journal_ = nullptr;
    ChangeJournal::Id journalId_ = 0;
};

}  // namespace velt
