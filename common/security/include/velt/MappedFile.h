#pragma once
// A read-only, private memory mapping of a file, with its SHA-256.
//
// The file is opened and mapped on first use of data(), length() or sha256Hash(), or by mapFile();
// the mapping is attempted once only, and a failure (missing file, empty file, not mappable) leaves
// no data and length 0. The descriptor stays open while the object lives. One thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/unique_fd.h"

namespace velt {

class MappedFile {
  public:
    static std::unique_ptr<MappedFile> mappedFileWithPath(std::string path);
    explicit MappedFile(std::string path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const std::string& path() const { return path_; }
    // Start of the mapping; nullptr when nothing is mapped.
    const std::uint8_t* data();
    std::uint64_t length();
    bool initialized() const { return initialized_; }
    // The 32-byte SHA-256 of the mapped bytes; nullopt when nothing is mapped.
    std::optional<std::vector<std::uint8_t>> sha256Hash();
    void mapFile();

  private:
    std::string path_;
    plat::UniqueFd fd_;
    std::uint64_t length_ = 0;
    const std::uint8_t* data_ = nullptr;
    bool initialized_ = false;
};

}  // namespace velt
