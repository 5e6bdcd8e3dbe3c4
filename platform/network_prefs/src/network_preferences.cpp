/*
 * Implements the network preferences handle: loading and checking the root-owned JSON file,
 * editing services and sets in memory, committing, and applying the current set to the
 * configuration store. Every read of the file goes through loadRootFile, which checks ownership,
 * mode and size before parsing the JSON. It then goes through parse, which checks the whole
 * document before any of it is kept; a failure at either step goes to refuse. The editing methods
 * change only contents_, and commit writes them out. apply ignores contents_, reads the file again
 * and reconciles the store against its own record of earlier writes in the applied-state file.
 */
#include "plat/network_preferences.h"

#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <variant>

#include "plat/file_io.h"
#include "plat/interface_name.h"
#include "plat/network_state_feeder.h"
#include "plat/paths.h"
#include "plat/sc_schema.h"
#include "plat/system_log.h"
#include "plat/unique_fd.h"

namespace plat {

namespace {

// The only document version parse accepts, and the one document() writes.
constexpr std::int64_t kVersion = 1;
constexpr off_t kMaxFileSize = 1024 * 1024;
// Upper bound on ids and entity names, which become parts of store keys.
constexpr std::size_t kMaxIDLength = 64;
// Limits passed to fromJson for both the preferences file and the applied-state record.
const JsonLimits kJsonLimits{100'000, 32};

void logError(const std::string& text) {
    SystemLog::Handle("com.orvale.velt.netprefs", "velt").log(LogType::Error, text);
}

// Builds an upper-case UUID text from 16 random bytes; getrandom is called up to 16 times so that
// short reads still fill the buffer.
std::string randomUUID() {
    unsigned char bytes[16] = {};
    std::size_t have = 0;
    for (int tries = 0; have < sizeof bytes && tries < 16; ++tries) {
        const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
        if (n > 0)
            have += static_cast<std::size_t>(n);
    }
    // Sets the version and variant bits of a random (version 4) UUID.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // Dashes go before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 digit groups, 36 characters in
    // all.
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

// Ids are ours (UUIDs) or a person's; they become parts of store keys, so they are kept to
// letters, digits and "-".
bool isValidID(std::string_view id) {
    return !id.empty() && id.size() <= kMaxIDLength &&
           std::all_of(id.begin(), id.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

// Entity names are letters and digits only, with no dash. The Interface entity name is refused, by
// parse and setServiceEntity alike.
bool isValidEntityName(std::string_view name) {
    return !name.empty() && name.size() <= kMaxIDLength &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c); }) &&
           name != kSCEntNetInterface;
}

struct Missing {};
struct Refused {
    std::string reason;
};
using Loaded = std::variant<Missing, Refused, Value>;

// A small root-owned JSON file, checked before it is parsed: a regular file (links are not
// followed), owned by root, writable by root alone, at most 1 MiB.
Loaded loadRootFile(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link as the last component. O_NONBLOCK keeps open from waiting
    // on a FIFO, which the regular-file check below then refuses.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // Only a missing file counts as Missing; every other open error is a refusal.
        if (errno == ENOENT)
            return Missing{};
        return Refused{std::string("cannot be opened: ") + std::strerror(errno)};
    }
    struct stat status {};
    // The checks run on the opened descriptor, so they describe the same file that is read below.
    if (::fstat(fd.get(), &status) != 0)
        return Refused{std::string("cannot be examined: ") + std::strerror(errno)};
    if (!S_ISREG(status.st_mode))
        return Refused{"is not a regular file"};
    if (status.st_uid != 0)
        return Refused{"is owned by uid " + std::to_string(status.st_uid) + ", not root"};
    if (status.st_mode & (S_IWGRP | S_IWOTH))
        return Refused{"is writable by others than root"};
    if (status.st_size > kMaxFileSize)
        return Refused{"is larger than 1 MiB"};
    auto text = readDescriptor(fd.get());
    if (!text)
        return Refused{std::string("cannot be read: ") + std::strerror(errno)};
    // The size is checked again after reading, since the file can grow between fstat and the read.
    if (text->size() > static_cast<std::size_t>(kMaxFileSize))
        return Refused{"is larger than 1 MiB"};
    std::string error;
    auto value = fromJson(*text, &error, kJsonLimits);
    if (!value)
        return Refused{"is not JSON: " + error};
    return std::move(*value);
}

// Logs the refusal and moves the file aside where this process may, so that the next commit
// starts a new one and the refused text is kept for a person to look at.
void refuse(const std::string& path, const std::string& reason) {
    std::string text = path + " refused: it " + reason;
    // The aside name ends in the current time in whole seconds. When rename fails, as it does
    // without the rights to do so, the file stays in place and only the log line is written.
    const std::string aside = path + ".refused-" + std::to_string(std::time(nullptr));
    if (::rename(path.c_str(), aside.c_str()) == 0)
        text += "; moved to " + aside;
    logError(text);
}

// Null when the key is missing or its value is not a string.
const std::string* stringMember(const Value::Dict& dict, const char* key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : it->second.asString();
}

// A missing key gives an empty list, so a set without Services or ServiceOrder is accepted. A
// value that is not an array, or any item that is not a valid id, rejects the whole list.
std::optional<std::vector<std::string>> idList(const Value::Dict& dict, const char* key) {
    auto it = dict.find(key);
    if (it == dict.end())
        return std::vector<std::string>{};
    const auto* array = it->second.asArray();
    if (!array)
        return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& item : *array) {
        if (!item.asString() || !isValidID(*item.asString()))
            return std::nullopt;
        ids.push_back(*item.asString());
    }
    return ids;
}

template <typename T>
auto findByID(T& list, std::string_view id) {
    return std::find_if(list.begin(), list.end(),
                        [&](const auto& entry) { return entry.first == id; });
}

// Builds the key from the schema's Setup domain, Network and Service components, the store's
// service id and the entity name, joined by "/".
std::string serviceEntityKey(const std::string& storeServiceID, const std::string& entity) {
    return std::string(kSCDynamicStoreDomainSetup) + "/" + std::string(kSCCompNetwork) + "/" +
           std::string(kSCCompService) + "/" + storeServiceID + "/" + entity;
}

// What apply() wrote: key -> {"Value": what it wrote, "Before": what was there, absent when
// nothing}.
struct AppliedEntry {
    Value value;
    std::optional<Value> before;
};
using AppliedState = std::map<std::string, AppliedEntry>;

// A missing or unusable record gives an empty state, so the next apply treats every desired key as
// new; a refused record is also moved aside. Entries without a Value or with an invalid key are
// skipped.
AppliedState readAppliedState(const std::string& path) {
    AppliedState state;
    auto loaded = loadRootFile(path);
    if (auto* refused = std::get_if<Refused>(&loaded)) {
        refuse(path, refused->reason);
        return state;
    }
    const Value* document = std::get_if<Value>(&loaded);
    const Value* keys = document ? document->find("Keys") : nullptr;
    if (!keys || !keys->asDict())
        return state;
    for (const auto& [key, entry] : *keys->asDict()) {
        const Value* value = entry.find("Value");
        if (!value || !DynamicStore::isValidKey(key))
            continue;
        const Value* before = entry.find("Before");
        state[key] = AppliedEntry{*value, before ? std::optional<Value>(*before) : std::nullopt};
    }
    return state;
}

// Before is written only when something was there; its absence makes a later put-back remove the
// key. Mode 0600 keeps the record readable by root only.
bool writeAppliedState(const std::string& path, const AppliedState& state) {
    Value::Dict keys;
    for (const auto& [key, entry] : state) {
        Value::Dict item{{"Value", entry.value}};
        if (entry.before)
            item["Before"] = *entry.before;
        keys[key] = Value(std::move(item));
    }
    return writeFileAtomically(path, toJson(Value(Value::Dict{{"Keys", Value(std::move(keys))}})),
                               0600, true);
}

}  // namespace

// Interfaces.

std::vector<NetworkInterfaceRef> copyAllNetworkInterfaces() {
    std::vector<NetworkInterfaceRef> interfaces;
    auto state = readKernelNetworkState();
    if (!state)
        return interfaces;
    for (const auto& link : state->links) {
        // Loopback is skipped whether the kernel reports it by hardware type or by flag.
        if (link.hardwareType == ARPHRD_LOOPBACK || (link.flags & IFF_LOOPBACK))
            continue;
        interfaces.push_back(std::make_shared<const NetworkInterface>(
            NetworkInterface{link.name, link.index, link.hardwareType}));
    }
    return interfaces;
}

NetworkInterfaceRef createNetworkInterface(std::string_view bsdName) {
    for (auto& interface : copyAllNetworkInterfaces()) {
        if (interface->bsdName == bsdName)
            return interface;
    }
    return nullptr;
}

bool forceNetworkInterfaceConfigurationRefresh(const NetworkInterface& interface,
                                               const DynamicStoreOptions& storeOptions) {
    // Refuses an interface the kernel no longer lists; the refresh that follows is not given the
    // interface.
    if (!createNetworkInterface(interface.bsdName))
        return false;
    DynamicStore store("NetworkPreferences", {}, storeOptions);
    NetworkStateFeeder feeder(store);
    return feeder.refresh().has_value();
}

// The handle.

std::string NetworkPreferences::systemPreferencesPath() {
    return Paths::system("/var/lib/velt/NetworkPreferences.json");
}

NetworkPreferences::NetworkPreferences(std::string name, std::string path,
                                       std::shared_ptr<const Authorization> authorization,
                                       Options options)
    : name_(std::move(name)),
      path_(std::move(path)),
      authorization_(std::move(authorization)),
      options_(std::move(options)) {}

NetworkPreferencesRef NetworkPreferences::create(std::string name,
                                                 const std::optional<std::string>& prefsID,
                                                 std::shared_ptr<const Authorization> authorization,
                                                 Options options) {
    std::string path = systemPreferencesPath();
    if (prefsID) {
        // A prefsID must be absolute; Paths::system then places it under the system root prefix.
        if (prefsID->empty() || prefsID->front() != '/')
            return nullptr;
        path = Paths::system(*prefsID);
    }
    if (options.appliedStateFile.empty())
        options.appliedStateFile = Paths::system("/run/velt/netprefs-applied.json");
    NetworkPreferencesRef preferences(new NetworkPreferences(
        std::move(name), std::move(path), std::move(authorization), std::move(options)));
    // A missing file leaves contents_ empty without logging. A refused or unparsable one is logged
    // and moved aside, and contents_ stays empty too, so a later commit starts a new file.
    auto loaded = loadRootFile(preferences->path_);
    if (auto* refused = std::get_if<Refused>(&loaded)) {
        refuse(preferences->path_, refused->reason);
    } else if (auto* document = std::get_if<Value>(&loaded)) {
        std::string error;
        if (auto contents = parse(*document, &error))
            preferences->contents_ = std::move(*contents);
        else
            refuse(preferences->path_, error);
    }
    return preferences;
}

std::optional<NetworkPreferences::Contents> NetworkPreferences::parse(const Value& document,
                                                                      std::string* error) {
    // Keeps only the first problem found; a null error pointer just drops the reason.
    auto fail = [&](std::string why) -> std::optional<Contents> {
        if (error)
            *error = std::move(why);
        return std::nullopt;
    };
    const auto* top = document.asDict();
    if (!top)
        return fail("is not a JSON object");
    const Value* version = document.find("Version");
    // Any Version but 1 refuses the whole document.
    if (!version || version->intValue() != kVersion)
        return fail("has no Version 1");

    Contents contents;
    if (const Value* services = document.find("Services")) {
        if (!services->asArray())
            return fail("has Services that are not a list");
        for (const auto& item : *services->asArray()) {
            const auto* dict = item.asDict();
            const std::string* id = dict ? stringMember(*dict, "ID") : nullptr;
            if (!id || !isValidID(*id))
                return fail("has a service without a valid ID");
            // A duplicate id refuses the document rather than keeping one of the two.
            if (findByID(contents.services, *id) != contents.services.end())
                return fail("has the service " + *id + " twice");
            Service service;
            if (const std::string* name = stringMember(*dict, "Name"))
                service.name = *name;
            if (const Value* enabled = item.find("Enabled")) {
                if (!enabled->asBool())
                    return fail("has a service " + *id + " whose Enabled is not true or false");
                service.enabled = *enabled->asBool();
            }
            // Only DeviceName is read from Interface; index and type stay 0, as createService also
            // stores them.
            const Value* interface = item.find("Interface");
            const Value* device = interface ? interface->find("DeviceName") : nullptr;
            if (!device || !device->asString() || !isValidInterfaceName(*device->asString()))
                return fail("has a service " + *id + " without a valid interface");
            service.interface.bsdName = *device->asString();
            if (const Value* entities = item.find("Entities")) {
                if (!entities->asDict())
                    return fail("has a service " + *id + " whose Entities are not an object");
                for (const auto& [entity, value] : *entities->asDict()) {
                    // Each entity needs a valid name and an object value; one bad entity refuses
                    // the document.
                    if (!isValidEntityName(entity) || !value.asDict())
                        return fail("has a service " + *id + " with a bad entity " + entity);
                }
                service.entities = *entities->asDict();
            }
            contents.services.emplace_back(*id, std::move(service));
        }
    }
    if (const Value* sets = document.find("Sets")) {
        if (!sets->asArray())
            return fail("has Sets that are not a list");
        for (const auto& item : *sets->asArray()) {
            const auto* dict = item.asDict();
            const std::string* id = dict ? stringMember(*dict, "ID") : nullptr;
            if (!id || !isValidID(*id))
                return fail("has a set without a valid ID");
            if (findByID(contents.sets, *id) != contents.sets.end())
                return fail("has the set " + *id + " twice");
            Set set;
            if (const std::string* name = stringMember(*dict, "Name"))
                set.name = *name;
            // ServiceOrder may name services that are not members, and apply ignores those
            // entries; only Services must name known services without repeats.
            auto members = idList(*dict, "Services");
            auto order = idList(*dict, "ServiceOrder");
            if (!members || !order)
                return fail("has a set " + *id + " with a bad service list");
            for (std::size_t i = 0; i < members->size(); ++i) {
                const auto& member = (*members)[i];
                if (findByID(contents.services, member) == contents.services.end())
                    return fail("has a set " + *id + " with the unknown service " + member);
                // Searches only the entries before i, so the second occurrence of a repeated
                // member is the one reported.
                if (std::find(members->begin(), members->begin() + static_cast<long>(i), member) !=
                    members->begin() + static_cast<long>(i))
                    return fail("has a set " + *id + " with the service " + member + " twice");
            }
            set.services = std::move(*members);
            set.serviceOrder = std::move(*order);
            contents.sets.emplace_back(*id, std::move(set));
        }
    }
    // CurrentSet must name a set parsed above; apply relies on this when it looks the set up
    // without checking.
    if (const Value* current = document.find("CurrentSet")) {
        if (!current->asString() ||
            findByID(contents.sets, *current->asString()) == contents.sets.end())
            return fail("names a current set it does not have");
        contents.currentSet = *current->asString();
    }
    return contents;
}

// Writes every field, defaults included (empty names, Enabled, empty Entities), so nothing is left
// for parse to assume.
Value NetworkPreferences::document() const {
    Value::Array services;
    for (const auto& [id, service] : contents_.services) {
        services.emplace_back(Value::Dict{
            {"ID", Value(id)},
            {"Name", Value(service.name)},
            {"Enabled", Value(service.enabled)},
            {"Interface", Value(Value::Dict{{"DeviceName", Value(service.interface.bsdName)}})},
            {"Entities", Value(service.entities)}});
    }
    Value::Array sets;
    for (const auto& [id, set] : contents_.sets) {
        sets.emplace_back(
            Value::Dict{{"ID", Value(id)},
                        {"Name", Value(set.name)},
                        {"Services", Value(Value::Array(set.services.begin(), set.services.end()))},
                        {"ServiceOrder",
                         Value(Value::Array(set.serviceOrder.begin(), set.serviceOrder.end()))}});
    }
    Value::Dict document{{"Version", Value(kVersion)},
                         {"Services", Value(std::move(services))},
                         {"Sets", Value(std::move(sets))}};
    if (contents_.currentSet)
        document["CurrentSet"] = Value(*contents_.currentSet);
    return Value(std::move(document));
}

bool NetworkPreferences::commit() {
    // Creates the parent folder first. writeFileAtomically then writes the file with mode 0644
    // through a temporary file and rename, so a reader sees either the old or the new document
    // whole.
    const auto slash = path_.rfind('/');
    if (slash != std::string::npos && !Paths::createDirectories(path_.substr(0, slash)))
        return false;
    return writeFileAtomically(path_, toJson(document()), 0644, true);
}

bool NetworkPreferences::apply() {
    // Reads the file rather than contents_, so this handle's uncommitted edits are not applied.
    auto loaded = loadRootFile(path_);
    if (std::holds_alternative<Missing>(loaded))
        return false;
    if (auto* refused = std::get_if<Refused>(&loaded)) {
        refuse(path_, refused->reason);
        return false;
    }
    std::string error;
    auto committed = parse(std::get<Value>(loaded), &error);
    if (!committed) {
        refuse(path_, error);
        return false;
    }

    // What the committed current set asks of the store.
    std::map<std::string, Value> desired;
    // With no current set, desired stays empty, and the loop over previous entries below puts back
    // everything earlier applies wrote.
    if (committed->currentSet) {
        const Set& set = findByID(committed->sets, *committed->currentSet)->second;
        std::vector<std::string> order;
        // Example: ServiceOrder [B, X, A] and Services [A, B, C] give order [B, A, C]. X is not a
        // member and is dropped, and C, missing from the order, is appended in membership order.
        for (const auto& id : set.serviceOrder) {
            if (std::find(set.services.begin(), set.services.end(), id) != set.services.end() &&
                std::find(order.begin(), order.end(), id) == order.end())
                order.push_back(id);
        }
        for (const auto& id : set.services) {
            if (std::find(order.begin(), order.end(), id) == order.end())
                order.push_back(id);
        }
        std::vector<std::string> claimed;
        for (const auto& id : order) {
            // Lookup without checking is safe here because parse refuses a set whose members are
            // not known services.
            const Service& service = findByID(committed->services, id)->second;
            const std::string& ifname = service.interface.bsdName;
            // A disabled service is skipped without claiming its interface, so a later enabled
            // service of the same interface can stand for it. Of two enabled services on one
            // interface, the first in order wins.
            if (!service.enabled ||
                std::find(claimed.begin(), claimed.end(), ifname) != claimed.end())
                continue;
            claimed.push_back(ifname);
            // Entities go under the state daemon's id for the interface, not under the
            // preferences' service id.
            const std::string storeID = NetworkStateFeeder::serviceIDForInterface(ifname);
            for (const auto& [entity, value] : service.entities)
                desired[serviceEntityKey(storeID, entity)] = value;
        }
    }

    // One apply at a time on the machine: each reads what the one before wrote.
    const std::string& statePath = options_.appliedStateFile;
    const auto slash = statePath.rfind('/');
    if (slash != std::string::npos && !Paths::createDirectories(statePath.substr(0, slash)))
        return false;
    // The lock file sits beside the record, and flock blocks until any other apply finishes. The
    // lock is released when the descriptor closes on return.
    UniqueFd lock(
        ::open((statePath + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0)
        return false;

    DynamicStore store(name_, {}, options_.store);
    const AppliedState previous = readAppliedState(options_.appliedStateFile);
    AppliedState next;
    AppliedState intent;  // next, plus what is being put back: enough to finish after a crash
    struct Change {
        std::string key;
        std::optional<Value> value;  // nullopt: remove
    };
    std::vector<Change> changes;
    // Example: key K is desired as V. With no earlier record and the store already holding V, K is
    // skipped and never restored. With the store holding W, the record gets {V, before W} and V is
    // written.
    for (const auto& [key, value] : desired) {
        const auto current = store.copyValue(key);
        auto earlier = previous.find(key);
        if (earlier == previous.end() && current == value)
            continue;  // already so, and not by us: nothing to change or to put back later
        // When an earlier apply recorded K, its Before is kept instead of the current value, which
        // is that earlier apply's own write, so the value from before any apply survives repeated
        // applies.
        AppliedEntry entry{value, earlier != previous.end() ? earlier->second.before : current};
        next[key] = entry;
        intent[key] = entry;
        if (current != value)
            changes.push_back({key, value});
    }
    // A key applied before but no longer desired is put back only while the store still holds what
    // was applied; a nullopt Before removes the key.
    for (const auto& [key, entry] : previous) {
        if (desired.count(key))
            continue;
        if (store.copyValue(key) != std::optional<Value>(entry.value))
            continue;  // someone else has written it since: theirs now
        intent[key] = entry;
        changes.push_back({key, entry.before});
    }

    // The intent record is written before any store change, so a crash midway still records both
    // the new writes and the pending put-backs. If a store write fails, apply returns false and
    // intent remains the record.
    if (!writeAppliedState(options_.appliedStateFile, intent))
        return false;
    for (const auto& change : changes) {
        const bool done = change.value ? store.setValue(change.key, *change.value)
                                       : store.removeValue(change.key);
        if (!done)
            return false;
    }
    // After every change succeeds, next replaces intent, dropping the keys that were put back.
    return writeAppliedState(options_.appliedStateFile, next);
}

// Services.

NetworkPreferences::Service* NetworkPreferences::findService(std::string_view id) {
    auto it = findByID(contents_.services, id);
    return it == contents_.services.end() ? nullptr : &it->second;
}
const NetworkPreferences::Service* NetworkPreferences::findService(std::string_view id) const {
    auto it = findByID(contents_.services, id);
    return it == contents_.services.end() ? nullptr : &it->second;
}
NetworkPreferences::Set* NetworkPreferences::findSet(std::string_view id) {
    auto it = findByID(contents_.sets, id);
    return it == contents_.sets.end() ? nullptr : &it->second;
}
const NetworkPreferences::Set* NetworkPreferences::findSet(std::string_view id) const {
    auto it = findByID(contents_.sets, id);
    return it == contents_.sets.end() ? nullptr : &it->second;
}

std::vector<NetworkServiceRef> NetworkPreferences::services() {
    std::vector<NetworkServiceRef> refs;
    for (const auto& entry : contents_.services)
        refs.push_back({shared_from_this(), entry.first});
    return refs;
}

std::optional<NetworkServiceRef> NetworkPreferences::service(std::string_view id) {
    if (!findService(id))
        return std::nullopt;
    return NetworkServiceRef{shared_from_this(), std::string(id)};
}

// The new service belongs to no set, so apply uses it only after addServiceToSet. Index and type
// are cleared because the file records only the name.
NetworkServiceRef NetworkPreferences::createService(const NetworkInterface& interface) {
    Service service;
    service.name = interface.bsdName;
    service.interface = NetworkInterface{interface.bsdName, 0, 0};
    std::string id = randomUUID();
    contents_.services.emplace_back(id, std::move(service));
    return {shared_from_this(), std::move(id)};
}

bool NetworkPreferences::removeService(std::string_view id) {
    auto it = findByID(contents_.services, id);
    if (it == contents_.services.end())
        return false;
    // The service is also removed from every set's members and order, keeping the rule parse
    // enforces that set members are known services.
    for (auto& [setID, set] : contents_.sets) {
        std::erase(set.services, id);
        std::erase(set.serviceOrder, id);
    }
    contents_.services.erase(it);
    return true;
}

std::optional<std::string> NetworkPreferences::serviceName(std::string_view id) const {
    const Service* service = findService(id);
    return service ? std::optional<std::string>(service->name) : std::nullopt;
}

bool NetworkPreferences::setServiceName(std::string_view id, std::string name) {
    Service* service = findService(id);
    if (service)
        service->name = std::move(name);
    return service != nullptr;
}

std::optional<bool> NetworkPreferences::serviceEnabled(std::string_view id) const {
    const Service* service = findService(id);
    return service ? std::optional<bool>(service->enabled) : std::nullopt;
}

bool NetworkPreferences::setServiceEnabled(std::string_view id, bool enabled) {
    Service* service = findService(id);
    if (service)
        service->enabled = enabled;
    return service != nullptr;
}

std::optional<NetworkInterface> NetworkPreferences::serviceInterface(std::string_view id) const {
    const Service* service = findService(id);
    return service ? std::optional<NetworkInterface>(service->interface) : std::nullopt;
}

std::optional<Value::Dict> NetworkPreferences::serviceEntity(std::string_view id,
                                                             std::string_view entity) const {
    const Service* service = findService(id);
    if (!service)
        return std::nullopt;
    auto it = service->entities.find(std::string(entity));
    // An entity whose value is not an object reads as absent.
    if (it == service->entities.end() || !it->second.asDict())
        return std::nullopt;
    return *it->second.asDict();
}

bool NetworkPreferences::setServiceEntity(std::string_view id, std::string_view entity,
                                          std::optional<Value::Dict> value) {
    Service* service = findService(id);
    if (!service || !isValidEntityName(entity))
        return false;
    if (value)
        service->entities[std::string(entity)] = Value(std::move(*value));
    else
        service->entities.erase(std::string(entity));
    return true;
}

bool NetworkPreferences::establishServiceDefaultConfiguration(std::string_view id) {
    Service* service = findService(id);
    if (!service)
        return false;
    // Only IPv4 and IPv6 are overwritten; other entities, proxies among them, are left as they
    // are.
    service->entities[std::string(kSCEntNetIPv4)] =
        Value(Value::Dict{{"ConfigMethod", Value("DHCP")}});
    service->entities[std::string(kSCEntNetIPv6)] =
        Value(Value::Dict{{std::string(kSCPropNetIPv6ConfigMethod), Value("Automatic")}});
    return true;
}

// Sets.

std::vector<NetworkSetRef> NetworkPreferences::sets() {
    std::vector<NetworkSetRef> refs;
    for (const auto& entry : contents_.sets)
        refs.push_back({shared_from_this(), entry.first});
    return refs;
}

std::optional<NetworkSetRef> NetworkPreferences::currentSet() {
    if (!contents_.currentSet)
        return std::nullopt;
    return NetworkSetRef{shared_from_this(), *contents_.currentSet};
}

NetworkSetRef NetworkPreferences::createSet(std::string name) {
    std::string id = randomUUID();
    // A new set has no services and does not become current.
    contents_.sets.emplace_back(id, Set{std::move(name), {}, {}});
    return {shared_from_this(), std::move(id)};
}

std::optional<std::string> NetworkPreferences::setName(std::string_view id) const {
    const Set* set = findSet(id);
    return set ? std::optional<std::string>(set->name) : std::nullopt;
}

bool NetworkPreferences::setSetName(std::string_view id, std::string name) {
    Set* set = findSet(id);
    if (set)
        set->name = std::move(name);
    return set != nullptr;
}

std::optional<std::vector<std::string>> NetworkPreferences::setServiceOrder(
    std::string_view id) const {
    const Set* set = findSet(id);
    return set ? std::optional<std::vector<std::string>>(set->serviceOrder) : std::nullopt;
}

bool NetworkPreferences::setSetServiceOrder(std::string_view id, std::vector<std::string> order) {
    Set* set = findSet(id);
    // Order ids only need to be well-formed, not members; apply ignores entries that are not
    // members.
    if (!set || !std::all_of(order.begin(), order.end(), isValidID))
        return false;
    set->serviceOrder = std::move(order);
    return true;
}

std::vector<NetworkServiceRef> NetworkPreferences::setServices(std::string_view id) {
    std::vector<NetworkServiceRef> refs;
    if (const Set* set = findSet(id)) {
        for (const auto& serviceID : set->services)
            refs.push_back({shared_from_this(), serviceID});
    }
    return refs;
}

bool NetworkPreferences::addServiceToSet(std::string_view setID, std::string_view serviceID) {
    Set* set = findSet(setID);
    if (!set || !findService(serviceID) ||
        std::find(set->services.begin(), set->services.end(), serviceID) != set->services.end())
        return false;
    set->services.emplace_back(serviceID);
    // A service already in the order keeps its position; otherwise it is appended.
    if (std::find(set->serviceOrder.begin(), set->serviceOrder.end(), serviceID) ==
        set->serviceOrder.end())
        set->serviceOrder.emplace_back(serviceID);
    return true;
}

bool NetworkPreferences::removeServiceFromSet(std::string_view setID, std::string_view serviceID) {
    Set* set = findSet(setID);
    // std::erase returns the count removed, so zero means the service was not a member.
    if (!set || std::erase(set->services, serviceID) == 0)
        return false;
    std::erase(set->serviceOrder, serviceID);
    return true;
}

bool NetworkPreferences::setContainsInterface(std::string_view setID,
                                              std::string_view bsdName) const {
    const Set* set = findSet(setID);
    if (!set)
        return false;
    // Only members count, disabled ones included; a service named in the order alone does not
    // count.
    return std::any_of(set->services.begin(), set->services.end(), [&](const std::string& id) {
        const Service* service = findService(id);
        return service && service->interface.bsdName == bsdName;
    });
}

bool NetworkPreferences::setCurrentSet(std::string_view id) {
    if (!findSet(id))
        return false;
    // Only contents_ changes; the machine follows after commit and apply.
    contents_.currentSet = std::string(id);
    return true;
}

}  // namespace plat
