/*
 * Keeps two dictionaries under one mutex: a persistent one, loaded by the constructor and written
 * to its file after each change, and a registered one held in memory. Lookups prefer the
 * persistent value. Each mutator compares the effective value before and after while holding the
 * lock, writes the file, and records the changes. It notifies observers only after the lock is
 * released, so observers may call back into the object.
 */
#include "plat/user_defaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "plat/bundle.h"
#include "plat/paths.h"
#include "plat/unique_fd.h"

namespace plat {

UserDefaults& UserDefaults::standardUserDefaults() {
    // The instance is created once (a function-local static initialises safely across threads) and
    // never deleted, so it stays usable during static destruction.
    static UserDefaults* const defaults = [] {
        const char* config = std::getenv("XDG_CONFIG_HOME");
        // XDG_CONFIG_HOME is used only when it is an absolute path; otherwise the folder is
        // ~/.config, and an empty bundle identifier gives the folder name "default".
        const std::string base =
            config != nullptr && *config == '/' ? std::string(config) : Paths::home() + "/.config";
        const std::string& identifier = Bundle::main().identifier;
        const std::string folder = base + "/" + (identifier.empty() ? "default" : identifier);
        Paths::createDirectories(folder);
        return new UserDefaults(folder + "/defaults.json");
    }();
    return *defaults;
}

UserDefaults::UserDefaults(std::optional<std::string> path) : path_(std::move(path)) {
    if (!path_) {
        return;
    }
    // A missing or unreadable file gives empty text, and text that is not a JSON object leaves the
    // persistent domain empty rather than failing.
    std::ifstream in(*path_);
    std::stringstream text;
    text << in.rdbuf();
    if (auto value = fromJson(text.str()); value && value->asDict()) {
        persistent_ = *value->asDict();
    }
}

std::optional<Value> UserDefaults::objectForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return objectForKeyLocked(key);
}

std::optional<Value> UserDefaults::objectForKeyLocked(std::string_view key) const {
    if (auto it = persistent_.find(key); it != persistent_.end()) {
        return it->second;
    }
    if (auto it = registered_.find(key); it != registered_.end()) {
        return it->second;
    }
    return std::nullopt;
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
    const auto value = objectForKey(key);
    return value && value->asString() ? std::optional(*value->asString()) : std::nullopt;
}

void UserDefaults::setObject(Value value, std::string key) {
    std::vector<std::pair<std::string, std::optional<Value>>> changes;
    {
        std::lock_guard lock(mutex_);
        // Compares with the effective value, so overriding a registered value with the same value
        // notifies nobody; the file is still rewritten, and its write result is ignored.
        if (objectForKeyLocked(key) != value) {
            changes.emplace_back(key, value);
        }
        persistent_.insert_or_assign(std::move(key), std::move(value));
        writeLocked();
    }
    notify(changes);
}

void UserDefaults::removeObjectForKey(std::string_view key) {
    std::vector<std::pair<std::string, std::optional<Value>>> changes;
    {
        std::lock_guard lock(mutex_);
        auto it = persistent_.find(key);
        if (it == persistent_.end()) {
            // A key with no persistent value changes nothing, so the file is not written and
            // nobody is notified.
            return;
        }
        const Value old = std::move(it->second);
        persistent_.erase(it);
        writeLocked();
        // After removal the registered value, if any, shows through; observers get it, or nullopt,
        // only when it differs from the removed value.
        if (auto now = objectForKeyLocked(key); now != old) {
            changes.emplace_back(std::string(key), std::move(now));
        }
    }
    notify(changes);
}

void UserDefaults::registerDefaults(const Value::Dict& defaults) {
    std::vector<std::pair<std::string, std::optional<Value>>> changes;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, value] : defaults) {
            // A key that has a persistent value is shadowed, so registering it cannot change what
            // readers see; it is stored anyway for when the persistent value is removed.
            if (!persistent_.contains(key) && objectForKeyLocked(key) != value) {
                changes.emplace_back(key, value);
            }
            registered_.insert_or_assign(key, value);
        }
    }
    notify(changes);
}

ObserverToken UserDefaults::addObserver(std::string key, Observer observer) {
    return observers_.add(std::move(key), std::move(observer));
}

void UserDefaults::notify(
    const std::vector<std::pair<std::string, std::optional<Value>>>& changes) {
    for (const auto& [key, value] : changes) {
        // The key serves both as the observer list's key and as the first argument handed to the
        // observer.
        observers_.notify(key, key, value);
    }
}

bool UserDefaults::synchronize() {
    std::lock_guard lock(mutex_);
    return writeLocked();
}

bool UserDefaults::writeLocked() {
    if (!path_) {
        return true;
    }
    // The whole persistent domain is written each time; with no path it lives in memory only and
    // counts as written.
    const std::string text = toJson(Value(persistent_));
    const std::string temporary = *path_ + ".tmp";
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) {
        return false;
    }
    // A single write must store the whole text; a short write counts as failure, and the temporary
    // file is removed before the old file could be replaced.
    const bool written =
        ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!fd.close() || !written || std::rename(temporary.c_str(), path_->c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace plat
