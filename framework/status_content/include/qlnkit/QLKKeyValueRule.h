#pragma once
// A rule that matches an observable object by the values of its key paths, and carries data for
// whoever chose it.
//
// Values are compared as values: numbers by their value and flags as the numbers 0 and 1 (true
// matches 1), everything else by type and content. A key path the object has no value for (null)
// never matches, not even an expected null. A rule without keys matches every object.
//
// Threading: immutable; matching reads the object on the caller's thread.

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/observable.h"
#include "plat/value.h"

namespace velt {

class QLKKeyValueRule {
  public:
    using Keys = plat::Value::Dict;  // key path → expected value

    static QLKKeyValueRule ruleWithKeys(Keys keys, std::any userData);
    QLKKeyValueRule(Keys keys, std::any userData);

    const Keys& keys() const { return keys_; }
    const std::any& userData() const { return userData_; }

    bool matchesObject(const plat::Observable& object) const;

    // The first rule of `rules` that matches `object`; nullptr when none does.
    static const QLKKeyValueRule* firstMatchingRuleForObject(
        const plat::Observable& object, const std::vector<QLKKeyValueRule>& rules);

  private:
    Keys keys_;
    std::any userData_;
};

}  // namespace velt
