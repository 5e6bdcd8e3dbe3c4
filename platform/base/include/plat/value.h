#pragma once
// Property-list values: the one data model shared by user defaults, the dynamic store, the RPC link
// and the plug-in's report datagram.
//
// A Value is null, a boolean, a 64-bit integer, a double, a UTF-8 string, raw data, a date, an
// array or a dictionary with string keys. Numbers compare by value: Value(1) == Value(1.0).
// Values are plain copyable objects; they own their contents.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plat {

class Value {
  public:
    using Array = std::vector<Value>;
    using Dict = std::map<std::string, Value, std::less<>>;
    using Data = std::vector<std::uint8_t>;
    // A point in time: seconds since 1970-01-01 00:00:00 UTC.
    struct Date {
        double secondsSince1970 = 0;
        bool operator==(const Date&) const = default;
    };
    enum class Type { Null, Bool, Int, Double, String, Data, Date, Array, Dict };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(std::int64_t{i}) {}
    Value(unsigned i) : v_(std::int64_t{i}) {}
    Value(long i) : v_(std::int64_t{i}) {}
    Value(long long i) : v_(std::int64_t{i}) {}
    Value(unsigned long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Data d) : v_(std::move(d)) {}
    Value(Date d) : v_(d) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Dict d) : v_(std::move(d)) {}

    Type type() const { return static_cast<Type>(v_.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isNumber() const { return type() == Type::Int || type() == Type::Double; }

    // Typed access: nullptr when the value holds another type.
    const bool* asBool() const { return std::get_if<bool>(&v_); }
    const std::int64_t* asInt() const { return std::get_if<std::int64_t>(&v_); }
    const double* asDouble() const { return std::get_if<double>(&v_); }
    const std::string* asString() const { return std::get_if<std::string>(&v_); }
    const Data* asData() const { return std::get_if<Data>(&v_); }
    const Date* asDate() const { return std::get_if<Date>(&v_); }
    const Array* asArray() const { return std::get_if<Array>(&v_); }
    const Dict* asDict() const { return std::get_if<Dict>(&v_); }
    Array* asArray() { return std::get_if<Array>(&v_); }
    Dict* asDict() { return std::get_if<Dict>(&v_); }

    // Lenient conversions as property-list readers do them: a number or a boolean as the other
    // numeric kinds; nullopt for anything else.
    std::optional<std::int64_t> intValue() const;
    std::optional<double> doubleValue() const;
    std::optional<bool> boolValue() const;

    // Dictionary member, or nullptr when this is not a dictionary or the key is absent.
    const Value* find(std::string_view key) const;

    bool operator==(const Value& other) const;

    // Text form for logs (like a property list's description); never used for storage.
    std::string description() const;

  private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, Data, Date, Array, Dict>
        v_;
};

// JSON codec. Ordinary JSON maps one to one (integers stay integers, numbers with a fraction or
// exponent are doubles). Data and dates, which JSON lacks, are written as the one-member objects
// {"$data": "<base64>"} and {"$date": <seconds since 1970>} and read back as such.
std::string toJson(const Value& value);
// The same text appended to `out`, so a caller can reuse one buffer.
void appendJson(std::string& out, const Value& value);
// A run of a string's bytes that the splicing appendJson leaves out of `out`: they belong at
// `offset` of the text as they stand. It points into the value written.
struct JsonSplice {
    std::size_t offset;
    std::string_view bytes;
};
// Runs from this size on are spliced.
inline constexpr std::size_t kJsonSpliceMin = 16 * 1024;
// As appendJson, but the long runs of strings that need no escaping are listed in `splices`, in
// order, instead of copied, for a writer that gathers its output (a socket's sendmsg): a large
// message is then not copied before the kernel copies it. Valid while `value` lives unchanged.
void appendJson(std::string& out, const Value& value, std::vector<JsonSplice>& splices);
// nullopt when the text is not valid JSON; `error` (optional) receives the parser's message.
std::optional<Value> fromJson(std::string_view text, std::string* error = nullptr);

// Bounds on what fromJson builds from text of an untrusted peer: the number of values (each
// scalar, array and object counts one) and the nesting depth. Parsing stops as soon as one is
// exceeded, before more is built. The defaults are what the plain fromJson applies: the codec is
// recursive, so the depth is always bounded.
struct JsonLimits {
    std::size_t maxValues = SIZE_MAX;
    int maxDepth = 512;
};
std::optional<Value> fromJson(std::string_view text, std::string* error, const JsonLimits& limits);

}  // namespace plat
