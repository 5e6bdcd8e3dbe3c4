/*
 * Gets an interface's DHCP packet by running the ipconfig tool as a child process with "getpacket"
 * and the interface name, then turns its line-by-line output into a key/value map. The name is
 * checked before anything runs, the whole output must pass a local UTF-8 check, and each output
 * line is copied to the system log before parsing. parseGetpacketOutput takes plain text and runs
 * nothing.
 */
#include "velt/IPConfig.h"

#include <cstdint>
#include <cstdlib>

#include "plat/interface_name.h"
#include "plat/paths.h"
#include "plat/system_log.h"
#include "plat/task.h"
#include "velt/Logger.h"

namespace velt {

namespace {

constexpr std::string_view kKeyCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

void skipSpace(std::string_view line, std::size_t& pos) {
    while (pos < line.size() && isSpace(line[pos])) {
        ++pos;
    }
}

// Walks the text one sequence at a time: the lead byte sets the number of continuation bytes (1 to
// 3) and the payload bits, each continuation byte must be 10xxxxxx, and the decoded code point is
// then range-checked.
bool isUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            extra = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // i + extra is the index of the last continuation byte, so a sequence cut off at the end
        // fails: a lone 0xC3 byte has i 0, extra 1 and size 1.
        if (i + extra >= s.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3f);
        }
        static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms (0xC0 0x80 decodes to 0, below the 0x80 a two-byte sequence
        // needs), code points above U+10FFFF, and the surrogate range U+D800 to U+DFFF.
        if (cp < kMinimum[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

std::string IPConfig::toolPath() {
    // An empty variable counts as unset.
    if (const char* env = std::getenv("VELT_TOOL_IPCONFIG"); env && *env) {
        return env;
    }
    return plat::Paths::system("/usr/local/libexec/velt/velt-ipconfig");
}

std::optional<IPConfig::Table> IPConfig::getpacket(const std::string& interfaceName) {
    return getpacket(interfaceName, toolPath(), Logger::shared());
}

std::optional<IPConfig::Table> IPConfig::getpacket(const std::string& interfaceName,
                                                   const std::string& toolPath, Logger& logger) {
    if (!plat::isValidInterfaceName(interfaceName)) {
        logger.error("Refusing DHCP packet query for invalid interface name \"{}\"", interfaceName);
        return std::nullopt;
    }
    plat::Task task(toolPath, {"getpacket", interfaceName});
    task.setStandardOutput(plat::Task::Stream::Pipe);
    std::string error;
    if (!task.launch(&error)) {
        logger.error("Failed to run {}: {}", toolPath, error);
        return std::nullopt;
    }
    task.communicate();
    task.waitUntilExit();
    const std::string& out = task.standardOutput();
    if (!isUtf8(out)) {
        return std::nullopt;
    }
    const plat::SystemLog::Handle console(logger.facility(), "velt");
    std::size_t start = 0;
    // The loop runs while start <= size, so the text after the last newline is logged too, and
    // output with no newline at all is logged as one line.
    while (start <= out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) {
            end = out.size();
        }
        console.log(plat::LogType::Default, out.substr(start, end - start));
        start = end + 1;
    }
    return parseGetpacketOutput(out);
}

IPConfig::Table IPConfig::parseGetpacketOutput(std::string_view text) {
    Table table;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;

        std::size_t pos = 0;
        skipSpace(line, pos);
        const std::size_t keyStart = pos;
        while (pos < line.size() && kKeyCharacters.find(line[pos]) != std::string_view::npos) {
            ++pos;
        }
        const std::string_view key = line.substr(keyStart, pos - keyStart);
        while (pos < line.size() && line[pos] != '=' && line[pos] != ':') {
            ++pos;
        }
        while (pos < line.size() && (line[pos] == '=' || line[pos] == ':')) {
            ++pos;
        }
        skipSpace(line, pos);
        const std::string_view value = line.substr(pos);
        if (!key.empty() && !value.empty()) {
            table[std::string(key)] = std::string(value);
        }
    }
    return table;
}

}  // namespace velt
