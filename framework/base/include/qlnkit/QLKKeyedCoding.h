#pragma once
// Keyed archiving helpers over a Value dictionary (the archive of an object's keyed coding).
//
// Nil is never stored by the "safe" encoder; the "OrNil" pair stores a null marker (a null
// Value) in its place so that a nil can be told apart from a key never written.

#include <cstdint>
#include <optional>
#include <string_view>

#include "plat/value.h"

namespace velt {

// Stores `object` under `key` only when it is not nil.
void safeEncodeObject(plat::Value::Dict& coder, const std::optional<plat::Value>& object,
                      std::string_view key);
// The value under `key`; nil when the archive holds none.
std::optional<plat::Value> safeDecodeObjectForKey(const plat::Value::Dict& coder,
                                                  std::string_view key);
// Stores `object`, or the null marker for nil.
void encodeObjectOrNil(plat::Value::Dict& coder, const std::optional<plat::Value>& object,
                       std::string_view key);
// Nil for a missing key or the null marker.
std::optional<plat::Value> decodeObjectOrNilForKey(const plat::Value::Dict& coder,
                                                   std::string_view key);
// NO and 0 for a missing key (or a value that is no number or flag).
bool safeDecodeBoolForKey(const plat::Value::Dict& coder, std::string_view key);
std::int64_t safeDecodeIntegerForKey(const plat::Value::Dict& coder, std::string_view key);

}  // namespace velt
