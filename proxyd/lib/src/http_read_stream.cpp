/*
 * Sends one serialized request to an origin and hands out its reply. open() resolves the host on a
 * background queue, returns to the run loop, connects without blocking to the first address that
 * takes a socket, writes the request while watching for writability, then watches for readability.
 * Incoming bytes are split into the head, up to and including the blank line and capped at
 * kMaxResponseHead, and the body bytes buffered in in_; the handler gets BytesAvailable, End on an
 * orderly close, or Error. self_ holds a pointer to this that close() clears, so a resolution
 * still in flight does nothing once the stream is closed or destroyed.
 */
#include "veltproxyd/http_read_stream.h"

#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "plat/queues.h"

namespace velt {

namespace {
constexpr std::size_t kReadChunk = 16 * 1024;
}

std::vector<HttpReadStream::Address> HttpReadStream::resolve(const std::string& host,
                                                             std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    std::vector<Address> addresses;
    // A failed lookup returns an empty list, which connectTo turns into fail().
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr)
        return addresses;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        // Entries too large for sockaddr_storage are skipped.
        if (ai->ai_addrlen <= sizeof(sockaddr_storage)) {
            Address address;
            std::memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
            address.length = ai->ai_addrlen;
            addresses.push_back(address);
        }
    }
    ::freeaddrinfo(found);
    return addresses;
}

HttpReadStream::HttpReadStream(plat::RunLoop& loop, Handler handler, Resolver resolver)
    : loop_(loop),
      handler_(std::move(handler)),
      resolver_(resolver ? std::move(resolver) : Resolver(&HttpReadStream::resolve)) {}

HttpReadStream::~HttpReadStream() {
    close();
}

void HttpReadStream::open(const std::string& host, std::uint16_t port, std::string request) {
    out_ = std::move(request);
    self_ = std::make_shared<HttpReadStream*>(this);
    // The background task captures the resolver and a loop pointer, not this; the only way back to
    // the stream is self, checked on the loop thread.
    plat::BackgroundQueue::post([self = self_, loop = &loop_, resolver = resolver_, host, port] {
        auto addresses = std::make_shared<std::vector<Address>>(resolver(host, port));
        loop->post([self, addresses] {
            if (*self != nullptr)
                (*self)->connectTo(*addresses);
        });
    });
}

void HttpReadStream::connectTo(const std::vector<Address>& addresses) {
    for (const Address& address : addresses) {
        plat::UniqueFd fd(
            ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd)
            continue;
        // A non-blocking connect usually returns EINPROGRESS; its real result is read through
        // SO_ERROR on the first writable event, and no other address is tried after that.
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage),
                      address.length) == 0 ||
            errno == EINPROGRESS) {
            fd_ = std::move(fd);
            break;
        }
    }
    if (!fd_)
        return fail();
    source_ = loop_.addFd(
        fd_.get(), plat::kWritable, [this](std::uint32_t events) { onEvents(events); },
        plat::kCommonRunLoopModes);
}

std::string HttpReadStream::read(std::size_t maxBytes) {
    // Nothing is handed out before the head has arrived; the head itself is read through
    // responseHead().
    if (!head_)
        return {};
    std::string piece = in_.substr(0, maxBytes);
    in_.erase(0, piece.size());
    return piece;
}

void HttpReadStream::close() {
    // Safe to call more than once and from the destructor.
    if (self_)
        *self_ = nullptr;
    source_.reset();
    fd_.reset();
}

void HttpReadStream::fail() {
    // finished_ goes up before the handler runs, so later socket events are ignored.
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
        if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return fail();
        connected_ = true;
    }
    if (outOffset_ < out_.size()) {
        ssize_t n =
            ::send(fd_.get(), out_.data() + outOffset_, out_.size() - outOffset_, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return fail();
        if (n > 0)
            outOffset_ += static_cast<std::size_t>(n);
        // Once the whole request has been sent its buffer is freed and the write source is
        // replaced by a read source.
        if (outOffset_ == out_.size()) {
            out_.clear();
            out_.shrink_to_fit();
            source_ = loop_.addFd(
                fd_.get(), plat::kReadable, [this](std::uint32_t ev) { onEvents(ev); },
                plat::kCommonRunLoopModes);
        }
        return;
    }
    (void)events;
    char buffer[kReadChunk];
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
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
            // A head that grows past kMaxResponseHead without a terminator ends the stream with
            // Error.
            if (in_.size() > kMaxResponseHead)
                fail();
            return;
        }
        if (end + 4 > kMaxResponseHead)
            return fail();
        head_ = in_.substr(0, end + 4);
        in_.erase(0, end + 4);
        // A read that holds only the head raises no event; the head goes out with the next body
        // bytes or with End.
        if (in_.empty())
            return;  // the head alone: body bytes come with a later read
    }
    handler_(Event::BytesAvailable);
}

}  // namespace velt
