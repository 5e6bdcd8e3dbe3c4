#pragma once
// The keyed install identifier: 33 bytes written as 66 lower-case hex digits,
//   byte 0      the version, 3
//   bytes 1-16  MD5 of the token
//   bytes 17-32 HMAC-MD5 of bytes 1-16, keyed with 32 bytes of PBKDF2-HMAC-SHA1 over a pass phrase
//               and a salt.
// The identifier is an obfuscated, stable name for an installation, not a secret: anyone who has
// the key-derivation values can compute it, so the service must never treat it as proof of
// anything. The values come from the build configuration (QUILLON_INSTALL_ID_PASSPHRASE,
// QUILLON_INSTALL_ID_SALT, QUILLON_INSTALL_ID_ITERATIONS) and must match the service's.
// Thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velt {

class VeltInstallID {
  public:
    struct KeyDerivation {
        std::string passPhrase;  // 32 ASCII characters
        std::string salt;        // 5 ASCII letters
        int iterations = 0;
        // The values this build was configured with.
        static const KeyDerivation& configured();
    };

    // The 66-digit identifier of `token`; nullopt for no token (or when the key cannot be
    // derived). The key is derived afresh on every call.
    static std::optional<std::string> v3InstallIdWithToken(
        const std::optional<std::vector<std::uint8_t>>& token,
        const KeyDerivation& keyDerivation = KeyDerivation::configured());
};

}  // namespace velt
