#pragma once
// The preferences pane a quillon:// URL asks for.
//
// Only URLs whose scheme is exactly "quillon" (compared on the text as given, so "QUILLON:" is
// not one) are acted on. The host plays no role. The path, percent-escapes decoded, is split into
// components after its leading "/"; when the first, in lower case, is "preferences", the next one,
// in lower case, names the pane: general, networks, region, account, updates, advanced or
// diagnostics, answered as the window's item identifier ("General" ... "Diagnostics"). Anything
// else (another scheme, no path, no or an unknown pane, text that is no URL) answers nullopt.

#include <optional>
#include <string>
#include <string_view>

namespace velt::ui {

inline constexpr std::string_view kURLScheme = "quillon";

std::optional<std::string> preferencesItemForURL(std::string_view url);

}  // namespace velt::ui
