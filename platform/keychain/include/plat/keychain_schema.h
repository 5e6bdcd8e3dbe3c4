#pragma once
// How the keychain's items lie in the Secret Service: the schema and its attributes, defined here
// once for the store and for whatever reads the same items directly (the credentials benchmark's
// baseline). Every attribute is a string; an unset one is left out.

#include <libsecret/secret.h>

namespace plat::keychain::schema {

inline constexpr const char* kName = "com.orvale.velt.Keychain";

inline constexpr const char* kClass = "class";
inline constexpr const char* kAccount = "acct";
inline constexpr const char* kService = "svce";
inline constexpr const char* kAccessGroup = "agrp";
inline constexpr const char* kLabel = "labl";
inline constexpr const char* kAccessible = "pdmn";
inline constexpr const char* kKeyClass = "kcls";
// The three byte strings, as lower-case hexadecimal.
inline constexpr const char* kApplicationTag = "atag";
inline constexpr const char* kApplicationLabel = "klbl";
inline constexpr const char* kSerialNumber = "slnr";

// The schema with the attributes above; alive for the process.
const SecretSchema* secretSchema();

}  // namespace plat::keychain::schema
