/*
 * Looks up members of a JSON dictionary, treating a null value like a missing key, and narrows the
 * result to a string, dictionary or array through the Value accessors. nonNullMember, dictMember
 * and arrayMember return pointers into the dictionary, while stringMember and nonNullObjectForKey
 * return copies.
 */
#include "velt/null_safe.h"

namespace velt {

std::optional<plat::Value> nonNullObjectForKey(const plat::Value::Dict& dict,
                                               std::string_view key) {
    return copyOf(nonNullMember(dict, key));
}

// Arrays, strings and every other non-dictionary value give nullopt rather than an error.
std::optional<plat::Value> nonNullObjectForKey(const plat::Value& value, std::string_view key) {
    const plat::Value::Dict* dict = value.asDict();
    if (dict == nullptr) {
        return std::nullopt;
    }
    return nonNullObjectForKey(*dict, key);
}

const plat::Value* nonNullMember(const plat::Value::Dict& dict, std::string_view key) {
    // The service's objects have a handful of members: a scan that compares lengths first beats
    // the tree's ordered compares there.
    if (dict.size() <= 8) {
        for (const auto& [name, value] : dict) {
            // Comparing sizes first skips the text compare for most names, and the first match
            // ends the scan because map keys are unique.
            if (name.size() == key.size() && name == key) {
                return value.isNull() ? nullptr : &value;
            }
        }
        return nullptr;
    }
    const auto found = dict.find(key);
    // A key present with a null value is reported as absent, just as in the scan branch.
    return found == dict.end() || found->second.isNull() ? nullptr : &found->second;
}

std::optional<std::string> stringMember(const plat::Value::Dict& dict, std::string_view key) {
    const plat::Value* value = nonNullMember(dict, key);
    // asString gives nullptr for a non-string member, so copyOf turns both a wrong type and
    // absence into nullopt.
    return copyOf(value ? value->asString() : nullptr);
}

const plat::Value::Dict* dictMember(const plat::Value::Dict& dict, std::string_view key) {
    const plat::Value* value = nonNullMember(dict, key);
    return value ? value->asDict() : nullptr;
}

const plat::Value::Array* arrayMember(const plat::Value::Dict& dict, std::string_view key) {
    const plat::Value* value = nonNullMember(dict, key);
    return value ? value->asArray() : nullptr;
}

}  // namespace velt
