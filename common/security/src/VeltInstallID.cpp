/*
 * Builds the versioned identifier from a token by deriving a PBKDF2 key, taking MD5 of the token,
 * MACing that digest with the key and hex-encoding the 33 bytes.
 */
#include "velt/VeltInstallID.h"

#include <openssl/evp.h>

#include <array>

#include "velt/hex.h"

namespace velt {

// A function-local static is built once, from values fixed when the program is built.
const VeltInstallID::KeyDerivation& VeltInstallID::KeyDerivation::configured() {
    static const KeyDerivation values{QUILLON_INSTALL_ID_PASSPHRASE, QUILLON_INSTALL_ID_SALT,
                                      QUILLON_INSTALL_ID_ITERATIONS};
    return values;
}

std::optional<std::string> VeltInstallID::v3InstallIdWithToken(
    const std::optional<std::vector<std::uint8_t>>& token, const KeyDerivation& keyDerivation) {
    // A non-positive iteration count is refused before PBKDF2 runs.
    if (!token || keyDerivation.iterations <= 0)
        return std::nullopt;

    std::array<std::uint8_t, 32> key{};
    // PBKDF2 returns 1 on success; any other result gives nullopt.
    if (PKCS5_PBKDF2_HMAC_SHA1(
            keyDerivation.passPhrase.data(), static_cast<int>(keyDerivation.passPhrase.size()),
            reinterpret_cast<const unsigned char*>(keyDerivation.salt.data()),
            static_cast<int>(keyDerivation.salt.size()), keyDerivation.iterations,
            static_cast<int>(key.size()), key.data()) != 1) {
        return std::nullopt;
    }

    std::array<std::uint8_t, 33> id{};
    id[0] = 3;
    unsigned int size = 0;
    // The digest is written straight into bytes 1-16, and any size other than 16 fails.
    if (EVP_Digest(token->data(), token->size(), id.data() + 1, &size, EVP_md5(), nullptr) != 1 ||
        size != 16) {
        return std::nullopt;
    }
    std::size_t macSize = 0;
    // EVP_Q_mac returns null on failure. The MAC covers the 16 digest bytes and is written into
    // bytes 17-32, with room for exactly 16.
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, key.data(), key.size(), id.data() + 1,
                   16, id.data() + 17, 16, &macSize) ||
        macSize != 16) {
        return std::nullopt;
    }
    // 33 bytes become 66 hex digits.
    return hexStringWithBytes(id.data(), id.size());
}

}  // namespace velt
