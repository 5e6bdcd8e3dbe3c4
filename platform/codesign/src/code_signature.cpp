/*
 * Checks a file against its detached signature through descriptors rather than paths, and keeps
 * sealed in-memory copies of exactly the bytes that passed. StaticCode::create opens and stats the
 * file once; checkValidity copies the file and "<path>.sig" into sealed memory files, hands both
 * to a CodeVerifier, and on Ok keeps read-only descriptors of the copies plus, when both files
 * were settled and unchanged, their identities. VerifiedCodeCache keys those results by path and
 * requirement text and hands out a duplicate only while stat of both paths still matches the
 * recorded identities.
 */
#include "plat/code_signature.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "plat/paths.h"
#include "plat/text.h"

#ifndef MFD_EXEC
// Supplies the flag's value when the system headers do not define it, so the first memfd_create
// attempt can ask for an executable memory file.
#define MFD_EXEC 0x0010U
#endif

namespace plat {

namespace {

std::string baseName(const std::string& path) {
    // Text after the last slash, or the whole path when it has none; used only as the memory
    // file's name.
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int makeSealableFile(const std::string& name) {
    // Close-on-exec keeps the copy from leaking into children, and sealing must be allowed at
    // creation or F_ADD_SEALS later fails.
    int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    if (fd < 0 && errno == EINVAL) {  // kernels before 6.3 do not know MFD_EXEC
        fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    }
    return fd;
}

// Seals `copy` against any change and answers a read-only descriptor of it (-1 on failure).
int sealedReadOnly(int copy) {
    // F_SEAL_SEAL stops any further change to the seal set, and with write, grow and shrink sealed
    // the contents stay fixed for every holder of the file.
    if (::fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return -1;
    const std::string self = "/proc/self/fd/" + std::to_string(copy);
    // Reopening through /proc gives a new open file description with read-only access, which a dup
    // of the writable descriptor would not; the caller closes the writable one.
    return ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
}

// Copies everything readable from `from` (from offset 0, whatever its own offset) into `to`, a
// new empty file, but stops once more than `limit` bytes were copied. Inside the kernel when it
// can: the bytes then never pass through this process's memory. The number of bytes copied, or
// -1.
off_t copyFile(int from, int to, off_t limit = std::numeric_limits<off_t>::max() - 1) {
    off_t offset = 0;
    for (;;) {
        if (offset > limit)
            return offset;
        const ssize_t n = ::sendfile(
            to, from, &offset,
            static_cast<std::size_t>(std::min<off_t>(off_t{1} << 30, limit - offset + 1)));
        if (n > 0)
            continue;
        if (n == 0)
            return offset;
        if (errno == EINTR)
            continue;
        // Falling back is only allowed before any byte was sent, so the read-and-write loop starts
        // from offset 0 and never duplicates data.
        if ((errno == EINVAL || errno == ENOSYS) && offset == 0)
            break;  // no in-kernel copy between these two: read and write instead
        return -1;
    }
    char buffer[65536];
    for (;;) {
        // This loop works in 64 KiB blocks, so it can pass limit by more than one byte; callers
        // only test whether the limit was exceeded.
        if (offset > limit)
            return offset;
        const ssize_t r = ::pread(from, buffer, sizeof buffer, offset);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return r == 0 ? offset : -1;
        for (ssize_t done = 0; done < r;) {
            const ssize_t w =
                ::pwrite(to, buffer + done, static_cast<std::size_t>(r - done), offset + done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return -1;
            done += w;
        }
        offset += r;
    }
}

}  // namespace

const char* describe(CodeSignStatus status) {
    switch (status) {
        case CodeSignStatus::Ok:
            return "valid";
        case CodeSignStatus::StaticCodeNotFound:
            return "code not found";
        case CodeSignStatus::NotSigned:
            return "code is not signed";
        case CodeSignStatus::SignatureInvalid:
            return "signature invalid";
        case CodeSignStatus::CodeModified:
            return "code modified after signing";
        case CodeSignStatus::RequirementInvalid:
            return "requirement invalid";
        case CodeSignStatus::RequirementFailed:
            return "requirement not satisfied";
        case CodeSignStatus::AnchorUnavailable:
            return "platform anchor unavailable";
        case CodeSignStatus::IOError:
            return "I/O error";
    }
    return "unknown status";
}

// ---- FileIdentity ----

FileIdentity FileIdentity::of(const struct stat& st) {
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

std::optional<FileIdentity> FileIdentity::ofPath(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return of(st);
}

timespec FileIdentity::clock() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

bool FileIdentity::settledBefore(const timespec& instant) const {
    // Strictly earlier: a ctime equal to the instant does not count as settled, because a change
    // within the same clock tick could leave that ctime unchanged.
    return ctime.tv_sec < instant.tv_sec ||
           (ctime.tv_sec == instant.tv_sec && ctime.tv_nsec < instant.tv_nsec);
}

bool FileIdentity::operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

// ---- CodeRequirement ----

bool CodeRequirement::isValidIdentifier(std::string_view identifier) {
    // An empty identifier is rejected, and the character set excludes quotes and blanks so the
    // identifier cannot end the quoted token early.
    if (identifier.empty())
        return false;
    for (char c : identifier) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

std::optional<CodeRequirement> CodeRequirement::create(std::string_view text) {
    constexpr std::string_view head = "identifier \"";
    constexpr std::string_view anchorTail = "\" and anchor apple";
    constexpr std::string_view leafMiddle = "\" and cert leaf = H\"";
    if (text.substr(0, head.size()) != head)
        return std::nullopt;
    std::string_view rest = text.substr(head.size());
    // The first quote after the prefix closes the identifier; since identifiers hold no quotes,
    // rest then starts with that closing quote, which both tails include.
    auto quote = rest.find('"');
    if (quote == std::string_view::npos)
        return std::nullopt;
    std::string_view identifier = rest.substr(0, quote);
    if (!isValidIdentifier(identifier))
        return std::nullopt;
    rest.remove_prefix(quote);

    CodeRequirement r;
    r.text_ = std::string(text);
    r.identifier_ = std::string(identifier);
    // The anchor form must match to the end of the text exactly, with nothing trailing.
    if (rest == anchorTail) {
        r.kind_ = Kind::PlatformVendorAnchor;
        return r;
    }
    if (rest.substr(0, leafMiddle.size()) != leafMiddle)
        return std::nullopt;
    rest.remove_prefix(leafMiddle.size());
    // After the leaf prefix exactly 40 hex digits and a closing quote must remain: 41 characters.
    if (rest.size() != 41 || rest.back() != '"')
        return std::nullopt;
    for (std::size_t i = 0; i < 20; ++i) {
        int hi = hexDigitValue(rest[2 * i]), lo = hexDigitValue(rest[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // Each digit pair forms one byte, high nibble first: "a3" becomes 0xA3.
        r.leafHash_[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    r.kind_ = Kind::CertificateLeafHash;
    return r;
}

TrustSettings TrustSettings::standard() {
    return TrustSettings{Paths::system("/etc/velt/platform-anchor.pem")};
}

// ---- StaticCode ----

StaticCode::StaticCode(PrivateTag, std::string path, UniqueFd fd)
    : path_(std::move(path)), fd_(std::move(fd)) {}

StaticCode::~StaticCode() = default;

std::unique_ptr<StaticCode> StaticCode::create(const std::string& path, CodeSignStatus* status) {
    auto fail = [status] {
        if (status)
            *status = CodeSignStatus::StaticCodeNotFound;
        return nullptr;
    };
    if (path.empty())
        return fail();
    // O_NONBLOCK so that a FIFO planted at the path cannot stall the caller.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    // The type is judged by fstat of the opened descriptor, not the path, so a directory, device
    // or FIFO is rejected and the path cannot be switched between the check and the open.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail();
    auto code = std::make_unique<StaticCode>(PrivateTag(), path, std::move(fd));
    code->device_ = st.st_dev;
    code->inode_ = st.st_ino;
    code->size_ = st.st_size;
    if (status)
        *status = CodeSignStatus::Ok;
    return code;
}

CodeSignStatus StaticCode::checkValidity(const CodeRequirement& requirement,
                                         const CodeVerifier& verifier, const TrustSettings& trust) {
    // Dropping earlier results first means every failure path below leaves the object with no
    // verified copy and no identities.
    verifiedFd_.reset();
    verifiedSignatureFd_.reset();
    checked_.reset();
    // A file last changed before this instant gets a later ctime from any change after it, which
    // is what lets a cache trust an unchanged ctime.
    const timespec began = FileIdentity::clock();
    struct stat before {};
    if (::fstat(fd_.get(), &before) != 0)
        return CodeSignStatus::IOError;

    // The copy is sealed before it is checked: what the verifier reads is exactly what the copy
    // holds for good, and what runs.
    UniqueFd copy(makeSealableFile(baseName(path_)));
    if (copy.get() < 0)
        return CodeSignStatus::IOError;
    // The source is read from offset 0 through the opened descriptor, never through the path, and
    // the copy has no size limit.
    const off_t copied = copyFile(fd_.get(), copy.get());
    if (copied < 0)
        return CodeSignStatus::IOError;
    struct stat after {};
    if (::fstat(fd_.get(), &after) != 0)
        return CodeSignStatus::IOError;
    // Size and mtime compared before and after the copy catch writes during it; a size differing
    // from the bytes copied also means the file grew or shrank while being read.
    if (after.st_size != copied || after.st_size != before.st_size ||
        after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
        return CodeSignStatus::CodeModified;  // written to while we read it
    }
    size_ = after.st_size;
    UniqueFd readOnly(sealedReadOnly(copy.get()));
    if (!readOnly)
        return CodeSignStatus::IOError;

    // The signature too is read once, into a sealed copy: what is checked is what a caller
    // passes on.
    UniqueFd signature(::open((path_ + ".sig").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat signatureBefore {};
    if (!signature || ::fstat(signature.get(), &signatureBefore) != 0 ||
        !S_ISREG(signatureBefore.st_mode)) {
        // A missing, unopenable or non-regular signature is reported as unsigned, not as an I/O
        // error.
        return CodeSignStatus::NotSigned;
    }
    UniqueFd signatureCopy(makeSealableFile(baseName(path_) + ".sig"));
    if (!signatureCopy)
        return CodeSignStatus::IOError;
    const off_t signatureSize =
        copyFile(signature.get(), signatureCopy.get(), static_cast<off_t>(kMaxSignatureSize));
    if (signatureSize < 0)
        return CodeSignStatus::IOError;
    // copyFile returns more than the limit only when the signature exceeds kMaxSignatureSize; such
    // a file is rejected as invalid without being verified.
    if (signatureSize > static_cast<off_t>(kMaxSignatureSize))
        return CodeSignStatus::SignatureInvalid;
    UniqueFd signatureReadOnly(sealedReadOnly(signatureCopy.get()));
    if (!signatureReadOnly)
        return CodeSignStatus::IOError;
    const CodeSignStatus status =
        verifier.verify(readOnly.get(), signatureReadOnly.get(), requirement, trust);
    if (status != CodeSignStatus::Ok)
        return status;

    verifiedFd_ = std::move(readOnly);
    verifiedSignatureFd_ = std::move(signatureReadOnly);
    struct stat signatureAfter {};
    const FileIdentity file = FileIdentity::of(after);
    const FileIdentity signatureIdentity = FileIdentity::of(signatureBefore);
    // Identities are kept only if the signature's stat is unchanged after verification, the file's
    // stat is unchanged across the copy, and both ctimes predate began; otherwise the check still
    // passes but the cache will not store it.
    if (::fstat(signature.get(), &signatureAfter) == 0 &&
        FileIdentity::of(signatureAfter) == signatureIdentity && FileIdentity::of(before) == file &&
        file.settledBefore(began) && signatureIdentity.settledBefore(began)) {
        checked_ = CheckedIdentities{file, signatureIdentity};
    }
    return CodeSignStatus::Ok;
}

std::unique_ptr<StaticCode> StaticCode::duplicate() const {
    // Without a verified copy there is nothing to share; the original descriptor is duplicated too
    // so the new object can be checked again on its own.
    if (!verifiedFd_)
        return nullptr;
    UniqueFd file(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    UniqueFd verified(::fcntl(verifiedFd_.get(), F_DUPFD_CLOEXEC, 0));
    UniqueFd signature(::fcntl(verifiedSignatureFd_.get(), F_DUPFD_CLOEXEC, 0));
    if (file.get() < 0 || verified.get() < 0 || signature.get() < 0)
        return nullptr;
    auto copy = std::make_unique<StaticCode>(PrivateTag(), path_, std::move(file));
    copy->verifiedFd_ = std::move(verified);
    copy->verifiedSignatureFd_ = std::move(signature);
    copy->device_ = device_;
    copy->inode_ = inode_;
    copy->size_ = size_;
    copy->checked_ = checked_;
    return copy;
}

// ---- VerifiedCodeCache ----

std::unique_ptr<StaticCode> VerifiedCodeCache::lookup(const std::string& path,
                                                      const std::string& requirementText) {
    // The lock is held across both stat calls and the duplicate, so an entry cannot be replaced or
    // erased midway.
    std::lock_guard lock(mutex_);
    auto it = entries_.find({path, requirementText});
    if (it == entries_.end())
        return nullptr;
    const auto& checked = it->second->checkedIdentities();
    const auto file = FileIdentity::ofPath(path);
    const auto signature = FileIdentity::ofPath(path + ".sig");
    // An entry without identities, a missing file or signature, or any changed field is dropped,
    // so the next check re-verifies from scratch.
    if (!checked || !file || !signature || !(*file == checked->file) ||
        !(*signature == checked->signature)) {
        entries_.erase(it);
        return nullptr;
    }
    return it->second->duplicate();
}

void VerifiedCodeCache::remember(const StaticCode& code, const CodeRequirement& requirement) {
    const std::pair<std::string, std::string> key{code.path(), requirement.text()};
    std::unique_ptr<StaticCode> copy;
    if (requirement.kind() == CodeRequirement::Kind::CertificateLeafHash &&
        code.checkedIdentities()) {
        copy = code.duplicate();
    }
    std::lock_guard lock(mutex_);
    if (copy) {
        entries_[key] = std::move(copy);
    } else {
        // A fresh pass that cannot be cached still removes the older entry, so lookup cannot
        // return code from before this check.
        entries_.erase(key);
    }
}

std::size_t VerifiedCodeCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace plat
