/*
 * Parses ordinary JSON text into a Value with nlohmann-json, treating every key as plain. Nesting
 * is bounded at kMaxDepth twice: a parser callback refuses deep containers while the text is read,
 * and convert refuses them again while the tree is copied into a Value. Failures come back as
 * nullopt, with a message in error when the caller passes one.
 */
#include "plat/plain_json.h"

#include <nlohmann/json.hpp>

namespace plat {

namespace {

constexpr int kMaxDepth = 512;

std::optional<Value> convert(const nlohmann::json& j, int depth) {
    if (depth > kMaxDepth) {
        return std::nullopt;
    }
    switch (j.type()) {
        case nlohmann::json::value_t::null:
            return Value();
        case nlohmann::json::value_t::boolean:
            return Value(j.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return Value(j.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: {
            const auto u = j.get<std::uint64_t>();
            // Above INT64_MAX the number becomes a double and may lose digits;
            // 18446744073709551615 reads back as about 1.8446744073709552e19.
            if (u > static_cast<std::uint64_t>(INT64_MAX)) {
                return Value(static_cast<double>(u));
            }
            return Value(static_cast<std::int64_t>(u));
        }
        case nlohmann::json::value_t::number_float:
            return Value(j.get<double>());
        case nlohmann::json::value_t::string:
            return Value(j.get<std::string>());
        case nlohmann::json::value_t::array: {
            Value::Array array;
            array.reserve(j.size());
            for (const auto& element : j) {
                auto v = convert(element, depth + 1);
                if (!v) {
                    return std::nullopt;
                }
                array.push_back(std::move(*v));
            }
            return Value(std::move(array));
        }
        case nlohmann::json::value_t::object: {
            Value::Dict dict;
            for (const auto& [key, element] : j.items()) {
                auto v = convert(element, depth + 1);
                if (!v) {
                    return std::nullopt;
                }
                dict.insert_or_assign(key, std::move(*v));
            }
            return Value(std::move(dict));
        }
        // Other nlohmann types, such as binary or a discarded value, have no Value form.
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<Value> parsePlainJson(std::string_view text, std::string* error) {
    bool tooDeep = false;
    // Refused while parsing, so a deeply nested text never builds a deep tree.
    const nlohmann::json::parser_callback_t limit =
        [&](int level, nlohmann::json::parse_event_t event, nlohmann::json&) {
            // Once a container opens above kMaxDepth, tooDeep stays set and every later callback
            // answers false. nlohmann then drops the remaining values instead of building them.
            if (event == nlohmann::json::parse_event_t::object_start ||
                event == nlohmann::json::parse_event_t::array_start) {
                tooDeep = tooDeep || level > kMaxDepth;
            }
            return !tooDeep;
        };
    // The false argument turns off exceptions, so invalid text comes back as a discarded value.
    // The depth flag is checked first, so a text that is too deep reports depth.
    nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), limit, false);
    if (tooDeep) {
        if (error != nullptr) {
            *error = "JSON nested too deeply";
        }
        return std::nullopt;
    }
    if (j.is_discarded()) {
        if (error != nullptr) {
            *error = "not valid JSON";
        }
        return std::nullopt;
    }
    auto value = convert(j, 0);
    if (!value && error != nullptr) {
        *error = "JSON nested too deeply";
    }
    return value;
}

}  // namespace plat
