#pragma once
// Generic passwords of the user's keychain under an account name: text, boolean and data values,
// optionally in the access group that the maker's programs share.
//
// Every save makes the account hold exactly one item afterwards, in the chosen group (the shared
// group, or the program's own), and writes that item before it removes the account's copies in
// the other groups: a save that fails leaves what was stored before. A load without the shared
// flag finds the account in any reachable group; with it, only in the shared group.
//
// The keychain is the process's Secret Service keychain unless a test sets another. Class
// operations only; any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/keychain.h"

namespace velt {

inline constexpr const char* kDefaultKeychainSharedAccessName = "ZR8KT3XW5P.com.stravik.quillon";

class SimpleKeychain {
  public:
    using Data = std::vector<std::uint8_t>;
    using Accessible = plat::keychain::Accessible;

    // The operations below with the keychain's status: errSecSuccess, errSecItemNotFound for no
    // item, or the keychain's failure (errSecNotAvailable while no keychain can be reached).
    static plat::keychain::Status write(const Data& data, const std::string& key,
                                        std::optional<Accessible> accessible,
                                        bool fromSharedKeychain);
    static plat::keychain::Status read(const std::string& key, bool fromSharedKeychain, Data* out);
    // read() of each of `keys` (an account, and whether from the shared group), read together
    // (about the cost of one read): the statuses in the order of `keys`; `out` gets the data of
    // each found one (empty for the others).
    static std::vector<plat::keychain::Status> readEach(
        const std::vector<std::pair<std::string, bool>>& keys, std::vector<Data>* out);
    // What read() would answer, without reading the data.
    static plat::keychain::Status find(const std::string& key, bool fromSharedKeychain);
    static plat::keychain::Status erase(const std::string& key);

    static bool saveData(const Data& data, const std::string& key,
                         std::optional<Accessible> accessible, bool fromSharedKeychain);
    static std::optional<Data> loadData(const std::string& key, bool fromSharedKeychain);
    // loadData() of each of `keys`, read together (about the cost of one read), in their order.
    static std::vector<std::optional<Data>> loadDataEach(const std::vector<std::string>& keys,
                                                         bool fromSharedKeychain);
    // True when an item was deleted.
    static bool removeData(const std::string& key);

    static bool save(const std::string& value, const std::string& key,
                     std::optional<Accessible> accessible, bool fromSharedKeychain);
    // nullopt when there is no item or its bytes are not UTF-8.
    static std::optional<std::string> load(const std::string& key, bool fromSharedKeyChain);
    static bool remove(const std::string& key);

    // "true" or "false", not shared.
    static bool saveBool(bool value, const std::string& key, std::optional<Accessible> accessible);
    // True only when the stored text is exactly "true".
    static bool loadBool(const std::string& key);
    static bool removeBool(const std::string& key);

    static std::string keychainSharedAccessName();
    // Changes the shared group for the process (the keychain must be able to reach it).
    static void setKeychainSharedAccessName(std::string name);

    // The keychain used: by default the Secret Service with the groups "ZR8KT3XW5P.<main bundle
    // identifier>" (the program's own) and the shared group.
    static std::shared_ptr<plat::Keychain> keychain();
    static void setKeychain(std::shared_ptr<plat::Keychain> keychain);
};

}  // namespace velt
