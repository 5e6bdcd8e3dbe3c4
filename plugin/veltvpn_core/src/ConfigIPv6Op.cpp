/*
 * Switches the IPv6 configuration method of each service in the setup domain's IPv4 service order
 * to link-local, and writes the saved entities back on reverse. execute keeps each replaced entity
 * beside its journal id in two parallel vectors that share an index. reverse restores those
 * entities and then clears both vectors. When a journal is set, each write is recorded in it
 * before the write is made.
 */
#include "veltvpn/ConfigIPv6Op.h"

#include <algorithm>

#include "plat/sc_schema.h"
#include "velt/Logger.h"
#include "velt/SCDynamicStore.h"
#include "velt/SCDynamicStoreKey.h"

namespace velt {

ConfigIPv6Op::ConfigIPv6Op(SCDynamicStore& dynamicStore, Logger& logger)
    : dynamicStore_(dynamicStore), logger_(logger) {}

bool ConfigIPv6Op::execute() {
    const std::string setup(plat::kSCDynamicStoreDomainSetup);
    const auto global = dynamicStore_.valueForKey(
        SCDynamicStoreKey::networkGlobalEntityWithDomain(setup, std::string(plat::kSCEntNetIPv4)));
    const plat::Value* order = global ? global->find(plat::kSCPropNetServiceOrder) : nullptr;
    // With no global entity, or a service order that is not an array, nothing is changed and the
    // step still succeeds.
    if (!order || !order->asArray())
        return true;

    const plat::Value linkLocal(
        plat::Value::Dict{{std::string(plat::kSCPropNetIPv6ConfigMethod),
                           plat::Value(plat::kSCValNetIPv6ConfigMethodLinkLocal)}});
    // Non-string IDs, services without an IPv6 entity and services already at link-local are
    // skipped, so they are never saved or restored.
    for (const plat::Value& serviceID : *order->asArray()) {
        if (!serviceID.asString())
            continue;
        const std::string key = SCDynamicStoreKey::networkServiceEntityWithDomain(
            setup, *serviceID.asString(), std::string(plat::kSCEntNetIPv6));
        const auto entity = dynamicStore_.valueForKey(key);
        if (!entity)
            continue;
        const plat::Value* method = entity->find(plat::kSCPropNetIPv6ConfigMethod);
        if (method && method->asString() &&
            *method->asString() == plat::kSCValNetIPv6ConfigMethodLinkLocal)
            continue;
        // The journal entry opens before the write and is closed at once if the write fails; the
        // id is 0 when no journal is set.
        const auto id =
            journal_ ? journal_->begin(ChangeJournal::storeChange(key, entity, linkLocal)) : 0;
        if (!dynamicStore_.setValue(linkLocal, key)) {
            logger_.warning("Could not turn IPv6 off at {}", key);
            if (journal_)
                journal_->end(id);
            continue;
        }
        // A key that is already remembered keeps a single entry: its older journal id is closed
        // and replaced by the new one, so both vectors stay the same length.
        auto remembered = std::find_if(ipv6SetupValues_.begin(), ipv6SetupValues_.end(),
                                       [&](const auto& entry) { return entry.first == key; });
        if (remembered != ipv6SetupValues_.end()) {
            remembered->second = *entity;
            if (journal_)
                journal_->end(
                    journalIds_[static_cast<std::size_t>(remembered - ipv6SetupValues_.begin())]);
            journalIds_[static_cast<std::size_t>(remembered - ipv6SetupValues_.begin())] = id;
        } else {
            ipv6SetupValues_.emplace_back(key, *entity);
            journalIds_.push_back(id);
        }
    }
    return true;
}

bool ConfigIPv6Op::reverse() {
    for (std::size_t i = 0; i < ipv6SetupValues_.size(); ++i) {
        const auto& [key, entity] = ipv6SetupValues_[i];
        // A failed restore leaves its journal entry open; both vectors are cleared either way, so
        // a second reverse does nothing.
        if (!dynamicStore_.setValue(entity, key))
            logger_.warning("Could not restore IPv6 settings at {}", key);
        else if (journal_)
            journal_->end(journalIds_[i]);
    }
    ipv6SetupValues_.clear();
    journalIds_.clear();
    return true;
}

}  // namespace velt
