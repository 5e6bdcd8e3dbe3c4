#pragma once
// What the benches that start OpenVPN themselves as their baseline take from veltd's run: its
// configuration file, rewritten for the bench's own pid and log files, and veltd's environment
// (which the plug-in inside OpenVPN reads).
//
// Needs fixture_openvpn (fixture::readFile). Plain functions, safe from any thread.

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fixture/child_process.h"

namespace bench {

// veltd's configuration file of the running OpenVPN in `root` (the only one in veltd's folder: it
// removes the one it supersedes, and this one when the tunnel is down); empty when there is none.
inline std::string veltdConfig(const std::string& root) {
    const std::string folder = root + "/run/veltd";
    std::string found;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.rfind("velt.", 0) == 0 && name.size() > 5 &&
                name.compare(name.size() - 5, 5, ".conf") == 0) {
                found = folder + "/" + name;
            }
        }
        ::closedir(dir);
    }
    return found.empty() ? std::string() : fixture::readFile(found);
}

// `config` with the value of every `key` line replaced by `value`.
inline std::string replaceDirective(const std::string& config, const std::string& key,
                                    const std::string& value) {
    std::string out;
    std::size_t begin = 0;
    while (begin < config.size()) {
        std::size_t end = config.find('\n', begin);
        end = end == std::string::npos ? config.size() : end + 1;
        const std::string line = config.substr(begin, end - begin);
        out += line.rfind(key + " ", 0) == 0 ? key + " " + value + "\n" : line;
        begin = end;
    }
    return out;
}

// The environment of process `pid` ("NAME=value"), without the socket-activation variables: what
// an OpenVPN that veltd starts inherits. Empty when it cannot be read.
inline std::vector<std::string> daemonEnvironment(pid_t pid) {
    const std::string text = fixture::readFile("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> out;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\0', begin);
        end = end == std::string::npos ? text.size() : end;
        std::string entry = text.substr(begin, end - begin);
        if (entry.find('=') != std::string::npos && entry.rfind("LISTEN_", 0) != 0) {
            out.push_back(std::move(entry));
        }
        begin = end + 1;
    }
    return out;
}

// The process named in `pidFile` while it runs.
inline std::optional<pid_t> runningPid(const std::string& pidFile) {
    const long pid = std::strtol(fixture::readFile(pidFile).c_str(), nullptr, 10);
    if (pid <= 1 || ::kill(static_cast<pid_t>(pid), 0) != 0) {
        return std::nullopt;
    }
    return static_cast<pid_t>(pid);
}

}  // namespace bench
