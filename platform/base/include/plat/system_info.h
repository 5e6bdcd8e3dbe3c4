#pragma once
// The version of "the running system". Some components switch behaviour on it, so
// it is a configured value, never the kernel's: the environment variable VELT_SYSTEM_VERSION
// ("major.minor.patch"), else 10.15.7. Tests override it in-process with setVersion().

#include <optional>
#include <string>
#include <string_view>

namespace plat {

struct OSVersion {
    long major = 10;
    long minor = 15;
    long patch = 7;
    auto operator<=>(const OSVersion&) const = default;
    // "major.minor.patch"
    std::string string() const;
    // Parses "a", "a.b" or "a.b.c" (missing parts are 0); nullopt otherwise.
    static std::optional<OSVersion> parse(std::string_view text);
};

class SystemInfo {
  public:
    static OSVersion operatingSystemVersion();
    // Overrides the version for this process (tests); nullopt goes back to the configured one.
    static void setVersion(std::optional<OSVersion> version);
};

}  // namespace plat
