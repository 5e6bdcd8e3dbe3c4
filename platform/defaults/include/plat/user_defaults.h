#pragma once
// User defaults: a persistent domain of key → Value kept in a JSON file, over a registration
// domain of values registered at start-up (in memory only).
//
// The standard defaults of a program live in $XDG_CONFIG_HOME/<main bundle identifier>/
// defaults.json (mode 0600). Every change is written through at once (a temporary file renamed
// over the old one), so a crash loses nothing that was set. Thread-safe.
//
// Observers of a key are called after a change of its value (the persistent value, else the
// registered one) by setObject, removeObjectForKey or registerDefaults, on the changing thread,
// with no lock held: an observer may read and change the defaults and add or remove observers.
// Setting the value a key already has calls nobody.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plat/observer_list.h"
#include "plat/value.h"

namespace plat {

class UserDefaults {
  public:
    // The program's standard defaults, made on first use.
    static UserDefaults& standardUserDefaults();

    // `path`: the file of the persistent domain (read when it exists); nullopt keeps it in memory.
    explicit UserDefaults(std::optional<std::string> path);

    // The persistent value, else the registered one.
    std::optional<Value> objectForKey(std::string_view key) const;
    std::optional<std::string> stringForKey(std::string_view key) const;
    void setObject(Value value, std::string key);
    void removeObjectForKey(std::string_view key);
    void registerDefaults(const Value::Dict& defaults);
    // Writes the persistent domain; false when the file cannot be written.
    bool synchronize();

    // `observer` gets the key and its new value (nullopt once it has none).
    using Observer = std::function<void(const std::string& key, const std::optional<Value>& value)>;
    [[nodiscard]] ObserverToken addObserver(std::string key, Observer observer);

  private:
    bool writeLocked();
    std::optional<Value> objectForKeyLocked(std::string_view key) const;
    void notify(const std::vector<std::pair<std::string, std::optional<Value>>>& changes);

    mutable std::mutex mutex_;
    std::optional<std::string> path_;
    Value::Dict persistent_;
    Value::Dict registered_;
    KeyedObserverList<const std::string&, const std::optional<Value>&> observers_;
};

}  // namespace plat
