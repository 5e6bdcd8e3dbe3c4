/*
 * Decides whether a URL's host names this machine, by address or by name. current() first gathers
 * the interface addresses, then the host name, then the hosts-file names whose address passes the
 * same test that URLs face; that test counts loopback and unspecified addresses as well as the
 * gathered ones. reachesThisMachine tries the URL's host as an address literal first and only
 * otherwise compares it as a name. Names on both sides go through normalName, so case and trailing
 * dots never matter.
 */
#include "portal/LocalDestination.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <QFile>
#include <QTextStream>
#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>

namespace velt::ui {

namespace {

// Lets unique_ptr free the getifaddrs list on every way out of the loop.
struct IfaddrsFree {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

// Qt's parser comes first; inet_aton catches the forms it rejects, e.g. "127.1" becomes 127.0.0.1.
// ntohl is needed because QHostAddress's quint32 constructor takes host byte order. Plain names
// such as "localhost" give nullopt.
std::optional<QHostAddress> addressLiteral(const QString& host) {
    QHostAddress address;
    if (address.setAddress(host)) {
        return address;
    }
    // The short and numeric IPv4 forms ("127.1", "0x7f000001", "2130706433") are addresses too.
    in_addr v4{};
    const QByteArray text = host.toLatin1();
    if (!text.isEmpty() && ::inet_aton(text.constData(), &v4) != 0) {
        return QHostAddress(ntohl(v4.s_addr));
    }
    return std::nullopt;
}

// The address's bytes alone: an interface's link-local address carries a scope the URL's lacks.
bool sameAddress(const QHostAddress& a, const QHostAddress& b) {
    if (a.protocol() != b.protocol()) {
        return false;
    }
    if (a.protocol() == QAbstractSocket::IPv4Protocol) {
        return a.toIPv4Address() == b.toIPv4Address();
    }
    // All 16 bytes are compared, and nothing else: the scope id is not.
    const Q_IPV6ADDR x = a.toIPv6Address();
    const Q_IPV6ADDR y = b.toIPv6Address();
    return std::equal(std::begin(x.c), std::end(x.c), std::begin(y.c));
}

bool isMachineAddress(QHostAddress address, const std::vector<QHostAddress>& own) {
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped) {
        address = QHostAddress(v4);  // ::ffff:a.b.c.d is a.b.c.d
    }
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        // 127/8 is loopback; 0/8 (0.0.0.0 above all) connects to this machine on Linux.
        const quint32 first = address.toIPv4Address() >> 24;
        if (first == 127 || first == 0) {
            return true;
        }
    } else if (address.isLoopback() || address == QHostAddress(QHostAddress::AnyIPv6)) {
        return true;
    }
    return std::any_of(own.begin(), own.end(),
                       [&](const QHostAddress& mine) { return sameAddress(mine, address); });
}

// Example: "Example.COM.." becomes "example.com"; every trailing dot goes, not only one.
QString normalName(QString name) {
    name = name.toLower();
    while (name.endsWith(QLatin1Char('.'))) {
        name.chop(1);
    }
    return name;
}

}  // namespace

// A getifaddrs failure leaves `addresses` empty, but names are still gathered. The interfaces must
// be read before the hosts file, whose lines are kept only when their address is one of the
// machine's.
MachineAddresses MachineAddresses::current(const QString& hostsFile) {
    MachineAddresses machine;
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) == 0) {
        const std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
        for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr != nullptr &&
                (entry->ifa_addr->sa_family == AF_INET || entry->ifa_addr->sa_family == AF_INET6)) {
                machine.addresses.emplace_back(entry->ifa_addr);
            }
        }
    }
    // Passing one byte less than the buffer keeps the last byte zero, so a truncated name is still
    // terminated.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
        machine.names.append(normalName(QString::fromLocal8Bit(host)));
    }
    QFile hosts(hostsFile);
    if (hosts.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream in(&hosts);
        // Blocking lists make hosts files long; the bound keeps a runaway one from holding the
        // window.
        for (int lines = 0; !in.atEnd() && lines < 200000; ++lines) {
            QString line = in.readLine();
            if (const qsizetype comment = line.indexOf(QLatin1Char('#')); comment >= 0) {
                line.truncate(comment);
            }
            const QStringList fields =
                line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
            // A line needs an address and at least one name.
            if (fields.size() < 2) {
                continue;
            }
            const auto address = addressLiteral(fields.front());
            if (address && isMachineAddress(*address, machine.addresses)) {
                for (qsizetype i = 1; i < fields.size(); ++i) {
                    machine.names.append(normalName(fields[i]));
                }
            }
        }
    }
    return machine;
}

// A URL without a host, or one whose host is only dots, never counts as this machine.
bool reachesThisMachine(const QUrl& url, const MachineAddresses& machine) {
    const QString host = normalName(url.host(QUrl::FullyDecoded));
    if (host.isEmpty()) {
        return false;
    }
    // A literal is judged by its address alone and is never compared with the names.
    if (const auto address = addressLiteral(host)) {
        return isMachineAddress(*address, machine.addresses);
    }
    return host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost")) ||
           machine.names.contains(host);
}

}  // namespace velt::ui
