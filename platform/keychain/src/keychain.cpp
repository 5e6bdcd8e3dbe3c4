// The keychain's item semantics over a SecretStore.

#include <algorithm>
#include <atomic>
#include <shared_mutex>

#include "keychain_internal.h"
#include "plat/keychain.h"
#include "plat/keychain_schema.h"

namespace plat::keychain {

namespace {

using AttributeMap = SecretStore::AttributeMap;

std::atomic<std::uint64_t>& changes() {
    static std::atomic<std::uint64_t> count{0};
    return count;
}

// Counts a change when it begins and when it ends, so that a read that overlapped any part of
// one sees the count move.
class ChangeMark {
  public:
    // Because the destructor also runs on every early return, a call that is rejected by its own
    // checks still moves the count by two.
    ChangeMark() { changes().fetch_add(1); }
    ~ChangeMark() { changes().fetch_add(1); }
    ChangeMark(const ChangeMark&) = delete;
    ChangeMark& operator=(const ChangeMark&) = delete;
};

// These short codes are what the class attribute holds, and fromMap compares against them. The
// final return is reached only for a value outside the four enumerators.
const char* className(ItemClass c) {
    switch (c) {
        case ItemClass::GenericPassword:
            return "genp";
        case ItemClass::Key:
            return "keys";
        case ItemClass::Certificate:
            return "cert";
        case ItemClass::Identity:
            return "idnt";
    }
    return "";
}

// Unspecified maps to the empty string rather than to no attribute. That is why add can default
// accessible and still write the attribute, so every stored item carries it.
const char* accessibleName(Accessible a) {
    switch (a) {
        case Accessible::Unspecified:
            return "";
        case Accessible::WhenUnlocked:
            return "ak";
        case Accessible::AfterFirstUnlock:
            return "ck";
        case Accessible::AfterFirstUnlockThisDeviceOnly:
            return "cku";
    }
    return "";
}

// Tries each enumerator in turn against accessibleName. An empty name gives Unspecified; any other
// unknown name gives nullopt.
std::optional<Accessible> accessibleFromName(std::string_view name) {
    for (Accessible a :
         {Accessible::Unspecified, Accessible::WhenUnlocked, Accessible::AfterFirstUnlock,
          Accessible::AfterFirstUnlockThisDeviceOnly}) {
        if (name == accessibleName(a)) {
            return a;
        }
    }
    return std::nullopt;
}

// Writes two lower-case digits per byte, high nibble first: {0x0a, 0xff} gives "0aff". Empty data
// gives an empty string.
std::string hex(const Data& data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Inverse of hex. An odd length, or any character outside 0-9 and a-f (upper case included), gives
// nullopt. An empty string gives empty Data. For example, "0aff" reads hi 0 and lo 10 as 0x0a,
// then 0xff.
std::optional<Data> unhex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    Data out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        auto nibble = [](char c) -> int {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// The attributes as the store keeps them; unset members are left out (a query matches them all).
AttributeMap toMap(const Attributes& a) {
    // The class attribute is always written first, so even a query with nothing else set is
    // limited to one class. A set but empty string is still written, and it then matches only
    // items whose value is empty.
    AttributeMap m{{schema::kClass, className(a.itemClass)}};
    auto put = [&](const char* name, const std::optional<std::string>& value) {
        if (value) {
            m.emplace_back(name, *value);
        }
    };
    put(schema::kAccount, a.account);
    put(schema::kService, a.service);
    put(schema::kAccessGroup, a.accessGroup);
    put(schema::kLabel, a.label);
    if (a.accessible) {
        m.emplace_back(schema::kAccessible, accessibleName(*a.accessible));
    }
    if (a.keyClass) {
        // A private key is written as "1" and a public key as "0"; fromMap reads any value other
        // than "1" as public.
        m.emplace_back(schema::kKeyClass, *a.keyClass == KeyClass::Private ? "1" : "0");
    }
    if (a.applicationTag) {
        m.emplace_back(schema::kApplicationTag, hex(*a.applicationTag));
    }
    if (a.applicationLabel) {
        m.emplace_back(schema::kApplicationLabel, hex(*a.applicationLabel));
    }
    if (a.serialNumber) {
        m.emplace_back(schema::kSerialNumber, hex(*a.serialNumber));
    }
    return m;
}

// nullopt for an item that is not one of ours in a readable form.
std::optional<Attributes> fromMap(const AttributeMap& m) {
    // Attribute names it does not know are ignored. The class value is compared only with the
    // password, key and certificate codes, so "idnt" or an unknown code leaves hasClass false and
    // the item is dropped.
    Attributes a;
    bool hasClass = false;
    for (const auto& [name, value] : m) {
        if (name == schema::kClass) {
            for (ItemClass c :
                 {ItemClass::GenericPassword, ItemClass::Key, ItemClass::Certificate}) {
                if (value == className(c)) {
                    a.itemClass = c;
                    hasClass = true;
                }
            }
        } else if (name == schema::kAccount) {
            a.account = value;
        } else if (name == schema::kService) {
            a.service = value;
        } else if (name == schema::kAccessGroup) {
            a.accessGroup = value;
        } else if (name == schema::kLabel) {
            a.label = value;
        } else if (name == schema::kAccessible) {
            // An unknown accessibility name leaves accessible unset instead of rejecting the item.
            a.accessible = accessibleFromName(value);
        } else if (name == schema::kKeyClass) {
            a.keyClass = value == "1" ? KeyClass::Private : KeyClass::Public;
        } else if (name == schema::kApplicationTag || name == schema::kApplicationLabel ||
                   name == schema::kSerialNumber) {
            // One malformed hex value rejects the whole item, not just that attribute.
            auto bytes = unhex(value);
            if (!bytes) {
                return std::nullopt;
            }
            (name == schema::kApplicationTag     ? a.applicationTag
             : name == schema::kApplicationLabel ? a.applicationLabel
                                                 : a.serialNumber) = *bytes;
        }
    }
    if (!hasClass) {
        return std::nullopt;
    }
    return a;
}

// The attributes that make an item unique in its group.
Attributes primaryKey(const Attributes& a) {
    // Keeps the class, the group and the fields that identify an item of that class. A missing
    // account or service becomes "", and a missing application tag becomes empty Data. These are
    // the same defaults add fills in, so the duplicate search finds items stored with them.
    Attributes key;
    key.itemClass = a.itemClass;
    key.accessGroup = a.accessGroup;
    switch (a.itemClass) {
        case ItemClass::GenericPassword:
            key.account = a.account.value_or("");
            key.service = a.service.value_or("");
            break;
        case ItemClass::Key:
            key.keyClass = a.keyClass;
            key.applicationLabel = a.applicationLabel;
            key.applicationTag = a.applicationTag.value_or(Data{});
            break;
        case ItemClass::Certificate:
        case ItemClass::Identity:
            key.serialNumber = a.serialNumber;
            key.label = a.label;
            break;
    }
    return key;
}

// Gives the store a display label: a non-empty label first, else the account (even an empty one),
// else "Key" for keys and "Item" for anything else.
std::string labelOf(const Attributes& a) {
    if (a.label && !a.label->empty()) {
        return *a.label;
    }
    if (a.account) {
        return *a.account;
    }
    return a.itemClass == ItemClass::Key ? "Key" : "Item";
}

}  // namespace

Keychain::Keychain(std::shared_ptr<SecretStore> store, std::vector<std::string> accessGroups)
    : store_(std::move(store)), accessGroups_(std::move(accessGroups)) {}

// A query with no group passes. A named group must be one of accessGroups_.
bool Keychain::reachable(const std::optional<std::string>& group) const {
    return !group ||
           std::find(accessGroups_.begin(), accessGroups_.end(), *group) != accessGroups_.end();
}

// Runs one search per match, in order. Both output vectors are resized to matches.size(), so index
// i of each belongs to matches[i].
void SecretStore::searchEach(const std::vector<AttributeMap>& matches,
                             std::vector<Status>* statuses, std::vector<std::vector<Stored>>* out) {
    statuses->assign(matches.size(), errSecSuccess);
    out->assign(matches.size(), {});
    for (std::size_t i = 0; i < matches.size(); ++i) {
        (*statuses)[i] = search(matches[i], &(*out)[i]);
    }
}

// Every caller in this file already holds mutex_. A group this keychain cannot reach is answered
// with not found and never reaches the store. Without a group, the store may return items of any
// group, and keep filters them.
Status Keychain::search(const Attributes& query, std::vector<Item>* out, std::size_t limit) {
    if (!reachable(query.accessGroup)) {
        return errSecItemNotFound;
    }
    std::vector<SecretStore::Stored> stored;
    if (const Status s = store_->search(toMap(query), &stored); s != errSecSuccess) {
        return s;
    }
    return keep(std::move(stored), out, limit);
}

// Sorting compares the attribute vectors lexicographically. Items that fromMap rejects, or that
// lie outside the reachable groups, are skipped and do not count toward limit; a limit of 0 means
// no limit. Results are appended to out, and the status is judged on the whole of out.
Status Keychain::keep(std::vector<SecretStore::Stored> stored, std::vector<Item>* out,
                      std::size_t limit) const {
    // The store's order is its own; sort by the attribute text so "the first" is stable.
    std::sort(stored.begin(), stored.end(),
              [](const auto& a, const auto& b) { return a.attributes < b.attributes; });
    for (auto& item : stored) {
        auto attributes = fromMap(item.attributes);
        if (!attributes || !reachable(attributes->accessGroup)) {
            continue;
        }
        out->push_back(Item{std::move(*attributes), std::move(item.secret)});
        if (limit != 0 && out->size() == limit) {
            break;
        }
    }
    return out->empty() ? errSecItemNotFound : errSecSuccess;
}

// Read without mutex_. Each add, update or remove call raises the count by two, so a caller
// compares two readings to learn whether anything changed between them.
std::uint64_t changeCount() {
    return changes().load();
}

Status Keychain::add(Attributes attributes, const Data& data) {
    const ChangeMark mark;
    // An identity is never stored as one item; copyIdentity pairs a stored key with a stored
    // certificate.
    if (attributes.itemClass == ItemClass::Identity) {
        return errSecParam;
    }
    if (!attributes.accessGroup) {
        // front() needs accessGroups_ to be non-empty, since calling it on an empty vector is
        // undefined.
        attributes.accessGroup = accessGroups_.front();
    } else if (!reachable(attributes.accessGroup)) {
        return errSecMissingEntitlement;
    }
    // Every item of a class carries the same attributes, so an item's own attributes match
    // only itself.
    attributes.accessible = attributes.accessible.value_or(Accessible::Unspecified);
    attributes.label = attributes.label.value_or("");
    Data secret = data;
    if (attributes.itemClass == ItemClass::Key) {
        if (!attributes.keyClass) {
            return errSecParam;
        }
        // For a key, the stored secret is what exportedData gives for the decoded key, not the
        // caller's bytes. Input that is not a supported RSA key is refused.
        auto key = Key::fromDER(*attributes.keyClass, data);
        if (!key) {
            return errSecParam;
        }
        secret = key->exportedData();
        if (!attributes.applicationLabel) {
            // The default label is the SHA-1 of the public key (Key::applicationLabel). Both
            // halves of a pair share it, and it matches the label written for their certificate.
            attributes.applicationLabel = key->applicationLabel();
        }
        if (!attributes.applicationTag) {
            attributes.applicationTag = Data{};
        }
    } else if (attributes.itemClass == ItemClass::Certificate) {
        auto certificate = Certificate::createWithData(data);
        if (!certificate) {
            return errSecParam;
        }
        if (!attributes.serialNumber) {
            attributes.serialNumber = certificate->serialNumber();
        }
        // Lets an identity find the certificate of a private key.
        attributes.applicationLabel = certificate->publicKey().applicationLabel();
    } else {
        attributes.account = attributes.account.value_or("");
        attributes.service = attributes.service.value_or("");
    }
    // The lock is taken only after validation and is held across the duplicate search and the
    // store call. Without it, two adds of the same item could both pass the check.
    std::lock_guard lock(mutex_);
    std::vector<Item> existing;
    const Status found = search(primaryKey(attributes), &existing, 1);
    if (found == errSecSuccess) {
        return errSecDuplicateItem;
    }
    // Any store error other than not found is returned as it is.
    if (found != errSecItemNotFound) {
        return found;
    }
    return store_->store(toMap(attributes), labelOf(attributes), secret);
}

// Identity queries are refused. The shared lock lets reads run together but keeps them apart from
// add, update and remove.
Status Keychain::copyMatching(const Attributes& query, std::vector<Item>* out, std::size_t limit) {
    if (query.itemClass == ItemClass::Identity) {
        return errSecParam;
    }
    std::shared_lock lock(mutex_);
    return search(query, out, limit);
}

std::vector<Status> Keychain::copyMatchingEach(const std::vector<Attributes>& queries,
                                               std::vector<std::vector<Item>>* out,
                                               std::size_t limit) {
    // Each status starts as not found, so a query for an unreachable group keeps that answer
    // without reaching the store, and an identity query gets errSecParam. asked[k] holds the query
    // index of matches[k].
    std::vector<Status> statuses(queries.size(), errSecItemNotFound);
    out->assign(queries.size(), {});
    std::vector<SecretStore::AttributeMap> matches;
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (queries[i].itemClass == ItemClass::Identity) {
            statuses[i] = errSecParam;
        } else if (reachable(queries[i].accessGroup)) {
            matches.push_back(toMap(queries[i]));
            asked.push_back(i);
        }
    }
    // When no query goes to the store, the call returns without taking the lock.
    if (matches.empty()) {
        return statuses;
    }
    std::vector<Status> found;
    std::vector<std::vector<SecretStore::Stored>> stored;
    std::shared_lock lock(mutex_);
    store_->searchEach(matches, &found, &stored);
    for (std::size_t k = 0; k < asked.size(); ++k) {
        const std::size_t i = asked[k];
        // A store error is passed on for its own query only. keep applies limit to each query
        // separately.
        statuses[i] =
            found[k] == errSecSuccess ? keep(std::move(stored[k]), &(*out)[i], limit) : found[k];
    }
    return statuses;
}

Status Keychain::contains(const Attributes& query) {
    if (query.itemClass == ItemClass::Identity) {
        return errSecParam;
    }
    std::shared_lock lock(mutex_);
    // A query in one group is the store's alone to answer: every item it matches is in that
    // group. Without one, whether a match is in a group this keychain reaches only its
    // attributes tell, so it is read.
    if (!query.accessGroup) {
        std::vector<Item> found;
        return search(query, &found, 1);
    }
    if (!reachable(query.accessGroup)) {
        return errSecItemNotFound;
    }
    // Asks the store only whether a match exists, without fetching any secret.
    return store_->find(toMap(query));
}

// Whatever class the query gives, it is narrowed to private keys. The keys are tried in keep's
// sorted order. For each one that decodes, the first certificate whose application label equals
// the key's is taken. Keys that fail to decode or have no such certificate are skipped, and out is
// left untouched on not found.
Status Keychain::copyIdentity(const Attributes& keyQuery, std::optional<Identity>* out) {
    Attributes query = keyQuery;
    query.itemClass = ItemClass::Key;
    query.keyClass = KeyClass::Private;
    std::shared_lock lock(mutex_);
    std::vector<Item> keys;
    if (const Status s = search(query, &keys, 0); s != errSecSuccess) {
        return s;
    }
    for (const Item& keyItem : keys) {
        auto key = Key::fromDER(KeyClass::Private, keyItem.data);
        if (!key) {
            continue;
        }
        // The certificate query names no group, so it matches certificates in any reachable group.
        Attributes certificateQuery;
        certificateQuery.itemClass = ItemClass::Certificate;
        certificateQuery.applicationLabel = key->applicationLabel();
        std::vector<Item> certificates;
        if (search(certificateQuery, &certificates, 1) != errSecSuccess) {
            continue;
        }
        auto certificate = Certificate::createWithData(certificates.front().data);
        if (certificate) {
            *out = Identity{std::move(*certificate), std::move(*key)};
            return errSecSuccess;
        }
    }
    return errSecItemNotFound;
}

// Only generic passwords can be updated. Every matching item gets the new data. A store error part
// way leaves the earlier items already changed.
Status Keychain::update(const Attributes& query, const Data& data,
                        std::optional<Accessible> accessible) {
    const ChangeMark mark;
    if (query.itemClass != ItemClass::GenericPassword) {
        return errSecUnimplemented;
    }
    std::lock_guard lock(mutex_);
    std::vector<Item> items;
    if (const Status s = search(query, &items, 0); s != errSecSuccess) {
        return s;
    }
    for (const Item& item : items) {
        Attributes changed = item.attributes;
        if (accessible) {
            changed.accessible = accessible;
        }
        // The new item is written before the old one goes, so a failure keeps one of them.
        if (const Status s = store_->store(toMap(changed), labelOf(changed), data);
            s != errSecSuccess) {
            return s;
        }
        // The old item is cleared by its full attribute map only when accessibility changed.
        // Otherwise the new map equals the old one, and the store call has already replaced it in
        // place, as MemoryStore does.
        if (changed.accessible != item.attributes.accessible) {
            if (const Status s = store_->clear(toMap(item.attributes)); s != errSecSuccess) {
                return s;
            }
        }
    }
    return errSecSuccess;
}

// Clears every item found (limit 0), each by its full attribute map. It stops at the first store
// error, and items cleared before it stay removed.
Status Keychain::remove(const Attributes& query) {
    const ChangeMark mark;
    if (query.itemClass == ItemClass::Identity) {
        return errSecParam;
    }
    std::lock_guard lock(mutex_);
    std::vector<Item> items;
    if (const Status s = search(query, &items, 0); s != errSecSuccess) {
        return s;
    }
    for (const Item& item : items) {
        if (const Status s = store_->clear(toMap(item.attributes)); s != errSecSuccess) {
            return s;
        }
    }
    return errSecSuccess;
}

Status Keychain::generateKeyPair(int bits, const Data& applicationTag,
                                 std::optional<KeyPair>* out) {
    // The accepted size is 1024 to 8192 bits inclusive; anything else is refused before a key is
    // generated.
    if (bits < 1024 || bits > 8192) {
        return errSecParam;
    }
    auto pair = detail::generateRSA(bits);
    if (!pair) {
        return errSecAllocate;
    }
    Attributes attributes;
    attributes.itemClass = ItemClass::Key;
    attributes.applicationTag = applicationTag;
    attributes.applicationLabel = pair->publicKey.applicationLabel();
    attributes.keyClass = KeyClass::Public;
    // The public half is added first, then the private half with the same tag and label. Each add
    // takes the lock and marks a change on its own.
    if (const Status s = add(attributes, pair->publicKey.exportedData()); s != errSecSuccess) {
        return s;
    }
    attributes.keyClass = KeyClass::Private;
    if (const Status s = add(attributes, pair->privateKey.exportedData()); s != errSecSuccess) {
        attributes.keyClass = KeyClass::Public;
        // Undoes the public half so that no half pair is left behind. The query names no group, so
        // it matches such public keys in every reachable group; its status is not checked.
        remove(attributes);
        return s;
    }
    *out = std::move(*pair);
    return errSecSuccess;
}

}  // namespace plat::keychain
