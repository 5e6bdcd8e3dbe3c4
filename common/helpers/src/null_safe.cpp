#include "velt/null_safe.h"

namespace velt {

std::optional<plat::Value> nonNullObjectForKey(const plat::Value::Dict& dict,
                                               std::string_view key) {
    const auto it = dict.find(key);
    if (it == dict.end() || it->second.isNull()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<plat::Value> nonNullObjectForKey(const plat::Value& value, std::string_view key) {
    const plat::Value::Dict* dict = value.asDict();
    if (dict == nullptr) {
        return std::nullopt;
    }
    return nonNullObjectForKey(*dict, key);
}

}  // namespace velt
