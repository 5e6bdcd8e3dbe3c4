#include "plat/value.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace plat {

namespace {

// int64 and double are equal when the double is integral, in range and the same number.
bool intEqualsDouble(std::int64_t i, double d) {
    if (!std::isfinite(d) || std::trunc(d) != d) {
        return false;
    }
    // 2^63 is exactly representable; every double below it in magnitude fits int64.
    constexpr double kTwo63 = 9223372036854775808.0;
    if (d < -kTwo63 || d >= kTwo63) {
        return false;
    }
    return static_cast<std::int64_t>(d) == i;
}

}  // namespace

std::optional<std::int64_t> Value::intValue() const {
    if (auto* b = asBool()) {
        return *b ? 1 : 0;
    }
    if (auto* i = asInt()) {
        return *i;
    }
    if (auto* d = asDouble()) {
        constexpr double kTwo63 = 9223372036854775808.0;
        if (!std::isfinite(*d) || *d < -kTwo63 || *d >= kTwo63) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

std::optional<double> Value::doubleValue() const {
    if (auto* b = asBool()) {
        return *b ? 1.0 : 0.0;
    }
    if (auto* i = asInt()) {
        return static_cast<double>(*i);
    }
    if (auto* d = asDouble()) {
        return *d;
    }
    return std::nullopt;
}

std::optional<bool> Value::boolValue() const {
    if (auto* b = asBool()) {
        return *b;
    }
    if (auto* i = asInt()) {
        return *i != 0;
    }
    if (auto* d = asDouble()) {
        return *d != 0.0;
    }
    return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
    const Dict* d = asDict();
    if (d == nullptr) {
        return nullptr;
    }
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

bool Value::operator==(const Value& other) const {
    if (isNumber() && other.isNumber()) {
        if (auto* a = asInt()) {
            if (auto* b = other.asInt()) {
                return *a == *b;
            }
            return intEqualsDouble(*a, *other.asDouble());
        }
        if (auto* b = other.asInt()) {
            return intEqualsDouble(*b, *asDouble());
        }
        return *asDouble() == *other.asDouble();
    }
    // Same alternative: the variant compares members, recursing through arrays and dictionaries
    // with this operator.
    return v_ == other.v_;
}

}  // namespace plat
