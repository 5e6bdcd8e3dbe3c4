// Started under systemd-socket-activate by the check-in test: checks in, then answers the first
// connection on each checked-in socket with a JSON report of what it saw, and exits.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "plat/launchd.h"

// Exits with 0 only after the report has gone to one connection on each checked-in socket. The
// other codes show where it stopped: 2 means the check-in gave no answer, 3 means there is no
// socket dictionary, 4 means accept failed and 5 means a send failed.
int main() {
    plat::Error error("", 0);
    auto answer = plat::launchd::checkIn(&error);
    // The variables are read right after the first check-in, so envCleared records whether that
    // check-in removed all three.
    bool envCleared = std::getenv("LISTEN_PID") == nullptr &&
                      std::getenv("LISTEN_FDS") == nullptr &&
                      std::getenv("LISTEN_FDNAMES") == nullptr;
    // The second check-in passes no error argument. Because the first one should have used up the
    // variables, this one is expected to answer nothing.
    bool secondIsEmpty = !plat::launchd::checkIn().has_value();
    if (!answer) {
        return 2;
    }
    const plat::Value* sockets = answer->find(plat::launchd::kSocketsKey);
    if (sockets == nullptr || sockets->asDict() == nullptr) {
        return 3;
    }
    bool cloexec = true;
    for (const auto& [name, fds] : *sockets->asDict()) {
        for (const auto& fd : *fds.asArray()) {
            // A single descriptor without FD_CLOEXEC turns the flag false for the whole report.
            cloexec = cloexec && (::fcntl(static_cast<int>(*fd.asInt()), F_GETFD) & FD_CLOEXEC);
        }
    }
    plat::Value::Dict report{{"answer", *answer},
                             {"envCleared", plat::Value(envCleared)},
                             {"cloexec", plat::Value(cloexec)},
                             {"secondIsEmpty", plat::Value(secondIsEmpty)}};
    // The report is turned into JSON once, before any accept, so each connection receives the same
    // text.
    std::string text = plat::toJson(plat::Value(std::move(report)));
    for (const auto& [name, fds] : *sockets->asDict()) {
        for (const auto& fd : *fds.asArray()) {
            // accept4 blocks until a client connects. SOCK_CLOEXEC keeps the accepted socket from
            // being inherited.
            int client = ::accept4(static_cast<int>(*fd.asInt()), nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                return 4;
            }
            std::size_t sent = 0;
            while (sent < text.size()) {
                // send may write only part of the text, so the loop continues until every byte has
                // gone out. MSG_NOSIGNAL turns a peer that has hung up into an error return
                // instead of SIGPIPE.
                ssize_t n = ::send(client, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    return 5;
                }
                sent += static_cast<std::size_t>(n);
            }
            ::close(client);
        }
    }
    return 0;
}
