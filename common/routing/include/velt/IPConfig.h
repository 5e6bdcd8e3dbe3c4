#pragma once
// IPConfig: the DHCP packet of an interface, as the DHCP query tool prints it, read into a table.
//
// The tool path "/usr/sbin/ipconfig" maps to our stand-in velt-ipconfig, which prints the
// same shape from the lease files Linux keeps. getpacket() blocks until the tool closes its
// output; it may be called from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velt {

class Logger;

class IPConfig {
  public:
    using Table = std::map<std::string, std::string>;

    // The path the system knows the tool by.
    static constexpr const char* kToolPath = "/usr/sbin/ipconfig";

    // Where that tool is on this system: $VELT_TOOL_IPCONFIG when set (tests point it at the
    // build's binary), else the installed stand-in under the root prefix.
    static std::string toolPath();

    // Runs the tool with "getpacket" and `interfaceName` and parses what it printed. nullopt when
    // the name is not a valid interface name (refused without running anything), the tool cannot
    // be run, or its output is not UTF-8. Each line of output is written to the system log.
    static std::optional<Table> getpacket(const std::string& interfaceName);
    static std::optional<Table> getpacket(const std::string& interfaceName,
                                          const std::string& toolPath, Logger& logger);

    // One entry per line of the form "key <anything> = or : value": the key is the longest run of
    // letters, digits and "_" (after leading white space), the value the rest of the line after
    // the first run of "=" and ":" and the white space after it. Lines with an empty key or value
    // give no entry; a later line replaces an earlier one of the same key.
    static Table parseGetpacketOutput(std::string_view text);
};

}  // namespace velt
