#pragma once
// Set operations.

#include <algorithm>
#include <iterator>
#include <set>

namespace velt {

// The members of `set` that `other` does not contain.
template <typename T, typename C, typename A>
std::set<T, C, A> setByRemovingObjectsFromSet(const std::set<T, C, A>& set,
                                              const std::set<T, C, A>& other) {
    std::set<T, C, A> out(set.key_comp(), set.get_allocator());
    std::set_difference(set.begin(), set.end(), other.begin(), other.end(),
                        std::inserter(out, out.end()), set.key_comp());
    return out;
}

}  // namespace velt
