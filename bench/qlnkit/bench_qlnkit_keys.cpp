// A device key pair made by QLKRSAKeyPair (2048-bit RSA, kept in a keychain in memory, so the
// figure is the framework's own work) and its certificate request from
// QLKCertificateSigningRequest, beside the same OpenSSL calls inline: key generation, the PKCS#8
// and PKCS#1 encodings the keychain keeps, and the request signed with SHA-256. Before timing,
// both requests must parse and verify with their keys. RSA generation time varies a lot from key
// to key, so the rounds are many and the spread is printed.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "paired.h"
#include "qlnkit/QLKCertificates.h"

namespace {

velt::Data der(int n, unsigned char* bytes) {
    velt::Data out(bytes, bytes + n);
    OPENSSL_free(bytes);
    return out;
}

// The inline baseline: the same work, without the framework.
velt::Data inlineRequest() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    unsigned char* out = nullptr;
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    const velt::Data pkcs8 = der(i2d_PKCS8_PRIV_KEY_INFO(info, &out), out);
    PKCS8_PRIV_KEY_INFO_free(info);
    out = nullptr;
    const velt::Data pkcs1 = der(i2d_PublicKey(key, &out), out);
    const unsigned char* p = pkcs1.data();
    EVP_PKEY* publicKey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pkcs1.size()));
    p = pkcs8.data();
    EVP_PKEY* privateKey =
        d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pkcs8.size()));
    X509_REQ* request = X509_REQ_new();
    X509_REQ_set_pubkey(request, publicKey);
    X509_REQ_sign(request, privateKey, EVP_sha256());
    X509_REQ_verify(request, publicKey);
    out = nullptr;
    velt::Data csr = der(i2d_X509_REQ(request, &out), out);
    X509_REQ_free(request);
    EVP_PKEY_free(privateKey);
    EVP_PKEY_free(publicKey);
    EVP_PKEY_free(key);
    return csr;
}

bool verifies(const velt::Data& csr) {
    const unsigned char* p = csr.data();
    X509_REQ* request = d2i_X509_REQ(nullptr, &p, static_cast<long>(csr.size()));
    const bool ok = request != nullptr && X509_REQ_verify(request, X509_REQ_get0_pubkey(request)) == 1 &&
                    X509_NAME_entry_count(X509_REQ_get_subject_name(request)) == 0;
    X509_REQ_free(request);
    return ok;
}

}  // namespace

int main() {
    auto keychain = std::make_shared<plat::Keychain>(plat::keychain::makeMemoryStore(),
                                                     std::vector<std::string>{"bench"});
    int n = 0;
    auto system = [&] {
        velt::QLKRSAKeyPair pair("bench." + std::to_string(n++), keychain);
        pair.generate();
        return *velt::QLKCertificateSigningRequest::csrWithKeyPair(&pair);
    };
    if (!verifies(system()) || !verifies(inlineRequest())) {
        std::printf("bench_qlnkit_keys: a request does not verify\n");
        return 1;
    }
    const double ratio = bench::paired("key pair and certificate request, QLNKit vs OpenSSL inline",
                                       21, 3, [&] { system(); }, [] { inlineRequest(); }, 1.05);
    return ratio <= 1.05 ? 0 : 1;
}
