#pragma once
// ConfigDNSOp: the tunnel's DNS servers on the primary network service, in the store's set-up
// domain (Setup:/Network/Service/<primary>/DNS), and the entity that was there before.
//
// Owns its own store connection, named "ConfigDNSOp". Synchronous, one thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/dynamic_store.h"
#include "plat/value.h"
#include "velt/ChangeJournal.h"
#include "veltvpn/ConfigStack.h"

namespace velt {

class Logger;
class SCDynamicStore;

class ConfigDNSOp final : public ConfigOp {
  public:
    // `storeOptions` choose the store folder (tests).
    ConfigDNSOp(std::vector<std::string> servers, Logger& logger,
                plat::DynamicStoreOptions storeOptions = {});
    ~ConfigDNSOp() override;

    // Replaces the primary service's DNS set-up entity with {"ServerAddresses": servers} and
    // keeps the entity read before it. False, with nothing changed, without a primary service or
    // when the store refuses the write (logged at warning level).
    bool execute() override;
    // Writes the kept entity back at the key used by execute(), or removes the key when there was
    // none; then forgets both. Answers the store's result (a refusal is logged at warning level);
    // false when nothing was executed.
    bool reverse() override;

    // Records the write in `journal` (not owned; may be null) before it is made.
    void setJournal(ChangeJournal* journal) { journal_ = journal; }

    const std::vector<std::string>& servers() const { return servers_; }
    const std::optional<std::string>& setupKey() const { return setupKey_; }
    void setSetupKey(std::optional<std::string> key) { setupKey_ = std::move(key); }
    const std::optional<plat::Value>& savedSettings() const { return savedSettings_; }
    void setSavedSettings(std::optional<plat::Value> settings) {
        savedSettings_ = std::move(settings);
    }

  private:
    std::unique_ptr<SCDynamicStore> dynamicStore_;
    Logger& logger_;
    const std::vector<std::string> servers_;
    std::optional<std::string> setupKey_;
    std::optional<plat::Value> savedSettings_;
    ChangeJournal* journal_ = nullptr;
    ChangeJournal::Id journalId_ = 0;
};

}  // namespace velt
