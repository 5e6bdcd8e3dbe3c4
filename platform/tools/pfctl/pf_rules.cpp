/*
 * Translates pf-style filter rule lines into an nftables `inet` table and renders it either whole
 * or as an incremental update. `tokenize` splits a line, `Parser` walks the tokens, and
 * `parseRule` builds and checks a `Rule`. `nftTable` turns the rules plus the named address tables
 * into two sets per table (IPv4 and IPv6) and into output and input chain text. `nftTableText`
 * prints a complete table, while `nftTableChanges` compares two `NftTable` values and emits only
 * the commands needed to move from one to the other.
 */
#include "pf_rules.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pwd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "plat/interface_name.h"

namespace pfctl {
namespace {

// Every parse and validation error reaches the caller as this exception, so a rule is either fully
// built or not returned at all.
[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

// '#' ends the line, even right after a word, but not inside quotes. For example `pass in on
// "eth0" from <bad> port { 22, 80 }` yields pass, in, on, eth0, from, <bad>, port, {, 22, ",", 80,
// }.
std::vector<std::string> tokenize(const std::string& line) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == '#') {
            break;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '{' || c == '}' || c == ',' || c == '!' || c == '=') {
            tokens.emplace_back(1, c);
            ++i;
        } else if (c == '<') {
            // The table token keeps both angle brackets; `hostSpec` strips them. A '>' elsewhere
            // is just part of a word.
            const std::size_t end = line.find('>', i);
            if (end == std::string::npos) {
                fail("unterminated table name");
            }
            tokens.push_back(line.substr(i, end - i + 1));
            i = end + 1;
        } else if (c == '"') {
            const std::size_t end = line.find('"', i + 1);
            if (end == std::string::npos) {
                fail("unterminated string");
            }
            // Quotes are dropped and there is no escape handling, so `""` gives an empty token.
            tokens.push_back(line.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            std::size_t end = i;
            // A word stops at any delimiter, so `a!b` becomes three tokens.
            while (end < line.size() && std::strchr(" \t\r{},!=<\"#", line[end]) == nullptr) {
                ++end;
            }
            tokens.push_back(line.substr(i, end - i));
            i = end;
        }
    }
    return tokens;
}

// A forward-only cursor over the tokens: `pos_` only grows and nothing is put back.
class Parser {
  public:
    explicit Parser(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}
    bool atEnd() const { return pos_ >= tokens_.size(); }
    const std::string& peek() const {
        // At the end, callers get a static empty string, so they can compare `peek()` without
        // checking `atEnd()` first.
        static const std::string empty;
        return atEnd() ? empty : tokens_[pos_];
    }
    bool accept(const std::string& word) {
        if (!atEnd() && tokens_[pos_] == word) {
            ++pos_;
            return true;
        }
        return false;
    }
    std::string next(const char* what) {
        if (atEnd()) {
            fail(std::string("missing ") + what);
        }
        return tokens_[pos_++];
    }
    // A single item or "{ a, b }".
    std::vector<std::string> list(const char* what) {
        // Allows the `user = root` form.
        accept("=");
        std::vector<std::string> items;
        if (!accept("{")) {
            items.push_back(next(what));
            return items;
        }
        while (!accept("}")) {
            items.push_back(next(what));
            // Commas are optional: `{ a b }` and `{ a, b }` both give [a, b], and a trailing comma
            // before '}' is accepted. With `{ a` the token stream runs out and this fails.
            if (!accept(",") && peek() != "}") {
                // pf also allows blank-separated lists.
                if (atEnd()) {
                    fail("unterminated list");
                }
            }
        }
        // Only `{ }` reaches here with no items.
        if (items.empty()) {
            fail(std::string("empty ") + what + " list");
        }
        return items;
    }

  private:
    std::vector<std::string> tokens_;
    std::size_t pos_ = 0;
};

// Returns a port in 1..65535. Numeric text of at most five digits is range-checked, so "0" and
// "99999" fail. Longer digit strings fall through to the name lookups.
int portNumber(const std::string& text) {
    static const std::map<std::string, int> known = {
        {"domain", 53}, {"ssh", 22},  {"http", 80}, {"www", 80},   {"https", 443},
        {"ntp", 123},   {"smtp", 25}, {"ftp", 21},  {"telnet", 23}};
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
        text.size() <= 5) {
        const int n = std::stoi(text);
        if (n >= 1 && n <= 65535) {
            return n;
        }
        fail("port out of range: " + text);
    }
    // The built-in names are checked before the system services database, which is queried for
    // tcp.
    if (auto it = known.find(text); it != known.end()) {
        return it->second;
    }
    if (const servent* s = ::getservbyname(text.c_str(), "tcp")) {
        // `s_port` is in network byte order.
        return ntohs(static_cast<std::uint16_t>(s->s_port));
    }
    fail("unknown port: " + text);
}

unsigned userId(const std::string& text) {
    // The nine-digit limit keeps `stoul` within `unsigned`. Longer numbers are looked up as user
    // names and fail.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
        text.size() <= 9) {
        return static_cast<unsigned>(std::stoul(text));
    }
    if (const passwd* pw = ::getpwnam(text.c_str())) {
        return pw->pw_uid;
    }
    fail("unknown user: " + text);
}

HostSpec hostSpec(Parser& p) {
    HostSpec spec;
    // Only peeked, so a leading '!' is rejected rather than read as an address.
    if (p.peek() == "!") {
        fail("negation is not supported");
    }
    // "any" returns the spec exactly as constructed.
    if (p.accept("any")) {
        return spec;
    }
    if (p.accept("self")) {
        spec.kind = HostSpec::Kind::Self;
        return spec;
    }
    // Size above 2 excludes `<>`, which then falls to the address path and fails as not an
    // address.
    if (p.peek().size() > 2 && p.peek().front() == '<') {
        const std::string t = p.next("table");
        spec.kind = HostSpec::Kind::Table;
        spec.table = t.substr(1, t.size() - 2);
        if (!validTableName(spec.table)) {
            fail("invalid table name: " + spec.table);
        }
        return spec;
    }
    spec.kind = HostSpec::Kind::Addresses;
    // Each address is normalised and sorted into the list of its family, so one spec may hold both
    // families.
    for (const std::string& item : p.list("address")) {
        const auto a = normaliseAddress(item);
        if (!a) {
            fail("not an address: " + item);
        }
        (a->second == 4 ? spec.v4 : spec.v6).push_back(a->first);
    }
    return spec;
}

// An empty result means the rule has no port match on that side.
std::vector<int> ports(Parser& p) {
    std::vector<int> out;
    if (p.accept("port")) {
        for (const std::string& item : p.list("port")) {
            out.push_back(portNumber(item));
        }
    }
    return out;
}

// A single value is printed bare; several are wrapped in braces as an nftables anonymous set, e.g.
// {22, 80} → "{ 22, 80 }".
std::string joinInts(const std::vector<int>& v) {
    std::string s;
    for (int n : v) {
        s += (s.empty() ? "" : ", ") + std::to_string(n);
    }
    return v.size() > 1 ? "{ " + s + " }" : s;
}

// "a, b, c".
std::string joinList(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) {
        if (!s.empty()) {
            s += ", ";
        }
        s += x;
    }
    return s;
}

std::string joinStrings(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) {
        s += (s.empty() ? "" : ", ") + x;
    }
    return v.size() > 1 ? "{ " + s + " }" : s;
}

// The match of one host side in one family; nullopt when this side cannot match in the family.
std::optional<std::string> hostMatch(const HostSpec& spec, bool source, int family) {
    const std::string fam = family == 4 ? "ip" : "ip6";
    const std::string dir = source ? "saddr" : "daddr";
    switch (spec.kind) {
        case HostSpec::Kind::Any:
            return std::string();
        case HostSpec::Kind::Self:
            // Self does not depend on the family.
            return "fib " + dir + " type local ";
        case HostSpec::Kind::Table:
            return fam + " " + dir + " @" + nftSetName(spec.table, family) + " ";
        case HostSpec::Kind::Addresses: {
            const auto& list = family == 4 ? spec.v4 : spec.v6;
            if (list.empty()) {
                return std::nullopt;
            }
            return fam + " " + dir + " " + joinStrings(list) + " ";
        }
    }
    return std::nullopt;
}

bool familySpecific(const HostSpec& h) {
    return h.kind == HostSpec::Kind::Table || h.kind == HostSpec::Kind::Addresses;
}

// The nftables lines of one rule in one direction.
std::vector<std::string> ruleLines(const Rule& r, bool out) {
    std::vector<std::string> lines;
    std::vector<int> families;
    if (r.family) {
        families = {*r.family};
    } else if (familySpecific(r.from) || familySpecific(r.to)) {
        families = {4, 6};
    } else {
        families = {0};
    }
    std::vector<std::string> protocols = r.protocols;
    // `block return out` thus yields "meta l4proto tcp ... reject with tcp reset" and "meta
    // l4proto != tcp ... reject".
    if (protocols.empty() && !r.pass && r.returnBlock) {
        // pf answers TCP with a reset and everything else with an ICMP unreachable.
        protocols = {"tcp", ""};
    }
    if (protocols.empty()) {
        // A single empty protocol means no protocol match.
        protocols = {""};
    }
    for (int family : families) {
        for (const std::string& proto : protocols) {
            std::string line;
            if (!r.interface.empty()) {
                line += std::string(out ? "oifname" : "iifname") + " \"" + r.interface + "\" ";
            }
            if (family == 4 || family == 6) {
                line += std::string("meta nfproto ") + (family == 4 ? "ipv4 " : "ipv6 ");
            }
            if (proto == "icmp6") {
                line += "meta l4proto ipv6-icmp ";
            } else if (!proto.empty()) {
                line += "meta l4proto " + proto + " ";
            } else if (r.protocols.empty() && r.returnBlock && !r.pass) {
                line += "meta l4proto != tcp ";
            }
            const int fam = family == 0 ? 4 : family;
            const auto from = hostMatch(r.from, true, fam);
            const auto to = hostMatch(r.to, false, fam);
            if (!from || !to) {
                continue;
            }
            line += *from;
            if (!r.fromPorts.empty()) {
                // `th` addresses the transport header generically; `parseRule` allows ports only
                // with tcp or udp.
                line += "th sport " + joinInts(r.fromPorts) + " ";
            }
            line += *to;
            if (!r.toPorts.empty()) {
                line += "th dport " + joinInts(r.toPorts) + " ";
            }
            if (!r.users.empty()) {
                std::vector<int> ids(r.users.begin(), r.users.end());
                line += "meta skuid " + joinInts(ids) + " ";
            }
            if (r.pass) {
                line += "accept";
            } else if (!r.returnBlock) {
                line += "drop";
            } else if (proto == "tcp") {
                line += "reject with tcp reset";
            } else {
                line += "reject";
            }
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace

// Anchor names are 1–63 characters of letters, digits, '.', '_' and '-', and cannot start with '-'
// or '.'.
bool validAnchorName(const std::string& name) {
    if (name.empty() || name.size() > 63 || name.front() == '-' || name.front() == '.') {
        return false;
    }
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

// Table names are 1–31 characters of letters, digits and '_'.
bool validTableName(const std::string& name) {
    if (name.empty() || name.size() > 31) {
        return false;
    }
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
            return false;
        }
    }
    return true;
}

std::optional<std::pair<std::string, int>> normaliseAddress(const std::string& text) {
    const std::size_t slash = text.find('/');
    const std::string host = text.substr(0, slash);
    unsigned char bytes[16];
    int family = 0;
    int bits = 0;
    if (::inet_pton(AF_INET, host.c_str(), bytes) == 1) {
        family = 4;
        bits = 32;
    } else if (::inet_pton(AF_INET6, host.c_str(), bytes) == 1) {
        family = 6;
        bits = 128;
    } else {
        return std::nullopt;
    }
    int prefix = bits;
    if (slash != std::string::npos) {
        const std::string p = text.substr(slash + 1);
        if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        prefix = std::stoi(p);
        if (prefix > bits) {
            return std::nullopt;
        }
    }
    // Bit i counts from the most significant bit. With prefix 24 this clears bits 24–31, all of
    // `bytes[3]`.
    for (int i = prefix; i < bits; ++i) {
        bytes[i / 8] &= static_cast<unsigned char>(~(0x80u >> (i % 8)));
    }
    char buffer[INET6_ADDRSTRLEN];
    ::inet_ntop(family == 4 ? AF_INET : AF_INET6, bytes, buffer, sizeof buffer);
    std::string out = buffer;
    if (prefix != bits) {
        out += '/';
        out += std::to_string(prefix);
    }
    return std::make_pair(out, family);
}

// Lowercase letters and digits are kept, and every other byte becomes '_' plus two hex digits.
// Escaping '_' itself keeps distinct anchors distinct. For example "Web_1" → "velt_pf__57eb_5f1".
std::string nftTableName(const std::string& anchor) {
    static const char* hex = "0123456789abcdef";
    std::string out = "velt_pf_";
    for (unsigned char c : anchor) {
        if (std::islower(c) || std::isdigit(c)) {
            out += static_cast<char>(c);
        } else {
            out += '_';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Reuses the same escaping without the prefix, plus the family: "bad" → "bad_v4".
std::string nftSetName(const std::string& table, int family) {
    return nftTableName(table).substr(std::string("velt_pf_").size()) + "_v" +
           std::to_string(family);
}

// Returns nullopt for blank or comment-only lines. Keywords are read in a fixed order: action,
// return/drop, in/out, quick, on, inet/inet6, proto, all or from/to, user, options. A keyword out
// of place reaches the options loop and fails.
std::optional<Rule> parseRule(const std::string& line) {
    std::vector<std::string> tokens = tokenize(line);
    if (tokens.empty()) {
        return std::nullopt;
    }
    Rule r;
    // The source text without its comment, blanks collapsed.
    std::istringstream words(line.substr(0, line.find('#')));
    for (std::string w; words >> w;) {
        r.text += (r.text.empty() ? "" : " ") + w;
    }
    Parser p(tokens);
    const std::string action = p.next("action");
    if (action == "pass") {
        r.pass = true;
    } else if (action == "block") {
        if (p.accept("return")) {
            r.returnBlock = true;
        } else {
            p.accept("drop");
        }
    } else {
        fail("unsupported rule: " + action);
    }
    // When neither keyword is given, `r.out` stays unset and the rule applies to both chains.
    if (p.accept("out")) {
        r.out = true;
    } else if (p.accept("in")) {
        r.out = false;
    }
    r.quick = p.accept("quick");
    if (p.accept("on")) {
        r.interface = p.next("interface");
        if (!plat::isValidInterfaceName(r.interface)) {
            fail("invalid interface name: " + r.interface);
        }
    }
    if (p.accept("inet")) {
        r.family = 4;
    } else if (p.accept("inet6")) {
        r.family = 6;
    }
    if (p.accept("proto")) {
        for (const std::string& proto : p.list("protocol")) {
            if (proto != "tcp" && proto != "udp" && proto != "icmp" && proto != "icmp6") {
                fail("unsupported protocol: " + proto);
            }
            r.protocols.push_back(proto);
        }
    }
    // "all" leaves both host specs and ports as constructed.
    if (!p.accept("all")) {
        if (p.accept("from")) {
            r.from = hostSpec(p);
            r.fromPorts = ports(p);
        }
        if (p.accept("to")) {
            r.to = hostSpec(p);
            r.toPorts = ports(p);
        }
    }
    if (p.accept("user")) {
        for (const std::string& u : p.list("user")) {
            r.users.push_back(userId(u));
        }
    }
    // The only options accepted are keep state, no state and flags S/SA; they leave the Rule
    // unchanged. When the line ends early, the error shows an empty word.
    while (!p.atEnd()) {
        if (p.accept("keep") || p.accept("no")) {
            if (!p.accept("state")) {
                fail("unsupported option: " + p.peek());
            }
        } else if (p.accept("flags")) {
            if (!p.accept("S/SA")) {
                fail("unsupported flags: " + p.peek());
            }
        } else {
            fail("unsupported option: " + p.peek());
        }
    }
    // Every listed protocol must be tcp or udp once ports or users appear; a missing proto fails
    // too.
    const bool portsOrUser = !r.fromPorts.empty() || !r.toPorts.empty() || !r.users.empty();
    if (portsOrUser) {
        if (r.protocols.empty()) {
            fail("ports and users need proto tcp or udp");
        }
        for (const auto& proto : r.protocols) {
            if (proto != "tcp" && proto != "udp") {
                fail("ports and users need proto tcp or udp");
            }
        }
    }
    // An unset direction counts as not outbound.
    if (!r.users.empty() && r.out != true) {
        fail("user is supported on outbound rules only");
    }
    // With an explicit family, an address list holding none of that family is refused, e.g. `pass
    // inet from ::1`.
    for (const HostSpec* h : {&r.from, &r.to}) {
        if (r.family && h->kind == HostSpec::Kind::Addresses &&
            (*r.family == 4 ? h->v4 : h->v6).empty()) {
            fail("address family does not match the rule's");
        }
    }
    return r;
}

// Each named table becomes a v4 and a v6 set even when no rule uses it. The map iterates in name
// order, so the set order is stable.
NftTable nftTable(const std::vector<Rule>& rules,
                  const std::map<std::string, std::vector<std::string>>& tables) {
    NftTable table;
    for (const auto& [name, entries] : tables) {
        for (int family : {4, 6}) {
            NftSet set{nftSetName(name, family), family, {}};
            // Entries are kept normalised, so their family is all there is to tell.
            for (const auto& e : entries) {
                // Normalised IPv6 text always contains ':' and IPv4 text never does.
                if ((e.find(':') != std::string::npos ? 6 : 4) == family) {
                    set.elements.push_back(e);
                }
            }
            table.sets.push_back(std::move(set));
        }
    }
    // Rules naming a table that the anchor does not have get an empty one, as pf creates it.
    std::set<std::string> missing;
    for (const Rule& r : rules) {
        for (const HostSpec* h : {&r.from, &r.to}) {
            if (h->kind == HostSpec::Kind::Table && !tables.count(h->table)) {
                missing.insert(h->table);
            }
        }
    }
    for (const std::string& name : missing) {
        for (int family : {4, 6}) {
            table.sets.push_back({nftSetName(name, family), family, {}});
        }
    }
    std::ostringstream out;
    for (bool outbound : {true, false}) {
        out << "  chain " << (outbound ? "output" : "input") << " {\n    type filter hook "
            << (outbound ? "output" : "input") << " priority 0; policy accept;\n";
        // Quick rules come first in source order, then non-quick rules from last to first, so the
        // last matching non-quick rule is met first.
        std::vector<const Rule*> order;
        for (const Rule& r : rules) {
            if (r.quick) {
                order.push_back(&r);
            }
        }
        for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
            if (!it->quick) {
                order.push_back(&*it);
            }
        }
        for (const Rule* r : order) {
            // A rule without a direction is emitted in both chains.
            if (r->out && *r->out != outbound) {
                continue;
            }
            for (const std::string& line : ruleLines(*r, outbound)) {
                out << "    " << line << "\n";
            }
        }
        out << "  }\n";
    }
    table.chains = out.str();
    return table;
}

namespace {

// "set <name> { ... }", with its elements when asked.
std::string setDeclaration(const NftSet& set, bool withElements) {
    std::string text = "  set " + set.name + " { type " +
                       (set.family == 4 ? "ipv4_addr" : "ipv6_addr") +
                       "; flags interval; auto-merge;";
    if (withElements && !set.elements.empty()) {
        text += " elements = { " + joinList(set.elements) + " };";
    }
    return text + " }\n";
}

std::string elementCommand(const char* verb, const std::string& table, const NftSet& set,
                           const std::vector<std::string>& elements) {
    return std::string(verb) + " element inet " + table + " " + set.name + " { " +
           joinList(elements) + " }\n";
}

// First and last address of an element, as numbers.
struct Span {
    unsigned __int128 first = 0;
    unsigned __int128 last = 0;
};

Span spanOf(const std::string& element, int family) {
    const std::size_t slash = element.find('/');
    unsigned char bytes[16] = {};
    const int bits = family == 4 ? 32 : 128;
    ::inet_pton(family == 4 ? AF_INET : AF_INET6, element.substr(0, slash).c_str(), bytes);
    unsigned __int128 value = 0;
    for (int i = 0; i < bits / 8; ++i) {
        value = (value << 8) | bytes[i];
    }
    const int prefix = slash == std::string::npos ? bits : std::stoi(element.substr(slash + 1));
    // Prefix 0 is special-cased because shifting by 128 for IPv6 would be undefined.
    const unsigned __int128 hostBits =
        prefix == 0 ? ~static_cast<unsigned __int128>(0) >> (128 - bits)
                    : (static_cast<unsigned __int128>(1) << (bits - prefix)) - 1;
    return {value & ~hostBits, value | hostBits};
}

// Whether two elements overlap or touch (nftables then merges them into one interval).
bool touch(const Span& a, const Span& b) {
    return !(a.last < b.first && b.first - a.last > 1) &&
           !(b.last < a.first && a.first - b.last > 1);
}

// Whether `removed` can be deleted from a set holding `before` one element at a time: each is
// then an interval of its own in nftables, touching no other element. Many removals are not
// examined (the set is refilled instead).
bool deletableOneByOne(const NftSet& before, const std::vector<std::string>& removed) {
    // The check costs removed × elements span comparisons, so larger removals go straight to a
    // refill.
    constexpr std::size_t kMostExamined = 64;
    if (removed.size() > kMostExamined) {
        return false;
    }
    for (const auto& r : removed) {
        const Span span = spanOf(r, before.family);
        for (const auto& other : before.elements) {
            // Comparing text skips the element itself.
            if (other != r && touch(span, spanOf(other, before.family))) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// Sets are declared with their elements before the chains that reference them.
std::string nftTableText(const std::string& name, const NftTable& table) {
    std::string text = "table inet " + name + " {\n";
    for (const auto& set : table.sets) {
        text += setDeclaration(set, true);
    }
    return text + table.chains + "}\n";
}

// Returns nullopt when a set keeps its name but changes family; the caller then has to rebuild the
// table. Otherwise the script has four parts in order: flush both chains, a table block holding
// the new sets and new chains, element changes, and set deletions last, once the rewritten chains
// no longer name those sets.
std::optional<std::string> nftTableChanges(const std::string& name, const NftTable& from,
                                           const NftTable& to) {
    std::map<std::string, const NftSet*> old;
    for (const auto& set : from.sets) {
        old[set.name] = &set;
    }
    std::string declarations;  // new sets, and the chains when their rules changed
    std::string elements;
    for (const auto& set : to.sets) {
        const auto it = old.find(set.name);
        if (it == old.end() || it->second->family != set.family) {
            if (it != old.end()) {
                return std::nullopt;  // a set of another type under the same name
            }
            declarations += setDeclaration(set, true);
            continue;
        }
        const NftSet& was = *it->second;
        // Matched sets are erased, so whatever remains in `old` at the end is deleted.
        old.erase(it);
        // The comparison depends on order. If only the order differs, `added` and `removed` both
        // come out empty and no command is emitted.
        if (was.elements == set.elements) {
            continue;
        }
        // Hashed views: a set may hold many thousands of elements.
        const std::unordered_set<std::string_view> before(was.elements.begin(), was.elements.end());
        const std::unordered_set<std::string_view> after(set.elements.begin(), set.elements.end());
        std::vector<std::string> added, removed;
        for (const auto& e : set.elements) {
            if (!before.count(e)) {
                added.push_back(e);
            }
        }
        for (const auto& e : was.elements) {
            if (!after.count(e)) {
                removed.push_back(e);
            }
        }
        // If a removed element touches another one, nftables may have merged them, so deleting it
        // alone could fail or remove too much.
        if (!removed.empty() && !deletableOneByOne(was, removed)) {
            // A removed entry shares an interval with others: refill the set.
            elements += "flush set inet " + name + " " + set.name + "\n";
            if (!set.elements.empty()) {
                elements += elementCommand("add", name, set, set.elements);
            }
            continue;
        }
        if (!removed.empty()) {
            elements += elementCommand("delete", name, set, removed);
        }
        if (!added.empty()) {
            elements += elementCommand("add", name, set, added);
        }
    }
    const bool chainsChanged = from.chains != to.chains;
    std::string text;
    if (chainsChanged) {
        text += "flush chain inet " + name + " output\nflush chain inet " + name + " input\n";
    }
    // The table block is omitted when neither new sets nor new chains need declaring.
    if (chainsChanged || !declarations.empty()) {
        text +=
            "table inet " + name + " {\n" + declarations + (chainsChanged ? to.chains : "") + "}\n";
    }
    text += elements;
    // Sets no rule or table needs any more go once the chains no longer name them.
    for (const auto& [setName, set] : old) {
        text += "delete set inet " + name + " " + setName + "\n";
    }
    return text;
}

}  // namespace pfctl
