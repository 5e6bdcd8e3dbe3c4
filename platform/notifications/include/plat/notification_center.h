#pragma once
// Synchronous notifications within a process.
//
// post() calls every observer of the name, in the order they were added, on the posting thread,
// before it returns. Observers may post, add and remove observers during delivery: an observer
// removed during a delivery is not called afterwards in it; one added during it is not called in
// it. Observation ends when the token is destroyed.

#include <functional>
#include <memory>
#include <string>

#include "plat/value.h"

namespace plat {

struct Notification {
    std::string name;
    const void* object = nullptr;  // the sender, compared by identity only
    Value::Dict userInfo;
};

class NotificationCenter {
  public:
    class Token {
      public:
        Token() = default;
        Token(Token&&) noexcept = default;
        Token& operator=(Token&&) noexcept = default;
        ~Token();
        void reset();
        explicit operator bool() const { return static_cast<bool>(state_); }

      private:
        friend class NotificationCenter;
        struct State;
        std::shared_ptr<State> state_;
    };

    // The process-wide centre.
    static NotificationCenter& defaultCenter();
    NotificationCenter();
    ~NotificationCenter();

    // `object` nullptr observes every sender.
    [[nodiscard]] Token addObserver(std::string name, const void* object,
                                    std::function<void(const Notification&)> handler);
    void post(const Notification& notification);
    void post(std::string name, const void* object = nullptr, Value::Dict userInfo = {});

  private:
    class Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace plat
