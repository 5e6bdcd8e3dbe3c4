/*
 * Implements a domain-and-code error whose user-facing texts come first from an attached texts
 * object, then from string entries in userInfo, then from a fallback. toValue and fromValue
 * convert to and from a dictionary Value holding domain, code and userInfo. fromValue passes no
 * texts object, so a round trip drops it.
 */
#include "plat/error.h"

namespace plat {

Error::Error(std::string domain, std::int64_t code, Value::Dict userInfo,
             std::shared_ptr<const Texts> texts)
    : domain_(std::move(domain)),
      code_(code),
      userInfo_(std::move(userInfo)),
      texts_(std::move(texts)) {}

std::string Error::localizedDescription() const {
    if (texts_) {
        if (auto text = texts_->description(*this)) {
            return *text;
        }
    }
    // A non-string entry under the key falls through to the generic message.
    if (const auto it = userInfo_.find(kLocalizedDescriptionKey); it != userInfo_.end()) {
        if (const std::string* text = it->second.asString()) {
            return *text;
        }
    }
    // E.g. domain "net" and code 5 give "...completed. (net error 5.)".
    return "The operation couldn\u2019t be completed. (" + domain_ + " error " +
           std::to_string(code_) + ".)";
}

std::optional<std::string> Error::localizedRecoverySuggestion() const {
    if (texts_) {
        if (auto text = texts_->recoverySuggestion(*this)) {
            return text;
        }
    }
    if (const auto it = userInfo_.find(kLocalizedRecoverySuggestionKey); it != userInfo_.end()) {
        if (const std::string* text = it->second.asString()) {
            return *text;
        }
    }
    return std::nullopt;
}

Value Error::toValue() const {
    return Value(Value::Dict{
        {"domain", Value(domain_)}, {"code", Value(code_)}, {"userInfo", Value(userInfo_)}});
}

std::optional<Error> Error::fromValue(const Value& value) {
    const Value* domain = value.find("domain");
    const Value* code = value.find("code");
    if (domain == nullptr || domain->asString() == nullptr || code == nullptr) {
        return std::nullopt;
    }
    std::int64_t codeValue = 0;
    // An integer code is taken as is. A double is accepted only when intValue yields an integer
    // whose Value compares equal to the original. Anything else refuses the whole value.
    if (const auto* i = code->asInt()) {
        codeValue = *i;
    } else if (const auto asInt = code->intValue();
               code->asDouble() != nullptr && asInt && Value(*asInt) == *code) {
        codeValue = *asInt;
    } else {
        return std::nullopt;
    }
    Value::Dict userInfo;
    // A missing or null userInfo reads as an empty dictionary; any other non-dictionary is
    // refused.
    if (const Value* info = value.find("userInfo"); info != nullptr && !info->isNull()) {
        if (info->asDict() == nullptr) {
            return std::nullopt;
        }
        userInfo = *info->asDict();
    }
    return Error(*domain->asString(), codeValue, std::move(userInfo));
}

}  // namespace plat
