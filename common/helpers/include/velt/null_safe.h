#pragma once
// Null-safe dictionary reads: a null read from JSON counts as absent.

#include <optional>
#include <string_view>

#include "plat/value.h"

namespace velt {

// The value for `key`; nullopt when it is absent or null.
std::optional<plat::Value> nonNullObjectForKey(const plat::Value::Dict& dict, std::string_view key);
// The same on a Value; nullopt also when `value` is not a dictionary.
std::optional<plat::Value> nonNullObjectForKey(const plat::Value& value, std::string_view key);

}  // namespace velt
