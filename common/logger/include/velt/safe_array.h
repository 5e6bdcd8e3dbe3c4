#pragma once
// The null-safe array add: adding an absent element to a vector logs "(null) was nil" as an error
// through Logger::shared() and leaves the vector unchanged; a present element is appended.
// Thread-safety is the vector's: the caller serialises access to it.

#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "velt/Logger.h"

namespace velt {

namespace detail {
template <typename T>
inline constexpr bool isSharedPtr = false;
template <typename T>
inline constexpr bool isSharedPtr<std::shared_ptr<T>> = true;
}  // namespace detail

// The element type comes from the vector only, so nullptr and std::nullopt can be passed as such.
template <typename T>
void addObject(std::vector<std::shared_ptr<T>>& array,
               std::type_identity_t<std::shared_ptr<T>> object, Logger& logger = Logger::shared()) {
    if (!object) {
        logger.error("(null) was nil");
        return;
    }
    array.push_back(std::move(object));
}

template <typename T>
requires(!detail::isSharedPtr<T>) void addObject(std::vector<T>& array,
                                                 std::type_identity_t<std::optional<T>> object,
                                                 Logger& logger = Logger::shared()) {
    if (!object) {
        logger.error("(null) was nil");
        return;
    }
    array.push_back(std::move(*object));
}

}  // namespace velt
