#pragma once
// Callbacks registered per key, each kept alive by an RAII token.
//
// notify() calls the observers of a key in the order they were added, on the notifying thread,
// outside any lock: an observer may add and remove observers and notify again. An observer whose
// token goes during a delivery is not called afterwards in it; one added during it is not called
// in it. Tokens may outlive the list. Thread-safe; an observer removed on one thread may still be
// running on another.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat {

// Ends an observation when destroyed or reset.
class ObserverToken {
  public:
    ObserverToken() = default;
    explicit ObserverToken(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    ObserverToken(ObserverToken&& other) noexcept
        : cancel_(std::exchange(other.cancel_, nullptr)) {}
    ObserverToken& operator=(ObserverToken&& other) noexcept {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    ObserverToken(const ObserverToken&) = delete;
    ObserverToken& operator=(const ObserverToken&) = delete;
    ~ObserverToken() { reset(); }

    void reset() {
        if (auto cancel = std::exchange(cancel_, nullptr)) {
            cancel();
        }
    }
    explicit operator bool() const { return static_cast<bool>(cancel_); }

  private:
    std::function<void()> cancel_;
};

template <class... Args>
class KeyedObserverList {
  public:
    using Handler = std::function<void(Args...)>;

    [[nodiscard]] ObserverToken add(std::string key, Handler handler) {
        auto entry = std::make_shared<Entry>(std::move(handler));
        {
            std::lock_guard lock(state_->mutex);
            state_->entries.emplace(std::move(key), entry);
        }
        return ObserverToken([weak = std::weak_ptr<State>(state_), entry] {
            entry->live = false;
            if (auto state = weak.lock()) {
                std::lock_guard lock(state->mutex);
                for (auto it = state->entries.begin(); it != state->entries.end(); ++it) {
                    if (it->second == entry) {
                        state->entries.erase(it);
                        break;
                    }
                }
            }
        });
    }

    template <class... CallArgs>
    void notify(std::string_view key, CallArgs&&... args) const {
        std::vector<std::shared_ptr<Entry>> snapshot;
        {
            std::lock_guard lock(state_->mutex);
            auto [first, last] = state_->entries.equal_range(key);
            for (auto it = first; it != last; ++it) {
                snapshot.push_back(it->second);
            }
        }
        for (const auto& entry : snapshot) {
            if (entry->live) {
                entry->handler(args...);
            }
        }
    }

    bool hasObservers(std::string_view key) const {
        std::lock_guard lock(state_->mutex);
        return state_->entries.find(key) != state_->entries.end();
    }

  private:
    struct Entry {
        explicit Entry(Handler h) : handler(std::move(h)) {}
        Handler handler;
        std::atomic<bool> live{true};
    };
    struct State {
        std::mutex mutex;
        // A multimap keeps the observers of one key in the order they were added.
        std::multimap<std::string, std::shared_ptr<Entry>, std::less<>> entries;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace plat
