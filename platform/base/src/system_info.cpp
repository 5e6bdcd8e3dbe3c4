/*
 * Reports the operating system version: setVersion's override first, else VELT_SYSTEM_VERSION,
 * else a default OSVersion. OSVersion parses and prints a dotted major.minor.patch form.
 */
#include "plat/system_info.h"

#include <charconv>
#include <cstdlib>
#include <mutex>

namespace plat {

namespace {

std::mutex& versionMutex() {
    static std::mutex m;
    return m;
}

std::optional<OSVersion>& versionOverride() {
    static std::optional<OSVersion> version;
    return version;
}

}  // namespace

std::string OSVersion::string() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<OSVersion> OSVersion::parse(std::string_view text) {
    long parts[3] = {0, 0, 0};
    std::size_t count = 0;
    std::size_t pos = 0;
    while (true) {
        if (count == 3) {
            return std::nullopt;
        }
        const std::size_t end = text.find('.', pos);
        const std::string_view part =
            text.substr(pos, end == std::string_view::npos ? end : end - pos);
        if (part.empty()) {
            return std::nullopt;
        }
        for (char c : part) {
            if (c < '0' || c > '9') {
                return std::nullopt;  // no signs, spaces or suffixes
            }
        }
        long value = 0;
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars fails with out_of_range when a part overflows long.
        if (ec != std::errc() || ptr != part.data() + part.size()) {
            return std::nullopt;
        }
        parts[count++] = value;
        if (end == std::string_view::npos) {
            break;
        }
        pos = end + 1;
    }
    return OSVersion{parts[0], parts[1], parts[2]};
}

OSVersion SystemInfo::operatingSystemVersion() {
    {
        std::lock_guard lock(versionMutex());
        if (versionOverride()) {
            return *versionOverride();
        }
    }
    // An unparsable variable is ignored as if it were unset. The lock is already released here.
    if (const char* env = std::getenv("VELT_SYSTEM_VERSION")) {
        if (auto parsed = OSVersion::parse(env)) {
            return *parsed;
        }
    }
    return OSVersion{};
}

// Passing nullopt removes the override, so the environment is read again.
void SystemInfo::setVersion(std::optional<OSVersion> version) {
    std::lock_guard lock(versionMutex());
    versionOverride() = version;
}

}  // namespace plat
