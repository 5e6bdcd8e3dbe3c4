// The JSON codec's writer. The codec works straight between text and Value: the RPC link
// converts every message twice per hop, so no intermediate document tree is built. Its output is
// byte for byte what the format has always been (compact, keys sorted, Grisu2 doubles as
// nlohmann-json writes them).

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "json_scan.h"
#include "json_tags.h"
#include "plat/base64.h"
#include "plat/text.h"
#include "plat/value.h"

namespace plat {

namespace {

using namespace json_scan;
using namespace json_tags;

// Where the splicing writer lists the runs it leaves out; null for the copying one.
using Splices = std::vector<JsonSplice>*;

void writeString(std::string& out, std::string_view s, Splices splices = nullptr) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    out += '"';
    // Plain runs are scanned and copied a slice at a time, so the copy reads what the scan has
    // just brought into the cache. The splicing writer scans each run whole: a long one is listed,
    // not copied.
    constexpr std::size_t kSlice = 16 * 1024;
    std::size_t i = 0;
    while (i < n) {
        const std::size_t run = i;
        i += plainRun(p + i, p + (splices != nullptr ? n : std::min(n, i + kSlice)));
        if (splices != nullptr && i - run >= kJsonSpliceMin) {
            splices->push_back({out.size(), s.substr(run, i - run)});
        } else {
            out.append(s.data() + run, i - run);
        }
        if (i == n) {
            break;
        }
        const unsigned char c = p[i];
        if (kPlainByte[c]) {
            continue;  // the end of a slice, not of the run
        }
        if (c >= 0x80) {
            // An invalid sequence becomes one U+FFFD; the byte that broke it starts afresh.
            const int len = utf8SequenceLength(s, i);
            if (len > 0) {
                out.append(s.data() + i, static_cast<std::size_t>(len));
                i += static_cast<std::size_t>(len);
            } else {
                out += "\xEF\xBF\xBD";
                i += len == 0 ? 1 : static_cast<std::size_t>(-len);
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
                out.append(esc, sizeof esc);
            }
        }
        ++i;
    }
    out += '"';
}

void writeDouble(std::string& out, double d) {
    // JSON has no NaN or infinity; they are written as null.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    // The shortest-digits algorithm the format has always used, so that documents do not change
    // when they are rewritten; an integral double keeps its ".0" and so reads back as a double.
    char buf[64];
    char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, static_cast<std::size_t>(end - buf));
}

void writeInt(std::string& out, std::int64_t i) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void writeValue(std::string& out, const Value& v, Splices splices);

void writeMembers(std::string& out, const Value::Dict& d, Splices splices) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : d) {
        if (!first) {
            out += ',';
        }
        first = false;
        writeString(out, key);
        out += ':';
        writeValue(out, member, splices);
    }
    out += '}';
}

void writeValue(std::string& out, const Value& v, Splices splices) {
    switch (v.type()) {
        case Value::Type::Null:
            out += "null";
            return;
        case Value::Type::Bool:
            out += *v.asBool() ? "true" : "false";
            return;
        case Value::Type::Int:
            writeInt(out, *v.asInt());
            return;
        case Value::Type::Double:
            writeDouble(out, *v.asDouble());
            return;
        case Value::Type::String:
            writeString(out, *v.asString(), splices);
            return;
        case Value::Type::Data:
            out += "{\"$data\":\"";
            out += base64Encode(*v.asData());
            out += "\"}";
            return;
        case Value::Type::Date:
            out += "{\"$date\":";
            writeDouble(out, v.asDate()->secondsSince1970);
            out += '}';
            return;
        case Value::Type::Array: {
            out += '[';
            bool first = true;
            for (const auto& e : *v.asArray()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                writeValue(out, e, splices);
            }
            out += ']';
            return;
        }
        case Value::Type::Dict: {
            const auto& d = *v.asDict();
            if (d.size() == 1 && isReservedKey(d.begin()->first)) {
                out += "{\"$dict\":";
                writeMembers(out, d, splices);
                out += '}';
            } else {
                writeMembers(out, d, splices);
            }
            return;
        }
    }
}

}  // namespace

std::string toJson(const Value& value) {
    std::string out;
    writeValue(out, value, nullptr);
    return out;
}

void appendJson(std::string& out, const Value& value) {
    writeValue(out, value, nullptr);
}

void appendJson(std::string& out, const Value& value, std::vector<JsonSplice>& splices) {
    writeValue(out, value, &splices);
}

}  // namespace plat
