// A device key pair made by QLKRSAKeyPair (2048-bit RSA, kept in a keychain in memory, so the
// figure is the framework's own work) and its certificate request from
// QLKCertificateSigningRequest, beside the same OpenSSL calls inline: key generation, the PKCS#8
// and PKCS#1 encodings the keychain keeps, and the request signed with SHA-256. Before timing,
// both must make the same request from the same randomness.
//
// RSA generation time varies a lot from key to key (the search for primes), far more than the work
// measured here. So both sides draw their randomness from one deterministic generator, seeded
// alike for the k-th operation of each side: they make the same keys, and their times differ only
// by what they do beyond the library. Each round makes one key on each side, so it compares
// the same key under the same machine conditions.

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>

#include "bench/paired.h"
#include "qlnkit/QLKCertificates.h"

namespace {

// A deterministic generator: SHA-256 of (seed, counter) blocks. A benchmarking device only.
struct Deterministic {
    std::uint64_t seed = 0;
    std::uint64_t counter = 0;
} generator;

int deterministicBytes(unsigned char* out, int count) {
    while (count > 0) {
        unsigned char block[SHA256_DIGEST_LENGTH];
        const std::uint64_t input[2] = {generator.seed, generator.counter++};
        SHA256(reinterpret_cast<const unsigned char*>(input), sizeof input, block);
        const int n = std::min(count, static_cast<int>(sizeof block));
        std::memcpy(out, block, static_cast<std::size_t>(n));
        out += n;
        count -= n;
    }
    return 1;
}

int alwaysReady() {
    return 1;
}

// The library's legacy hook for a replacement generator is deprecated, and the only one that
// reaches key generation in every provider.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void useDeterministicRandomness() {
    static const RAND_METHOD method = {nullptr, &deterministicBytes, nullptr,
                                       nullptr, &deterministicBytes, &alwaysReady};
    RAND_set_rand_method(&method);
}
#pragma GCC diagnostic pop

void seed(std::uint64_t value) {
    generator.seed = value;
    generator.counter = 0;
}

// The DER that `encode` writes.
template <typename Encode>
velt::Data der(Encode&& encode) {
    unsigned char* bytes = nullptr;
    const int n = encode(&bytes);
    velt::Data out(bytes, bytes + n);
    OPENSSL_free(bytes);
    return out;
}

// The inline baseline: the same work, without the framework.
velt::Data inlineRequest() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    const velt::Data pkcs8 =
        der([&](unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(info, out); });
    PKCS8_PRIV_KEY_INFO_free(info);
    const velt::Data pkcs1 = der([&](unsigned char** out) { return i2d_PublicKey(key, out); });
    const unsigned char* p = pkcs1.data();
    EVP_PKEY* publicKey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pkcs1.size()));
    p = pkcs8.data();
    EVP_PKEY* privateKey =
        d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pkcs8.size()));
    X509_REQ* request = X509_REQ_new();
    X509_REQ_set_pubkey(request, publicKey);
    X509_REQ_sign(request, privateKey, EVP_sha256());
    X509_REQ_verify(request, publicKey);
    velt::Data csr = der([&](unsigned char** out) { return i2d_X509_REQ(request, out); });
    X509_REQ_free(request);
    EVP_PKEY_free(privateKey);
    EVP_PKEY_free(publicKey);
    EVP_PKEY_free(key);
    return csr;
}

bool verifies(const velt::Data& csr) {
    const unsigned char* p = csr.data();
    X509_REQ* request = d2i_X509_REQ(nullptr, &p, static_cast<long>(csr.size()));
    const bool ok = request != nullptr &&
                    X509_REQ_verify(request, X509_REQ_get0_pubkey(request)) == 1 &&
                    X509_NAME_entry_count(X509_REQ_get_subject_name(request)) == 0;
    X509_REQ_free(request);
    return ok;
}

}  // namespace

int main() {
    auto keychain = std::make_shared<plat::Keychain>(plat::keychain::makeMemoryStore(),
                                                     std::vector<std::string>{"bench"});
    useDeterministicRandomness();
    std::uint64_t systemSeed = 0;
    std::uint64_t baselineSeed = 0;
    auto system = [&] {
        seed(systemSeed++);
        velt::QLKRSAKeyPair pair("bench." + std::to_string(systemSeed), keychain);
        pair.generate();
        return *velt::QLKCertificateSigningRequest::csrWithKeyPair(&pair);
    };
    auto baseline = [&] {
        seed(baselineSeed++);
        return inlineRequest();
    };
    const velt::Data a = system();
    const velt::Data b = baseline();
    if (!verifies(a) || a != b) {
        std::printf("bench_qlnkit_keys: the two requests differ\n");
        return 1;
    }
    const double ratio = bench::paired(
        "key pair and certificate request, QLNKit vs OpenSSL inline", 120, 1, [&] { system(); },
        [&] { baseline(); }, 1.05);
    return ratio <= 1.05 ? 0 : 1;
}
