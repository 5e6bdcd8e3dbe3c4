#pragma once
// Functional operations on arrays (std::vector). Blocks get each element in array order and are
// called synchronously; every result is a new vector owned by the caller.
//
// "Nil results are left out": a block that may have no result returns std::optional<U>, and only
// engaged results are kept. A block returning U directly keeps every result.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace velt {

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename R>
struct Unwrapped {
    using type = R;
};
template <typename R>
struct Unwrapped<std::optional<R>> {
    using type = R;
};
// Appends `result` to `out` unless it is an empty optional.
template <typename U, typename R>
void appendResult(std::vector<U>& out, R&& result) {
    if constexpr (IsOptional<std::decay_t<R>>::value) {
        if (result) {
            out.push_back(std::move(*result));
        }
    } else {
        out.push_back(std::forward<R>(result));
    }
}
}  // namespace detail

// The first element for which `predicate` is true; nullopt when none.
template <typename T, typename Pred>
std::optional<T> firstToSatisfyBlock(const std::vector<T>& items, Pred&& predicate) {
    for (const T& item : items) {
        if (predicate(item)) {
            return item;
        }
    }
    return std::nullopt;
}

// The block's results in order; empty optional results are left out.
template <typename T, typename F>
auto mapWithBlock(const std::vector<T>& items, F&& block) {
    using R = std::decay_t<std::invoke_result_t<F&, const T&>>;
    std::vector<typename detail::Unwrapped<R>::type> out;
    out.reserve(items.size());
    for (const T& item : items) {
        detail::appendResult(out, block(item));
    }
    return out;
}

// True as soon as one element satisfies `predicate`; false for an empty array.
template <typename T, typename Pred>
bool anySatisfyBlock(const std::vector<T>& items, Pred&& predicate) {
    return std::any_of(items.begin(), items.end(), std::forward<Pred>(predicate));
}

// False as soon as one element fails `predicate`; true for an empty array.
template <typename T, typename Pred>
bool allSatisfyBlock(const std::vector<T>& items, Pred&& predicate) {
    return std::all_of(items.begin(), items.end(), std::forward<Pred>(predicate));
}

// accumulator = block(element, accumulator) for each element, starting from `current`.
template <typename T, typename A, typename F>
A reduceWithCurrent(const std::vector<T>& items, A current, F&& block) {
    for (const T& item : items) {
        current = block(item, std::move(current));
    }
    return current;
}

// reduceWithCurrent with an absent initial value: the block gets and returns std::optional<A>.
template <typename A, typename T, typename F>
std::optional<A> reduceWithBlock(const std::vector<T>& items, F&& block) {
    return reduceWithCurrent(items, std::optional<A>{}, std::forward<F>(block));
}

// The elements that satisfy `predicate`, in order.
template <typename T, typename Pred>
std::vector<T> filterWithBlock(const std::vector<T>& items, Pred&& predicate) {
    std::vector<T> out;
    std::copy_if(items.begin(), items.end(), std::back_inserter(out),
                 std::forward<Pred>(predicate));
    return out;
}

// block(items[i], other[i]) while i is below both counts; empty optional results are left out.
template <typename T, typename O, typename F>
auto zipWith(const std::vector<T>& items, const std::vector<O>& other, F&& block) {
    using R = std::decay_t<std::invoke_result_t<F&, const T&, const O&>>;
    std::vector<typename detail::Unwrapped<R>::type> out;
    const std::size_t count = std::min(items.size(), other.size());
    for (std::size_t i = 0; i < count; ++i) {
        detail::appendResult(out, block(items[i], other[i]));
    }
    return out;
}

// generator(0) ... generator(count - 1).
template <typename F>
auto arrayWithCount(std::size_t count, F&& generator) {
    std::vector<std::decay_t<std::invoke_result_t<F&, std::size_t>>> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(generator(i));
    }
    return out;
}

// Element 0; nullopt for an empty array.
template <typename T>
std::optional<T> firstObject(const std::vector<T>& items) {
    if (items.empty()) {
        return std::nullopt;
    }
    return items.front();
}

// Elements from min(index, count) to the end.
template <typename T>
std::vector<T> subarrayFrom(const std::vector<T>& items, std::size_t index) {
    return std::vector<T>(
        items.begin() + static_cast<std::ptrdiff_t>(std::min(index, items.size())), items.end());
}

// Elements 0 up to min(index, count), exclusive.
template <typename T>
std::vector<T> subarrayTo(const std::vector<T>& items, std::size_t index) {
    return std::vector<T>(
        items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(index, items.size())));
}

template <typename T>
std::vector<T> reversedArray(const std::vector<T>& items) {
    return std::vector<T>(items.rbegin(), items.rend());
}

// The texts joined with "\n".
std::string unlines(const std::vector<std::string>& lines);

}  // namespace velt
