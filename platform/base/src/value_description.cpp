// The text form of a value (Value::description()), as a property list's text form prints it.

#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

#include "plat/value.h"

namespace plat {

namespace {

// Strings made only of these characters are printed bare, as a property list's text form does.
bool isBareString(const std::string& s) {
    // An empty string is never bare, so it prints as an empty quoted pair rather than vanishing
    // from the output.
    if (s.empty()) {
        return false;
    }
    // Iterating as unsigned char keeps std::isalnum defined for bytes above 0x7F; in the C locale
    // those bytes fail the test, so any non-ASCII string is quoted.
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
    // Only quote, backslash, newline, tab and carriage return are escaped; every other byte,
    // including other control characters, is copied as is.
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
    // Fractional seconds are dropped toward negative infinity, so 1.9 shows as second 1 and -0.5
    // as the second before the epoch; the time is always shown in UTC.
    double secs = std::floor(date.secondsSince1970);
    // Non-finite values and seconds outside this span are printed as a plain number instead of a
    // calendar date.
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
    // Each nesting level indents by four spaces; members sit one level deeper than the closing
    // bracket.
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
                // A blank separates each group of four bytes: six bytes print as <0a0b0c0d 0e0f>.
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
                // Elements go one per line with a comma after all but the last; an empty array
                // prints as () on one line.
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
                // Unlike arrays, every dictionary entry ends with a semicolon, the last one
                // included, and keys follow the same bare-or-quoted rule as string values.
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

}  // namespace plat
