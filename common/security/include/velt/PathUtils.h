#pragma once
// The running executable's path and paths next to it. Thread-safe.

#include <optional>
#include <string>

namespace velt {

class PathUtils {
  public:
    // Absolute path of the running executable; nullopt when it cannot be had.
    static std::optional<std::string> executablePath();
    // executablePath() without its last component.
    static std::optional<std::string> executableDir();
    // `relativePath` appended to executableDir() with one "/".
    static std::optional<std::string> pathFromExecutableDir(const std::string& relativePath);
};

}  // namespace velt
