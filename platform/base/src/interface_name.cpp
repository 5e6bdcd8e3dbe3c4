/*
 * Accepts a network interface name of 1 to 15 ASCII letters, digits, '.', '_' or '-', except "."
 * and "..".
 */
#include "plat/interface_name.h"

#include <algorithm>

namespace plat {

bool isValidInterfaceName(std::string_view name) {
    constexpr std::size_t kMaxLength = 15;  // IFNAMSIZ less the terminator
    if (name.empty() || name.size() > kMaxLength || name == "." || name == "..") {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

}  // namespace plat
