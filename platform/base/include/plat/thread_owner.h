#pragma once
// Asserts that an object documented as one-thread ("main thread only") is used on the thread that
// made it. In builds with assertions (no NDEBUG: the dev and sanitizer builds) a call from another
// thread prints which class and operation were misused and aborts; release builds neither record
// nor check anything.

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace plat {

class ThreadOwner {
  public:
    // `owner` names the class in the message; a string literal.
    explicit ThreadOwner([[maybe_unused]] const char* owner) {
#ifndef NDEBUG
        owner_ = owner;
#endif
    }

    void check([[maybe_unused]] const char* operation) const {
#ifndef NDEBUG
        if (std::this_thread::get_id() != thread_) {
            std::fprintf(stderr, "%s::%s called off the thread that owns the object\n", owner_,
                         operation);
            std::abort();
        }
#endif
    }

  private:
#ifndef NDEBUG
    const char* owner_ = "";
    std::thread::id thread_ = std::this_thread::get_id();
#endif
};

}  // namespace plat
