#pragma once
// Error values: a domain, a signed code and a user-information dictionary, with localized
// description and recovery texts.
//
// A family of errors may give some codes fixed texts (as the system's own error class does): it
// attaches a Texts object when it makes the error. Copies share that object.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "plat/value.h"

namespace plat {

inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* kLocalizedRecoverySuggestionKey = "NSLocalizedRecoverySuggestion";
inline constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";
// The domain of errors whose code is an errno value.
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";

class Error {
  public:
    // Fixed texts of an error family; nullopt falls back to the user information.
    class Texts {
      public:
        virtual ~Texts() = default;
        virtual std::optional<std::string> description(const Error& error) const = 0;
        virtual std::optional<std::string> recoverySuggestion(const Error& error) const = 0;
    };

    Error(std::string domain, std::int64_t code, Value::Dict userInfo = {},
          std::shared_ptr<const Texts> texts = nullptr);

    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }
    const Value::Dict& userInfo() const { return userInfo_; }
    // True when the error was made with fixed texts (by a family such as the system's own class).
    bool hasFamilyTexts() const { return texts_ != nullptr; }

    // The family's text, else the user information's description, else the generic text
    // "The operation couldn’t be completed. (<domain> error <code>.)".
    std::string localizedDescription() const;
    // The family's text, else the user information's suggestion, else nullopt.
    std::optional<std::string> localizedRecoverySuggestion() const;

    // The error as a Value (domain, code, userInfo) to cross a process boundary, and back.
    Value toValue() const;
    static std::optional<Error> fromValue(const Value& value);

  private:
    std::string domain_;
    std::int64_t code_;
    Value::Dict userInfo_;
    std::shared_ptr<const Texts> texts_;
};

}  // namespace plat
