/*
 * Serves the engine from Qt's event loop: a read notifier on the engine's poll descriptor runs the
 * engine's event processing each time the descriptor becomes readable, counting each such pass.
 */
#include "ui/EngineLoop.h"

#include "engine/EngineApplication.h"

namespace velt::ui {

EngineLoop::EngineLoop(EngineApplication& application)
    : EngineLoop(application.pollFd(), [&application] { application.processEvents(); }) {}

EngineLoop::EngineLoop(int pollFd, std::function<void()> process)
    : process_(std::move(process)), notifier_(pollFd, QSocketNotifier::Read) {
    connect(&notifier_, &QSocketNotifier::activated, this, [this] {
        ++passes_;
        process_();
    });
}

EngineLoop::~EngineLoop() = default;

}  // namespace velt::ui
