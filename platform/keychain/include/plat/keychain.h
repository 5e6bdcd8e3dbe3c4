#pragma once
// The keychain: generic passwords, RSA keys, certificates and identities of the user, with the
// add / delete / copy-matching / update semantics and the status codes of the platform's keychain.
//
// Items live in a SecretStore (below): on Linux the desktop's Secret Service (gnome-keyring and
// the like) over D-Bus, one schema of ours whose attributes are the keychain attributes. When no
// Secret Service can be reached every call answers errSecNotAvailable and the reason is logged
// once per outage; nothing is ever written to a file of ours in the clear.
//
// Access groups: a Keychain is given the groups its program may reach; the first is the default
// group of items added without one. A query without a group searches every reachable group; a
// query naming a group searches that group only. (The Secret Service does not enforce groups
// between programs of one user: they separate the system's own items, they are no barrier.)
//
// Uniqueness, as the platform keeps it: a generic password is one per (account, service, group),
// a key one per (key class, application label, application tag, group), a certificate one per
// (serial number, label, group). Adding a second gives errSecDuplicateItem.
//
// Threading: every operation may be called from any thread; calls are serialised per Keychain.
// Secrets are never logged.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plat/error.h"

namespace plat::keychain {

using Status = std::int32_t;
using Data = std::vector<std::uint8_t>;

inline constexpr Status errSecSuccess = 0;
inline constexpr Status errSecUnimplemented = -4;
inline constexpr Status errSecIO = -36;
inline constexpr Status errSecParam = -50;
inline constexpr Status errSecAllocate = -108;
inline constexpr Status errSecNotAvailable = -25291;
inline constexpr Status errSecAuthFailed = -25293;
inline constexpr Status errSecDuplicateItem = -25299;
inline constexpr Status errSecItemNotFound = -25300;
inline constexpr Status errSecInteractionNotAllowed = -25308;
inline constexpr Status errSecDecode = -26275;
inline constexpr Status errSecMissingEntitlement = -34018;

// The platform's text for a status ("The specified item could not be found in the keychain.");
// a generic text naming the number for codes it does not know.
std::string statusMessage(Status status);

// The platform's status error domain, where a keychain status reaches a caller as an error.
inline constexpr const char* kStatusErrorDomain = "NSOSStatusErrorDomain";
// A failed status as an error: kStatusErrorDomain, the status as its code, statusMessage() as its
// description.
Error statusError(Status status);

enum class ItemClass { GenericPassword, Key, Certificate, Identity };
enum class KeyClass { Public, Private };
enum class Accessible {
    Unspecified,
    WhenUnlocked,
    AfterFirstUnlock,
    AfterFirstUnlockThisDeviceOnly
};

// An item's attributes, or the attributes a query matches: unset members match anything. Binary
// attributes (tag, application label, serial number) compare byte for byte.
struct Attributes {
    ItemClass itemClass = ItemClass::GenericPassword;
    std::optional<std::string> account;
    std::optional<std::string> service;
    std::optional<std::string> accessGroup;
    std::optional<std::string> label;
    std::optional<Accessible> accessible;
    // Keys.
    std::optional<KeyClass> keyClass;
    std::optional<Data> applicationTag;
    // SHA-1 of the public key (PKCS#1 DER); ties a private key to its certificate.
    std::optional<Data> applicationLabel;
    // Certificates.
    std::optional<Data> serialNumber;
};

// An RSA key held in memory: the private key as PKCS#8 DER, the public key as PKCS#1 DER. The
// private bytes are wiped when the last copy goes away.
class Key {
  public:
    // nullopt when `der` is not a key of that class (PKCS#8 or PKCS#1 private, PKCS#1 or SPKI
    // public).
    static std::optional<Key> fromDER(KeyClass keyClass, const Data& der);
    KeyClass keyClass() const { return keyClass_; }
    // The platform's export format 3: PKCS#1 RSAPublicKey for a public key, PKCS#8 PrivateKeyInfo
    // for a private key.
    const Data& exportedData() const { return *der_; }
    // The external representation: PKCS#1 (RSAPublicKey or RSAPrivateKey).
    std::optional<Data> externalRepresentation() const;
    // The public half (PKCS#1), for either class.
    Data publicKeyData() const;
    // SHA-1 of publicKeyData().
    Data applicationLabel() const;
    int keySizeInBits() const;

  private:
    struct Wiped;
    KeyClass keyClass_ = KeyClass::Public;
    std::shared_ptr<const Data> der_ = std::make_shared<const Data>();
};

// An X.509 certificate. Made only from valid DER.
class Certificate {
  public:
    static std::optional<Certificate> createWithData(const Data& der);
    const Data& data() const { return der_; }
    // The serial number's bytes (big-endian, as encoded, without the sign byte).
    Data serialNumber() const;
    Key publicKey() const;

  private:
    Data der_;
};

struct Identity {
    Certificate certificate;
    Key privateKey;
};

struct Item {
    Attributes attributes;
    Data data;  // password bytes, key DER (exportedData) or certificate DER
};

// Where items are kept: an attribute map per item plus its secret. A store only matches exact
// attribute values; the keychain semantics are the Keychain's.
class SecretStore {
  public:
    using AttributeMap = std::vector<std::pair<std::string, std::string>>;
    struct Stored {
        AttributeMap attributes;
        Data secret;
    };
    virtual ~SecretStore() = default;
    // Items having every attribute of `match`.
    virtual Status search(const AttributeMap& match, std::vector<Stored>* out) = 0;
    // search() of each of `matches`, which the store may run together (one round for them all
    // where it can): (*statuses)[i] and (*out)[i] answer matches[i]. By default one by one.
    virtual void searchEach(const std::vector<AttributeMap>& matches, std::vector<Status>* statuses,
                            std::vector<std::vector<Stored>>* out);
    // Whether an item having every attribute of `match` can be read, without reading it:
    // errSecSuccess when one can, errSecItemNotFound when none matches; otherwise the error a
    // search() would give.
    virtual Status find(const AttributeMap& match) = 0;
    // Creates the item, or replaces the secret of the one with exactly these attributes.
    virtual Status store(const AttributeMap& attributes, const std::string& label,
                         const Data& secret) = 0;
    // Deletes every item having every attribute of `match`; errSecItemNotFound when none did.
    virtual Status clear(const AttributeMap& match) = 0;
};

// The Secret Service of the session bus (DBUS_SESSION_BUS_ADDRESS), its default collection.
std::shared_ptr<SecretStore> makeSecretServiceStore();
// Items in memory only, for tests that need no real secret store.
std::shared_ptr<SecretStore> makeMemoryStore();

// How far this process's changes to the keychain (adds, updates, removals, key generation,
// through any Keychain) have gone: the count moves when a change begins and when it ends. Equal
// before and after some reads, it shows that no change of this process overlapped them (changes
// by other processes are not counted). Thread-safe.
std::uint64_t changeCount();

struct KeyPair {
    Key publicKey;
    Key privateKey;
};

class Keychain {
  public:
    // `accessGroups`: the reachable groups, the default first (must not be empty).
    Keychain(std::shared_ptr<SecretStore> store, std::vector<std::string> accessGroups);
    Keychain(const Keychain&) = delete;
    Keychain& operator=(const Keychain&) = delete;

    const std::vector<std::string>& accessGroups() const { return accessGroups_; }

    // Adds one item. Keys are given as exportedData(), certificates as DER; key and certificate
    // attributes that identify them (key class, application label, serial number) are filled in
    // from the data when missing. errSecParam for data that is no key / certificate, or for a
    // group the keychain cannot reach; errSecDuplicateItem when a unique item exists.
    Status add(Attributes attributes, const Data& data);
    // Items matching `query`, at most `limit` (0: all). errSecItemNotFound when none.
    Status copyMatching(const Attributes& query, std::vector<Item>* out, std::size_t limit = 1);
    // copyMatching() of each of `queries`, asked of the store together (the reads of several
    // items cost about one read): the statuses in the order of `queries`, (*out)[i] the items
    // of queries[i].
    std::vector<Status> copyMatchingEach(const std::vector<Attributes>& queries,
                                         std::vector<std::vector<Item>>* out,
                                         std::size_t limit = 1);
    // Whether copyMatching(query) would find an item, without reading its data (one question
    // to the store where a read asks two): the status copyMatching would give.
    Status contains(const Attributes& query);
    // The first private key matching `keyQuery` (its key attributes: tag, label...) for which a
    // certificate of the same public key is stored, with that certificate.
    Status copyIdentity(const Attributes& keyQuery, std::optional<Identity>* out);
    // Replaces the data (and, when given, the accessibility) of every matching item.
    Status update(const Attributes& query, const Data& data,
                  std::optional<Accessible> accessible = std::nullopt);
    // Deletes every matching item; errSecItemNotFound when none matched.
    Status remove(const Attributes& query);

    // A permanent RSA key pair with `applicationTag` on both keys, added to the default group.
    Status generateKeyPair(int bits, const Data& applicationTag, std::optional<KeyPair>* out);

  private:
    Status search(const Attributes& query, std::vector<Item>* out, std::size_t limit);
    // The items of a store's answer this keychain reaches, in a stable order, at most `limit`.
    Status keep(std::vector<SecretStore::Stored> stored, std::vector<Item>* out,
                std::size_t limit) const;
    bool reachable(const std::optional<std::string>& group) const;

    std::shared_ptr<SecretStore> store_;
    std::vector<std::string> accessGroups_;
    // Reads share it (a key read and a chain read reach the store together); a change holds it
    // alone, so that an add's check for a duplicate and its write are one step.
    std::shared_mutex mutex_;
};

}  // namespace plat::keychain

namespace plat {
using Keychain = keychain::Keychain;
}  // namespace plat
