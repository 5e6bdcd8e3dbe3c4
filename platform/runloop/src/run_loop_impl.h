#pragma once
// Private parts of RunLoop shared by the loop and the queues.

#include <memory>

#include "plat/run_loop.h"

namespace plat {

class LoopCore;

class RunLoop::Impl {
  public:
    Impl();
    ~Impl();
    static Impl& of(RunLoop& loop) { return *loop.impl_; }

    // A one-shot timer that fires in every mode, as posted work does; owned by the loop until it
    // fires. Loop thread only.
    void performInAllModes(TimePoint when, std::function<void()> work);

    std::shared_ptr<LoopCore> core;
};

}  // namespace plat
