// quillon-engine: the application's engine without its user interface. It starts as the
// application starts (helper check and installation, defaults, data store, controller), prints
// "[engine] ready", then runs the commands it reads from standard input one at a time (see
// driver/DriverCommand.h) and prints everything the engine shows. "quit", the end of the input,
// SIGTERM or SIGINT run the application's quit steps. Exit status 0 after a quit, 1 when the
// start-up itself ended the application (the helper check failed or was refused).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "DriverSession.h"
#include "driver/PrintingScreen.h"
#include "engine/AppDelegate.h"
#include "engine/EngineApplication.h"
#include "plat/bundle.h"
#include "plat/process.h"
#include "plat/run_loop.h"
#include "plat/unique_fd.h"
#include "velt/Theme.h"

namespace {

// Reads standard input on a thread of its own and hands each line to the main loop; the end of
// the input or a stop signal asks for the quit. Ends when stop() is called.
class InputReader {
  public:
    // `stopSignals`: plat::stopSignalDescriptor()'s.
    InputReader(plat::RunLoop& loop, int stopSignals, std::function<void(std::string)> line,
                std::function<void()> quit)
        : loop_(loop), stopSignals_(stopSignals), line_(std::move(line)), quit_(std::move(quit)) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            throw std::runtime_error("no pipe");
        }
        wakeRead_.reset(ends[0]);
        wakeWrite_.reset(ends[1]);
        thread_ = std::thread([this] { serve(); });
    }
    ~InputReader() { stop(); }

    void stop() {
        if (thread_.joinable()) {
            const char byte = 0;
            (void)!::write(wakeWrite_.get(), &byte, 1);
            thread_.join();
            wakeRead_.reset();
            wakeWrite_.reset();
        }
    }

  private:
    void serve() {
        std::string pending;
        for (;;) {
            pollfd fds[3] = {
                {STDIN_FILENO, POLLIN, 0}, {stopSignals_, POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[2].revents != 0) {
                return;
            }
            if (fds[1].revents != 0) {
                loop_.post(quit_);
                return;
            }
            char buffer[4096];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                loop_.post(quit_);
                return;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            for (auto end = pending.find('\n'); end != std::string::npos;
                 end = pending.find('\n')) {
                loop_.post([this, text = pending.substr(0, end)] { line_(text); });
                pending.erase(0, end + 1);
            }
        }
    }

    plat::RunLoop& loop_;
    const int stopSignals_;
    std::function<void(std::string)> line_;
    std::function<void()> quit_;
    plat::UniqueFd wakeRead_;
    plat::UniqueFd wakeWrite_;
    std::thread thread_;
};

}  // namespace

int main() {
    // Before anything else runs: no one of the user's other processes attaches to the
    // application, which veltd requires of a client that is not root.
    if (!plat::makeNonDumpable()) {
        std::cerr << "cannot keep other processes out of this one: " << std::strerror(errno)
                  << std::endl;
    }
    plat::Bundle::setMain(
        {velt::Theme::agentBundleID(), QUILLON_VERSION, QUILLON_BUILD, velt::Theme::brandName()});
    // This program lives beside the build's bundle, not in it: the engine's pieces (the helper
    // check, the link to veltd, the plug-in's path) find the bundle through VELT_BUNDLE_ROOT,
    // unless the caller names another.
    ::setenv("VELT_BUNDLE_ROOT", QUILLON_BUNDLE_CONTENTS, 0);
    const int stopSignals = plat::stopSignalDescriptor({SIGTERM, SIGINT});
    if (stopSignals < 0) {
        return 1;
    }

    auto& loop = plat::RunLoop::main();
    velt::PrintingScreen screen(std::cout);
    velt::AppDelegate::Environment environment;
    environment.screen = &screen;
    velt::EngineApplication application(std::move(environment));

    std::unique_ptr<velt::DriverSession> session;
    std::unique_ptr<InputReader> input;
    bool quitting = false;
    auto quit = [&] {
        if (!quitting) {
            quitting = true;
            screen.print("quitting");
            application.requestQuit();
        }
    };
    application.start();
    // Runs after the start-up, which start() posted first.
    loop.post([&] {
        if (!application.isRunning()) {
            return;
        }
        session = std::make_unique<velt::DriverSession>(
            velt::DriverSession::Engine{*application.commands(), *application.status(), quit},
            [&](const std::string& line) { screen.print(line); }, loop);
        screen.setErrorListener([&](const plat::Error& error) { session->errorShown(error); });
        screen.print("ready: " +
                     application.status()->current().statusLabel.value_or("(no status)"));
        input = std::make_unique<InputReader>(
            loop, stopSignals,
            [&](std::string line) {
                if (!quitting) {
                    session->accept(std::move(line));
                }
            },
            quit);
    });
    const int status = application.run();
    if (input) {
        input->stop();
    }
    session.reset();
    screen.print(status == 0 ? "quit" : "the start-up ended the application");
    return status;
}
