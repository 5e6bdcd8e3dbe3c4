#pragma once
// Loopback helpers of the proxy tests: listening sockets, a blocking client and a one-shot origin
// server, each bounded in time.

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

namespace velt::test {

// A listening TCP socket on 127.0.0.1 with a system-chosen port.
inline int listenLoopback(std::uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 64) != 0)
        return -1;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

inline int connectLoopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// Everything until the peer closes (or 10 s pass).
inline std::string readAll(int fd) {
    std::string out;
    char buffer[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Sends the pieces one by one (each waits until the previous was sent), reads the answer until
// the peer closes. `halfClose` shuts the sending side after the last piece.
inline std::string exchange(std::uint16_t port, const std::vector<std::string>& pieces,
                            bool halfClose = false) {
    int fd = connectLoopback(port);
    if (fd < 0)
        return "<connect failed>";
    for (const auto& p : pieces) {
        if (::send(fd, p.data(), p.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(p.size()))
            break;
    }
    if (halfClose)
        ::shutdown(fd, SHUT_WR);
    std::string answer = readAll(fd);
    ::close(fd);
    return answer;
}

// Serves one connection: reads the request head (and a Content-Length body), answers `response`
// and closes. The request as received is in `received` once `done` is set.
class OneShotOrigin {
  public:
    explicit OneShotOrigin(std::string response) : response_(std::move(response)) {
        fd_ = listenLoopback(&port_);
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
        received_ = in;
        ::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
        ::close(c);
        done_ = true;
    }

    std::string response_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string received_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace velt::test
