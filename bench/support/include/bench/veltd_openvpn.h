#pragma once
// What a bench needs to run OpenVPN as veltd runs it, for a baseline beside veltd's own: the
// configuration veltd wrote for the OpenVPN it runs, and veltd's environment (the plug-in reads
// VELT_ROOT and the tool settings from it). Needs the e2e session library.

#include <dirent.h>

#include <string>
#include <vector>

#include "fixture/child_process.h"
#include "veltd_session.h"

namespace bench {

// veltd's configuration of the OpenVPN it runs (the one such file in its folder: it removes the
// one it supersedes, and this one once the tunnel is down); empty when there is none.
inline std::string runningVeltdConfig(const e2e::VeltdSession& session) {
    const std::string folder = session.root() + "/run/veltd";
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

// veltd's environment without the socket-activation variables.
inline std::vector<std::string> veltdEnvironment(e2e::VeltdSession& session) {
    const std::string text =
        fixture::readFile("/proc/" + std::to_string(session.veltd().pid()) + "/environ");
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

}  // namespace bench
