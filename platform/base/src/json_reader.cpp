// The JSON codec's reader: strict RFC 8259 JSON plus a leading UTF-8 byte order mark.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "json_scan.h"
#include "json_tags.h"
#include "plat/base64.h"
#include "plat/text.h"
#include "plat/value.h"

namespace plat {

namespace {

using namespace json_scan;
using namespace json_tags;

// What the tag rules make of a parsed value, kept apart from the Value itself because of two
// rules of the format: a member that a later duplicate key replaces is never interpreted (so its
// tag errors do not count), and {"$dict": {...}} takes the inner object's members as they are,
// without reading the inner object itself as data, a date or another escape.
struct Parsed {
    // Why the value is not acceptable under the tag rules; empty when it is.
    std::string error;
    // Set only by parseObject, so a "$dict" member's value can be checked for being an object.
    bool isObject = false;
    // For an object whose only key is reserved: its members as a plain dictionary, and why they
    // are not acceptable (empty when they are). Other objects' members are the value itself.
    std::optional<Value::Dict> members;
    // Kept apart from error, which for a reserved key may instead come from interpreting that key.
    std::string membersError;
};

// Recursive-descent parser over one buffer, with p_ advancing as values are read. The first syntax
// error and its byte offset go to error_ and end the parse. Tag-rule errors travel upward in
// Parsed, so only those that survive duplicate keys are reported, and only once the whole text has
// parsed.
class Reader {
  public:
    Reader(std::string_view text, const JsonLimits& limits)
        : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()), limits_(limits) {}

    // The document's value, or nullopt with `error()` set.
    std::optional<Value> read() {
        // A leading 0xEF must begin the full three-byte mark, or the text is refused.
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
        // Trailing bytes are checked before tag errors, so a text with both reports the syntax
        // error.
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
    // Keeps only the first error. The limit checks set error_ directly, without a byte offset.
    std::nullopt_t fail(const std::string& what) {
        if (error_.empty()) {
            error_ = "JSON syntax error at byte " + std::to_string(p_ - begin_) + ": " + what;
        }
        return std::nullopt;
    }

    // Printable ASCII is quoted; other bytes are shown in hex, e.g. a tab as "byte 0x09".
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

    // Only JSON's four whitespace bytes count; a form feed here is a syntax error.
    void skipWhitespace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
            ++p_;
        }
    }

    // Matches the word byte for byte. Trailing letters, as in "truex", are left for the separator
    // or end check to refuse.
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
        // Every value counts, containers included, so "[1,2]" is three values; the count never
        // goes back down.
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

    // Called with p_ on the opening bracket, which it consumes. Depth drops again only when the
    // container closes; any failure ends the parse anyway.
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

    // Each element is parsed in place at the end of the array; only the first element's tag error
    // is kept.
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
                    // Dropping the earlier key's error first leaves at most one per key; e.g.
                    // {"a":{"$date":"x"},"a":1} is accepted.
                    std::erase_if(memberErrors, [&](const auto& e) { return e.first == key; });
                }
                if (!memberParsed.error.empty()) {
                    memberErrors.emplace_back(key, memberParsed.error);
                }
                // Overwritten by every "$dict" member, so it always matches the value a duplicate
                // key leaves in d.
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
        // The first error in member order; for a plain object it becomes the object's own error.
        std::string membersError = memberErrors.empty() ? std::string() : memberErrors[0].second;
        // Only a one-key object with a reserved key is interpreted; e.g. {"$date":1,"x":2} stays a
        // plain dictionary.
        if (d.size() != 1 || !isReservedKey(d.begin()->first)) {
            parsed.error = std::move(membersError);
            out = Value(std::move(d));
            return true;
        }
        const std::string& key = d.begin()->first;
        Value& member = d.begin()->second;
        if (key == kDataKey) {
            // An error inside the member forces the type message. E.g. {"$data":"TQ=="} decodes
            // strictly to the single byte 0x4D.
            const std::string* s = membersError.empty() ? member.asString() : nullptr;
            if (s == nullptr) {
                parsed.error = "\"$data\" must be a base64 string";
            } else if (auto data = base64Decode(*s)) {
                out = Value(std::move(*data));
            } else {
                parsed.error = "\"$data\" is not valid base64";
            }
        } else if (key == kDateKey) {
            // Needs a number that doubleValue can convert; e.g. {"$date":0} becomes a Date of 0
            // seconds.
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
        // Kept for an enclosing "$dict". The error is rebuilt because membersError may have been
        // moved out above.
        parsed.members = std::move(d);
        parsed.membersError = memberErrors.empty() ? std::string() : memberErrors[0].second;
        return true;
    }

    // Reads the four hex digits after "\u" at p_ (which points at the 'u').
    bool readHex4(std::uint32_t& unit) {
        // The 'u' plus four digits needs five bytes. On short input, p_ moves to the end, so the
        // message points at the end of the text.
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
            // Skips the backslash so readHex4 finds p_ on the second 'u'.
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
            // Copies the run plainRun measures in one append. Whatever stops the run is handled
            // below; any byte other than a quote, a backslash or one at or above 0x80 is refused
            // as an unescaped control character.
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
                // A positive length copies the whole multi-byte sequence. A negative one first
                // advances p_ by its magnitude, which shifts the offset in the message.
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
        // A leading zero ends the integer part, so in "01" the value is 0 and the caller then
        // refuses the '1'.
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && isDigit(*p_)) {
                const auto digit = static_cast<std::uint64_t>(*p_ - '0');
                // Tests magnitude * 10 + digit against the uint64 maximum before computing it.
                // After overflow, digits are still consumed, and the number goes to from_chars.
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
        // Fast path for plain integers. Positives up to the int64 maximum stay integers; larger
        // ones, up to the uint64 maximum, become doubles.
        if (!isFloat && !overflow) {
            constexpr std::uint64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
            if (!negative) {
                // Integers beyond int64 but within uint64 become the nearest double.
                out = magnitude <= kInt64Max ? Value(static_cast<std::int64_t>(magnitude))
                                             : Value(static_cast<double>(magnitude));
                return true;
            }
            // Negatives reach down to 2^63. 0 - magnitude wraps in unsigned arithmetic, and the
            // cast gives the int64 value; e.g. -9223372036854775808 becomes the int64 minimum.
            if (magnitude <= kInt64Max + 1) {
                out = Value(static_cast<std::int64_t>(0 - magnitude));
                return true;
            }
        }
        double d;
        auto r = std::from_chars(start, p_, d);
        // Overflow is also out of range. strtod then gives infinity, which the finiteness check
        // refuses; e.g. "1e400".
        if (r.ec == std::errc::result_out_of_range) {
            // Underflow reads as the nearest (zero or subnormal) value, as strtod gives it.
            std::string token(start, p_);
            d = std::strtod(token.c_str(), nullptr);
        } else if (r.ec != std::errc() || r.ptr != p_) {
            fail("unreadable number");
            return false;
        }
        if (!std::isfinite(d)) {
            // Rewound so the message's offset is the number's first byte.
            p_ = start;
            fail("number out of range");
            return false;
        }
        out = Value(d);
        return true;
    }

    // Read cursor; begin_ only turns it into a byte offset for messages.
    const char* p_;
    const char* begin_;
    const char* end_;
    // Held by value, so the caller's limits need not outlive the reader.
    const JsonLimits limits_;
    // Open containers, checked against maxDepth in enter.
    int depth_ = 0;
    // Values started so far, checked against maxValues.
    std::size_t values_ = 0;
    std::string error_;
};

}  // namespace

// Uses default-constructed JsonLimits.
std::optional<Value> fromJson(std::string_view text, std::string* error) {
    return fromJson(text, error, JsonLimits{});
}

std::optional<Value> fromJson(std::string_view text, std::string* error, const JsonLimits& limits) {
    Reader reader(text, limits);
    auto value = reader.read();
    // The message is written only on failure, and only when a pointer is given.
    if (!value && error != nullptr) {
        *error = reader.error();
    }
    return value;
}

}  // namespace plat
