/*
 * Turns absolute paths from a macOS layout into their Linux places and roots every system path
 * under one prefix. That prefix comes from setRoot's override first, then VELT_ROOT, else it is
 * empty. Per-user folders follow the XDG variables and fall back to folders under the home folder.
 * createDirectories and createPrivateDirectory make the folders the other functions name. The
 * override is read and written under a mutex, so setRoot may run alongside the readers.
 */
#include "plat/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace plat {

namespace {

// Function-local statics are built on first use, so callers that run during other files' static
// initialization still find them constructed.
std::mutex& overrideMutex() {
    static std::mutex m;
    return m;
}

std::optional<std::string>& rootOverride() {
    static std::optional<std::string> root;
    return root;
}

// Drops every trailing slash, so "/srv/" gives "/srv" and "/" gives "". Callers can then append
// "/x" without doubling the slash.
std::string withoutTrailingSlashes(std::string path) {
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// An XDG variable counts only when it holds an absolute path (the XDG rule).
std::optional<std::string> xdgVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;
    }
    return withoutTrailingSlashes(value);
}

struct Mapping {
    std::string_view mac;
    std::string_view local;
};

// Longest prefixes first is not needed: none of these is a prefix of another.
constexpr Mapping kMappings[] = {
    {"/Library/Application Support", "/var/lib"},
    {"/Library/Caches", "/var/cache"},
    {"/Library/Logs/DiagnosticReports", "/var/crash"},
    {"/Library/PrivilegedHelperTools", "/usr/local/libexec/velt"},
    {"/Library/LaunchDaemons", "/etc/systemd/system"},
};

}  // namespace

// The lock covers only the override. An override set to an empty string still wins over VELT_ROOT.
std::string Paths::root() {
    {
        std::lock_guard lock(overrideMutex());
        if (rootOverride()) {
            return withoutTrailingSlashes(*rootOverride());
        }
    }
    const char* env = std::getenv("VELT_ROOT");
    if (env == nullptr || env[0] == '\0') {
        return "";
    }
    return withoutTrailingSlashes(env);
}

void Paths::setRoot(std::optional<std::string> root) {
    std::lock_guard lock(overrideMutex());
    rootOverride() = std::move(root);
}

std::string Paths::system(std::string_view absolutePath) {
    // Debug builds stop on a relative path. Other builds join it with a '/', so root "/r" and
    // "var/lib" give "/r/var/lib".
    assert(!absolutePath.empty() && absolutePath.front() == '/');
    std::string out = root();
    if (absolutePath.empty() || absolutePath.front() != '/') {
        out += '/';
    }
    out += absolutePath;
    return out;
}

std::string Paths::map(std::string_view macPath) {
    for (const auto& m : kMappings) {
        // The prefix must end at a path component. "/Library/Caches/x" becomes
        // system("/var/cache/x"), while "/Library/CachesOld" matches nothing and is rooted
        // unchanged.
        if (macPath.substr(0, m.mac.size()) == m.mac &&
            (macPath.size() == m.mac.size() || macPath[m.mac.size()] == '/')) {
            std::string mapped(m.local);
            mapped += macPath.substr(m.mac.size());
            return system(mapped);
        }
    }
    return system(macPath);
}

std::string Paths::home() {
    const char* env = std::getenv("HOME");
    if (env != nullptr && env[0] != '\0') {
        return withoutTrailingSlashes(env);
    }
    // sysconf may answer -1 when it has no fixed limit, and then 16 KiB is used. The buffer
    // doubles on ERANGE up to 1 MiB.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    while (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
        return withoutTrailingSlashes(result->pw_dir);
    }
    // No home at all (a system user without an entry): the root folder, as login(1) does.
    return "";
}

std::string Paths::userApplicationSupport() {
    if (auto xdg = xdgVariable("XDG_DATA_HOME")) {
        return *xdg;
    }
    return home() + "/.local/share";
}

std::string Paths::localApplicationSupport() {
    return system("/var/lib");
}
std::string Paths::localCaches() {
    return system("/var/cache");
}

std::string Paths::userDiagnosticReports() {
    if (auto xdg = xdgVariable("XDG_STATE_HOME")) {
        return *xdg + "/DiagnosticReports";
    }
    return home() + "/.local/state/DiagnosticReports";
}

std::string Paths::localDiagnosticReports() {
    return system("/var/crash");
}
std::string Paths::daemonTemporary() {
    return system("/run/veltd");
}
std::string Paths::privilegedHelperTools() {
    return system("/usr/local/libexec/velt");
}
std::string Paths::launchDaemons() {
    return system("/etc/systemd/system");
}

std::string Paths::desktop() {
    if (auto xdg = xdgVariable("XDG_DESKTOP_DIR")) {
        return *xdg;
    }
    return home() + "/Desktop";
}

bool Paths::createDirectories(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    // Walk the components left to right; every prefix must end up an existing directory.
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 steps over a leading slash. For "/a//b" the prefixes are "/a",
        // then "/a/" (skipped), then "/a//b". On that last pass pos is npos, so the whole path is
        // made and the loop ends.
        pos = path.find('/', pos + 1);
        const std::string prefix = path.substr(0, pos);
        if (prefix.empty() || prefix.back() == '/') {
            continue;  // leading or doubled slash
        }
        if (::mkdir(prefix.c_str(), 0755) != 0) {
            const int err = errno;
            struct stat st {};
            // An existing entry is accepted only when stat, which follows symlinks, finds a
            // directory.
            if (err != EEXIST || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                return false;
            }
        }
    }
    return true;
}

bool Paths::createPrivateDirectory(const std::string& path) {
    if (!createDirectories(path)) {
        return false;
    }
    struct stat st {};
    // lstat does not follow a symlink, so a link as the last component fails, as does a folder
    // owned by another user. The mode is changed only when it is not exactly 0700.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return false;
    }
    return (st.st_mode & 07777) == 0700 || ::chmod(path.c_str(), 0700) == 0;
}

}  // namespace plat
