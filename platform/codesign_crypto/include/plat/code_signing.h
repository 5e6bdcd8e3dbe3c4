#pragma once
// The cryptography of code signatures (see plat/code_signature.h for the format): signing a file,
// and checking a file against its signature in this process. The programs that need it are the
// verifier program (velt-clientcheck), the build's signing tool and tests; the daemons check
// through the verifier program and never load the crypto library.
//
// Thread-safety: the functions hold no shared state.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plat/code_signature.h"

namespace plat {

// Checks in this process (plat::CodeSignature::verifyDescriptors).
class InProcessVerifier final : public CodeVerifier {
  public:
    CodeSignStatus verify(int fileFd, int signatureFd, const CodeRequirement& requirement,
                          const TrustSettings& trust) const override;
};

// The signer's certificate and key (PEM texts), with intermediate certificates to carry in the
// signature.
struct SigningIdentity {
    std::string certificatePem;
    std::string privateKeyPem;
    std::string chainPem;  // may be empty

    // Reads the three files (the chain is optional: empty path). nullopt with `error` set.
    static std::optional<SigningIdentity> load(const std::string& certificatePath,
                                               const std::string& privateKeyPath,
                                               const std::string& chainPath,
                                               std::string* error = nullptr);
};

class CodeSignature {
  public:
    // Writes "<path>.sig" for the file's current bytes and `identifier` (atomically: temporary
    // file, then rename; mode 0644). False with `error` set on any failure; nothing is written
    // then.
    static bool sign(const std::string& path, const std::string& identifier,
                     const SigningIdentity& identity, std::string* error = nullptr);

    // StaticCode::create + CodeRequirement::create + checkValidity (in this process) in one: the
    // opened, verified code, or nullptr with `status` set.
    static std::unique_ptr<StaticCode> verifyAndOpen(
        const std::string& path, std::string_view requirementText,
        const TrustSettings& trust = TrustSettings::standard(), CodeSignStatus* status = nullptr);

    // Checks a file that is already open against its detached signature, also open: for a file
    // that another process opened or runs, which must be looked at through what was opened and
    // never through a path. Reads both from offset 0 (the signature first, at most 1 MiB) and
    // keeps no copy; CodeModified when the file changed while it was read. NotSigned when the
    // signature descriptor is not a regular file, StaticCodeNotFound when the file's is not.
    static CodeSignStatus verifyDescriptors(int fileFd, int signatureFd,
                                            const CodeRequirement& requirement,
                                            const TrustSettings& trust = TrustSettings::standard());

    // SHA-1 of a certificate's DER form as 40 lower-case hex digits (the "cert leaf" hash); nullopt
    // when the PEM text holds no certificate.
    static std::optional<std::string> certificateHash(const std::string& certificatePem);
};

}  // namespace plat
