/*
 * Reads and writes a keyed archive stored as a Value dictionary. The safe encoder skips nil; the
 * OrNil encoder writes a null Value in its place. Decoders return nil for a missing key, and the
 * OrNil decoder also returns nil for a stored null.
 */
#include "qlnkit/QLKKeyedCoding.h"

#include <string>

namespace velt {

void safeEncodeObject(plat::Value::Dict& coder, const std::optional<plat::Value>& object,
                      std::string_view key) {
    if (object) {
        // Writing an existing key replaces its value.
        coder.insert_or_assign(std::string(key), *object);
    }
}

std::optional<plat::Value> safeDecodeObjectForKey(const plat::Value::Dict& coder,
                                                  std::string_view key) {
    const auto found = coder.find(key);
    return found == coder.end() ? std::nullopt : std::optional<plat::Value>(found->second);
}

void encodeObjectOrNil(plat::Value::Dict& coder, const std::optional<plat::Value>& object,
                       std::string_view key) {
    coder.insert_or_assign(std::string(key), object ? *object : plat::Value());
}

std::optional<plat::Value> decodeObjectOrNilForKey(const plat::Value::Dict& coder,
                                                   std::string_view key) {
    auto value = safeDecodeObjectForKey(coder, key);
    // A key that holds the null marker also decodes as nil.
    return value && !value->isNull() ? value : std::nullopt;
}

bool safeDecodeBoolForKey(const plat::Value::Dict& coder, std::string_view key) {
    const auto value = safeDecodeObjectForKey(coder, key);
    // A value that is no flag decodes as false.
    return value && value->boolValue().value_or(false);
}

std::int64_t safeDecodeIntegerForKey(const plat::Value::Dict& coder, std::string_view key) {
    const auto value = safeDecodeObjectForKey(coder, key);
    return value ? value->intValue().value_or(0) : 0;
}

}  // namespace velt
