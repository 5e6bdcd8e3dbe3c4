#pragma once
// Python scripts the packet-filter tests run inside their namespaces.

namespace testsupport {

// The peer: accepts and closes on TCP 80, 443, 53 and 8080 and echoes on UDP 53. It ends by
// itself after 300 s, so a test that dies cannot leave it running for long.
inline constexpr const char* kPortPeerScript = R"(
import socket, select, time
socks = []
for p in (80, 443, 53, 8080):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('0.0.0.0', p)); s.listen(16); socks.append(s)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('0.0.0.0', 53))
end = time.time() + 300
while time.time() < end:
    r, _, _ = select.select(socks + [u], [], [], 1)
    for s in r:
        if s is u:
            d, a = u.recvfrom(512); u.sendto(d, a)
        else:
            c, _ = s.accept(); c.close()
)";

// Arguments: tcp|udp, host, port. Prints "pass", "refused" (an immediate reset or
// port-unreachable: what "block return" gives) or "error ..." (anything else, a time-out
// included).
inline constexpr const char* kPortProbeScript = R"(
import socket, sys
proto, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
try:
    if proto == 'tcp':
        s = socket.create_connection((host, port), timeout=2)
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(2)
        s.connect((host, port)); s.send(b'q'); s.recv(16)
    print('pass')
except ConnectionRefusedError:
    print('refused')
except OSError as e:
    print('error', e)
)";

}  // namespace testsupport
