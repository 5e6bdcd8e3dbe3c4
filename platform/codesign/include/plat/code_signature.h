#pragma once
// Code signatures: a file's "static code" is the file plus a detached signature beside it,
// "<file>.sig": a DER CMS SignedData whose (embedded) content is a small manifest naming the
// signing identifier and the SHA-256 of the file's bytes, signed by the maker's leaf certificate.
//
// Two requirement forms are understood, exactly:
//   identifier "<id>" and cert leaf = H"<40 hex digits>"   the signer's leaf certificate (DER) has
//                                                          that SHA-1
//   identifier "<id>" and anchor apple                     the signer's chain ends at a platform-
//                                                          vendor root that this install trusts
// Identifiers are [A-Za-z0-9._-]+, so a requirement text can never be steered by an identifier.
//
// Check then use: a StaticCode opens its file once. checkValidity() copies the bytes read through
// that descriptor into a memory file, seals it against any change, has a CodeVerifier check the
// sealed copy and, when the requirement is met, keeps a read-only descriptor of the copy.
// Executing (fexecve) or loading that descriptor runs exactly the bytes that were checked,
// whatever happens to the path or the file afterwards. Scripts cannot be run this way (the kernel
// needs a path for the interpreter); the system only checks ELF executables and shared objects.
//
// This library does no cryptography and links no crypto library: the hashing and the signature's
// cryptography belong to a CodeVerifier. The system's programs use the VerifierTool (a short-lived
// process, velt-clientcheck); the verifier that works in-process, the signing, and the tool itself
// are in plat/code_signing.h (library plat_codesign_crypto).
//
// Thread-safety: the classes hold no shared state; one StaticCode is used by one thread at a time.

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/unique_fd.h"

namespace plat {

// The largest signature file (and vendor anchor file) that is read.
inline constexpr std::size_t kMaxSignatureSize = std::size_t{1} << 20;

// Result codes of the signature operations (logged as numbers by callers).
enum class CodeSignStatus : long {
    Ok = 0,
    StaticCodeNotFound = -1,  // the file cannot be opened, or is not a regular file
    NotSigned = -2,           // no "<file>.sig"
    SignatureInvalid = -3,    // the signature does not parse or its cryptography does not verify
    CodeModified = -4,        // the file's digest differs from the signed one (or changed mid-read)
    RequirementInvalid = -5,  // the requirement text is not one of the two forms
    RequirementFailed = -6,   // identifier, leaf hash or anchor not satisfied
    AnchorUnavailable = -7,   // the platform-vendor anchor file cannot be read
    IOError = -8,             // reading the file or making the sealed copy failed
};

// Short English text for a status, for messages and tests.
const char* describe(CodeSignStatus status);

// A parsed requirement. Immutable.
class CodeRequirement {
  public:
    enum class Kind { CertificateLeafHash, PlatformVendorAnchor };

    // Parses one of the two forms (single blanks between tokens, as the system writes them);
    // nullopt for anything else.
    static std::optional<CodeRequirement> create(std::string_view text);

    const std::string& text() const { return text_; }
    const std::string& identifier() const { return identifier_; }
    Kind kind() const { return kind_; }
    // The pinned SHA-1 (CertificateLeafHash only).
    const std::array<std::uint8_t, 20>& leafHash() const { return leafHash_; }

    // True when `identifier` may appear in a requirement and a signature: [A-Za-z0-9._-]+.
    static bool isValidIdentifier(std::string_view identifier);

  private:
    std::string text_;
    std::string identifier_;
    Kind kind_ = Kind::CertificateLeafHash;
    std::array<std::uint8_t, 20> leafHash_{};
};

// Which roots the "anchor apple" requirement trusts.
struct TrustSettings {
    // PEM file with one or more platform-vendor root certificates.
    std::string vendorAnchorPath;
    // <root>/etc/velt/platform-anchor.pem through plat::Paths.
    static TrustSettings standard();
};

// What stat says about a file that changes whenever the file's bytes, or the file a path names,
// change: device, inode, size, modification and status-change times. A process cannot set the
// status-change time (ctime) back, so any write, rename over the path, chmod or utimes gives a
// different identity.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    static FileIdentity of(const struct stat& st);
    // stat(2) of the path (a final link followed, as StaticCode::create opens it); nullopt when
    // it fails.
    static std::optional<FileIdentity> ofPath(const std::string& path);
    bool operator==(const FileIdentity& other) const;

    // The instant to take before a file is read, for settledBefore: the coarse real-time clock,
    // which file timestamps come from.
    static timespec clock();
    // Whether the file was last changed before `instant`: then any later change gives it a later
    // ctime even at the timestamps' granularity, so an unchanged identity means unchanged bytes.
    bool settledBefore(const timespec& instant) const;
};

// Checks a file that is open against its detached signature, also open. Both are read from
// offset 0 through the descriptors, never through a path. Ok, or why the check failed; the file
// changing while it is read gives CodeModified.
class CodeVerifier {
  public:
    virtual ~CodeVerifier() = default;
    virtual CodeSignStatus verify(int fileFd, int signatureFd, const CodeRequirement& requirement,
                                  const TrustSettings& trust) const = 0;
};

// The verifier program (velt-clientcheck) run for each check: it gets the file as fd 3, the
// signature as fd 4, the requirement text and the vendor anchor file as arguments, prints what it
// found and exits 0 only when the requirement is met. Hashing and the crypto library thus stay out
// of the calling process, whose memory they would otherwise grow for its lifetime. verify()
// blocks until the program has answered; one that has not answered within the time limit is
// killed (IOError).
class VerifierTool final : public CodeVerifier {
  public:
    static constexpr std::chrono::seconds kTimeLimit{10};

    explicit VerifierTool(std::string path, std::chrono::milliseconds timeLimit =
                                                std::chrono::milliseconds(kTimeLimit))
        : path_(std::move(path)), timeLimit_(timeLimit) {}
    // $VELT_TOOL_CLIENTCHECK when set, else "velt-clientcheck" beside the running executable
    // (the system's daemons and their verifier are installed together).
    static std::string standardPath();

    const std::string& path() const { return path_; }
    CodeSignStatus verify(int fileFd, int signatureFd, const CodeRequirement& requirement,
                          const TrustSettings& trust) const override;

  private:
    std::string path_;
    std::chrono::milliseconds timeLimit_;
};

class StaticCode {
  public:
    // Opens `path` (O_RDONLY | O_CLOEXEC). nullptr with StaticCodeNotFound when it cannot be opened
    // or is not a regular file.
    static std::unique_ptr<StaticCode> create(const std::string& path,
                                              CodeSignStatus* status = nullptr);
    ~StaticCode();
    StaticCode(const StaticCode&) = delete;
    StaticCode& operator=(const StaticCode&) = delete;

    const std::string& path() const { return path_; }

    // Checks the opened file against `requirement`: its bytes are copied (inside the kernel) into
    // a sealed memory file, "<path>.sig" (at most kMaxSignatureSize) is read once into another,
    // and `verifier` checks the two copies. Each call reads the file afresh; on Ok the verified
    // copies replace any earlier ones, on failure any earlier copies are dropped.
    CodeSignStatus checkValidity(const CodeRequirement& requirement, const CodeVerifier& verifier,
                                 const TrustSettings& trust = TrustSettings::standard());

    // After an Ok check: a read-only, close-on-exec descriptor of the sealed copy of the checked
    // bytes, owned by this object (valid while it lives); -1 otherwise.
    int verifiedDescriptor() const { return verifiedFd_.get(); }
    // After an Ok check: the same for the sealed copy of the signature the check used, so that
    // whoever passes the signature on passes exactly the bytes that were checked; -1 otherwise.
    int verifiedSignatureDescriptor() const { return verifiedSignatureFd_.get(); }
    // The device, inode and size of the file as it was opened and read.
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }
    off_t size() const { return size_; }

    // After an Ok check, when neither the file nor "<file>.sig" changed while they were read and
    // both were last changed before the check began (so a later change gets a later ctime even at
    // the file system's timestamp granularity): their identities as checked. nullopt otherwise.
    struct CheckedIdentities {
        FileIdentity file;
        FileIdentity signature;
    };
    const std::optional<CheckedIdentities>& checkedIdentities() const { return checked_; }

    // A second object for the same checked code: the same path, identities and sealed copy
    // (duplicated descriptors), as if the check had just passed. nullptr when this object holds
    // no verified copy or a descriptor cannot be duplicated.
    std::unique_ptr<StaticCode> duplicate() const;

  private:
    struct PrivateTag {
        explicit PrivateTag() = default;
    };

  public:
    StaticCode(PrivateTag, std::string path, UniqueFd fd);

  private:
    std::string path_;
    UniqueFd fd_;
    UniqueFd verifiedFd_;
    UniqueFd verifiedSignatureFd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    off_t size_ = 0;
    std::optional<CheckedIdentities> checked_;
};

// The last verified code per (path, requirement text), kept for a process's lifetime so that a
// file checked before is not hashed and verified again while neither it nor its signature file
// changed. Safe because what runs is always the sealed copy made by the check: reusing it runs
// exactly the bytes that were verified, and a changed file or signature (new identity) is
// checked afresh. Only requirements of the "cert leaf" form are kept: the "anchor apple" form
// also depends on the vendor anchor file, which is not tracked.
//
// Thread-safety: any thread (veltd checks ahead of a start on a thread of its own).
class VerifiedCodeCache {
  public:
    // A duplicate of the code remembered for `path` and `requirementText` when the file and
    // "<path>.sig" still have the identities they had when it was checked; nullptr otherwise (an
    // entry whose file changed is dropped).
    std::unique_ptr<StaticCode> lookup(const std::string& path, const std::string& requirementText);
    // Keeps a duplicate of `code`, which just passed a check against `requirement`, replacing any
    // earlier entry for the pair. Does nothing when the code has no settled identities or the
    // requirement is not of the "cert leaf" form (and drops an earlier entry then).
    void remember(const StaticCode& code, const CodeRequirement& requirement);
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::unique_ptr<StaticCode>> entries_;
};

}  // namespace plat
