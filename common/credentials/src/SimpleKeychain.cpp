/*
 * Stores and reads generic-password items through one process-wide keychain object, kept with the
 * shared group's name in a never-destroyed state guarded by one mutex. Every operation gets the
 * keychain through keychain(), which builds it lazily on first use. Only write() adds or changes
 * items: it writes into the chosen group and then removes the account's other copies. The text and
 * boolean helpers reduce to write(), read() and erase() on raw bytes, with load() checking UTF-8.
 */
#include "velt/SimpleKeychain.h"

#include <mutex>

#include "plat/bundle.h"
#include "velt/text_encodings.h"

namespace velt {

namespace {

using plat::keychain::Attributes;
using plat::keychain::ItemClass;

// Never destroyed: the credentials' queue may still read the keychain while the process exits.
struct State {
    // Guards sharedName and keychain only; keychain calls run after the lock is released, on the
    // shared_ptr copy.
    std::mutex mutex;
    std::string sharedName = kDefaultKeychainSharedAccessName;
    std::shared_ptr<plat::Keychain> keychain;
};
State& state() {
    static State* const instance = new State;
    return *instance;
}

// A nullopt group leaves the query unrestricted to one access group; the non-shared reads, find()
// and erase() rely on that to reach the account wherever it is.
Attributes account(const std::string& key, std::optional<std::string> group = std::nullopt) {
    Attributes a;
    a.itemClass = ItemClass::GenericPassword;
    a.account = key;
    a.accessGroup = std::move(group);
    return a;
}

}  // namespace

std::string SimpleKeychain::keychainSharedAccessName() {
    std::lock_guard lock(state().mutex);
    return state().sharedName;
}

void SimpleKeychain::setKeychainSharedAccessName(std::string name) {
    std::lock_guard lock(state().mutex);
    state().sharedName = std::move(name);
}

// The group list is fixed at construction, so a later setKeychainSharedAccessName changes the
// group that shared reads and writes name but not the keychain's list, unless setKeychain replaces
// the keychain.
std::shared_ptr<plat::Keychain> SimpleKeychain::keychain() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.keychain) {
        // An empty bundle identifier still yields an own group, so the default keychain always
        // lists two groups: the program's own first, then the shared name.
        const std::string& identifier = plat::Bundle::main().identifier;
        s.keychain = std::make_shared<plat::Keychain>(
            plat::keychain::makeSecretServiceStore(),
            std::vector<std::string>{
                "ZR8KT3XW5P." + (identifier.empty() ? std::string("com.orvale.velt") : identifier),
                s.sharedName});
    }
    return s.keychain;
}

void SimpleKeychain::setKeychain(std::shared_ptr<plat::Keychain> keychain) {
    std::lock_guard lock(state().mutex);
    state().keychain = std::move(keychain);
}

plat::keychain::Status SimpleKeychain::write(const Data& data, const std::string& key,
                                             std::optional<Accessible> accessible,
                                             bool fromSharedKeychain) {
    auto chain = keychain();
    // A non-shared write targets accessGroups().front(), the program's own group in the default
    // keychain.
    const std::string group =
        fromSharedKeychain ? keychainSharedAccessName() : chain->accessGroups().front();
    // Write the new item first: in place when the group holds one, else as a new item.
    plat::keychain::Status status = chain->update(account(key, group), data, accessible);
    if (status == plat::keychain::errSecItemNotFound) {
        Attributes item = account(key, group);
        item.accessible = accessible;
        status = chain->add(item, data);
    }
    if (status != plat::keychain::errSecSuccess) {
        return status;
    }
    // Then the account's copies in the other groups.
    for (const std::string& other : chain->accessGroups()) {
        if (other != group) {
            const auto removed = chain->remove(account(key, other));
            if (removed != plat::keychain::errSecSuccess &&
                removed != plat::keychain::errSecItemNotFound) {
                return removed;
            }
        }
    }
    return plat::keychain::errSecSuccess;
}

plat::keychain::Status SimpleKeychain::read(const std::string& key, bool fromSharedKeychain,
                                            Data* out) {
    std::vector<plat::keychain::Item> items;
    const auto query = fromSharedKeychain ? account(key, keychainSharedAccessName()) : account(key);
    // A limit of 1 returns a single match even if a write cut short left copies in several groups;
    // which one comes back is up to the keychain.
    const auto status = keychain()->copyMatching(query, &items, 1);
    if (status == plat::keychain::errSecSuccess) {
        *out = std::move(items.front().data);
    }
    return status;
}

std::vector<plat::keychain::Status> SimpleKeychain::readEach(
    const std::vector<std::pair<std::string, bool>>& keys, std::vector<Data>* out) {
    std::vector<Attributes> queries;
    for (const auto& [key, fromSharedKeychain] : keys) {
        queries.push_back(fromSharedKeychain ? account(key, keychainSharedAccessName())
                                             : account(key));
    }
    std::vector<std::vector<plat::keychain::Item>> items;
    // One keychain round for all queries; the statuses come back in the order of `keys`.
    auto statuses = keychain()->copyMatchingEach(queries, &items, 1);
    // Sized before filling, so every key has an entry, empty when its status is not errSecSuccess.
    out->assign(keys.size(), {});
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (statuses[i] == plat::keychain::errSecSuccess) {
            (*out)[i] = std::move(items[i].front().data);
        }
    }
    return statuses;
}

plat::keychain::Status SimpleKeychain::find(const std::string& key, bool fromSharedKeychain) {
    return keychain()->contains(fromSharedKeychain ? account(key, keychainSharedAccessName())
                                                   : account(key));
}

plat::keychain::Status SimpleKeychain::erase(const std::string& key) {
    return keychain()->remove(account(key));
}

bool SimpleKeychain::saveData(const Data& data, const std::string& key,
                              std::optional<Accessible> accessible, bool fromSharedKeychain) {
    return write(data, key, accessible, fromSharedKeychain) == plat::keychain::errSecSuccess;
}

std::optional<SimpleKeychain::Data> SimpleKeychain::loadData(const std::string& key,
                                                             bool fromSharedKeychain) {
    Data data;
    if (read(key, fromSharedKeychain, &data) != plat::keychain::errSecSuccess) {
        return std::nullopt;
    }
    return data;
}

std::vector<std::optional<SimpleKeychain::Data>> SimpleKeychain::loadDataEach(
    const std::vector<std::string>& keys, bool fromSharedKeychain) {
    std::vector<std::pair<std::string, bool>> lookups;
    for (const auto& key : keys) {
        lookups.emplace_back(key, fromSharedKeychain);
    }
    std::vector<Data> read;
    const auto statuses = readEach(lookups, &read);
    std::vector<std::optional<Data>> data(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (statuses[i] == plat::keychain::errSecSuccess) {
            data[i] = std::move(read[i]);
        }
    }
    return data;
}

bool SimpleKeychain::removeData(const std::string& key) {
    return erase(key) == plat::keychain::errSecSuccess;
}

bool SimpleKeychain::save(const std::string& value, const std::string& key,
                          std::optional<Accessible> accessible, bool fromSharedKeychain) {
    return saveData(Data(value.begin(), value.end()), key, accessible, fromSharedKeychain);
}

std::optional<std::string> SimpleKeychain::load(const std::string& key, bool fromSharedKeyChain) {
    const auto data = loadData(key, fromSharedKeyChain);
    if (!data) {
        return std::nullopt;
    }
    return stringWithData(*data, StringEncoding::UTF8);
}

bool SimpleKeychain::remove(const std::string& key) {
    return removeData(key);
}

bool SimpleKeychain::saveBool(bool value, const std::string& key,
                              std::optional<Accessible> accessible) {
    // Always written to the program's own group; loadBool reads without the shared flag, so it
    // finds the item in any reachable group.
    return save(value ? "true" : "false", key, accessible, false);
}

bool SimpleKeychain::loadBool(const std::string& key) {
    // A missing item, a read failure, non-UTF-8 bytes and any text other than "true" all give
    // false, so false does not tell absence from a stored "false".
    return load(key, false) == "true";
}

bool SimpleKeychain::removeBool(const std::string& key) {
    return remove(key);
}

}  // namespace velt
