#pragma once
// The explanation page of the blocked response: one UTF-8 HTML document whose images are all
// inline, so showing it needs no further request (which the interface lock would block).

#include <string>

namespace velt {

std::string errorPageHTML();

}  // namespace velt
