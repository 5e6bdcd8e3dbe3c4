#include "plat/value.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "plat/base64.h"
#include "plat/text.h"

namespace plat {

namespace {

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
//
// The codec works straight between text and Value: the RPC link converts every message twice per
// hop, so no intermediate document tree is built. Its output is byte for byte what the format has
// always been (compact, keys sorted, Grisu2 doubles as nlohmann-json writes them), and its reader
// accepts exactly strict RFC 8259 JSON plus a leading UTF-8 byte order mark.

namespace {

// ---- writer ----

// Bytes of a string that are copied as they are: printable ASCII other than '"' and '\\'.
constexpr std::array<bool, 256> kPlainByte = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) {
        t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    }
    return t;
}();

// A byte is special (not plain, see kPlainByte) when it is '"', '\\' or, compared as signed,
// below 0x20 (which takes in the bytes from 0x80 up). The scans below look at many bytes at a
// time while none is special: strings on the link can be large, and a byte-by-byte scan would
// dominate their cost.

// The rest of a run from `q`, a byte at a time; answers the run's length from `p`.
std::size_t plainRunBytes(const unsigned char* p, const unsigned char* q,
                          const unsigned char* end) {
    while (q != end && kPlainByte[*q]) {
        ++q;
    }
    return static_cast<std::size_t>(q - p);
}

#if defined(__x86_64__)
// 0xff in each byte of the 32 at `at` that is special.
__attribute__((target("avx2"), always_inline)) inline __m256i specialBytesAvx2(
    const unsigned char* at) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    return _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), x),
                           _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('"')),
                                           _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\\'))));
}

__attribute__((target("avx2"))) std::size_t plainRunAvx2(const unsigned char* p,
                                                         const unsigned char* end) {
    const unsigned char* q = p;
    while (end - q >= 128) {
        const __m256i any =
            _mm256_or_si256(_mm256_or_si256(specialBytesAvx2(q), specialBytesAvx2(q + 32)),
                            _mm256_or_si256(specialBytesAvx2(q + 64), specialBytesAvx2(q + 96)));
        if (!_mm256_testz_si256(any, any)) {
            break;
        }
        q += 128;
    }
    while (end - q >= 32) {
        const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(specialBytesAvx2(q)));
        if (mask != 0) {
            return static_cast<std::size_t>(q - p) + static_cast<std::size_t>(__builtin_ctz(mask));
        }
        q += 32;
    }
    return plainRunBytes(p, q, end);
}
#endif

// Eight bytes at a time in a 64-bit word.
std::size_t plainRunWords(const unsigned char* p, const unsigned char* end) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    // Whether some byte of `w` is zero / below `n` (n <= 128): exact as a yes-or-no answer.
    const auto hasZero = [](std::uint64_t w) { return (w - kOnes) & ~w & kHighs; };
    const auto hasBelow = [](std::uint64_t w, std::uint64_t n) {
        return (w - kOnes * n) & ~w & kHighs;
    };
    const unsigned char* q = p;
    while (end - q >= 8) {
        std::uint64_t w;
        std::memcpy(&w, q, sizeof w);
        if (((w & kHighs) | hasBelow(w, 0x20) | hasZero(w ^ (kOnes * '"')) |
             hasZero(w ^ (kOnes * '\\'))) != 0) {
            break;
        }
        q += 8;
    }
    return plainRunBytes(p, q, end);
}

// Length of the run of plain bytes at the start of [p, end), with the widest scan this processor
// runs (chosen once).
std::size_t plainRun(const unsigned char* p, const unsigned char* end) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        return plainRunAvx2(p, end);
    }
#endif
    return plainRunWords(p, end);
}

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

// ---- reader ----

// What the tag rules make of a parsed value, kept apart from the Value itself because of two
// rules of the format: a member that a later duplicate key replaces is never interpreted (so its
// tag errors do not count), and {"$dict": {...}} takes the inner object's members as they are,
// without reading the inner object itself as data, a date or another escape.
struct Parsed {
    // Why the value is not acceptable under the tag rules; empty when it is.
    std::string error;
    bool isObject = false;
    // For an object whose only key is reserved: its members as a plain dictionary, and why they
    // are not acceptable (empty when they are). Other objects' members are the value itself.
    std::optional<Value::Dict> members;
    std::string membersError;
};

class Reader {
  public:
    Reader(std::string_view text, const JsonLimits& limits)
        : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()), limits_(limits) {}

    // The document's value, or nullopt with `error()` set.
    std::optional<Value> read() {
        if (end_ - p_ >= 1 && static_cast<unsigned char>(*p_) == 0xEF) {
            if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB ||
                static_cast<unsigned char>(p_[2]) != 0xBF) {
                return fail("invalid byte order mark");
            }
            p_ += 3;
        }
        Value v;
        Parsed parsed;
        if (!parseValue(v, parsed)) {
            return std::nullopt;
        }
        skipWhitespace();
        if (p_ != end_) {
            return fail("unexpected " + describeHere() + " after the value");
        }
        if (!parsed.error.empty()) {
            error_ = std::move(parsed.error);
            return std::nullopt;
        }
        return v;
    }

    const std::string& error() const { return error_; }

  private:
    std::nullopt_t fail(const std::string& what) {
        if (error_.empty()) {
            error_ = "JSON syntax error at byte " + std::to_string(p_ - begin_) + ": " + what;
        }
        return std::nullopt;
    }

    std::string describeHere() const {
        if (p_ == end_) {
            return "end of text";
        }
        const auto c = static_cast<unsigned char>(*p_);
        if (c >= 0x20 && c < 0x7f) {
            return std::string("'") + static_cast<char>(c) + "'";
        }
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%02x", c);
        return std::string("byte ") + buf;
    }

    void skipWhitespace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
            ++p_;
        }
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::string_view(p_, word.size()) != word) {
            fail("invalid literal");
            return false;
        }
        p_ += word.size();
        return true;
    }

    bool parseValue(Value& out, Parsed& parsed) {
        if (++values_ > limits_.maxValues) {
            error_ = "JSON holds more than " + std::to_string(limits_.maxValues) + " values";
            return false;
        }
        skipWhitespace();
        if (p_ == end_) {
            fail("unexpected end of text, expected a value");
            return false;
        }
        switch (*p_) {
            case '{':
                return parseObject(out, parsed);
            case '[':
                return parseArray(out, parsed);
            case '"': {
                std::string s;
                if (!parseString(s)) {
                    return false;
                }
                out = Value(std::move(s));
                return true;
            }
            case 't':
                out = Value(true);
                return literal("true");
            case 'f':
                out = Value(false);
                return literal("false");
            case 'n':
                out = Value();
                return literal("null");
            default:
                if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
                    return parseNumber(out);
                }
                fail("unexpected " + describeHere() + ", expected a value");
                return false;
        }
    }

    bool enter() {
        if (++depth_ > limits_.maxDepth) {
            error_ = "JSON nested deeper than " + std::to_string(limits_.maxDepth) + " levels";
            return false;
        }
        ++p_;
        skipWhitespace();
        return true;
    }

    enum class Step { Next, Closed, Failed };

    // After an element or member: takes a ',' (Next) or `close` (Closed); anything else fails.
    Step separator(char close) {
        skipWhitespace();
        if (p_ != end_ && *p_ == ',') {
            ++p_;
            return Step::Next;
        }
        if (p_ != end_ && *p_ == close) {
            ++p_;
            return Step::Closed;
        }
        fail("unexpected " + describeHere() + ", expected ',' or '" + close + "'");
        return Step::Failed;
    }

    bool parseArray(Value& out, Parsed& parsed) {
        if (!enter()) {
            return false;
        }
        Value::Array a;
        if (p_ != end_ && *p_ == ']') {
            ++p_;
        } else {
            for (;;) {
                Parsed element;
                if (!parseValue(a.emplace_back(), element)) {
                    return false;
                }
                if (parsed.error.empty() && !element.error.empty()) {
                    parsed.error = std::move(element.error);
                }
                const Step step = separator(']');
                if (step == Step::Failed) {
                    return false;
                }
                if (step == Step::Closed) {
                    break;
                }
            }
        }
        --depth_;
        out = Value(std::move(a));
        return true;
    }

    bool parseObject(Value& out, Parsed& parsed) {
        if (!enter()) {
            return false;
        }
        Value::Dict d;
        // Members whose value broke a tag rule; rare, so a short list searched by key.
        std::vector<std::pair<std::string, std::string>> memberErrors;
        // The latest "$dict" member's own Parsed, needed if it turns out to be the only member.
        Parsed escaped;
        if (p_ != end_ && *p_ == '}') {
            ++p_;
        } else {
            for (;;) {
                skipWhitespace();
                if (p_ == end_ || *p_ != '"') {
                    fail("unexpected " + describeHere() + ", expected a member name");
                    return false;
                }
                std::string key;
                if (!parseString(key)) {
                    return false;
                }
                skipWhitespace();
                if (p_ == end_ || *p_ != ':') {
                    fail("unexpected " + describeHere() + ", expected ':'");
                    return false;
                }
                ++p_;
                Value member;
                Parsed memberParsed;
                if (!parseValue(member, memberParsed)) {
                    return false;
                }
                // A repeated key replaces the earlier member, error and all.
                if (!memberErrors.empty()) {
                    std::erase_if(memberErrors, [&](const auto& e) { return e.first == key; });
                }
                if (!memberParsed.error.empty()) {
                    memberErrors.emplace_back(key, memberParsed.error);
                }
                if (key == kDictKey) {
                    escaped = std::move(memberParsed);
                }
                // Keys usually arrive sorted (as this codec writes them): append at the end.
                if (d.empty() || std::prev(d.end())->first < key) {
                    d.emplace_hint(d.end(), std::move(key), std::move(member));
                } else {
                    d.insert_or_assign(std::move(key), std::move(member));
                }
                const Step step = separator('}');
                if (step == Step::Failed) {
                    return false;
                }
                if (step == Step::Closed) {
                    break;
                }
            }
        }
        --depth_;
        parsed.isObject = true;
        std::string membersError = memberErrors.empty() ? std::string() : memberErrors[0].second;
        if (d.size() != 1 || !isReservedKey(d.begin()->first)) {
            parsed.error = std::move(membersError);
            out = Value(std::move(d));
            return true;
        }
        const std::string& key = d.begin()->first;
        Value& member = d.begin()->second;
        if (key == kDataKey) {
            const std::string* s = membersError.empty() ? member.asString() : nullptr;
            if (s == nullptr) {
                parsed.error = "\"$data\" must be a base64 string";
            } else if (auto data = base64Decode(*s)) {
                out = Value(std::move(*data));
            } else {
                parsed.error = "\"$data\" is not valid base64";
            }
        } else if (key == kDateKey) {
            auto seconds = membersError.empty() ? member.doubleValue() : std::nullopt;
            if (!member.isNumber() || !seconds) {
                parsed.error = "\"$date\" must be a number";
            } else {
                out = Value(Value::Date{*seconds});
            }
        } else if (!escaped.isObject) {
            parsed.error = "\"$dict\" must be an object";
        } else if (escaped.members) {
            parsed.error = std::move(escaped.membersError);
            out = Value(std::move(*escaped.members));
        } else {
            // An ordinary inner object: its value is its members, with the same errors.
            parsed.error = std::move(membersError);
            out = member;
        }
        parsed.members = std::move(d);
        parsed.membersError = memberErrors.empty() ? std::string() : memberErrors[0].second;
        return true;
    }

    // Reads the four hex digits after "\u" at p_ (which points at the 'u').
    bool readHex4(std::uint32_t& unit) {
        if (end_ - p_ < 5) {
            p_ = end_;
            fail("incomplete \\u escape");
            return false;
        }
        unit = 0;
        for (int k = 1; k <= 4; ++k) {
            int h = hexDigitValue(p_[k]);
            if (h < 0) {
                fail("\\u must be followed by four hex digits");
                return false;
            }
            unit = (unit << 4) | static_cast<std::uint32_t>(h);
        }
        p_ += 5;
        return true;
    }

    bool parseEscape(std::string& out) {
        ++p_;  // the backslash
        if (p_ == end_) {
            fail("unterminated string");
            return false;
        }
        switch (*p_) {
            case '"':
            case '\\':
            case '/':
                out += *p_++;
                return true;
            case 'b':
                out += '\b';
                ++p_;
                return true;
            case 'f':
                out += '\f';
                ++p_;
                return true;
            case 'n':
                out += '\n';
                ++p_;
                return true;
            case 'r':
                out += '\r';
                ++p_;
                return true;
            case 't':
                out += '\t';
                ++p_;
                return true;
            case 'u':
                break;
            default:
                fail("invalid escape " + describeHere());
                return false;
        }
        std::uint32_t cp;
        if (!readHex4(cp)) {
            return false;
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail("low surrogate \\u escape without a high one");
            return false;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                fail("high surrogate \\u escape not followed by a low one");
                return false;
            }
            ++p_;
            if (!readHex4(low)) {
                return false;
            }
            if (low < 0xDC00 || low > 0xDFFF) {
                fail("high surrogate \\u escape not followed by a low one");
                return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, cp);
        return true;
    }

    // p_ at the opening quote.
    bool parseString(std::string& out) {
        ++p_;
        const auto* u = reinterpret_cast<const unsigned char*>(p_);
        const auto* uend = reinterpret_cast<const unsigned char*>(end_);
        for (;;) {
            const auto* run = u;
            u += plainRun(u, uend);
            out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(u - run));
            p_ = reinterpret_cast<const char*>(u);
            if (u == uend) {
                fail("unterminated string");
                return false;
            }
            const unsigned char c = *u;
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c == '\\') {
                if (!parseEscape(out)) {
                    return false;
                }
            } else if (c >= 0x80) {
                const int len =
                    utf8SequenceLength(std::string_view(p_, static_cast<std::size_t>(uend - u)), 0);
                if (len <= 0) {
                    p_ += len == 0 ? 0 : -len;
                    fail("invalid UTF-8 in string");
                    return false;
                }
                out.append(p_, static_cast<std::size_t>(len));
                p_ += len;
            } else {
                fail("control character " + describeHere() + " in string must be escaped");
                return false;
            }
            u = reinterpret_cast<const unsigned char*>(p_);
        }
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // One or more digits, else fails with `what`.
    bool digits(const char* what) {
        if (p_ == end_ || !isDigit(*p_)) {
            fail(what);
            return false;
        }
        while (p_ != end_ && isDigit(*p_)) {
            ++p_;
        }
        return true;
    }

    bool parseNumber(Value& out) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) {
            ++p_;
        }
        if (p_ == end_ || !isDigit(*p_)) {
            fail("a number needs digits");
            return false;
        }
        // Magnitude of the integer part while it fits 64 bits.
        std::uint64_t magnitude = 0;
        bool overflow = false;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && isDigit(*p_)) {
                const auto digit = static_cast<std::uint64_t>(*p_ - '0');
                if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                    overflow = true;
                } else if (!overflow) {
                    magnitude = magnitude * 10 + digit;
                }
                ++p_;
            }
        }
        bool isFloat = false;
        if (p_ != end_ && *p_ == '.') {
            isFloat = true;
            ++p_;
            if (!digits("a fraction needs digits")) {
                return false;
            }
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            isFloat = true;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
                ++p_;
            }
            if (!digits("an exponent needs digits")) {
                return false;
            }
        }
        if (!isFloat && !overflow) {
            constexpr std::uint64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
            if (!negative) {
                // Integers beyond int64 but within uint64 become the nearest double.
                out = magnitude <= kInt64Max ? Value(static_cast<std::int64_t>(magnitude))
                                             : Value(static_cast<double>(magnitude));
                return true;
            }
            if (magnitude <= kInt64Max + 1) {
                out = Value(static_cast<std::int64_t>(0 - magnitude));
                return true;
            }
        }
        double d;
        auto r = std::from_chars(start, p_, d);
        if (r.ec == std::errc::result_out_of_range) {
            // Underflow reads as the nearest (zero or subnormal) value, as strtod gives it.
            std::string token(start, p_);
            d = std::strtod(token.c_str(), nullptr);
        } else if (r.ec != std::errc() || r.ptr != p_) {
            fail("unreadable number");
            return false;
        }
        if (!std::isfinite(d)) {
            p_ = start;
            fail("number out of range");
            return false;
        }
        out = Value(d);
        return true;
    }

    const char* p_;
    const char* begin_;
    const char* end_;
    const JsonLimits limits_;
    int depth_ = 0;
    std::size_t values_ = 0;
    std::string error_;
};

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

std::optional<Value> fromJson(std::string_view text, std::string* error) {
    return fromJson(text, error, JsonLimits{});
}

std::optional<Value> fromJson(std::string_view text, std::string* error, const JsonLimits& limits) {
    Reader reader(text, limits);
    auto value = reader.read();
    if (!value && error != nullptr) {
        *error = reader.error();
    }
    return value;
}

}  // namespace plat
