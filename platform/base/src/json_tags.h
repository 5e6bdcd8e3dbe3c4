#pragma once
// The reserved keys by which the JSON codec writes the values JSON has no type for, shared by its
// writer and its reader.

#include <string_view>

namespace plat::json_tags {

inline constexpr std::string_view kDataKey = "$data";
inline constexpr std::string_view kDateKey = "$date";
// A dictionary whose only key is one of the reserved names is wrapped in {"$dict": {...}} so that
// it is not read back as data or a date.
inline constexpr std::string_view kDictKey = "$dict";

inline bool isReservedKey(std::string_view key) {
    return key == kDataKey || key == kDateKey || key == kDictKey;
}

}  // namespace plat::json_tags
