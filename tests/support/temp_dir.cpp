/*
 * Creates a uniquely named directory under the system temp path with the given mode, aborting on
 * failure, and deletes it with its contents on destruction.
 */
#include "testsupport/temp_dir.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace testsupport {

TempDir::TempDir(const std::string& prefix, mode_t mode) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp rewrites the trailing XXXXXX in place, so pattern then holds the created path.
    if (::mkdtemp(pattern.data()) == nullptr || ::chmod(pattern.c_str(), mode) != 0) {
        std::perror("testsupport::TempDir");
        std::abort();
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
