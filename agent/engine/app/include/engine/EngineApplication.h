#pragma once
// The application's engine as a user interface holds it: the AppDelegate on the main loop, the
// commands a user interface gives (EngineCommands), the typed status it shows (EngineStatus) and
// the prompts it answers (EnginePrompts, through the AppScreen of the Environment).
//
// Two ways to run it:
// - run(): start(), the engine's own loop until the application quits, finish(). quillon-engine
//   runs it so.
// - A host loop (Qt's, a test's): start(); then whenever pollFd() is readable, processEvents();
//   the `quit` of the Environment tells the host to leave its loop, after which it calls finish().
//   requestQuit() asks for the quit (the delegate decides; start-up may quit by itself).
//
// Modal prompts: while the screen runs one (an alert, the sign-in dialog), processEvents() serves
// only kModalPanelRunLoopMode, which is one of the common modes: the link to veltd, the
// management server and the notices go on, timers of the default mode wait.
//
// Threading: made and run on the thread of the given loop (the main loop by default);
// requestQuit() may be called from any thread.

#include <functional>
#include <memory>

#include "engine/AppDelegate.h"

namespace velt {

class EngineCommands;
class EngineStatusSource;

// The mode of a modal prompt: in the common modes.
inline const plat::Mode kModalPanelRunLoopMode = "NSModalPanelRunLoopMode";

class EngineApplication {
  public:
    // `environment.quit` is called when the application quits (after the delegate decided to);
    // run() also stops its loop then.
    explicit EngineApplication(AppDelegate::Environment environment);
    ~EngineApplication();
    EngineApplication(const EngineApplication&) = delete;
    EngineApplication& operator=(const EngineApplication&) = delete;

    // Posts the start-up to the loop (it runs at the next processEvents() or in run()); the
    // commands and the status exist once it has run and the application goes on
    // (isRunning()).
    void start();
    // Readable whenever the engine has work (see plat::RunLoop::pollFd()).
    int pollFd() const;
    // Runs what is ready now, in the mode the engine is in (modal while a prompt is open).
    void processEvents();
    // Asks the application to quit; the Environment's quit follows. Any thread.
    void requestQuit();
    // The quit steps; once, after the host left its loop. Drops commands and status.
    void finish();
    // start(), the loop until the quit, finish(). Returns the exit status: 0 after a quit asked
    // for, 1 when the start-up itself ended the application.
    int run();

    // The start-up ran and the application did not quit.
    bool isRunning() const;
    // Null before the start-up ran, when it ended the application, and after finish().
    EngineCommands* commands() const { return commands_.get(); }
    EngineStatusSource* status() const { return status_.get(); }

    AppDelegate& delegate() { return *delegate_; }
    // The running application's delegate, while an application exists.
    static AppDelegate* veltAppDelegate();

  private:
    void modalPrompt(bool open);
    void launched();

    plat::RunLoop& loop_;
    std::function<void()> hostQuit_;
    std::shared_ptr<AppDelegate> delegate_;
    std::optional<plat::Duration> disconnectLimit_;
    std::unique_ptr<EngineCommands> commands_;
    std::unique_ptr<EngineStatusSource> status_;
    int modalDepth_ = 0;
    bool started_ = false;
    bool finished_ = false;
    bool quit_ = false;
};

}  // namespace velt
