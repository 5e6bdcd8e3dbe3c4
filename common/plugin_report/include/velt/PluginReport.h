#pragma once
// The report the OpenVPN plug-in sends veltd after each event, one datagram of compact JSON
// {"type": <event number>, "argv": [...], "envp": {...}, "result": <answer>}, written with the
// value codec of plat/value.h. The plug-in (plugin/veltvpn_core) encodes it, veltd's plug-in
// server (daemon/plugin_server) decodes it; neither writes the keys or the numbers itself.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/value.h"

namespace velt::pluginreport {

// OpenVPN's event numbers the plug-in handles, and the mask it registers for them.
inline constexpr int kEventUp = 0;
inline constexpr int kEventDown = 1;
inline constexpr int kEventTLSVerify = 4;
inline constexpr unsigned kTypeMask =
    (1u << kEventUp) | (1u << kEventDown) | (1u << kEventTLSVerify);
// The largest report: the plug-in sends none larger, veltd drops a larger datagram.
inline constexpr std::size_t kMaxSize = 8192;
// The OpenVPN environment variable ("setenv") that names veltd's report socket.
inline constexpr std::string_view kServerVariable = "velt_plugin_server";

struct Report {
    std::int64_t type = 0;
    std::vector<std::string> argv;
    std::map<std::string, std::string> envp;
    // The plug-in's answer to the event (0 success); absent in reports that carry none.
    std::optional<std::int64_t> result;

    bool operator==(const Report&) const = default;
};

// The report of an event from OpenVPN's lists. Strings that are not valid UTF-8 (plat::isValidUtf8)
// are left out, as values hold only UTF-8 text; environment entries ("name=value") are split at
// their first "=", entries without one are left out, and a later entry of the same name wins.
Report fromOpenVPN(int type, const std::vector<std::string>& argv,
                   const std::vector<std::string>& envp, std::optional<int> result = std::nullopt);

plat::Value toValue(const Report& report);
// The datagram's text.
std::string encode(const Report& report);

enum class DecodeError {
    NotAnObject,    // not JSON, or JSON but not an object
    NoIntegerType,  // "type" missing or not an integer (0.9 or 1e300 would read as some event)
};

// The report in a datagram. Members of "argv" and "envp" that are not strings are left out; a
// "result" that is not a number is taken as absent, one beyond the integers as 1 (failed).
std::optional<Report> decode(std::string_view text, DecodeError* error = nullptr);

}  // namespace velt::pluginreport
