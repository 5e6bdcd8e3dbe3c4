// velt-portal-window: the login window in a process of its own, started by the application with
// its end of a socket pair as fd 3 (portal_process/PortalMessages.h). It takes the four window
// commands from there and sends its owner's events back; it ends when the window has closed, when
// the socket closes, or when the application ends. It never talks to veltd.
//
//   velt-portal-window --user-agent NAME [--proxy URL]

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "portal/CaptivePortalWindowController.h"
#include "portal_process/PortalMessages.h"

namespace {

constexpr int kChannel = 3;

class ChannelOwner final : public velt::CaptivePortalWindowOwner {
  public:
    void webViewDidFinishLoad(const std::string& url) override {
        send("webViewDidFinishLoad", "url", url);
    }
    void webViewDidFailProvisionalLoad(const std::string& error) override {
        send("webViewDidFailProvisionalLoad", "error", error);
    }
    void webViewDidFailLoad(const std::string& error) override {
        send("webViewDidFailLoad", "error", error);
    }
    void windowWillClose() override { send("windowWillClose"); }
    void cancel() override { send("cancel"); }

  private:
    static void send(const std::string& event, const std::string& key = {},
                     std::string argument = {}) {
        std::string packet = velt::encodePortalMessage("event", {event, argument}, key);
        if (packet.size() > velt::kMaxPortalMessage) {
            // An address longer than a message holds is cut (the application only shows it).
            argument.resize(velt::kMaxPortalMessage / 2);
            packet = velt::encodePortalMessage("event", {event, argument}, key);
        }
        if (!velt::sendPortalPacket(kChannel, packet, true)) {
            // The application is gone.
            std::_Exit(0);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The application's end closing is the usual way out; its death is the other.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) {
        return 0;
    }
    velt::CaptivePortalWindowRequest request;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--user-agent") {
            request.applicationNameForUserAgent = argv[i + 1];
        } else if (option == "--proxy") {
            request.proxy = argv[i + 1];
        } else {
            std::cerr << "velt-portal-window: unknown option " << option << std::endl;
            return 2;
        }
    }
    // The application closing its end ends this program even while the web engine starts or
    // holds the main thread: a thread of its own waits for the hang-up alone (commands are read
    // by the event loop).
    std::thread([] {
        pollfd channel{kChannel, POLLRDHUP, 0};
        while (::poll(&channel, 1, -1) < 0 && errno == EINTR) {
        }
        std::_Exit(0);
    }).detach();
    // The web engine's pages share one graphics context; it must be asked for before the
    // application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);

    ChannelOwner owner;
    auto window = std::make_unique<velt::ui::CaptivePortalWindowController>(owner, request);
    QSocketNotifier notifier(kChannel, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &application, [&] {
        std::vector<char> buffer(velt::kMaxPortalMessage + 1);
        const ssize_t size =
            ::recv(kChannel, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (size < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        if (size <= 0) {
            // The application closed its end (or is gone): the window goes without a word.
            std::_Exit(0);
        }
        std::string error;
        const auto command =
            static_cast<std::size_t>(size) > velt::kMaxPortalMessage
                ? std::nullopt
                : velt::decodePortalCommand(
                      std::string(buffer.data(), static_cast<std::size_t>(size)), &error);
        if (!command) {
            std::cerr << "velt-portal-window: bad command: " << error << std::endl;
            std::_Exit(2);
        }
        if (command->name == "loadURL") {
            window->loadURL(command->argument);
        } else if (command->name == "setAddressText") {
            window->setAddressText(command->argument);
        } else if (command->name == "stopLoading") {
            window->stopLoading();
        } else if (command->name == "close") {
            window->close();
        }
    });
    window->showAsKeyWindow();
    return application.exec();
}

// The web engine's own code frees some objects through a base pointer of another size and keeps
// allocations until the process ends: leaks are not looked for in this program.
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0:detect_leaks=0";
}
