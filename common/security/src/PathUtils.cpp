/*
 * Finds the running program's path through /proc/self/exe, then its directory and paths built
 * relative to it.
 */
#include "velt/PathUtils.h"

#include <unistd.h>

#include <vector>

namespace velt {

std::optional<std::string> PathUtils::executablePath() {
    // readlink gives no size up front: grow the buffer until the whole path fits.
    for (std::size_t size = 256; size <= 65536; size *= 2) {
        std::vector<char> buf(size);
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) {
            return std::string(buf.data(), static_cast<std::size_t>(n));
        }
    }
    return std::nullopt;
}

std::optional<std::string> PathUtils::executableDir() {
    auto path = executablePath();
    if (!path)
        return std::nullopt;
    // "/opt/bin/t" gives "/opt/bin", "/t" gives "/", and a name with no slash gives "".
    auto slash = path->find_last_of('/');
    if (slash == std::string::npos)
        return std::string();
    if (slash == 0)
        return std::string("/");
    return path->substr(0, slash);
}

std::optional<std::string> PathUtils::pathFromExecutableDir(const std::string& relativePath) {
    auto dir = executableDir();
    if (!dir)
        return std::nullopt;
    if (relativePath.empty())
        return dir;
    // This avoids a doubled slash: directory "/" and "x" give "/x", and an empty directory leaves
    // the path relative.
    if (dir->empty() || dir->back() == '/')
        return *dir + relativePath;
    return *dir + "/" + relativePath;
}

}  // namespace velt
