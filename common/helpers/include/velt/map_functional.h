#pragma once
// Functional operations on dictionaries (std::map, plat::Value::Dict included). Blocks get key and
// value in the map's order and are called synchronously.

#include <map>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "velt/array_functional.h"

namespace velt {

// The same keys mapped to block(key, value); keys whose result is an empty optional are left out.
template <typename K, typename V, typename C, typename A, typename F>
auto mapWithBlock(const std::map<K, V, C, A>& dict, F&& block) {
    using R = std::decay_t<std::invoke_result_t<F&, const K&, const V&>>;
    std::map<K, typename detail::Unwrapped<R>::type, C> out;
    for (const auto& [key, value] : dict) {
        auto result = block(key, value);
        if constexpr (detail::IsOptional<R>::value) {
            if (result) {
                out.emplace(key, std::move(*result));
            }
        } else {
            out.emplace(key, std::move(result));
        }
    }
    return out;
}

// The non-empty results of block(key, value, stop); setting `stop` to true ends the enumeration
// after the current entry.
template <typename K, typename V, typename C, typename A, typename F>
auto mapToArrayWithBlock(const std::map<K, V, C, A>& dict, F&& block) {
    using R = std::decay_t<std::invoke_result_t<F&, const K&, const V&, bool&>>;
    std::vector<typename detail::Unwrapped<R>::type> out;
    bool stop = false;
    for (const auto& [key, value] : dict) {
        detail::appendResult(out, block(key, value, stop));
        if (stop) {
            break;
        }
    }
    return out;
}

// True as soon as one entry satisfies predicate(key, value); false for an empty dictionary.
template <typename K, typename V, typename C, typename A, typename Pred>
bool anySatisfyBlock(const std::map<K, V, C, A>& dict, Pred&& predicate) {
    for (const auto& [key, value] : dict) {
        if (predicate(key, value)) {
            return true;
        }
    }
    return false;
}

// False as soon as one entry fails predicate(key, value); true for an empty dictionary.
template <typename K, typename V, typename C, typename A, typename Pred>
bool allSatisfyBlock(const std::map<K, V, C, A>& dict, Pred&& predicate) {
    for (const auto& [key, value] : dict) {
        if (!predicate(key, value)) {
            return false;
        }
    }
    return true;
}

}  // namespace velt
