#pragma once
// Null-safe dictionary reads: a null read from JSON counts as absent. The one reader of a typed
// member of a JSON object.

#include <optional>
#include <string>
#include <string_view>

#include "plat/value.h"

namespace velt {

// The value for `key`; nullopt when it is absent or null.
std::optional<plat::Value> nonNullObjectForKey(const plat::Value::Dict& dict, std::string_view key);
// The same on a Value; nullopt also when `value` is not a dictionary.
std::optional<plat::Value> nonNullObjectForKey(const plat::Value& value, std::string_view key);

// The member `key` of `dict` in place (no copy: a member can be a large array); nullptr when it
// is absent or null. The pointers below live as long as `dict` is not changed.
const plat::Value* nonNullMember(const plat::Value::Dict& dict, std::string_view key);
// The member when it is of the type asked for; nullopt or nullptr when it is absent, null or of
// another type.
std::optional<std::string> stringMember(const plat::Value::Dict& dict, std::string_view key);
const plat::Value::Dict* dictMember(const plat::Value::Dict& dict, std::string_view key);
const plat::Value::Array* arrayMember(const plat::Value::Dict& dict, std::string_view key);

// A copy of what `member` points at, for a caller that keeps it; nullopt for nullptr.
template <class T>
std::optional<T> copyOf(const T* member) {
    return member ? std::optional<T>(*member) : std::nullopt;
}

}  // namespace velt
