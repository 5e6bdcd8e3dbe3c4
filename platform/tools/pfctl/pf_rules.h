#pragma once
// The pf filter-rule subset velt-pfctl understands, and its translation to nftables.
//
// Grammar (one rule per line; "#" starts a comment):
//   (pass | block [drop | return]) [in | out] [quick] [on <ifname>] [inet | inet6]
//   [proto <p> | proto { <p>, ... }] (all | [from <hosts> [port <ports>]] [to <hosts> [port
//   <ports>]]) [user <u> | user { <u>, ... }] [keep state | no state | flags S/SA]
// hosts: any | self | <table> | address | address/prefix | { address[/prefix], ... }
// ports: name or number, "= port", or { ... }; protocols tcp, udp, icmp, icmp6.
// Anything else is refused with a message naming the token: a rule is never half-understood.
//
// pf decides by the last matching rule unless a matching rule is "quick". The translation keeps
// that with first-match nftables chains: quick rules first in their order, then the other rules in
// reverse order, then the default pass. States are not modelled: every packet is matched against
// the rules.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pfctl {

struct HostSpec {
    enum class Kind { Any, Self, Table, Addresses };
    Kind kind = Kind::Any;
    std::string table;
    std::vector<std::string> v4, v6;  // normalised CIDR texts
};

struct Rule {
    std::string text;  // normalised source text
    bool pass = false;
    bool returnBlock = false;
    std::optional<bool> out;  // nullopt: both directions
    bool quick = false;
    std::string interface;
    std::optional<int> family;  // 4 or 6
    std::vector<std::string> protocols;
    HostSpec from, to;
    std::vector<int> fromPorts, toPorts;
    std::vector<unsigned> users;
};

// Parses one rule line; nullopt for blank and comment lines. Throws std::runtime_error with a
// message on anything outside the subset.
std::optional<Rule> parseRule(const std::string& line);

// Validations shared with the rest of the tool.
bool validAnchorName(const std::string& name);
bool validTableName(const std::string& name);
// An address or CIDR range normalised ("10.1.2.3/8" -> "10.0.0.0/8"), with its family; nullopt when
// the text is neither.
std::optional<std::pair<std::string, int>> normaliseAddress(const std::string& text);

// nftables names: injective, made only of [a-z0-9_].
std::string nftTableName(const std::string& anchor);
std::string nftSetName(const std::string& table, int family);

// An anchor in nftables: its tables as interval sets (one per address family, in entry order;
// table entries are normalised addresses and ranges) and its rules as the output and input
// chains.
struct NftSet {
    std::string name;
    int family = 4;
    std::vector<std::string> elements;
};
struct NftTable {
    std::vector<NftSet> sets;
    std::string chains;  // the two chain blocks as they stand inside the table block
};
NftTable nftTable(const std::vector<Rule>& rules,
                  const std::map<std::string, std::vector<std::string>>& tables);

// "table inet <name> { ... }": the whole table, for creating it.
std::string nftTableText(const std::string& name, const NftTable& table);
// The commands that change table `name`, which holds `from`, to hold `to` in place, in one
// transaction when run together: elements added and deleted (a set is refilled instead when a
// deleted element shares a merged interval with others), new sets declared, the chains replaced
// when their rules changed, sets nobody needs any more deleted. Empty when nothing changes;
// nullopt when the change cannot be made in place (the caller then recreates the table).
std::optional<std::string> nftTableChanges(const std::string& name, const NftTable& from,
                                           const NftTable& to);

}  // namespace pfctl
