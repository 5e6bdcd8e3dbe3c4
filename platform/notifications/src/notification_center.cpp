#include "plat/notification_center.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace plat {

namespace {

// One observer. `active` and the in-flight bookkeeping are guarded by `mutex`, so that ending an
// observation from one thread waits for deliveries to it running on other threads: once the token
// is gone, the handler is not running anywhere (except further up the remover's own stack).
struct Observer {
    std::string name;
    const void* object;
    std::function<void(const Notification&)> handler;

    std::mutex mutex;
    std::condition_variable idle;
    bool active = true;
    std::vector<std::thread::id> inFlight;  // threads delivering to this observer right now

    Observer(std::string n, const void* o, std::function<void(const Notification&)> h)
        : name(std::move(n)), object(o), handler(std::move(h)) {}

    bool matches(const Notification& n) const {
        return name == n.name && (object == nullptr || object == n.object);
    }

    void deliver(const Notification& n) {
        {
            std::lock_guard lock(mutex);
            if (!active) {
                return;
            }
            inFlight.push_back(std::this_thread::get_id());
        }
        struct Done {
            Observer& o;
            ~Done() {
                std::lock_guard lock(o.mutex);
                auto it =
                    std::find(o.inFlight.begin(), o.inFlight.end(), std::this_thread::get_id());
                o.inFlight.erase(it);
                o.idle.notify_all();
            }
        } done{*this};
        handler(n);
    }

    void deactivate() {
        std::unique_lock lock(mutex);
        active = false;
        auto self = std::this_thread::get_id();
        // Deliveries on this thread are callers of ours (an observer removing itself or another
        // during delivery); waiting for them would never end.
        idle.wait(lock, [&] {
            return std::all_of(inFlight.begin(), inFlight.end(),
                               [&](std::thread::id id) { return id == self; });
        });
    }
};

}  // namespace

class NotificationCenter::Impl {
  public:
    std::mutex mutex;
    std::vector<std::shared_ptr<Observer>> observers;  // in the order they were added
};

struct NotificationCenter::Token::State {
    std::weak_ptr<NotificationCenter::Impl> center;
    std::shared_ptr<Observer> observer;

    // Observation ends with the state, so a token that is reset, destroyed or assigned over all
    // end it the same way.
    ~State() {
        if (auto impl = center.lock()) {
            std::lock_guard lock(impl->mutex);
            std::erase(impl->observers, observer);
        }
        observer->deactivate();
    }
};

NotificationCenter::Token::~Token() = default;

void NotificationCenter::Token::reset() {
    state_.reset();
}

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never destroyed: observers and posters on other threads may outlive static destruction.
    alignas(NotificationCenter) static unsigned char storage[sizeof(NotificationCenter)];
    static NotificationCenter* center = ::new (storage) NotificationCenter();
    return *center;
}

NotificationCenter::NotificationCenter() : impl_(std::make_shared<Impl>()) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter::Token NotificationCenter::addObserver(
    std::string name, const void* object, std::function<void(const Notification&)> handler) {
    auto observer = std::make_shared<Observer>(std::move(name), object, std::move(handler));
    {
        std::lock_guard lock(impl_->mutex);
        impl_->observers.push_back(observer);
    }
    Token token;
    token.state_ = std::make_shared<Token::State>();
    token.state_->center = impl_;
    token.state_->observer = std::move(observer);
    return token;
}

void NotificationCenter::post(const Notification& notification) {
    // The matching observers are fixed when delivery starts (one added during it is not called);
    // each is checked again right before its call (one removed during it is not called).
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto& o : impl_->observers) {
            if (o->matches(notification)) {
                targets.push_back(o);
            }
        }
    }
    for (const auto& o : targets) {
        o->deliver(notification);
    }
}

void NotificationCenter::post(std::string name, const void* object, Value::Dict userInfo) {
    post(Notification{std::move(name), object, std::move(userInfo)});
}

}  // namespace plat
