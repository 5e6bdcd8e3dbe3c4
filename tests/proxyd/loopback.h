#pragma once
// Loopback helpers of the proxy tests: a request/answer exchange and a one-shot origin server, each
// bounded in time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/loopback.h"

namespace velt::test {

// Sends the pieces one by one (each waits until the previous was sent), reads the answer until
// the peer closes. `halfClose` shuts the sending side after the last piece.
inline std::string exchange(std::uint16_t port, const std::vector<std::string>& pieces,
                            bool halfClose = false) {
    int fd = testsupport::connectLoopback(port);
    if (fd < 0)
        return "<connect failed>";
    for (const auto& p : pieces) {
        if (::send(fd, p.data(), p.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(p.size()))
            break;
    }
    if (halfClose)
        ::shutdown(fd, SHUT_WR);
    std::string answer = testsupport::readUntilClosed(fd);
    ::close(fd);
    return answer;
}

// Serves one connection: reads the request head (and a Content-Length body), answers `response`
// and closes. The request as received is in `received` once `done` is set.
class OneShotOrigin {
  public:
    explicit OneShotOrigin(std::string response) : response_(std::move(response)) {
        fd_ = testsupport::listenLoopback(&port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~OneShotOrigin() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::string received() const { return done_ ? received_ : std::string(); }
    bool done() const { return done_; }

  private:
    void serve() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0 || !(p.revents & POLLIN))
            return;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0)
            return;
        timeval tv{10, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string in;
        char buffer[4096];
        for (;;) {
            auto end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = 0;
                auto cl = in.find("Content-Length: ");
                if (cl != std::string::npos && cl < end)
                    length = std::stoul(in.substr(cl + 16));
                if (in.size() >= end + 4 + length)
                    break;
            }
            ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            in.append(buffer, static_cast<std::size_t>(n));
        }
        // Done before the answer leaves: a client that has the answer may look at once.
        received_ = in;
        done_ = true;
        ::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
        ::close(c);
    }

    std::string response_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string received_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace velt::test
