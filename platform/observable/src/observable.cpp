/*
 * Implements the will/did bracketing, dependent-key forwarding and key-path chaining that
 * Observable declares. Each object's State holds a keyed observer list, the changes under way with
 * their nesting depth and old value, and per-affecting-key counts of observed dependents that
 * observer registration keeps up to date. willChangeValueForKey captures the old value and
 * recursively opens dependents. didChangeValueForKey closes them in reverse before announcing its
 * own key. Path observers build a Chain that watches the head key and re-attaches an observer of
 * the rest whenever head changes.
 */
#include "plat/observable.h"

#include <map>
#include <set>

namespace plat {

struct Observable::State {
    KeyedObserverList<const KeyValueChange&> observers;
    // A change under way: nesting depth and the value before it.
    struct Pending {
        int depth = 0;
        Value oldValue;
        std::vector<std::string> dependents;  // announced with this change
    };
    // An entry exists only between the outermost will and did of a key; its presence is also what
    // marks a key as already changing when dependents are chosen.
    std::map<std::string, Pending, std::less<>> pending;
    // Affecting key -> observed dependent key -> number of observers that need it.
    std::map<std::string, std::map<std::string, int>, std::less<>> dependents;

    // Empty when no live observer needs any dependent of key, so unobserved dependents cost
    // nothing.
    std::vector<std::string> dependentsOf(std::string_view key) const {
        std::vector<std::string> keys;
        if (auto it = dependents.find(key); it != dependents.end()) {
            for (const auto& [dependent, count] : it->second) {
                keys.push_back(dependent);
            }
        }
        return keys;
    }
};

Observable::Observable() : state_(std::make_shared<State>()) {}

Observable::~Observable() = default;

Observable* Observable::observableForKey(std::string_view) const {
    return nullptr;
}

std::vector<std::string> Observable::keysForValuesAffectingValueForKey(std::string_view) const {
    return {};
}

Value Observable::valueForKeyPath(std::string_view keyPath) const {
    const auto dot = keyPath.find('.');
    if (dot == std::string_view::npos) {
        return valueForKey(keyPath);
    }
    const Observable* next = observableForKey(keyPath.substr(0, dot));
    return next != nullptr ? next->valueForKeyPath(keyPath.substr(dot + 1)) : Value();
}

void Observable::willChangeValueForKey(std::string_view key) {
    // Hold the state: an observer may destroy this object's last other reference to it.
    const auto state = state_;
    auto& pending = state->pending[std::string(key)];
    // Only the outermost will (depth 0 to 1) captures and announces: will, will, did, did gives
    // one prior and one final callback.
    if (++pending.depth > 1) {
        return;
    }
    pending.oldValue = valueForKey(key);
    // Dependents already changing (a cycle, or a dependent bracketing its own change) are not
    // announced twice.
    for (const std::string& dependent : state->dependentsOf(key)) {
        if (!state->pending.contains(dependent)) {
            pending.dependents.push_back(dependent);
        }
    }
    // Copied before notifying, since a handler may call didChangeValueForKey for this key and
    // erase the entry that pending refers to.
    const std::vector<std::string> dependents = pending.dependents;
    state->observers.notify(key, KeyValueChange{std::string(key), pending.oldValue, {}, true});
    for (const std::string& dependent : dependents) {
        // Dependents open after this key's own prior callback, so priors arrive as key first, then
        // its dependents.
        willChangeValueForKey(dependent);
    }
}

void Observable::didChangeValueForKey(std::string_view key) {
    const auto state = state_;
    auto found = state->pending.find(key);
    if (found == state->pending.end()) {
        return;
    }
    if (found->second.depth > 1) {
        --found->second.depth;
        return;
    }
    // Dependents close in reverse order of opening, and their final callbacks come before this
    // key's.
    const std::vector<std::string> dependents = std::move(found->second.dependents);
    for (auto it = dependents.rbegin(); it != dependents.rend(); ++it) {
        didChangeValueForKey(*it);
    }
    // Looked up again because a dependent's callbacks may already have completed and erased this
    // key's change.
    found = state->pending.find(key);
    if (found == state->pending.end()) {
        return;
    }
    Value oldValue = std::move(found->second.oldValue);
    state->pending.erase(found);
    // The entry is erased before notifying, so a will for this key from inside a handler starts a
    // fresh change.
    state->observers.notify(
        key, KeyValueChange{std::string(key), std::move(oldValue), valueForKey(key)});
}

ObserverToken Observable::addObserver(std::string keyPath, ObservingOptions options,
                                      Handler handler) {
    // Any dot makes it a path; it is split at the first dot, so the rest may itself be a path.
    if (keyPath.find('.') != std::string::npos) {
        return addPathObserver(std::move(keyPath), options, std::move(handler));
    }
    return addKeyObserver(std::move(keyPath), options, std::move(handler));
}

ObserverToken Observable::addKeyObserver(std::string key, ObservingOptions options,
                                         Handler handler) {
    // Every key that affects this one, directly or through others.
    std::set<std::string, std::less<>> affecting;
    // Transitive closure by worklist. The observed key is excluded, so a cycle leading back to it
    // does not make it its own dependent. For example, fullName affected by first and last, and
    // last by name, gives {first, last, name}.
    std::vector<std::string> queue{key};
    while (!queue.empty()) {
        const std::string next = std::move(queue.back());
        queue.pop_back();
        for (std::string& k : keysForValuesAffectingValueForKey(next)) {
            if (k != key && affecting.insert(k).second) {
                queue.push_back(std::move(k));
            }
        }
    }
    for (const std::string& k : affecting) {
        // Counted per observer: two observers of fullName give a count of 2, and the entry goes
        // only when both tokens have gone.
        ++state_->dependents[k][key];
    }
    if (options.initial) {
        // Runs before the handler is registered, so a change made inside it is not delivered to
        // this observer.
        handler(KeyValueChange{key, {}, valueForKey(key)});
    }
    // Held by shared_ptr because ObserverToken is move-only and the cancel function must be
    // copyable.
    auto token = std::make_shared<ObserverToken>(state_->observers.add(
        key, [prior = options.prior, handler = std::move(handler)](const KeyValueChange& change) {
            if (!change.isPrior || prior) {
                handler(change);
            }
        }));
    return ObserverToken([weak = std::weak_ptr<State>(state_), token = std::move(token), key,
                          affecting = std::move(affecting)] {
        token->reset();
        auto state = weak.lock();
        if (!state) {
            return;
        }
        for (const std::string& k : affecting) {
            auto it = state->dependents.find(k);
            // Erasing at zero keeps dependentsOf from opening dependents that nobody watches any
            // more.
            if (it != state->dependents.end() && --it->second[key] == 0) {
                it->second.erase(key);
                if (it->second.empty()) {
                    state->dependents.erase(it);
                }
            }
        }
    });
}

namespace {

// Observation of "head.rest": the head key on the root, the rest on the object head leads to,
// re-attached whenever head changes.
struct Chain {
    Observable* root = nullptr;
    std::string head;
    std::string rest;
    std::string path;
    ObservingOptions options;
    Observable::Handler handler;
    ObserverToken headToken;
    ObserverToken tailToken;
    // The whole-path value captured at the head's prior callback, reported as the old value after
    // head changes.
    Value oldValue;
};

void attachTail(const std::shared_ptr<Chain>& chain) {
    // Drops the observer of the previous object before attaching to the object head now leads to;
    // nothing is attached when head leads nowhere.
    chain->tailToken.reset();
    Observable* next = chain->root->observableForKey(chain->head);
    if (next == nullptr) {
        return;
    }
    chain->tailToken =
        next->addObserver(chain->rest, {.initial = false, .prior = chain->options.prior},
                          [weak = std::weak_ptr<Chain>(chain)](const KeyValueChange& change) {
                              if (auto c = weak.lock()) {
                                  KeyValueChange renamed = change;
                                  renamed.keyPath = c->path;
                                  c->handler(renamed);
                              }
                          });
}

}  // namespace

ObserverToken Observable::addPathObserver(std::string keyPath, ObservingOptions options,
                                          Handler handler) {
    auto chain = std::make_shared<Chain>();
    const auto dot = keyPath.find('.');
    chain->root = this;
    chain->head = keyPath.substr(0, dot);
    chain->rest = keyPath.substr(dot + 1);
    chain->path = std::move(keyPath);
    chain->options = options;
    chain->handler = std::move(handler);
    chain->headToken = addKeyObserver(
        chain->head, {.initial = false, .prior = true},
        [weak = std::weak_ptr<Chain>(chain)](const KeyValueChange& change) {
            auto c = weak.lock();
            if (!c) {
                return;
            }
            if (change.isPrior) {
                c->oldValue = c->root->valueForKeyPath(c->path);
                if (c->options.prior) {
                    c->handler(KeyValueChange{c->path, c->oldValue, {}, true});
                }
                return;
            }
            // Re-attached before reporting, so later changes of the new object's rest are observed
            // too.
            attachTail(c);
            c->handler(KeyValueChange{c->path, c->oldValue, c->root->valueForKeyPath(c->path)});
        });
    attachTail(chain);
    if (options.initial) {
        chain->handler(KeyValueChange{chain->path, {}, valueForKeyPath(chain->path)});
    }
    // This token is the only strong owner of the chain; once it goes, the weak handlers above do
    // nothing.
    return ObserverToken([chain] {
        chain->headToken.reset();
        chain->tailToken.reset();
    });
}

}  // namespace plat
