#include "plat/value.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "base64.h"

namespace plat {

namespace {

// JSON nesting deeper than this is refused before it is parsed: Value and its conversion are
// recursive, and input comes from other processes.
constexpr int kMaxJsonDepth = 512;

constexpr const char* kDataKey = "$data";
constexpr const char* kDateKey = "$date";
// A dictionary whose only key is one of the reserved names is wrapped in {"$dict": {...}} so that
// it is not read back as data or a date.
constexpr const char* kDictKey = "$dict";

bool isReservedKey(std::string_view key) {
    return key == kDataKey || key == kDateKey || key == kDictKey;
}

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

// ---- description ----------------------------------------------------------------------------

namespace {

// Strings made only of these characters are printed bare, as a property list's text form does.
bool isBareString(const std::string& s) {
    if (s.empty()) {
        return false;
    }
    for (unsigned char c : s) {
        if (!(std::isalnum(c) || c == '_' || c == '.' || c == '$' || c == '/' || c == ':' ||
              c == '-')) {
            return false;
        }
    }
    return true;
}

void appendQuoted(std::string& out, const std::string& s) {
    if (isBareString(s)) {
        out += s;
        return;
    }
    out += '"';
    for (char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    out += '"';
}

std::string formatNumber(double d) {
    if (std::isnan(d)) {
        return "nan";
    }
    if (std::isinf(d)) {
        return d > 0 ? "inf" : "-inf";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    // Prefer the shortest text that reads back as the same number.
    for (int precision = 1; precision <= 17; ++precision) {
        char shorter[32];
        std::snprintf(shorter, sizeof shorter, "%.*g", precision, d);
        if (std::strtod(shorter, nullptr) == d) {
            return shorter;
        }
    }
    return buf;
}

std::string formatDate(const Value::Date& date) {
    double secs = std::floor(date.secondsSince1970);
    if (!std::isfinite(secs) || secs < -6.2e10 || secs > 2.5e11) {
        return formatNumber(date.secondsSince1970);
    }
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buf;
}

void describe(const Value& v, std::string& out, int indent) {
    const std::string pad(static_cast<std::size_t>(indent) * 4, ' ');
    const std::string innerPad(static_cast<std::size_t>(indent + 1) * 4, ' ');
    switch (v.type()) {
        case Value::Type::Null:
            out += "<null>";
            break;
        case Value::Type::Bool:
            out += *v.asBool() ? "1" : "0";
            break;
        case Value::Type::Int:
            out += std::to_string(*v.asInt());
            break;
        case Value::Type::Double:
            out += formatNumber(*v.asDouble());
            break;
        case Value::Type::String:
            appendQuoted(out, *v.asString());
            break;
        case Value::Type::Data: {
            static constexpr char kHex[] = "0123456789abcdef";
            out += '<';
            const auto& data = *v.asData();
            for (std::size_t i = 0; i < data.size(); ++i) {
                if (i > 0 && i % 4 == 0) {
                    out += ' ';
                }
                out += kHex[data[i] >> 4];
                out += kHex[data[i] & 0xf];
            }
            out += '>';
            break;
        }
        case Value::Type::Date:
            out += formatDate(*v.asDate());
            break;
        case Value::Type::Array: {
            const auto& a = *v.asArray();
            out += "(";
            if (a.empty()) {
                out += ")";
                break;
            }
            out += "\n";
            for (std::size_t i = 0; i < a.size(); ++i) {
                out += innerPad;
                describe(a[i], out, indent + 1);
                out += i + 1 < a.size() ? ",\n" : "\n";
            }
            out += pad + ")";
            break;
        }
        case Value::Type::Dict: {
            const auto& d = *v.asDict();
            out += "{";
            if (d.empty()) {
                out += "}";
                break;
            }
            out += "\n";
            for (const auto& [key, member] : d) {
                out += innerPad;
                appendQuoted(out, key);
                out += " = ";
                describe(member, out, indent + 1);
                out += ";\n";
            }
            out += pad + "}";
            break;
        }
    }
}

}  // namespace

std::string Value::description() const {
    std::string out;
    describe(*this, out, 0);
    return out;
}

// ---- JSON -----------------------------------------------------------------------------------

namespace {

using Json = nlohmann::json;

Json toJsonTree(const Value& v) {
    switch (v.type()) {
        case Value::Type::Null:
            return nullptr;
        case Value::Type::Bool:
            return *v.asBool();
        case Value::Type::Int:
            return *v.asInt();
        case Value::Type::Double:
            // JSON has no NaN or infinity; they are written as null.
            return *v.asDouble();
        case Value::Type::String:
            return *v.asString();
        case Value::Type::Data:
            return Json::object({{kDataKey, base64Encode(*v.asData())}});
        case Value::Type::Date:
            return Json::object({{kDateKey, v.asDate()->secondsSince1970}});
        case Value::Type::Array: {
            Json a = Json::array();
            for (const auto& e : *v.asArray()) {
                a.push_back(toJsonTree(e));
            }
            return a;
        }
        case Value::Type::Dict: {
            Json o = Json::object();
            for (const auto& [key, member] : *v.asDict()) {
                o[key] = toJsonTree(member);
            }
            if (o.size() == 1 && isReservedKey(o.begin().key())) {
                return Json::object({{kDictKey, std::move(o)}});
            }
            return o;
        }
    }
    return nullptr;
}

struct DecodeError {
    std::string message;
};

Value fromJsonTree(const Json& j);

Value::Dict membersOf(const Json& j) {
    Value::Dict d;
    for (auto it = j.begin(); it != j.end(); ++it) {
        d.emplace(it.key(), fromJsonTree(it.value()));
    }
    return d;
}

Value fromJsonTree(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return Value();
        case Json::value_t::boolean:
            return Value(j.get<bool>());
        case Json::value_t::number_integer:
            return Value(j.get<std::int64_t>());
        case Json::value_t::number_unsigned: {
            auto u = j.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return Value(static_cast<std::int64_t>(u));
            }
            return Value(static_cast<double>(u));
        }
        case Json::value_t::number_float:
            return Value(j.get<double>());
        case Json::value_t::string:
            return Value(j.get<std::string>());
        case Json::value_t::array: {
            Value::Array a;
            a.reserve(j.size());
            for (const auto& e : j) {
                a.push_back(fromJsonTree(e));
            }
            return Value(std::move(a));
        }
        case Json::value_t::binary:
            return Value(Value::Data(j.get_binary().begin(), j.get_binary().end()));
        case Json::value_t::object: {
            if (j.size() == 1) {
                const auto it = j.begin();
                if (it.key() == kDataKey) {
                    if (!it.value().is_string()) {
                        throw DecodeError{"\"$data\" must be a base64 string"};
                    }
                    auto data = base64Decode(it.value().get_ref<const std::string&>());
                    if (!data) {
                        throw DecodeError{"\"$data\" is not valid base64"};
                    }
                    return Value(std::move(*data));
                }
                if (it.key() == kDateKey) {
                    if (!it.value().is_number()) {
                        throw DecodeError{"\"$date\" must be a number"};
                    }
                    return Value(Value::Date{it.value().get<double>()});
                }
                if (it.key() == kDictKey) {
                    if (!it.value().is_object()) {
                        throw DecodeError{"\"$dict\" must be an object"};
                    }
                    return Value(membersOf(it.value()));
                }
            }
            return Value(membersOf(j));
        }
    }
    return Value();
}

// Depth of [ and { nesting outside strings; the text is not otherwise validated here.
bool nestingWithinLimit(std::string_view text) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

}  // namespace

std::string toJson(const Value& value) {
    // Strings that are not valid UTF-8 get U+FFFD for the bad bytes rather than failing the
    // whole document.
    return toJsonTree(value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Value> fromJson(std::string_view text, std::string* error) {
    if (!nestingWithinLimit(text)) {
        if (error != nullptr) {
            *error = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        }
        return std::nullopt;
    }
    try {
        Json j = Json::parse(text.begin(), text.end());
        return fromJsonTree(j);
    } catch (const Json::exception& e) {
        if (error != nullptr) {
            *error = e.what();
        }
    } catch (const DecodeError& e) {
        if (error != nullptr) {
            *error = e.message;
        }
    }
    return std::nullopt;
}

}  // namespace plat
