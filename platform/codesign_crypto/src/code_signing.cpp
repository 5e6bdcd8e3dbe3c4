/*
 * Signs a file by hashing it with SHA-256, wrapping a three-line text manifest (magic, identifier,
 * digest) in a CMS SignedData structure, and writing it as "<path>.sig". Verification reads the
 * signature and then the file through descriptors, recomputes the digest and hands both to
 * checkSignatureBytes. That function checks, in order, the CMS form, its cryptography, the
 * manifest, the digest, the identifier and finally the signer. The signer check is either a SHA-1
 * leaf hash or a chain to the vendor roots read from the anchor file. After most OpenSSL failures
 * the error queue is cleared, so that a later opensslError does not report a stale error.
 */
#include "plat/code_signing.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "plat/openssl_ptr.h"
#include "plat/paths.h"
#include "plat/text.h"

namespace plat {

namespace {

constexpr std::string_view kManifestMagic = "velt-codesign 1";

using openssl::BioPtr;
using openssl::CertStackPtr;
using openssl::CmsPtr;
using openssl::KeyPtr;
using openssl::MdCtxPtr;
using openssl::StoreCtxPtr;
using openssl::StorePtr;
using openssl::X509Ptr;

// Two lower-case digits per byte, high nibble first; the byte 0xA7 gives "a7".
std::string hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xf]);
    }
    return out;
}

std::string opensslError() {
    // Takes the earliest queued error and then clears the rest, so the message names the first
    // thing that failed.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown OpenSSL error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

bool writeAll(int fd, const unsigned char* p, std::size_t n) {
    // Loops on short writes, advancing past what was written; EINTR retries and any other error
    // returns false.
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Reads `fd` from offset 0 to its end (positional reads: the descriptor's own offset does not
// matter, as for descriptors that others opened), handing each chunk to `sink`, which returns false
// to stop early. 0, or the errno of the read that failed (EINTR is retried).
template <typename Sink>
int readAll(int fd, Sink sink) {
    char buf[65536];
    for (off_t offset = 0;;) {
        // pread keeps the descriptor's own offset untouched, so a descriptor shared with another
        // process is neither disturbed by nor dependent on its position.
        const ssize_t r = ::pread(fd, buf, sizeof buf, offset);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // A sink that returns false stops with result 0, so callers that impose a limit must check
        // the size themselves afterwards.
        if (r == 0 || !sink(buf, static_cast<std::size_t>(r)))
            return 0;
        offset += r;
    }
}

// Reads a whole small file; nullopt when it cannot be opened or exceeds `limit`.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit, int* err) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (err)
            *err = errno;
        return std::nullopt;
    }
    std::string data;
    int failed = readAll(fd.get(), [&](const char* chunk, std::size_t size) {
        data.append(chunk, size);
        // Stops as soon as the data passes the limit, so at most one chunk (64 KiB) beyond `limit`
        // is ever held before EFBIG is reported.
        return data.size() <= limit;
    });
    if (failed == 0 && data.size() > limit)
        failed = EFBIG;
    if (failed != 0) {
        if (err)
            *err = failed;
        return std::nullopt;
    }
    return data;
}

// For identifier "tool.a" this gives "velt-codesign 1\nidentifier tool.a\nsha256 " followed by 64
// hex digits and a final newline; parseManifest accepts exactly this shape.
std::string manifest(std::string_view identifier, const std::string& sha256Hex) {
    std::string m(kManifestMagic);
    m += "\nidentifier ";
    m += identifier;
    m += "\nsha256 ";
    m += sha256Hex;
    m += "\n";
    return m;
}

struct Manifest {
    std::string identifier;
    std::string sha256Hex;
};

std::optional<Manifest> parseManifest(std::string_view text) {
    // Each line must end in a newline and start with `prefix`; the rest of the line after the
    // prefix is returned, and the line is consumed even when it does not match.
    auto takeLine = [&text](std::string_view prefix) -> std::optional<std::string> {
        auto nl = text.find('\n');
        if (nl == std::string_view::npos)
            return std::nullopt;
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        if (line.substr(0, prefix.size()) != prefix)
            return std::nullopt;
        return std::string(line.substr(prefix.size()));
    };
    auto magic = takeLine(kManifestMagic);
    // The magic line must be exactly the magic, with nothing after it.
    if (!magic || !magic->empty())
        return std::nullopt;
    auto id = takeLine("identifier ");
    auto digest = takeLine("sha256 ");
    // Rejects any bytes after the third line, so the signed content has only one accepted form.
    if (!id || !digest || !text.empty())
        return std::nullopt;
    // Only the digest's length is checked here; checkSignatureBytes then compares it with the
    // lower-case hex that hex() produces.
    if (!CodeRequirement::isValidIdentifier(*id) || digest->size() != 64)
        return std::nullopt;
    return Manifest{*id, *digest};
}

// SHA-256 of everything readable from `fd` from offset 0 (the signing side).
std::optional<std::string> sha256OfFile(const std::string& path, std::string* error) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        if (error)
            *error = opensslError();
        return std::nullopt;
    }
    const int failed = readAll(fd.get(), [&](const char* chunk, std::size_t size) {
        EVP_DigestUpdate(ctx.get(), chunk, size);
        return true;
    });
    if (failed != 0) {
        if (error)
            *error = path + ": " + std::strerror(failed);
        return std::nullopt;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return hex(md, len);
}

CertStackPtr readCertificates(const std::string& pem) {
    CertStackPtr certs(sk_X509_new_null());
    // An empty or certificate-free PEM text yields an empty stack, not null; null means only that
    // allocation failed, which lets sign accept an empty chain.
    if (!certs)
        return certs;
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return CertStackPtr();
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        sk_X509_push(certs.get(), cert);
    }
    ERR_clear_error();  // the end of the PEM stream is reported as an error
    return certs;
}

bool sha1Matches(X509* cert, const std::array<std::uint8_t, 20>& expected) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Fails unless the digest is exactly the 20 bytes of the expected hash.
    if (X509_digest(cert, EVP_sha1(), md, &len) != 1 || len != expected.size())
        return false;
    return std::memcmp(md, expected.data(), expected.size()) == 0;
}

// The signer's chain must end at one of the vendor roots, and the leaf, when it states extended
// key usages, must allow code signing.
CodeSignStatus checkVendorAnchor(CMS_ContentInfo* cms, X509* signer, const TrustSettings& trust) {
    int err = 0;
    // The anchor file is capped at kMaxSignatureSize like the other small reads; a file that is
    // missing, too large or holds no certificate gives AnchorUnavailable, not a requirement
    // failure.
    auto pem = readSmallFile(trust.vendorAnchorPath, kMaxSignatureSize, &err);
    if (!pem)
        return CodeSignStatus::AnchorUnavailable;
    CertStackPtr roots = readCertificates(*pem);
    if (!roots || sk_X509_num(roots.get()) == 0)
        return CodeSignStatus::AnchorUnavailable;
    StorePtr store(X509_STORE_new());
    if (!store)
        return CodeSignStatus::IOError;
    for (int i = 0; i < sk_X509_num(roots.get()); ++i) {
        X509_STORE_add_cert(store.get(), sk_X509_value(roots.get(), i));
    }
    // Certificates carried in the signature serve only as untrusted intermediates; trust comes
    // from the store built from the roots.
    CertStackPtr carried(CMS_get1_certs(cms));
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer, carried.get()) != 1) {
        ERR_clear_error();
        return CodeSignStatus::IOError;
    }
    int ok = X509_verify_cert(ctx.get());
    ERR_clear_error();
    if (ok != 1)
        return CodeSignStatus::RequirementFailed;
    // A leaf with no extended key usage passes; one that lists usages must include code signing.
    if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) &&
        !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN)) {
        return CodeSignStatus::RequirementFailed;
    }
    return CodeSignStatus::Ok;
}

// Checks a signature (DER CMS) against the digest of the bytes that were read.
CodeSignStatus checkSignatureBytes(const std::string& der, const std::string& sha256Hex,
                                   const CodeRequirement& requirement, const TrustSettings& trust) {
    BioPtr in(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
    CmsPtr cms(in ? d2i_CMS_bio(in.get(), nullptr) : nullptr);
    // Requires SignedData with exactly one signer info; anything else is SignatureInvalid before
    // any cryptography runs.
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
        ERR_clear_error();
        return CodeSignStatus::SignatureInvalid;
    }
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out)
        return CodeSignStatus::IOError;
    // Only the signature's cryptography here; who signed is the requirement's business below.
    if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, out.get(),
                   CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
        ERR_clear_error();
        return CodeSignStatus::SignatureInvalid;
    }
    char* content = nullptr;
    long contentLength = BIO_get_mem_data(out.get(), &content);
    auto parsed = parseManifest(std::string_view(content, static_cast<std::size_t>(contentLength)));
    if (!parsed)
        return CodeSignStatus::SignatureInvalid;
    // The digest is compared before the identifier, so a changed file reports CodeModified even
    // when its identifier also differs.
    if (parsed->sha256Hex != sha256Hex)
        return CodeSignStatus::CodeModified;
    if (parsed->identifier != requirement.identifier())
        return CodeSignStatus::RequirementFailed;

    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    // A signer count other than one leaves status at SignatureInvalid.
    X509* signer = signers && sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
    CodeSignStatus status = CodeSignStatus::SignatureInvalid;
    if (signer) {
        if (requirement.kind() == CodeRequirement::Kind::CertificateLeafHash) {
            status = sha1Matches(signer, requirement.leafHash())
                         ? CodeSignStatus::Ok
                         : CodeSignStatus::RequirementFailed;
        } else {
            status = checkVendorAnchor(cms.get(), signer, trust);
        }
    }
    // CMS_get0_signers returns a new stack whose certificates still belong to the CMS structure,
    // so only the stack is freed.
    sk_X509_free(signers);
    return status;
}

}  // namespace

// ---- SigningIdentity ----

std::optional<SigningIdentity> SigningIdentity::load(const std::string& certificatePath,
                                                     const std::string& privateKeyPath,
                                                     const std::string& chainPath,
                                                     std::string* error) {
    SigningIdentity id;
    int err = 0;
    auto read = [&](const std::string& path, std::string& into) {
        // Each file is capped at kMaxSignatureSize; `err` is shared, and the error text names the
        // path that failed.
        auto data = readSmallFile(path, kMaxSignatureSize, &err);
        if (!data) {
            if (error)
                *error = path + ": " + std::strerror(err);
            return false;
        }
        into = std::move(*data);
        return true;
    };
    // The chain is read only when a path was given; otherwise chainPem stays empty.
    if (!read(certificatePath, id.certificatePem) || !read(privateKeyPath, id.privateKeyPem)) {
        return std::nullopt;
    }
    if (!chainPath.empty() && !read(chainPath, id.chainPem))
        return std::nullopt;
    return id;
}

// ---- CodeSignature ----

bool CodeSignature::sign(const std::string& path, const std::string& identifier,
                         const SigningIdentity& identity, std::string* error) {
    auto fail = [error](std::string why) {
        if (error)
            *error = std::move(why);
        return false;
    };
    // The identity is checked in full (identifier, certificate, key, key match, chain) before the
    // file is read.
    if (!CodeRequirement::isValidIdentifier(identifier)) {
        return fail("invalid identifier \"" + identifier + "\" (allowed: A-Z a-z 0-9 . _ -)");
    }
    BioPtr certBio(BIO_new_mem_buf(identity.certificatePem.data(),
                                   static_cast<int>(identity.certificatePem.size())));
    X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert)
        return fail("no certificate in the signing certificate file: " + opensslError());
    BioPtr keyBio(BIO_new_mem_buf(identity.privateKeyPem.data(),
                                  static_cast<int>(identity.privateKeyPem.size())));
    KeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key)
        return fail("no private key in the signing key file: " + opensslError());
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        return fail("the private key does not belong to the certificate: " + opensslError());
    }
    CertStackPtr chain = readCertificates(identity.chainPem);
    if (!chain)
        return fail("cannot read the certificate chain");

    auto digest = sha256OfFile(path, error);
    if (!digest)
        return false;
    std::string content = manifest(identifier, *digest);
    BioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // Without CMS_DETACHED the manifest is embedded in the signature, which is what
    // checkSignatureBytes reads back.
    CmsPtr cms(data ? CMS_sign(cert.get(), key.get(), chain.get(), data.get(), CMS_BINARY)
                    : nullptr);
    if (!cms)
        return fail("signing failed: " + opensslError());
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1) {
        return fail("encoding the signature failed: " + opensslError());
    }
    char* der = nullptr;
    long derLength = BIO_get_mem_data(out.get(), &der);

    std::string target = path + ".sig";
    std::string tmpl = target + ".XXXXXX";
    std::vector<char> tmpName(tmpl.begin(), tmpl.end());
    tmpName.push_back('\0');
    // The temporary file sits beside the target, so the rename stays on one filesystem and
    // replaces the target in one step.
    UniqueFd tmp(::mkostemp(tmpName.data(), O_CLOEXEC));
    if (tmp.get() < 0)
        return fail(tmpl + ": " + std::strerror(errno));
    // mkostemp creates the file with mode 0600, so it is widened to 0644; fsync runs before the
    // rename so the renamed file holds its bytes.
    bool written = ::fchmod(tmp.get(), 0644) == 0 &&
                   writeAll(tmp.get(), reinterpret_cast<const unsigned char*>(der),
                            static_cast<std::size_t>(derLength)) &&
                   ::fsync(tmp.get()) == 0;
    // errno is saved before closing, which could overwrite it; when the write succeeded but the
    // rename failed, the rename's errno is used instead.
    int savedErrno = errno;
    tmp.reset();
    if (!written || ::rename(tmpName.data(), target.c_str()) != 0) {
        if (written)
            savedErrno = errno;
        ::unlink(tmpName.data());
        return fail(target + ": " + std::strerror(savedErrno));
    }
    return true;
}

std::unique_ptr<StaticCode> CodeSignature::verifyAndOpen(const std::string& path,
                                                         std::string_view requirementText,
                                                         const TrustSettings& trust,
                                                         CodeSignStatus* status) {
    CodeSignStatus s = CodeSignStatus::Ok;
    // When the file cannot be opened, `s` holds create's status and no requirement is parsed.
    auto code = StaticCode::create(path, &s);
    if (code) {
        auto requirement = CodeRequirement::create(requirementText);
        s = requirement ? code->checkValidity(*requirement, InProcessVerifier(), trust)
                        : CodeSignStatus::RequirementInvalid;
    }
    if (status)
        *status = s;
    // The opened code is returned only when every step gave Ok.
    return s == CodeSignStatus::Ok ? std::move(code) : nullptr;
}

CodeSignStatus CodeSignature::verifyDescriptors(int fileFd, int signatureFd,
                                                const CodeRequirement& requirement,
                                                const TrustSettings& trust) {
    struct stat before {};
    struct stat signatureStat {};
    // The file is checked before the signature, so one bad descriptor of each kind reports
    // StaticCodeNotFound.
    if (::fstat(fileFd, &before) != 0 || !S_ISREG(before.st_mode))
        return CodeSignStatus::StaticCodeNotFound;
    if (::fstat(signatureFd, &signatureStat) != 0 || !S_ISREG(signatureStat.st_mode))
        return CodeSignStatus::NotSigned;
    // The size from fstat rejects a large signature before any read; the read's own limit still
    // covers a signature that grows meanwhile.
    if (signatureStat.st_size > static_cast<off_t>(kMaxSignatureSize))
        return CodeSignStatus::SignatureInvalid;
    std::string der;
    if (readAll(signatureFd, [&](const char* chunk, std::size_t size) {
            der.append(chunk, size);
            return der.size() <= kMaxSignatureSize;
        }) != 0) {
        return CodeSignStatus::IOError;
    }
    if (der.size() > kMaxSignatureSize)
        return CodeSignStatus::SignatureInvalid;

    MdCtxPtr md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
        return CodeSignStatus::IOError;
    off_t hashed = 0;
    if (readAll(fileFd, [&](const char* chunk, std::size_t size) {
            EVP_DigestUpdate(md.get(), chunk, size);
            // Counts the bytes actually hashed, to compare with the size after reading.
            hashed += static_cast<off_t>(size);
            return true;
        }) != 0) {
        return CodeSignStatus::IOError;
    }
    struct stat after {};
    if (::fstat(fileFd, &after) != 0)
        return CodeSignStatus::IOError;
    // If the file grows from 1000 to 1200 bytes after its end was read, hashed is 1000 and
    // after.st_size is 1200, giving CodeModified; the identity taken from stat before and after
    // must also be equal.
    if (after.st_size != hashed || !(FileIdentity::of(before) == FileIdentity::of(after)))
        return CodeSignStatus::CodeModified;  // written to while we read it
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_DigestFinal_ex(md.get(), digest, &digestLength);
    return checkSignatureBytes(der, hex(digest, digestLength), requirement, trust);
}

CodeSignStatus InProcessVerifier::verify(int fileFd, int signatureFd,
                                         const CodeRequirement& requirement,
                                         const TrustSettings& trust) const {
    return CodeSignature::verifyDescriptors(fileFd, signatureFd, requirement, trust);
}

// Only the first certificate in the PEM text is hashed; a SHA-1 digest of 20 bytes gives 40 hex
// digits.
std::optional<std::string> CodeSignature::certificateHash(const std::string& certificatePem) {
    BioPtr bio(BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())));
    X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) {
        ERR_clear_error();
        return std::nullopt;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert.get(), EVP_sha1(), md, &len) != 1)
        return std::nullopt;
    return hex(md, len);
}

}  // namespace plat
