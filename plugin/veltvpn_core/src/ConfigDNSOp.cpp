/*
 * Implements the DNS operation: execute() finds the primary service's DNS set-up key, reads the
 * entity stored there, records the planned change in the journal, then writes the tunnel's
 * servers; reverse() writes the read entity back, or removes the key when there was none.
 * setupKey_ is set only while a write stands, so it is what tells reverse() whether there is
 * anything to undo.
 */
#include "veltvpn/ConfigDNSOp.h"

#include "plat/sc_schema.h"
#include "velt/Logger.h"
#include "velt/SCDynamicStore.h"

namespace velt {

ConfigDNSOp::ConfigDNSOp(std::vector<std::string> servers, Logger& logger,
                         plat::DynamicStoreOptions storeOptions)
    : dynamicStore_(
          std::make_unique<SCDynamicStore>("ConfigDNSOp", nullptr, std::move(storeOptions))),
      logger_(logger),
      servers_(std::move(servers)) {}

ConfigDNSOp::~ConfigDNSOp() = default;

bool ConfigDNSOp::execute() {
    setupKey_ = dynamicStore_->primaryDNSSetupKey();
    if (!setupKey_) {
        logger_.warning("No primary service for the tunnel's DNS servers");
        return false;
    }
    std::optional<plat::Value> before = dynamicStore_->valueForKey(*setupKey_);
    plat::Value::Array addresses(servers_.begin(), servers_.end());
    const plat::Value entity(plat::Value::Dict{
        {std::string(plat::kSCPropNetDNSServerAddresses), plat::Value(std::move(addresses))}});
    // Without a journal the id stays 0 and is never used.
    journalId_ =
        journal_ ? journal_->begin(ChangeJournal::storeChange(*setupKey_, before, entity)) : 0;
    if (!dynamicStore_->setValue(entity, *setupKey_)) {
        logger_.warning("Could not write DNS servers at {}", *setupKey_);
        if (journal_)
            journal_->end(journalId_);
        // Clearing the key makes a later reverse() answer false, since nothing was written.
        setupKey_.reset();
        return false;
    }
    savedSettings_ = std::move(before);
    return true;
}

bool ConfigDNSOp::reverse() {
    if (!setupKey_)
        return false;
    bool restored;
    if (savedSettings_) {
        restored = dynamicStore_->setValue(*savedSettings_, *setupKey_);
        if (!restored)
            logger_.warning("Could not restore DNS settings at {}", *setupKey_);
    } else {
        restored = dynamicStore_->removeValueForKey(*setupKey_);
        if (!restored)
            logger_.warning("Could not remove DNS settings at {}", *setupKey_);
    }
    // A failed undo leaves the journal entry open, so the change stays recorded; the key and the
    // kept entity are forgotten either way.
    if (restored && journal_)
        journal_->end(journalId_);
    setupKey_.reset();
    savedSettings_.reset();
    return restored;
}

}  // namespace velt
