#pragma once
// User defaults: a persistent domain of key → Value kept in a JSON file, over a registration
// domain of values registered at start-up (in memory only).
//
// The standard defaults of a program live in $XDG_CONFIG_HOME/<main bundle identifier>/
// defaults.json (mode 0600). Every change is written through at once (a temporary file renamed
// over the old one), so a crash loses nothing that was set. Thread-safe.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

  private:
    bool writeLocked();

    mutable std::mutex mutex_;
    std::optional<std::string> path_;
    Value::Dict persistent_;
    Value::Dict registered_;
};

}  // namespace plat
