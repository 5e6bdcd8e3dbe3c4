/*
 * Maps a file read-only the first time data() or length() is used. It keeps the descriptor and the
 * mapping until destruction, when the mapping is unmapped. sha256Hash digests the mapped bytes.
 */
#include "velt/MappedFile.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velt {

std::unique_ptr<MappedFile> MappedFile::mappedFileWithPath(std::string path) {
    return std::make_unique<MappedFile>(std::move(path));
}

MappedFile::MappedFile(std::string path) : path_(std::move(path)) {}

MappedFile::~MappedFile() {
    if (data_)
        ::munmap(const_cast<std::uint8_t*>(data_), length_);
}

void MappedFile::mapFile() {
    // This is set before any step, so a failed open, empty file or failed map is never retried.
    // data() then stays null and length() stays 0.
    initialized_ = true;
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_)
        return;
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0 || st.st_size <= 0)
        return;
    void* p =
        ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd_.get(), 0);
    if (p == MAP_FAILED)
        return;
    data_ = static_cast<const std::uint8_t*>(p);
    length_ = static_cast<std::uint64_t>(st.st_size);
}

const std::uint8_t* MappedFile::data() {
    if (!initialized_)
        mapFile();
    return data_;
}

std::uint64_t MappedFile::length() {
    if (!initialized_)
        mapFile();
    return length_;
}

// An unmapped or empty file gives nullopt, never the digest of no bytes.
std::optional<std::vector<std::uint8_t>> MappedFile::sha256Hash() {
    if (!data() || length_ == 0)
        return std::nullopt;
    std::vector<std::uint8_t> digest(32);
    unsigned int size = 0;
    if (EVP_Digest(data_, length_, digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace velt
