/*
 * Checks an observable against rules of expected key-path values and returns the first rule that
 * fits, so the caller can read that rule's user data.
 */
#include "qlnkit/QLKKeyValueRule.h"

namespace velt {
namespace {

// Flags are numbers here (true is 1), as they are for the status's producers.
bool sameValue(const plat::Value& actual, const plat::Value& expected) {
    // A missing or null value never matches, not even a null expectation.
    if (actual.isNull()) {
        return false;
    }
    const bool actualNumeric = actual.isNumber() || actual.asBool();
    const bool expectedNumeric = expected.isNumber() || expected.asBool();
    // When either side is a bool and both are numbers or bools, they compare by numeric value;
    // anything else uses plain equality.
    if (actualNumeric && expectedNumeric && (actual.asBool() || expected.asBool())) {
        return actual.doubleValue() == expected.doubleValue();
    }
    return actual == expected;
}

}  // namespace

QLKKeyValueRule QLKKeyValueRule::ruleWithKeys(Keys keys, std::any userData) {
    return QLKKeyValueRule(std::move(keys), std::move(userData));
}

QLKKeyValueRule::QLKKeyValueRule(Keys keys, std::any userData)
    : keys_(std::move(keys)), userData_(std::move(userData)) {}

bool QLKKeyValueRule::matchesObject(const plat::Observable& object) const {
    // Every key must match, so a rule with no keys matches any object.
    for (const auto& [keyPath, expected] : keys_) {
        if (!sameValue(object.valueForKeyPath(keyPath), expected)) {
            return false;
        }
    }
    return true;
}

const QLKKeyValueRule* QLKKeyValueRule::firstMatchingRuleForObject(
    const plat::Observable& object, const std::vector<QLKKeyValueRule>& rules) {
    // The result points into rules and stays valid only while that vector does; null means no rule
    // matched.
    for (const QLKKeyValueRule& rule : rules) {
        if (rule.matchesObject(object)) {
            return &rule;
        }
    }
    return nullptr;
}

}  // namespace velt
