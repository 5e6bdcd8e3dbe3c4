/*
 * Runs the login window as a child process and relays its socket to the owner. PortalWindowProcess
 * owns the child Task and the application's end of the pair. Its run-loop source calls
 * readPackets, which drains packets and passes each event to deliver; commands go out through
 * send. Errors in either direction meet in fail, which ends the child and gives the owner
 * windowWillClose at most once, guarded by closed_. The shared alive_ flag lets a read loop notice
 * the owner deleting this object from inside an event.
 */
#include "portal_process/PortalWindowProcess.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "plat/run_loop.h"
#include "plat/task.h"
#include "plat/unique_fd.h"
#include "portal_process/PortalMessages.h"
#include "velt/Logger.h"

namespace velt {

namespace {

class PortalWindowProcess final : public CaptivePortalWindow {
  public:
    PortalWindowProcess(CaptivePortalWindowOwner& owner, std::unique_ptr<plat::Task> task,
                        plat::UniqueFd socket)
        : owner_(owner), task_(std::move(task)), socket_(std::move(socket)) {
        // The source belongs to the run loop of the constructing thread. Readable, hang-up and
        // error all lead to readPackets, which tells them apart by what recv returns.
        source_ = plat::RunLoop::current().addFd(socket_.get(),
                                                 plat::kReadable | plat::kHangUp | plat::kError,
                                                 [this](std::uint32_t) { readPackets(); });
    }

    // The flag is cleared first so a readPackets loop still on the stack stops when its deliver
    // returns. The owner gets no callback from this path.
    ~PortalWindowProcess() override {
        *alive_ = false;
        end();
    }

    void loadURL(const std::string& url) override { send("loadURL", "url", url); }
    void setAddressText(const std::string& text) override { send("setAddressText", "text", text); }
    void stopLoading() override { send("stopLoading"); }
    void close() override { send("close"); }

    pid_t processIdentifier() const { return task_->processIdentifier(); }

  private:
    // After closed_ is set, commands are dropped silently. A non-blocking send that finds the
    // buffer full also counts as failure.
    void send(const std::string& command, const std::string& argumentKey = {},
              const std::string& argument = {}) {
        if (closed_) {
            return;
        }
        if (!sendPortalPacket(socket_.get(),
                              encodePortalMessage("command", {command, argument}, argumentKey))) {
            // A window that does not take its commands is as good as gone.
            fail("the captive-portal login window does not take " + command + ": " +
                 std::strerror(errno));
        }
    }

    // The buffer is one byte over the limit and recv uses MSG_TRUNC, so recv reports a packet's
    // real length. Example: a 70000-byte packet reports 70000, which is over 65536, and is
    // refused.
    void readPackets() {
        if (closed_) {
            // The window said it closed: what follows is its end.
            end();
            return;
        }
        const std::shared_ptr<bool> alive = alive_;
        std::vector<char> buffer(kMaxPortalMessage + 1);
        // The loop drains until EAGAIN, and stops early once an event sets closed_ or the owner
        // destroys this object.
        while (*alive && !closed_) {
            const ssize_t size =
                ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
            if (size < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    fail(std::string("the captive-portal login window's socket failed: ") +
                         std::strerror(errno));
                }
                return;
            }
            // A zero-length read is the child's end closing.
            if (size == 0) {
                fail("the captive-portal login window ended");
                return;
            }
            std::string error;
            const auto event =
                static_cast<std::size_t>(size) > kMaxPortalMessage
                    ? std::nullopt
                    : decodePortalEvent(std::string(buffer.data(), static_cast<std::size_t>(size)),
                                        &error);
            // decode sets `error` on each of its failures, so an empty one means only the size
            // check refused the packet.
            if (!event) {
                fail("the captive-portal login window sent a bad message (" +
                     (error.empty() ? std::string("too long") : error) + ")");
                return;
            }
            deliver(*event);
        }
    }

    // The owner may destroy this window from any of its events: nothing here is touched after.
    void deliver(const PortalMessage& event) {
        if (event.name == "webViewDidFinishLoad") {
            owner_.webViewDidFinishLoad(event.argument);
        } else if (event.name == "webViewDidFailProvisionalLoad") {
            owner_.webViewDidFailProvisionalLoad(event.argument);
        } else if (event.name == "webViewDidFailLoad") {
            owner_.webViewDidFailLoad(event.argument);
        } else if (event.name == "cancel") {
            owner_.cancel();
        } else if (event.name == "windowWillClose") {
            // closed_ is set before the callback, since the owner may destroy the window inside
            // it; later readiness only ends the child.
            closed_ = true;
            owner_.windowWillClose();
        }
    }

    // Ends the child and tells the owner the window closed, unless it knows already.
    void fail(const std::string& reason) {
        // The child is ended before the closed_ check, so it is killed even if the owner already
        // knows. end() has waited for it, so its status is logged.
        end();
        if (closed_) {
            return;
        }
        closed_ = true;
        Logger::shared().error("{} (status {})", reason, task_->terminationStatus());
        owner_.windowWillClose();
    }

    // The source is invalidated before the socket closes, so the run loop stops watching the
    // descriptor first. A status of -1 is taken to mean still running; the kill is followed by a
    // wait. A second call finds the socket reset and the child ended.
    void end() {
        if (source_) {
            source_->invalidate();
        }
        socket_.reset();
        if (task_->processIdentifier() > 0 && task_->terminationStatus() == -1) {
            task_->kill();
            task_->waitUntilExit();
        }
    }

    CaptivePortalWindowOwner& owner_;
    std::unique_ptr<plat::Task> task_;
    plat::UniqueFd socket_;
    std::unique_ptr<plat::FdSource> source_;
    // Shared with readPackets, so the flag outlives this object for a loop still running.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool closed_ = false;
};

}  // namespace

// SOCK_CLOEXEC keeps both ends out of other programs started later. `theirs` closes when this
// function returns, so once the child exits, `mine` sees the hang-up. On a failed launch both ends
// close here.
std::unique_ptr<CaptivePortalWindow> launchCaptivePortalWindowProcess(
    const std::string& program, CaptivePortalWindowOwner& owner,
    const CaptivePortalWindowRequest& request) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        Logger::shared().error("No captive-portal login window: socketpair: {}",
                               std::strerror(errno));
        return nullptr;
    }
    plat::UniqueFd mine(pair[0]);
    plat::UniqueFd theirs(pair[1]);
    // Options go in pairs, the form in which the window program reads them.
    std::vector<std::string> arguments{"--user-agent", request.applicationNameForUserAgent};
    if (request.proxy) {
        arguments.insert(arguments.end(), {"--proxy", *request.proxy});
    }
    auto task = std::make_unique<plat::Task>(program, std::move(arguments));
    task->setStandardInput(plat::Task::Stream::Null);
    task->passDescriptor(theirs.get());
    std::string error;
    if (!task->launch(&error)) {
        Logger::shared().error("No captive-portal login window: {}: {}", program, error);
        return nullptr;
    }
    return std::make_unique<PortalWindowProcess>(owner, std::move(task), std::move(mine));
}

// Any other CaptivePortalWindow gives -1.
int captivePortalWindowProcessId(const CaptivePortalWindow& window) {
    const auto* process = dynamic_cast<const PortalWindowProcess*>(&window);
    return process != nullptr ? process->processIdentifier() : -1;
}

}  // namespace velt
