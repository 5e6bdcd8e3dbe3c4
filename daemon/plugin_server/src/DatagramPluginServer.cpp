/*
 * Creates the plug-in report socket and serves it on the run loop. Creation prepares the private
 * folder, turns on credential passing, removes dead sockets, binds, restricts the file mode and
 * registers a read source. Each wake-up reads at most a fixed number of datagrams, drops those
 * from a non-root sender or over the size limit, and passes the rest to handleMessage.
 * handleMessage decodes the report and forwards only up and down events to the delegate.
 * reportingProcess_ holds the sender's pid only while handleMessage runs.
 */
#include "veltd/DatagramPluginServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "plat/paths.h"
#include "plat/value.h"
#include "velt/Logger.h"
#include "velt/PluginReport.h"

namespace velt {

namespace {

// The prefix also matches kSocketName, so removeDeadSockets unlinks an earlier process's socket of
// the current name too; that must happen before bind, which fails on an existing path.
constexpr std::string_view kSocketPrefix = "veltd.pluginserver.";
constexpr std::string_view kSocketName = "veltd.pluginserver.socket";
// Datagrams read per wake-up, so a flood cannot hold the loop.
constexpr int kMaxDatagramsPerWake = 64;

// Socket files of earlier veltd processes: nobody receives on them any more.
void removeDeadSockets(const std::string& folder) {
    // An unreadable folder removes nothing. lstat keeps symlinks from being followed, and only
    // entries that are sockets are unlinked.
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st {};
        const std::string path = folder + "/" + name;
        if (name.rfind(kSocketPrefix, 0) == 0 && ::lstat(path.c_str(), &st) == 0 &&
            S_ISSOCK(st.st_mode)) {
            ::unlink(path.c_str());
        }
    }
    ::closedir(dir);
}

}  // namespace

DatagramPluginServer::DatagramPluginServer(Options options)
    : loop_(options.loop ? *options.loop : plat::RunLoop::current()),
      log_(options.logger ? *options.logger : Logger::veltD()) {
    const std::string folder =
        options.folder.empty() ? plat::Paths::daemonTemporary() : options.folder;
    if (!createSocket(folder)) {
        log_.error("PluginServer: Error creating socket");
        return;
    }
    log_.notice("PluginServer: Listening at {}", *socketPath_);
}

DatagramPluginServer::~DatagramPluginServer() {
    // Unwatched before it is closed.
    source_.reset();
    fd_.reset();
}

// SO_PASSCRED is set before binding, so every datagram received on the socket carries its sender's
// credentials. Any failing step returns false with socketPath_ still unset.
bool DatagramPluginServer::createSocket(const std::string& folder) {
    // veltd's folder must be a directory of this process's user that nobody else can enter.
    if (!plat::Paths::createPrivateDirectory(folder)) {
        return false;
    }
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_) {
        return false;
    }
    const int on = 1;
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        return false;
    }
    removeDeadSockets(folder);
    const std::string path = folder + "/" + std::string(kSocketName);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, so a path exactly as long as the array is
    // rejected.
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    socketPath_ = path;
    // Clearing socketPath_ makes socketPath() report no socket even though the bind succeeded.
    if (::chmod(socketPath_->c_str(), 0700) != 0) {
        socketPath_.reset();
        return false;
    }
    source_ = loop_.addFd(
        fd_.get(), plat::kReadable, [this](std::uint32_t) { readDatagrams(); },
        plat::kCommonRunLoopModes);
    return true;
}

std::optional<std::string> DatagramPluginServer::socketPath() const {
    return socketPath_;
}

void DatagramPluginServer::setDelegate(std::weak_ptr<PluginServerDelegate> delegate) {
    delegate_ = std::move(delegate);
}

// The buffer and control area are reused for each receive. The loop ends early on EAGAIN, meaning
// the queue is empty; other receive errors are logged first.
void DatagramPluginServer::readDatagrams() {
    // One byte more than a report may have, so a larger one shows as truncated.
    std::vector<std::uint8_t> buffer(kMaxDatagramSize + 1);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    for (int i = 0; i < kMaxDatagramsPerWake; ++i) {
        iovec iov{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t length = ::recvmsg(fd_.get(), &message, MSG_CMSG_CLOEXEC);
        if (length < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                log_.warning("PluginServer: receive failed: {}", std::strerror(errno));
            }
            return;
        }
        // Without an SCM_CREDENTIALS message the sender stays unknown and the datagram is treated
        // like a foreign one.
        std::optional<ucred> sender;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                ucred credentials{};
                std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
                sender = credentials;
            }
        }
        if (!sender || sender->uid != 0) {
            ++dropped_;
            log_.warning("PluginServer: dropping a report from uid {}",
                         sender ? std::to_string(sender->uid) : std::string("(unknown)"));
            continue;
        }
        // A report of exactly kMaxDatagramSize bytes passes; one byte more either fills the spare
        // buffer byte or sets MSG_TRUNC, and both count as oversized.
        if ((message.msg_flags & MSG_TRUNC) != 0 ||
            static_cast<std::size_t>(length) > kMaxDatagramSize) {
            ++dropped_;
            log_.warning("PluginServer: dropping a report larger than {} bytes", kMaxDatagramSize);
            continue;
        }
        // The delegate can read the sender's pid through reportingProcess() only during this call.
        reportingProcess_ = static_cast<int>(sender->pid);
        handleMessage({buffer.data(), static_cast<std::size_t>(length)});
        reportingProcess_.reset();
    }
}

// Decode failures count as dropped. Type 4 and unknown types stop before the delegate, and a
// delegate that no longer exists makes the report vanish without being counted.
void DatagramPluginServer::handleMessage(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    pluginreport::DecodeError error{};
    const auto report = pluginreport::decode(text, &error);
    if (!report) {
        ++dropped_;
        log_.warning("PluginServer: dropping a report {}",
                     error == pluginreport::DecodeError::NotAnObject ? "that is not a JSON object"
                                                                     : "without an integer type");
        return;
    }
    const std::int64_t type = report->type;
    const plat::Value value = pluginreport::toValue(*report);
    log_.debug("-[PluginServer handleMessage]: {} {} {}", type, value.find("argv")->description(),
               value.find("envp")->description());

    if (type == kPluginEventTLSVerify) {
        return;
    }
    if (type != kPluginEventUp && type != kPluginEventDown) {
        log_.warning("Plugin server: unrecognized plugin func - {}", type);
        return;
    }
    // A missing "result" counts as 0, so only an explicit non-zero result stops an up report.
    if (type == kPluginEventUp && report->result.value_or(0) != 0) {
        log_.warning("Plugin server: the tunnel up failed ({}); nothing is installed",
                     *report->result);
        return;
    }
    auto delegate = delegate_.lock();
    if (!delegate) {
        return;
    }
    if (type == kPluginEventUp) {
        delegate->pluginServerUp(report->argv, report->envp);
    } else {
        delegate->pluginServerDown(report->argv, report->envp);
    }
}

}  // namespace velt
