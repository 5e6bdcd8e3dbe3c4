#pragma once
// Text helpers on arrays of strings.

#include <string>
#include <vector>

namespace velt {

// The texts joined with "\n".
std::string unlines(const std::vector<std::string>& lines);

}  // namespace velt
