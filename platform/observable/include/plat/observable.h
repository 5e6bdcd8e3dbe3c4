#pragma once
// Observable properties read by key, with change observers (what the system's classes announce
// with will/did change and others watch by key or key path).
//
// A class derives from Observable, answers valueForKey() for its properties and brackets each
// change with willChangeValueForKey() and didChangeValueForKey(). Observers of the key get, when
// they asked for it, a prior callback at the outermost will (old value, isPrior), and after the
// outermost did one callback with the old and the new value. Nested will/did pairs for the same
// key announce once; a did without a will is ignored.
//
// Dependent keys: a class names the keys whose changes change another key of its own
// (keysForValuesAffectingValueForKey, followed transitively); while someone observes the dependent
// key, a will/did of an affecting key is also a will/did of the dependent one.
//
// Key paths: "a.b" observes b of the object that observableForKey("a") leads to, and follows a
// change of a to the new object. Objects along a path must stay alive while observed (or announce
// a change of the key that leads to them before they go).
//
// Threading: one thread at a time, usually the main thread. Callbacks run on the changing thread,
// with no lock held: an observer may add or remove observers and change values (re-entrant
// changes are announced in the order they happen). Tokens may outlive the object.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plat/observer_list.h"
#include "plat/value.h"

namespace plat {

struct KeyValueChange {
    std::string keyPath;
    Value oldValue;  // null for nil
    Value newValue;  // null in a prior callback
    bool isPrior = false;
};

struct ObservingOptions {
    bool initial = false;  // one callback at once with the current value as the new value
    bool prior = false;    // a callback before each change too
};

class Observable {
  public:
    using Handler = std::function<void(const KeyValueChange&)>;

    Observable();
    virtual ~Observable();
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    // The value of a property; null for nil and for keys the class does not have.
    virtual Value valueForKey(std::string_view key) const = 0;
    // The observable object a key leads to, for key paths; nullptr when there is none.
    virtual Observable* observableForKey(std::string_view key) const;
    // Keys of this object whose changes change `key` as well.
    virtual std::vector<std::string> keysForValuesAffectingValueForKey(std::string_view key) const;

    // Follows the dots of a key path; null when an object along it is missing.
    Value valueForKeyPath(std::string_view keyPath) const;

    void willChangeValueForKey(std::string_view key);
    void didChangeValueForKey(std::string_view key);

    [[nodiscard]] ObserverToken addObserver(std::string keyPath, ObservingOptions options,
                                            Handler handler);

  private:
    ObserverToken addKeyObserver(std::string key, ObservingOptions options, Handler handler);
    ObserverToken addPathObserver(std::string keyPath, ObservingOptions options, Handler handler);

    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace plat
