/*
 * Reads the socket-activation variables, copies them, and unsets all three before any check, so
 * even a refused check-in leaves nothing for a later call or a child. The checks run in order:
 * presence, owning process, descriptor count, names, then open descriptors. The first failure
 * fills `error` through refuse() and returns nullopt. Descriptors are marked close-on-exec and
 * grouped by name into the Sockets dictionary only after every check has passed, so a refusal
 * leaves every descriptor's flags as they were.
 */
#include "plat/launchd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace plat::launchd {

namespace {

// The first descriptor passed by socket activation.
constexpr int kListenFdsStart = 3;
// Name systemd reports for a descriptor whose unit gives none.
constexpr const char* kUnnamed = "unknown";

// Accepts only whole decimal text, with an optional leading minus. "12" gives 12, while "12x", "
// 12", "" and out-of-range text give nullopt, as does a null pointer for an unset variable.
std::optional<long long> parseNumber(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    std::string_view s(text);
    long long value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
        return std::nullopt;
    }
    return value;
}

// Splits at every colon and keeps empty pieces, so n colons always give n+1 names: "a::b" gives a,
// "" and b, and "" gives one empty name. The last piece uses npos as its length, which substr cuts
// at the end of the text.
std::vector<std::string> splitNames(std::string_view text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (true) {
        std::size_t colon = text.find(':', start);
        names.emplace_back(text.substr(start, colon - start));
        if (colon == std::string_view::npos) {
            break;
        }
        start = colon + 1;
    }
    return names;
}

std::optional<Value> refuse(Error* error, const std::string& why) {
    if (error) {
        *error = Error(kErrorDomain, 1, Value::Dict{{kLocalizedDescriptionKey, Value(why)}});
    }
    return std::nullopt;
}

}  // namespace

std::optional<Value> checkIn(Error* error) {
    const char* pidText = std::getenv("LISTEN_PID");
    const char* fdsText = std::getenv("LISTEN_FDS");
    const char* namesText = std::getenv("LISTEN_FDNAMES");
    // Copies: unsetenv frees the strings.
    std::optional<long long> pid = parseNumber(pidText);
    std::optional<long long> count = parseNumber(fdsText);
    std::optional<std::string> names;
    if (namesText != nullptr) {
        names = namesText;
    }
    // LISTEN_FDNAMES on its own does not count as socket activation.
    const bool present = pidText != nullptr || fdsText != nullptr;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");

    if (!present) {
        return refuse(error, "The process was not socket-activated.");
    }
    if (!pid || *pid != static_cast<long long>(::getpid())) {
        return refuse(error, "LISTEN_PID does not name this process.");
    }
    // Once the count is within 1..4096, the casts to int and size_t below keep its value.
    if (!count || *count <= 0 || *count > 4096) {
        return refuse(error, "LISTEN_FDS is not a valid descriptor count.");
    }
    std::vector<std::string> fdNames;
    if (names) {
        fdNames = splitNames(*names);
        // With LISTEN_FDS=2, the names "web" give one name and are refused, while "web:" gives
        // two, the second of them empty.
        if (fdNames.size() != static_cast<std::size_t>(*count)) {
            return refuse(error, "LISTEN_FDNAMES does not name each descriptor.");
        }
    } else {
        fdNames.assign(static_cast<std::size_t>(*count), kUnnamed);
    }

    for (int i = 0; i < static_cast<int>(*count); ++i) {
        if (::fcntl(kListenFdsStart + i, F_GETFD) < 0) {
            return refuse(error,
                          "descriptor " + std::to_string(kListenFdsStart + i) + " is not open.");
        }
    }
    Value::Dict sockets;
    // Descriptor i+3 takes the name at position i. Empty names become kUnnamed, and equal names
    // share one array, so "web:web:" on three descriptors gives {"web": [3, 4], "unknown": [5]}.
    for (int i = 0; i < static_cast<int>(*count); ++i) {
        int fd = kListenFdsStart + i;
        ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
        std::string name = fdNames[static_cast<std::size_t>(i)];
        if (name.empty()) {
            name = kUnnamed;
        }
        Value& entry = sockets[name];
        if (entry.asArray() == nullptr) {
            entry = Value(Value::Array{});
        }
        entry.asArray()->emplace_back(fd);
    }
    return Value(Value::Dict{{kSocketsKey, Value(std::move(sockets))}});
}

}  // namespace plat::launchd
