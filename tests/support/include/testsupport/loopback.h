#pragma once
// TCP sockets on 127.0.0.1 for tests that talk to a real component over loopback, and listening
// Unix sockets for local ones.

#include <cstdint>
#include <string>

namespace testsupport {

// A listening socket on a system-chosen port, written to `*port`; -1 on failure.
int listenLoopback(std::uint16_t* port, int backlog = 64);
// A connected socket with 10 s send and receive time-outs; -1 on failure.
int connectLoopback(std::uint16_t port);
// Everything `fd` reads until the peer closes, an error, or 10 s pass.
std::string readUntilClosed(int fd);
// A listening Unix stream socket at `path` (a file left there first is removed); -1 on failure.
int listenUnix(const std::string& path, int backlog = 16);

}  // namespace testsupport
