/*
 * Owns the app delegate and drives it on a run loop. start posts the launch, which builds the
 * command and status objects only if the delegate is still running afterwards; finish tears them
 * down before telling the delegate it will terminate. The host either calls run, which blocks
 * until a quit stops the loop, or watches pollFd and calls processEvents itself. Modal prompts
 * reported by the delegate are counted, and while any is open the loop runs only in the modal
 * panel mode.
 */
#include "engine/EngineApplication.h"

#include <atomic>
#include <utility>

#include "engine/EngineCommands.h"
#include "engine/EngineStatus.h"

namespace velt {

namespace {
// Latest delegate created, readable from any thread through veltAppDelegate; only the application
// that stored it clears it again.
std::atomic<AppDelegate*> runningDelegate{nullptr};
}  // namespace

EngineApplication::EngineApplication(AppDelegate::Environment environment)
    : loop_(environment.loop ? *environment.loop : plat::RunLoop::main()),
      hostQuit_(std::move(environment.quit)),
      disconnectLimit_(environment.disconnectLimit) {
    loop_.addCommonMode(kModalPanelRunLoopMode);
    // hostQuit_ is read when the quit fires, not captured, so the wrapper that run installs later
    // also stops the loop.
    environment.quit = [this] {
        quit_ = true;
        if (hostQuit_) {
            hostQuit_();
        }
    };
    environment.modalPrompt = [this](bool open) { modalPrompt(open); };
    delegate_ = AppDelegate::create(std::move(environment));
    runningDelegate.store(delegate_.get());
}

EngineApplication::~EngineApplication() {
    AppDelegate* expected = delegate_.get();
    runningDelegate.compare_exchange_strong(expected, nullptr);
}

void EngineApplication::start() {
    if (started_) {
        return;
    }
    started_ = true;
    loop_.post([this] { launched(); });
}

void EngineApplication::launched() {
    delegate_->applicationDidFinishLaunching();
    // The delegate may have quit during launch or lack a VPN manager; then no commands exist and
    // run returns 1.
    if (isRunning()) {
        commands_ = std::make_unique<EngineCommands>(
            *delegate_, loop_, disconnectLimit_.value_or(EngineCommands::kDisconnectLimit));
        status_ = std::make_unique<EngineStatusSource>(*delegate_, delegate_->center());
    }
}

bool EngineApplication::isRunning() const {
    return started_ && !quit_ && !finished_ && delegate_->vpnManager();
}

int EngineApplication::pollFd() const {
    return loop_.pollFd();
}

void EngineApplication::processEvents() {
    loop_.runOnce(modalDepth_ > 0 ? kModalPanelRunLoopMode : plat::kDefaultRunLoopMode);
}

void EngineApplication::modalPrompt(bool open) {
    modalDepth_ += open ? 1 : -1;
    loop_.setHostMode(modalDepth_ > 0 ? std::optional<plat::Mode>(kModalPanelRunLoopMode)
                                      : std::nullopt);
}

void EngineApplication::requestQuit() {
    loop_.post([this] { delegate_->terminate(); });
}

void EngineApplication::finish() {
    if (finished_) {
        return;
    }
    finished_ = true;
    status_.reset();
    commands_.reset();
    delegate_->applicationWillTerminate();
}

int EngineApplication::run() {
    const auto quit = hostQuit_;
    hostQuit_ = [this, quit] {
        if (quit) {
            quit();
        }
        loop_.stop();
    };
    // Keeps the loop running while it has nothing else to wait for.
    auto keepAlive = loop_.addSignal([] {});
    start();
    loop_.run();
    // Read before finish resets commands_.
    const bool launchedFine = commands_ != nullptr;
    finish();
    return launchedFine ? 0 : 1;
}

AppDelegate* EngineApplication::veltAppDelegate() {
    return runningDelegate.load();
}

}  // namespace velt
