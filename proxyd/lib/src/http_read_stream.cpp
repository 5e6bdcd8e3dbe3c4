#include "velt/http_read_stream.h"

#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace velt {

namespace {
constexpr std::size_t kReadChunk = 16 * 1024;
}

HttpReadStream::HttpReadStream(plat::RunLoop& loop, Handler handler)
    : loop_(loop), handler_(std::move(handler)) {}

HttpReadStream::~HttpReadStream() {
    close();
}

bool HttpReadStream::open(const std::string& host, std::uint16_t port, std::string request) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr)
        return false;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          ai->ai_protocol);
        if (fd < 0)
            continue;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 || errno == EINPROGRESS) {
            fd_ = fd;
            break;
        }
        ::close(fd);
    }
    if (fd_ < 0)
        return false;
    out_ = std::move(request);
    source_ = loop_.addFd(
        fd_, plat::kWritable, [this](std::uint32_t events) { onEvents(events); },
        plat::kCommonRunLoopModes);
    return true;
}

std::string HttpReadStream::read(std::size_t maxBytes) {
    if (!head_)
        return {};
    std::string piece = in_.substr(0, maxBytes);
    in_.erase(0, piece.size());
    return piece;
}

void HttpReadStream::close() {
    source_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void HttpReadStream::fail() {
    finished_ = true;
    close();
    handler_(Event::Error);
}

void HttpReadStream::onEvents(std::uint32_t events) {
    if (finished_)
        return;
    if (!connected_) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return fail();
        connected_ = true;
    }
    if (outOffset_ < out_.size()) {
        ssize_t n = ::send(fd_, out_.data() + outOffset_, out_.size() - outOffset_, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return fail();
        if (n > 0)
            outOffset_ += static_cast<std::size_t>(n);
        if (outOffset_ == out_.size()) {
            out_.clear();
            out_.shrink_to_fit();
            source_ = loop_.addFd(
                fd_, plat::kReadable, [this](std::uint32_t ev) { onEvents(ev); },
                plat::kCommonRunLoopModes);
        }
        return;
    }
    (void)events;
    char buffer[kReadChunk];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return;
        return fail();
    }
    if (n == 0) {
        finished_ = true;
        close();
        // A response that ends inside its head is not a response.
        handler_(head_ ? Event::End : Event::Error);
        return;
    }
    in_.append(buffer, static_cast<std::size_t>(n));
    if (!head_) {
        auto end = in_.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (in_.size() > kMaxResponseHead)
                fail();
            return;
        }
        if (end + 4 > kMaxResponseHead)
            return fail();
        head_ = in_.substr(0, end + 4);
        in_.erase(0, end + 4);
        if (in_.empty())
            return;  // the head alone: body bytes come with a later read
    }
    handler_(Event::BytesAvailable);
}

}  // namespace velt
