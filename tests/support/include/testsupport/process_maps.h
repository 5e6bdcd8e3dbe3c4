#pragma once
// Whether a process has a file mapped whose path contains `fragment` (e.g. "/libcurl.so"): how
// tests tell that a library was, or was not, loaded.

#include <sys/types.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// nullopt when the process's map cannot be read (it has ended).
inline std::optional<bool> isMappedIn(pid_t pid, const std::string& fragment) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    if (!maps) {
        return std::nullopt;
    }
    std::string line;
    bool any = false;
    while (std::getline(maps, line)) {
        any = true;
        if (line.find(fragment) != std::string::npos) {
            return true;
        }
    }
    return any ? std::optional<bool>(false) : std::nullopt;
}

// The process's executable memory that no file holds (but the kernel's [vdso] and [vsyscall]):
// its lines of /proc/<pid>/maps; nullopt when the map cannot be read.
inline std::optional<std::vector<std::string>> anonymousCodeIn(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::vector<std::string> found;
    std::string line;
    bool any = false;
    while (std::getline(maps, line)) {
        any = true;
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode >> path;
        if (perms.size() > 2 && perms[2] == 'x' && inode == "0" && path != "[vdso]" &&
            path != "[vsyscall]") {
            found.push_back(line);
        }
    }
    return any ? std::optional(found) : std::nullopt;
}

inline bool isMapped(const std::string& fragment) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace testsupport
