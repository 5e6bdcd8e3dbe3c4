// RSA keys and X.509 certificates in DER, with OpenSSL 3.

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>

#include "keychain_internal.h"
#include "plat/keychain.h"
#include "plat/openssl_ptr.h"

namespace plat::keychain {

namespace {

using Pkey = plat::openssl::KeyPtr;
using plat::openssl::X509Ptr;

// The public key of `der` (PKCS#1 RSAPublicKey, else SubjectPublicKeyInfo).
Pkey decodePublic(const Data& der) {
    // PKCS#1 is accepted only if it uses every byte. Otherwise the object, possibly null, is freed
    // and the bytes are read again as SubjectPublicKeyInfo.
    const unsigned char* p = der.data();
    if (EVP_PKEY* k = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
        k != nullptr && p == der.data() + der.size()) {
        return Pkey(k);
    } else {
        EVP_PKEY_free(k);
    }
    p = der.data();
    Pkey k(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    // The SubjectPublicKeyInfo must also use every byte and hold an RSA key.
    if (!k || p != der.data() + der.size() || EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA) {
        return nullptr;
    }
    return k;
}

// The private key of `der` (PKCS#8, else PKCS#1 RSAPrivateKey).
Pkey decodePrivate(const Data& der) {
    const unsigned char* p = der.data();
    // d2i_AutoPrivateKey reads either PKCS#8 or the traditional form. The same whole-buffer and
    // RSA checks apply.
    Pkey k(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    if (!k || p != der.data() + der.size() || EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA) {
        return nullptr;
    }
    return k;
}

// Follows the i2d convention in which OpenSSL allocates the output. The bytes are copied into
// Data, then OpenSSL's buffer is wiped and freed. A length of zero or less gives empty Data, which
// callers treat as failure.
template <typename F>
Data encode(F&& i2d) {
    unsigned char* out = nullptr;
    const int n = i2d(&out);
    if (n <= 0) {
        return {};
    }
    Data data(out, out + n);
    OPENSSL_clear_free(out, static_cast<size_t>(n));
    return data;
}

// PKCS#8 PrivateKeyInfo; i2d_PrivateKey would give PKCS#1 for RSA.
Data encodePKCS8(EVP_PKEY* k) {
    return encode([&](unsigned char** out) {
        PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(k);
        if (info == nullptr) {
            return 0;
        }
        const int n = i2d_PKCS8_PRIV_KEY_INFO(info, out);
        PKCS8_PRIV_KEY_INFO_free(info);
        return n;
    });
}

}  // namespace

// A DER buffer that is wiped when freed.
struct Key::Wiped {
    // The deleter cleanses the bytes before deleting them. Copies of a Key share one buffer, so it
    // is wiped when the last copy goes.
    static std::shared_ptr<const Data> make(Data data) {
        return std::shared_ptr<const Data>(new Data(std::move(data)), [](const Data* d) {
            OPENSSL_cleanse(const_cast<std::uint8_t*>(d->data()), d->size());
            delete d;
        });
    }
};

// Re-encodes whatever accepted form comes in. A private key is kept as PKCS#8 in a wiped buffer, a
// public key as PKCS#1 RSAPublicKey, so der_ holds one form per class. An empty encoding is
// refused.
std::optional<Key> Key::fromDER(KeyClass keyClass, const Data& der) {
    Key key;
    key.keyClass_ = keyClass;
    if (keyClass == KeyClass::Private) {
        Pkey k = decodePrivate(der);
        if (!k) {
            return std::nullopt;
        }
        key.der_ = Wiped::make(encodePKCS8(k.get()));
    } else {
        Pkey k = decodePublic(der);
        if (!k) {
            return std::nullopt;
        }
        key.der_ = std::make_shared<const Data>(
            encode([&](unsigned char** out) { return i2d_PublicKey(k.get(), out); }));
    }
    if (key.der_->empty()) {
        return std::nullopt;
    }
    return key;
}

// A public key gives its stored bytes; a private key is converted from the stored PKCS#8.
std::optional<Data> Key::externalRepresentation() const {
    if (keyClass_ == KeyClass::Public) {
        return *der_;
    }
    Pkey k = decodePrivate(*der_);
    if (!k) {
        return std::nullopt;
    }
    // i2d_PrivateKey gives the type-specific form: PKCS#1 RSAPrivateKey.
    Data out = encode([&](unsigned char** o) { return i2d_PrivateKey(k.get(), o); });
    if (out.empty()) {
        return std::nullopt;
    }
    return out;
}

Data Key::publicKeyData() const {
    if (keyClass_ == KeyClass::Public) {
        return *der_;
    }
    // The public half is derived from the private key and written as PKCS#1. A decode failure
    // gives empty Data.
    Pkey k = decodePrivate(*der_);
    return k ? encode([&](unsigned char** out) { return i2d_PublicKey(k.get(), out); }) : Data{};
}

// SHA-1 over the PKCS#1 public key, which is 20 bytes. Both halves of a pair give the same label,
// since publicKeyData derives the same public bytes.
Data Key::applicationLabel() const {
    const Data pub = publicKeyData();
    Data digest(SHA_DIGEST_LENGTH);
    SHA1(pub.data(), pub.size(), digest.data());
    return digest;
}

int Key::keySizeInBits() const {
    Pkey k = keyClass_ == KeyClass::Private ? decodePrivate(*der_) : decodePublic(*der_);
    // Gives 0 when the stored bytes no longer decode.
    return k ? EVP_PKEY_get_bits(k.get()) : 0;
}

std::optional<Certificate> Certificate::createWithData(const Data& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // The certificate must use every byte; the caller's bytes are then kept as they are.
    if (!cert || p != der.data() + der.size()) {
        return std::nullopt;
    }
    Certificate c;
    c.der_ = der;
    return c;
}

Data Certificate::serialNumber() const {
    const unsigned char* p = der_.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der_.size())));
    if (!cert) {
        return {};
    }
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
    if (bn == nullptr) {
        return {};
    }
    // Big-endian magnitude with no leading zero bytes. A serial of 0 gives empty Data, since
    // BN_num_bytes is then 0.
    Data out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

Key Certificate::publicKey() const {
    const unsigned char* p = der_.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der_.size())));
    Data pub;
    if (cert) {
        // X509_get0_pubkey returns a borrowed pointer, so it is not freed here.
        if (EVP_PKEY* k = X509_get0_pubkey(cert.get()); k != nullptr) {
            pub = encode([&](unsigned char** out) { return i2d_PublicKey(k, out); });
        }
    }
    // A certificate of another key type gives a key of no bytes, which matches nothing.
    return Key::fromDER(KeyClass::Public, pub).value_or(Key());
}

namespace detail {

std::optional<KeyPair> generateRSA(int bits) {
    Pkey k(EVP_RSA_gen(static_cast<unsigned>(bits)));
    if (!k) {
        return std::nullopt;
    }
    Data pkcs8 = encodePKCS8(k.get());
    auto privateKey = Key::fromDER(KeyClass::Private, pkcs8);
    // The intermediate PKCS#8 copy is cleansed once the private key has re-encoded it into its own
    // wiped buffer.
    OPENSSL_cleanse(pkcs8.data(), pkcs8.size());
    auto publicKey = Key::fromDER(
        KeyClass::Public, encode([&](unsigned char** out) { return i2d_PublicKey(k.get(), out); }));
    if (!privateKey || !publicKey) {
        return std::nullopt;
    }
    return KeyPair{std::move(*publicKey), std::move(*privateKey)};
}

}  // namespace detail

}  // namespace plat::keychain
