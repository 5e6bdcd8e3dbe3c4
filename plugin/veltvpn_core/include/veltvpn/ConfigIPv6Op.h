#pragma once
// ConfigIPv6Op: turns IPv6 to link-local only on every network service of the service order, and
// puts back what it changed.
//
// Writes go to the store's set-up domain (Setup:/Network/Service/<id>/IPv6). Uses the store
// connection it is given (not owned; must outlive the operation). Synchronous, one thread.

#include <string>
#include <utility>
#include <vector>

#include "plat/value.h"
#include "velt/ChangeJournal.h"
#include "veltvpn/ConfigStack.h"

namespace velt {

class Logger;
class SCDynamicStore;

class ConfigIPv6Op final : public ConfigOp {
  public:
    ConfigIPv6Op(SCDynamicStore& dynamicStore, Logger& logger);

    // For each service id of "ServiceOrder" in Setup:/Network/Global/IPv4, in order: when its
    // IPv6 set-up entity exists and its "ConfigMethod" is not "LinkLocal", replaces the entity
    // with {"ConfigMethod": "LinkLocal"} and remembers the old one. A write the store refuses is
    // logged at warning level and nothing is remembered for it. Always true.
    bool execute() override;
    // Writes every remembered entity back, in the order they were remembered, then forgets them.
    // Refused writes are logged at warning level. Always true.
    bool reverse() override;

    // Records each write in `journal` (not owned; may be null) before it is made.
    void setJournal(ChangeJournal* journal) { journal_ = journal; }

    // Key → entity as it was before execute(), in the order remembered.
    const std::vector<std::pair<std::string, plat::Value>>& ipv6SetupValues() const {
        return ipv6SetupValues_;
    }

  private:
    SCDynamicStore& dynamicStore_;
    Logger& logger_;
    std::vector<std::pair<std::string, plat::Value>> ipv6SetupValues_;
    std::vector<ChangeJournal::Id> journalIds_;  // per remembered entity
    ChangeJournal* journal_ = nullptr;
};

}  // namespace velt
