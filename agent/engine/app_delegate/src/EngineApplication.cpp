/*
 * Wraps the AppDelegate in a run-loop application. The constructor chains the caller's quit action
 * with stopping the loop and publishes the delegate process-wide. run() posts the launch step,
 * runs the loop until it stops and then calls applicationWillTerminate(). terminate() posts the
 * delegate's own terminate onto the loop.
 */
#include "engine/EngineApplication.h"

#include <atomic>
#include <utility>

namespace velt {

namespace {
std::atomic<AppDelegate*> runningDelegate{nullptr};
}  // namespace

EngineApplication::EngineApplication(AppDelegate::Environment environment)
    : loop_(environment.loop ? *environment.loop : plat::RunLoop::main()) {
    plat::RunLoop* loop = &loop_;
    environment.quit = [loop, given = std::move(environment.quit)] {
        if (given) {
            given();
        }
        loop->stop();
    };
    delegate_ = AppDelegate::create(std::move(environment));
    runningDelegate.store(delegate_.get());
}

EngineApplication::~EngineApplication() {
    AppDelegate* expected = delegate_.get();
    // Clears the pointer only if it still names this application's delegate, so a newer
    // application's entry stays.
    runningDelegate.compare_exchange_strong(expected, nullptr);
}

int EngineApplication::run() {
    // Keeps the loop running while it has nothing else to wait for.
    auto keepAlive = loop_.addSignal([] {});
    std::weak_ptr<AppDelegate> weak = delegate_;
    // The weak pointer keeps the queued task from extending the delegate's life.
    loop_.post([weak] {
        if (auto delegate = weak.lock()) {
            delegate->applicationDidFinishLaunching();
        }
    });
    loop_.run();
    delegate_->applicationWillTerminate();
    return 0;
}

void EngineApplication::terminate() {
    std::weak_ptr<AppDelegate> weak = delegate_;
    loop_.post([weak] {
        if (auto delegate = weak.lock()) {
            delegate->terminate();
        }
    });
}

AppDelegate* EngineApplication::veltAppDelegate() {
    return runningDelegate.load();
}

}  // namespace velt
