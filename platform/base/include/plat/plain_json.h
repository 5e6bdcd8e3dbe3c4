#pragma once
// Reading JSON that comes from outside the system (service answers): plain JSON, one to one.
//
// Unlike fromJson() in plat/value.h, no member name is special: {"$data": "..."} stays a
// dictionary. Integers stay integers (those beyond 64 bits become doubles), other numbers are
// doubles. Nesting deeper than 512 levels is refused, since Value is recursive.

#include <optional>
#include <string>
#include <string_view>

#include "plat/value.h"

namespace plat {

// nullopt when `text` is not one complete JSON text; `error` (optional) receives the reason.
std::optional<Value> parsePlainJson(std::string_view text, std::string* error = nullptr);

}  // namespace plat
