#pragma once
// Whether a web request would reach this machine itself rather than the network: a portal page is
// anybody's page, and the services listening on loopback (veltproxyd among them) or on the
// machine's own addresses are not for it to call.
//
// What is known without a lookup counts: an address literal in any form the URL parser accepts
// (IPv4-mapped IPv6 included) that is a loopback (127/8, ::1), unspecified (0/8, ::) or an
// address of one of the machine's interfaces; "localhost" and its subdomains; the machine's host
// name and the names the hosts file gives such addresses. A name that DNS resolves to one of them
// is not seen here.
//
// Any thread.

#include <QHostAddress>
#include <QStringList>
#include <QUrl>
#include <vector>

namespace velt::ui {

struct MachineAddresses {
    std::vector<QHostAddress> addresses;  // every interface's, now
    QStringList names;                    // lower case, without a final dot

    // The machine's as they are now: its interfaces, its host name, the hosts file at `hostsFile`.
    static MachineAddresses current(const QString& hostsFile = QStringLiteral("/etc/hosts"));
};

// True when a request to `url` (a network scheme) would connect to this machine.
bool reachesThisMachine(const QUrl& url, const MachineAddresses& machine);

}  // namespace velt::ui
