#pragma once
// Pieces shared by the keychain's sources.

#include <optional>

#include "plat/keychain.h"

namespace plat::keychain::detail {

// A fresh RSA key pair of `bits` bits (public exponent 65537).
std::optional<KeyPair> generateRSA(int bits);

// Logs once per outage that the secret store cannot be used, and once when it is back.
void reportUnavailable(const std::string& reason);
void reportAvailable();

}  // namespace plat::keychain::detail
