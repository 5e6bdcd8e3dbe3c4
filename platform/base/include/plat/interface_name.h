#pragma once
// The one rule for a network interface name that we accept from a client, a tool's argument or a
// stored setting before it reaches a packet-filter rule, a tool or a path: 1-15 bytes (the
// kernel's limit), each a letter, digit, ".", "_" or "-", and not "." or "..". Everything else
// (blanks, line feeds, quotes, "/", ":", non-ASCII) is refused, so a name can never carry syntax.

#include <string_view>

namespace plat {

bool isValidInterfaceName(std::string_view name);

}  // namespace plat
