#pragma once
// A value or the error that prevented it: what an operation that can fail answers across a module
// boundary, instead of a pair of optionals of which exactly one is meant to be set.

#include <cassert>
#include <utility>
#include <variant>

#include "plat/error.h"

namespace plat {

template <typename T>
class Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Only when ok().
    const T& value() const& {
        assert(ok());
        return std::get<0>(state_);
    }
    T& value() & {
        assert(ok());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(state_));
    }
    const T* operator->() const { return &value(); }
    const T& operator*() const& { return value(); }

    // Only when !ok().
    const Error& error() const {
        assert(!ok());
        return std::get<1>(state_);
    }

  private:
    std::variant<T, Error> state_;
};

}  // namespace plat
