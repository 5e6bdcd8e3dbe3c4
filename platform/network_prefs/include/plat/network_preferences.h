#pragma once
// The machine's persistent network preferences: network sets (locations), services and their
// interfaces, in one root-owned JSON file (see README.md beside this module for its format).
//
// A NetworkPreferences object is one handle on that file. It reads the file when it is made and
// works on its own copy; commit() writes the copy back, apply() hands what was committed to the
// configuration store: the current set's enabled services become the Setup:/Network/Service
// entities that velt-scstored applies to the machine (DNS to the resolver, IPv6 to the
// interfaces, proxies). A service's entities are published under the store's service id of its
// interface (plat::NetworkStateFeeder::serviceIDForInterface), the id the state daemon gives that
// interface, so the first enabled service of each interface in the set's service order stands for
// the interface. apply() reads the file again, so changes that were not committed never reach the
// machine. What apply() wrote, and what each key held before, is kept in a root-only file under
// /run/velt; a later apply() puts back what the new set no longer asks for, but only where a key
// still holds what apply() wrote (someone else's later value is left alone).
//
// A file that is not a regular root-owned file writable by root alone, is larger than 1 MiB, or is
// not a whole, consistent preferences document is refused: logged at error level (system log,
// subsystem "com.orvale.velt.netprefs"), moved aside to "<file>.refused-<seconds>" when the caller
// may (root), and never applied in part; a handle made over it starts empty, and apply() answers
// false and changes nothing.
//
// Services, sets and interfaces are referred to by small reference objects that keep the handle
// alive (a shared_ptr), as the wrappers of the common library hold them.
//
// Threading: a handle is used by one thread at a time; handles in several threads or processes
// see each other's changes only through commit() and a new handle. Applies are serialised on the
// machine by a lock beside the record of what was applied. Writing needs root.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/dynamic_store.h"
#include "plat/value.h"

namespace plat {

class Authorization;

// One network interface of the kernel (rtnetlink), as the preferences see it.
struct NetworkInterface {
    std::string bsdName;
    int index = 0;               // the kernel's; 0 for an interface recorded in the file only
    unsigned short arpType = 0;  // ARPHRD_*
    bool operator==(const NetworkInterface&) const = default;
};
using NetworkInterfaceRef = std::shared_ptr<const NetworkInterface>;

// Every link of the calling thread's network namespace but loopback, by index; empty when
// rtnetlink cannot be read.
std::vector<NetworkInterfaceRef> copyAllNetworkInterfaces();
// The interface of that name, or null when the kernel has none.
NetworkInterfaceRef createNetworkInterface(std::string_view bsdName);
// Reads the kernel's network state again and brings the store's State:/Network keys up to date
// now (what velt-scstored does at the kernel's next report). False when the interface is gone,
// the kernel cannot be read or the store refuses the write (not root).
bool forceNetworkInterfaceConfigurationRefresh(const NetworkInterface& interface,
                                               const DynamicStoreOptions& store = {});

class NetworkPreferences;
using NetworkPreferencesRef = std::shared_ptr<NetworkPreferences>;

struct NetworkServiceRef {
    NetworkPreferencesRef preferences;
    std::string id;
};
struct NetworkSetRef {
    NetworkPreferencesRef preferences;
    std::string id;
};

class NetworkPreferences : public std::enable_shared_from_this<NetworkPreferences> {
  public:
    struct Options {
        // The configuration store that apply() writes (tests: a folder of their own).
        DynamicStoreOptions store;
        // What apply() wrote; empty: <root>/run/velt/netprefs-applied.json.
        std::string appliedStateFile;
    };

    // <root>/var/lib/velt/NetworkPreferences.json.
    static std::string systemPreferencesPath();

    // Opens a handle named `name` on the file `prefsID` (an absolute path, behind the root
    // prefix), or on the system's network preferences without one. Null when `prefsID` is not an
    // absolute path. A missing file gives empty preferences; a refused one too (see above).
    static NetworkPreferencesRef create(std::string name,
                                        const std::optional<std::string>& prefsID = std::nullopt,
                                        std::shared_ptr<const Authorization> authorization = {},
                                        Options options = {});

    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }
    const std::shared_ptr<const Authorization>& authorization() const { return authorization_; }

    // Writes this handle's preferences to the file (temporary file, fsync, rename). False when the
    // file cannot be written.
    bool commit();
    // Hands the committed current set to the configuration store (see above). False when there is
    // no committed file, it is refused, or the store refuses a write.
    bool apply();

    // Services. Unknown ids give nullopt / false.
    std::vector<NetworkServiceRef> services();
    std::optional<NetworkServiceRef> service(std::string_view id);
    // A new service (fresh upper-case UUID id, named after the interface, enabled, no entities)
    // that belongs to no set yet.
    NetworkServiceRef createService(const NetworkInterface& interface);
    bool removeService(std::string_view id);
    std::optional<std::string> serviceName(std::string_view id) const;
    bool setServiceName(std::string_view id, std::string name);
    std::optional<bool> serviceEnabled(std::string_view id) const;
    bool setServiceEnabled(std::string_view id, bool enabled);
    // The interface recorded for the service (its "DeviceName"; index and type 0).
    std::optional<NetworkInterface> serviceInterface(std::string_view id) const;
    // One protocol entity of a service ("DNS", "IPv6", "Proxies", ...); nullopt when absent.
    std::optional<Value::Dict> serviceEntity(std::string_view id, std::string_view entity) const;
    // Sets or (nullopt) removes an entity; false for an unknown service or an entity name that is
    // not letters and digits.
    bool setServiceEntity(std::string_view id, std::string_view entity,
                          std::optional<Value::Dict> value);
    // Gives the service the entities a new service of its interface has: IPv4 by DHCP, IPv6
    // automatic, no proxies.
    bool establishServiceDefaultConfiguration(std::string_view id);

    // Sets.
    std::vector<NetworkSetRef> sets();
    std::optional<NetworkSetRef> currentSet();
    NetworkSetRef createSet(std::string name);
    std::optional<std::string> setName(std::string_view id) const;
    bool setSetName(std::string_view id, std::string name);
    std::optional<std::vector<std::string>> setServiceOrder(std::string_view id) const;
    bool setSetServiceOrder(std::string_view id, std::vector<std::string> order);
    // The set's services, in the order they were added.
    std::vector<NetworkServiceRef> setServices(std::string_view id);
    // Adds the service (and appends it to the service order); false when either is unknown or the
    // service is in the set already.
    bool addServiceToSet(std::string_view setID, std::string_view serviceID);
    bool removeServiceFromSet(std::string_view setID, std::string_view serviceID);
    bool setContainsInterface(std::string_view setID, std::string_view bsdName) const;
    bool setCurrentSet(std::string_view id);

    // The document commit() writes.
    Value document() const;

    struct Service {
        std::string name;
        bool enabled = true;
        NetworkInterface interface;
        Value::Dict entities;
    };
    struct Set {
        std::string name;
        std::vector<std::string> services;
        std::vector<std::string> serviceOrder;
    };
    struct Contents {
        std::vector<std::pair<std::string, Service>> services;  // in creation order
        std::vector<std::pair<std::string, Set>> sets;
        std::optional<std::string> currentSet;
    };
    // A whole document checked, or why it is refused.
    static std::optional<Contents> parse(const Value& document, std::string* error);

  private:
    NetworkPreferences(std::string name, std::string path,
                       std::shared_ptr<const Authorization> authorization, Options options);
    Service* findService(std::string_view id);
    const Service* findService(std::string_view id) const;
    Set* findSet(std::string_view id);
    const Set* findSet(std::string_view id) const;

    std::string name_;
    std::string path_;
    std::shared_ptr<const Authorization> authorization_;
    Options options_;
    Contents contents_;
};

}  // namespace plat
