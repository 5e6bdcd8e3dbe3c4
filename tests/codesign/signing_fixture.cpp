/*
 * Creates throw-away P-256 signing authorities and leaf certificates with OpenSSL, and provides
 * small file and clock helpers for the code-signature tests. Keys and certificates move between
 * steps as PEM strings: makeRoot returns a self-signed CA, and makeLeaf parses that CA's PEM again
 * to sign a new leaf. A shared atomic counter gives each certificate its serial number.
 * identities() builds the full set once per process. Every OpenSSL failure becomes an exception,
 * so a test fails at once instead of carrying a null object forward.
 */
#include "codesign_test/signing_fixture.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "plat/openssl_ptr.h"

namespace codesign_test {

namespace {

using plat::openssl::BioPtr;
using plat::openssl::KeyPtr;
using plat::openssl::X509Ptr;

void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("signing fixture: ") + what);
}

// BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the string
// before `bio` frees them.
std::string pem(const X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// No cipher or passphrase is given, so the key is written unencrypted and can be read back without
// a password callback.
std::string pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "write key");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// Only the first certificate in `text` is parsed; any further PEM blocks are ignored.
X509Ptr readCert(const std::string& text) {
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    check(cert != nullptr, "read certificate");
    return cert;
}

KeyPtr readKey(const std::string& text) {
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "read key");
    return key;
}

// The context names both issuer and subject so that extension values which refer to either can be
// resolved. X509_add_ext stores its own copy, which is why `ext` is freed right after.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "make extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Pre-incremented before use, so the first certificate gets serial 1001. Being atomic keeps
// serials distinct if identities are made on several threads.
std::atomic<long> serial{1000};

// A certificate for `key`, issued by (issuerCert, issuerKey) or self-signed when issuerCert is
// null.
X509Ptr makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuerCert,
                        EVP_PKEY* issuerKey, bool ca, const std::string& eku) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "new certificate");
    // The version field counts from zero, so 2 marks an X.509 v3 certificate, which is needed to
    // carry extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
    // Validity runs from one hour before now to 3600·24·30 = 2,592,000 seconds (30 days) after. A
    // certificate is therefore already valid the moment it is made.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // With no issuer the certificate names itself as issuer, and below it is signed with its own
    // key.
    X509* issuer = issuerCert ? issuerCert : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
    // CAs may sign certificates and CRLs. Leaves may only make digital signatures, and get an
    // extended key usage only when one is asked for.
    if (ca) {
        addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
        if (!eku.empty())
            addExtension(cert.get(), issuer, NID_ext_key_usage, eku);
    }
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign certificate");
    return cert;
}

}  // namespace

// Throws instead of returning an empty string, so a failed hash cannot be compared by mistake.
std::string Identity::hash() const {
    auto h = plat::CodeSignature::certificateHash(certificatePem);
    check(h.has_value(), "hash certificate");
    return *h;
}

Authority makeRoot(const std::string& commonName) {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "generate key");
    X509Ptr cert = makeCertificate(key.get(), commonName, nullptr, nullptr, true, {});
    return {pem(cert.get()), pem(key.get())};
}

Identity makeLeaf(const Authority& issuer, const std::string& commonName,
                  const std::string& extendedKeyUsage) {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "generate key");
    X509Ptr issuerCert = readCert(issuer.certificatePem);
    KeyPtr issuerKey = readKey(issuer.privateKeyPem);
    X509Ptr cert = makeCertificate(key.get(), commonName, issuerCert.get(), issuerKey.get(), false,
                                   extendedKeyUsage);
    // chainPem is the issuer's certificate text unchanged, so verifying a leaf needs no other
    // file.
    return {pem(cert.get()), pem(key.get()), issuer.certificatePem};
}

const Identities& identities() {
    // A function-local static is built on the first call, with thread-safe initialisation. All
    // seven keys are generated at that moment.
    static const Identities instance;
    return instance;
}

void writeFile(const std::string& path, const std::string& bytes, unsigned mode) {
    // Truncates any existing file. The stream is closed before good() is checked so that a failed
    // flush also counts. chmod runs afterwards so the requested mode applies even to a file that
    // already existed.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    check(out.good(), "write file");
    ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
    // A missing or unreadable path yields an empty string rather than an exception.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void copyFile(const std::string& from, const std::string& to, unsigned mode) {
    writeFile(to, readFile(from), mode);
}

// Polls about once per millisecond, judging the deadline by the steady clock so wall-clock jumps
// do not stretch or cut the wait. A stat failure ends the wait with false at once.
bool waitUntilChangesAreSettled(const std::vector<std::string>& paths,
                                std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        bool settled = true;
        for (const auto& path : paths) {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0)
                return false;
            // The comparison is strict. For example, a ctime of 10.004 s against a coarse now of
            // 10.000 s is not settled; once the coarse clock reads 10.008 s it is.
            settled =
                settled && (st.st_ctim.tv_sec < now.tv_sec ||
                            (st.st_ctim.tv_sec == now.tv_sec && st.st_ctim.tv_nsec < now.tv_nsec));
        }
        if (settled)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void touch(const std::string& path) {
    // Null times set both access and modification time to now; the status-change time moves as a
    // side effect, and any failure throws with the path.
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0)
        throw std::runtime_error("cannot touch " + path);
}

}  // namespace codesign_test
