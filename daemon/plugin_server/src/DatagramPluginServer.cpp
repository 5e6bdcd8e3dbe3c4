#include "veltd/DatagramPluginServer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <string_view>
#include <vector>

#include "plat/paths.h"
#include "plat/value.h"
#include "velt/Logger.h"

namespace velt {

namespace {

constexpr std::string_view kSocketTemplatePrefix = "veltd.pluginserver.";
constexpr int kNameAttempts = 32;
// Datagrams read per wake-up, so a flood cannot hold the loop.
constexpr int kMaxDatagramsPerWake = 64;

std::string uniqueSuffix() {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kChars) - 2);
    std::string suffix(6, 'X');
    for (auto& c : suffix) {
        c = kChars[pick(device)];
    }
    return suffix;
}

// veltd's folder must be a directory of this process's user that nobody else can enter.
bool ensurePrivateFolder(const std::string& folder) {
    if (!plat::Paths::createDirectories(folder)) {
        return false;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return false;
    }
    return (st.st_mode & 07777) == 0700 || ::chmod(folder.c_str(), 0700) == 0;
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
    source_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool DatagramPluginServer::createSocket(const std::string& folder) {
    if (!ensurePrivateFolder(folder)) {
        return false;
    }
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        return false;
    }
    const int on = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        return false;
    }
    for (int attempt = 0; attempt < kNameAttempts && !socketPath_; ++attempt) {
        const std::string path = folder + "/" + std::string(kSocketTemplatePrefix) + uniqueSuffix();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) {
            return false;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            socketPath_ = path;
        } else if (errno != EADDRINUSE) {
            return false;
        }
    }
    if (!socketPath_ || ::chmod(socketPath_->c_str(), 0700) != 0) {
        socketPath_.reset();
        return false;
    }
    source_ = loop_.addFd(
        fd_, plat::kReadable, [this](std::uint32_t) { readDatagrams(); },
        plat::kCommonRunLoopModes);
    return true;
}

std::optional<std::string> DatagramPluginServer::socketPath() const {
    return socketPath_;
}

void DatagramPluginServer::setDelegate(std::weak_ptr<PluginServerDelegate> delegate) {
    delegate_ = std::move(delegate);
}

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
        const ssize_t length = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
        if (length < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                log_.warning("PluginServer: receive failed: {}", std::strerror(errno));
            }
            return;
        }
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
        if ((message.msg_flags & MSG_TRUNC) != 0 ||
            static_cast<std::size_t>(length) > kMaxDatagramSize) {
            ++dropped_;
            log_.warning("PluginServer: dropping a report larger than {} bytes", kMaxDatagramSize);
            continue;
        }
        handleMessage({buffer.data(), static_cast<std::size_t>(length)});
    }
}

void DatagramPluginServer::handleMessage(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto report = plat::fromJson(text);
    if (!report || !report->asDict()) {
        ++dropped_;
        log_.warning("PluginServer: dropping a report that is not a JSON object");
        return;
    }
    // An integer, as the plug-in writes it: a fraction or a number beyond the integers would read
    // as some other event (0.9 and 1e300 both as "up").
    const plat::Value* typeValue = report->find("type");
    if (!typeValue || !typeValue->asInt()) {
        ++dropped_;
        log_.warning("PluginServer: dropping a report without an integer type");
        return;
    }
    const std::int64_t type = *typeValue->asInt();

    std::vector<std::string> argv;
    plat::Value::Array argvValues;
    if (const plat::Value* a = report->find("argv"); a && a->asArray()) {
        for (const auto& item : *a->asArray()) {
            if (item.asString()) {
                argv.push_back(*item.asString());
                argvValues.push_back(item);
            }
        }
    }
    std::map<std::string, std::string> envp;
    plat::Value::Dict envpValues;
    if (const plat::Value* e = report->find("envp"); e && e->asDict()) {
        for (const auto& [name, value] : *e->asDict()) {
            if (value.asString()) {
                envp.emplace(name, *value.asString());
                envpValues.emplace(name, value);
            }
        }
    }
    log_.debug("-[PluginServer handleMessage]: {} {} {}", type,
               plat::Value(std::move(argvValues)).description(),
               plat::Value(std::move(envpValues)).description());

    if (type == kPluginEventTLSVerify) {
        return;
    }
    if (type != kPluginEventUp && type != kPluginEventDown) {
        log_.warning("Plugin server: unrecognized plugin func - {}", type);
        return;
    }
    if (const plat::Value* result = report->find("result");
        type == kPluginEventUp && result && result->isNumber() && result->intValue() != 0) {
        log_.warning("Plugin server: the tunnel up failed ({}); nothing is installed",
                     result->intValue().value_or(0));
        return;
    }
    auto delegate = delegate_.lock();
    if (!delegate) {
        return;
    }
    if (type == kPluginEventUp) {
        delegate->pluginServerUp(argv, envp);
    } else {
        delegate->pluginServerDown(argv, envp);
    }
}

}  // namespace velt
