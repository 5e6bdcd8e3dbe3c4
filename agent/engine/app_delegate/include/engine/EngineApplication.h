#pragma once
// The application without its user interface: the main loop, the AppDelegate and a screen given
// by the caller. run() starts the delegate on the loop, runs the loop until the application is
// asked to quit (by the user through terminate(), or by start-up itself), then runs the quit
// steps. The Qt interface and command-line drivers use it the same way.
//
// Threading: made and run on the thread of the given loop (the main loop by default);
// terminate() may be called from any thread.

#include <memory>

#include "engine/AppDelegate.h"

namespace velt {

class EngineApplication {
  public:
    // `environment.quit` is the application's own (it ends run()); anything given there is
    // called first.
    explicit EngineApplication(AppDelegate::Environment environment);
    ~EngineApplication();
    EngineApplication(const EngineApplication&) = delete;
    EngineApplication& operator=(const EngineApplication&) = delete;

    // Start-up, the loop, the quit. Returns the process's exit status (0).
    int run();
    // Asks the application to quit; run() returns after the quit steps.
    void terminate();

    AppDelegate& delegate() { return *delegate_; }
    // The running application's delegate, while an application exists.
    static AppDelegate* veltAppDelegate();

  private:
    plat::RunLoop& loop_;
    std::shared_ptr<AppDelegate> delegate_;
};

}  // namespace velt
