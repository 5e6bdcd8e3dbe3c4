// velt-ipconfig: stands in for the DHCP query tool "/usr/sbin/ipconfig" on Linux.
//
//   velt-ipconfig getpacket <interface>
//
// Prints the interface's last DHCP answer in the tool's "getpacket" shape ("op = BOOTREPLY",
// "options:", "server_identifier (ip): 192.168.1.1", ..., "end (none):"), read from the lease
// files Linux keeps: systemd-networkd's <root>/run/systemd/netif/leases/<ifindex>, else dhclient's
// <root>/var/lib/dhcp/dhclient.<interface>.leases or dhclient.leases. Exit status 0 when a lease
// was printed, 1 when there is none (nothing printed), 2 for a usage error or an invalid
// interface name. Values that are not what their option holds are left out, so nothing read from
// a lease file can add lines of its own.

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "plat/interface_name.h"
#include "plat/paths.h"

namespace {

// Both lease readers fill this. An empty string or empty list means the option is absent, and
// print drops its line. lifetime is optional because zero is still a value that gets printed.
struct Lease {
    std::string address;
    std::string nextServer;
    std::string serverIdentifier;
    std::optional<unsigned long> lifetime;
    std::string subnetMask;
    std::vector<std::string> routers;
    std::vector<std::string> dnsServers;
    std::string domainName;
};

bool isIPv4(const std::string& s) {
    in_addr a;
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// Rejects bytes below 0x20 (newline and tab among them) and DEL. Bytes from 0x80 upward pass
// because of the unsigned cast.
bool isPrintable(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

// Runs of separators collapse and no empty words are produced. For example, split(" a,,b ", " ,")
// gives {"a", "b"}, and an empty or all-separator input gives an empty vector.
std::vector<std::string> split(std::string_view s, std::string_view separators) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t start = s.find_first_not_of(separators, pos);
        if (start == std::string_view::npos) {
            break;
        }
        const std::size_t end = s.find_first_of(separators, start);
        // When no separator follows, passing npos as the length makes substr take the rest of the
        // string.
        out.emplace_back(s.substr(start, end == std::string_view::npos ? end : end - start));
        pos = end == std::string_view::npos ? s.size() : end;
    }
    return out;
}

std::vector<std::string> ipList(std::string_view s) {
    std::vector<std::string> out;
    for (auto& a : split(s, " ,\t")) {
        if (isIPv4(a)) {
            out.push_back(a);
        }
    }
    return out;
}

// Returns nullopt only when the file cannot be opened. An empty file gives an empty string.
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// systemd-networkd: KEY=VALUE lines.
std::optional<Lease> networkdLease(const std::string& interfaceName) {
    // networkd names its lease file after the interface index, and if_nametoindex returns 0 for an
    // unknown name, so an unknown name means no lease.
    const unsigned index = if_nametoindex(interfaceName.c_str());
    if (index == 0) {
        return std::nullopt;
    }
    const auto text =
        readFile(plat::Paths::system("/run/systemd/netif/leases/" + std::to_string(index)));
    if (!text) {
        return std::nullopt;
    }
    Lease lease;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, eq);
        // The value is everything after the first '=', so any further '=' stay inside it.
        const std::string value = line.substr(eq + 1);
        // If a key repeats, a later valid line overwrites the earlier one, while an invalid value
        // leaves the earlier one in place.
        if (key == "ADDRESS" && isIPv4(value)) {
            lease.address = value;
        } else if (key == "NEXT_SERVER" && isIPv4(value)) {
            lease.nextServer = value;
        } else if (key == "SERVER_ADDRESS" && isIPv4(value)) {
            lease.serverIdentifier = value;
        } else if (key == "NETMASK" && isIPv4(value)) {
            lease.subnetMask = value;
        } else if (key == "ROUTER") {
            lease.routers = ipList(value);
        } else if (key == "DNS") {
            lease.dnsServers = ipList(value);
        } else if (key == "DOMAINNAME" && isPrintable(value)) {
            lease.domainName = value;
        } else if (key == "LIFETIME" && !value.empty() &&
                   value.find_first_not_of("0123456789") == std::string::npos &&
                   value.size() < 11) {
            lease.lifetime = std::stoul(value);
        }
    }
    // With neither an address nor a server identifier, the file counts as no lease, so main falls
    // back to dhclient.
    if (lease.address.empty() && lease.serverIdentifier.empty()) {
        return std::nullopt;
    }
    return lease;
}

// dhclient: "lease { statement; ... }" blocks; the last block of the interface wins.
std::optional<Lease> dhclientLeaseFromText(const std::string& text,
                                           const std::string& interfaceName, bool interfaceFile) {
    // Stays set across blocks, so the last block that matches the interface is the one returned.
    std::optional<Lease> last;
    std::size_t pos = 0;
    for (int blocks = 0; blocks < 100000; ++blocks) {
        const std::size_t open = text.find("lease", pos);
        if (open == std::string::npos) {
            break;
        }
        const std::size_t brace = text.find('{', open);
        if (brace == std::string::npos) {
            break;
        }
        // Statements end at ";" outside quotes; the block at the first "}" outside quotes.
        std::vector<std::string> statements;
        std::string current;
        bool quoted = false;
        std::size_t i = brace + 1;
        // A quote toggles the quoted state, so a ';' or '}' inside quotes stays in the statement.
        // Text after the last ';' and before '}' is never pushed, so an unterminated statement is
        // dropped.
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '"') {
                quoted = !quoted;
                current += c;
            } else if (!quoted && c == ';') {
                statements.push_back(current);
                current.clear();
            } else if (!quoted && c == '}') {
                break;
            } else {
                current += c;
            }
        }
        // The next search for "lease" starts after the closing brace. If no brace was found, i
        // equals text.size() and the following find returns npos.
        pos = i + 1;
        Lease lease;
        std::optional<std::string> iface;
        for (const auto& statement : statements) {
            auto words = split(statement, " \t\r\n");
            if (words.empty()) {
                continue;
            }
            auto unquote = [](std::string v) {
                if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
                    v = v.substr(1, v.size() - 2);
                }
                return v;
            };
            // The interface statement must be exactly two words. Its quotes are stripped so it can
            // be compared with the bare interface name.
            if (words[0] == "interface" && words.size() == 2) {
                iface = unquote(words[1]);
            } else if (words[0] == "fixed-address" && words.size() == 2 && isIPv4(words[1])) {
                lease.address = words[1];
            } else if (words[0] == "next-server" && words.size() == 2 && isIPv4(words[1])) {
                lease.nextServer = words[1];
            } else if (words[0] == "option" && words.size() >= 3) {
                const std::string& name = words[1];
                std::string value;
                for (std::size_t w = 2; w < words.size(); ++w) {
                    value += (w > 2 ? " " : "") + words[w];
                }
                if (name == "dhcp-server-identifier" && isIPv4(value)) {
                    lease.serverIdentifier = value;
                } else if (name == "subnet-mask" && isIPv4(value)) {
                    lease.subnetMask = value;
                } else if (name == "routers") {
                    lease.routers = ipList(value);
                } else if (name == "domain-name-servers") {
                    lease.dnsServers = ipList(value);
                } else if (name == "domain-name") {
                    const std::string v = unquote(value);
                    // A domain name that still holds a quote after the outer quotes are stripped
                    // is rejected along with control characters.
                    if (isPrintable(v) && v.find('"') == std::string::npos) {
                        lease.domainName = v;
                    }
                } else if (name == "dhcp-lease-time" && value.size() < 11 &&
                           value.find_first_not_of("0123456789") == std::string::npos) {
                    lease.lifetime = std::stoul(value);
                }
            }
        }
        // A block naming an interface counts only when the name matches. A block naming none
        // counts only when it came from the per-interface file.
        const bool ours = iface ? *iface == interfaceName : interfaceFile;
        if (ours) {
            last = lease;
        }
    }
    return last;
}

std::optional<Lease> dhclientLease(const std::string& interfaceName) {
    if (auto text =
            readFile(plat::Paths::system("/var/lib/dhcp/dhclient." + interfaceName + ".leases"))) {
        if (auto lease = dhclientLeaseFromText(*text, interfaceName, true)) {
            return lease;
        }
    }
    if (auto text = readFile(plat::Paths::system("/var/lib/dhcp/dhclient.leases"))) {
        return dhclientLeaseFromText(*text, interfaceName, false);
    }
    return std::nullopt;
}

std::string joinIps(const std::vector<std::string>& ips) {
    std::string out = "{";
    for (std::size_t i = 0; i < ips.size(); ++i) {
        out += (i ? ", " : "") + ips[i];
    }
    return out + "}";
}

// Options are collected first so their count can be printed ahead of them. The message-type line
// is always present, so a lease with a server identifier and a mask gives "Options count is 3".
void print(const Lease& lease) {
    std::vector<std::string> options;
    options.push_back("dhcp_message_type (uint8): ACK 0x5");
    if (!lease.serverIdentifier.empty()) {
        options.push_back("server_identifier (ip): " + lease.serverIdentifier);
    }
    if (lease.lifetime) {
        char hex[32];
        // The lease time is printed in hex: 86400 prints as "0x15180".
        std::snprintf(hex, sizeof hex, "0x%lx", *lease.lifetime);
        options.push_back(std::string("lease_time (uint32): ") + hex);
    }
    if (!lease.subnetMask.empty()) {
        options.push_back("subnet_mask (ip): " + lease.subnetMask);
    }
    if (!lease.routers.empty()) {
        options.push_back("router (ip_mult): " + joinIps(lease.routers));
    }
    if (!lease.dnsServers.empty()) {
        options.push_back("domain_name_server (ip_mult): " + joinIps(lease.dnsServers));
    }
    if (!lease.domainName.empty()) {
        options.push_back("domain_name (string): " + lease.domainName);
    }
    std::string out = "op = BOOTREPLY\n";
    out += "ciaddr = 0.0.0.0\n";
    out += "yiaddr = " + (lease.address.empty() ? std::string("0.0.0.0") : lease.address) + "\n";
    out +=
        "siaddr = " + (lease.nextServer.empty() ? std::string("0.0.0.0") : lease.nextServer) + "\n";
    out += "giaddr = 0.0.0.0\n";
    out += "options:\n";
    out += "Options count is " + std::to_string(options.size()) + "\n";
    for (const auto& o : options) {
        out += o + "\n";
    }
    out += "end (none):\n";
    // The whole answer is written in one call after it is fully built.
    std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "getpacket") {
        std::fprintf(stderr, "usage: velt-ipconfig getpacket <interface>\n");
        return 2;
    }
    const std::string interfaceName = argv[2];
    // The name is checked before it is used to build lease file paths.
    if (!plat::isValidInterfaceName(interfaceName)) {
        std::fprintf(stderr, "velt-ipconfig: invalid interface name\n");
        return 2;
    }
    // systemd-networkd is asked first, and dhclient's files are read only when it has no usable
    // lease.
    std::optional<Lease> lease = networkdLease(interfaceName);
    if (!lease) {
        lease = dhclientLease(interfaceName);
    }
    if (!lease) {
        return 1;
    }
    print(*lease);
    return 0;
}
