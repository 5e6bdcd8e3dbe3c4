// velt-pfctl: stands in for the packet-filter tool "/sbin/pfctl" on Linux.
//
//   -s Anchors [-v]                 anchors referenced by the main rule set, one per line
//   -s References                   enable references: PID, process name, TOKEN, TIMESTAMP
//   [-a <anchor>] -s rules          rules of the main rule set, an anchor, or every anchor ("*")
//   -f <file>                       loads the main rule set (anchor lines, "load anchor", rules)
//   -a <anchor> -f <file|->         replaces an anchor's rules (from standard input with "-")
//   -E | -X <token>                 takes / gives back a reference on the enabled filter
//   [-a <anchor>] -t <table> -T add|delete <entries...> | flush | show
//
// State (anchors, rules, tables, references) lives in <root>/var/lib/velt-pfctl (root, 0700),
// serialised by a lock file so concurrent runs see each other's changes whole. While at least one
// reference is held the filter is enabled, and every anchor referenced by the main rule set that
// has rules is an nftables table "velt_pf_<anchor>" (family inet) holding its rules and its tables
// as sets; when the last reference is given back those tables are removed. Each change is validated
// and translated in full before anything is written, and applied to nftables in one transaction
// (through libnftables, in this process) before the state is saved: a refused rule or a
// transaction nftables refuses changes nothing (exit status 1). A table that stays is changed in
// place (elements added or deleted, chains replaced), so the cost of a change follows the change,
// not the size of the tables. File paths given to -f are absolute paths behind the root prefix
// (VELT_ROOT).

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nftables/libnftables.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "pf_rules.h"
#include "plat/paths.h"
#include "plat/unique_fd.h"

namespace {

using nlohmann::json;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string stateDir() {
    return plat::Paths::system("/var/lib/velt-pfctl");
}

class StateLock {
  public:
    StateLock() {
        const std::string dir = stateDir();
        if (!plat::Paths::createDirectories(dir) || ::chmod(dir.c_str(), 0700) != 0) {
            throw Failure("cannot create " + dir);
        }
        fd_.reset(::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!fd_ || ::flock(fd_.get(), LOCK_EX) != 0) {
            throw Failure("cannot lock the state");
        }
    }

  private:
    plat::UniqueFd fd_;
};

// The saved state; without `withTables`, the anchors' tables (which may hold many thousands of
// entries) are left out, for commands that only show what they do not need. Such a state is never
// saved.
json loadState(bool withTables = true) {
    std::ifstream in(stateDir() + "/state.json", std::ios::binary);
    json state = json::object();
    if (in) {
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        const json::parser_callback_t leaveOutTables = [](int, json::parse_event_t event,
                                                          json& parsed) {
            return !(event == json::parse_event_t::key && parsed == "tables");
        };
        try {
            state = json::parse(text, withTables ? nullptr : leaveOutTables);
        } catch (const json::exception&) {
            throw Failure("the state file is damaged");
        }
    }
    for (const char* key : {"anchors", "main"}) {
        if (!state.contains(key)) {
            state[key] = json::object();
        }
    }
    for (const char* key : {"references", "applied"}) {
        if (!state.contains(key)) {
            state[key] = json::array();
        }
    }
    return state;
}

void saveState(const json& state) {
    const std::string path = stateDir() + "/state.json";
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << state.dump(1) << "\n";
        if (!out.flush()) {
            throw Failure("cannot write the state");
        }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        throw Failure("cannot write the state");
    }
}

std::vector<std::string> strings(const json& j) {
    std::vector<std::string> out;
    if (j.is_array()) {
        for (const auto& e : j) {
            out.push_back(e.get<std::string>());
        }
    }
    return out;
}

std::vector<pfctl::Rule> parseRules(const std::vector<std::string>& lines,
                                    const std::string& source) {
    std::vector<pfctl::Rule> rules;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        try {
            if (auto r = pfctl::parseRule(lines[i])) {
                rules.push_back(std::move(*r));
            }
        } catch (const std::runtime_error& e) {
            throw Failure(source + ":" + std::to_string(i + 1) + ": " + e.what() +
                          "\npfctl: Syntax error in config file: pf rules not loaded");
        }
    }
    return rules;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Failure("cannot open the file " + path);
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string resolvePath(const std::string& path) {
    if (path.empty() || path.front() != '/') {
        return path;
    }
    return plat::Paths::system(path);
}

// What `state` wants in nftables: one table per anchor referenced by the main rule set (and the
// main rule set itself) that has rules, while a reference is held. An anchor without rules filters
// nothing, so its tables stay in the state alone until rules come (then a permit list, however
// long, costs no nftables work while the lock is off). Every rule is translated even while the
// filter is disabled, so a rule that cannot be translated refuses the change whatever the state
// (it throws).
std::map<std::string, pfctl::NftTable> wantedTables(const json& state) {
    std::map<std::string, pfctl::NftTable> wanted;
    auto translate = [&](const std::string& anchor, const json& a) {
        std::map<std::string, std::vector<std::string>> tables;
        if (a.contains("tables")) {
            for (auto& [name, entries] : a["tables"].items()) {
                tables[name] = strings(entries);
            }
        }
        const auto rules = parseRules(strings(a.value("rules", json::array())), anchor);
        if (rules.empty()) {
            return;
        }
        wanted.emplace(pfctl::nftTableName(anchor), pfctl::nftTable(rules, tables));
    };
    std::set<std::string> referenced;
    for (const auto& name : strings(state["main"].value("anchors", json::array()))) {
        referenced.insert(name);
    }
    translate("", state["main"]);
    for (auto& [name, a] : state["anchors"].items()) {
        if (referenced.count(name)) {
            translate(name, a);
        }
    }
    if (state["references"].empty()) {
        wanted.clear();
    }
    return wanted;
}

// libnftables, opened when a change reaches nftables: most runs (a listing, a reference taken
// while no anchor has rules) never need it, and loading it with its libraries at every start
// would cost each run more than the rest of its work. Bound lazily: of its libraries' symbols a
// run uses few.
class Nftables {
  public:
    Nftables() : handle_(::dlopen("libnftables.so.1", RTLD_LAZY | RTLD_LOCAL)) {
        if (handle_ == nullptr) {
            throw Failure(std::string("cannot load libnftables: ") + ::dlerror());
        }
        bind(newContext_, "nft_ctx_new");
        bind(freeContext_, "nft_ctx_free");
        bind(bufferOutput_, "nft_ctx_buffer_output");
        bind(bufferError_, "nft_ctx_buffer_error");
        bind(errorBuffer_, "nft_ctx_get_error_buffer");
        bind(runBuffer_, "nft_run_cmd_from_buffer");
    }
    ~Nftables() { ::dlclose(handle_); }
    Nftables(const Nftables&) = delete;
    Nftables& operator=(const Nftables&) = delete;

    // Runs an nftables script as one transaction; throws with nftables' message when refused.
    void run(const std::string& script) const {
        const std::unique_ptr<nft_ctx, decltype(&nft_ctx_free)> ctx(newContext_(NFT_CTX_DEFAULT),
                                                                    freeContext_);
        if (!ctx || bufferOutput_(ctx.get()) != 0 || bufferError_(ctx.get()) != 0) {
            throw Failure("cannot start nftables");
        }
        if (runBuffer_(ctx.get(), script.c_str()) != 0) {
            const char* err = errorBuffer_(ctx.get());
            throw Failure(std::string("nft refused the rules: ") + (err != nullptr ? err : ""));
        }
    }

  private:
    template <typename Function>
    void bind(Function*& function, const char* name) {
        function = reinterpret_cast<Function*>(::dlsym(handle_, name));
        if (function == nullptr) {
            ::dlclose(handle_);
            throw Failure(std::string("libnftables lacks ") + name);
        }
    }

    void* handle_;
    decltype(&nft_ctx_new) newContext_ = nullptr;
    decltype(&nft_ctx_free) freeContext_ = nullptr;
    decltype(&nft_ctx_buffer_output) bufferOutput_ = nullptr;
    decltype(&nft_ctx_buffer_error) bufferError_ = nullptr;
    decltype(&nft_ctx_get_error_buffer) errorBuffer_ = nullptr;
    decltype(&nft_run_cmd_from_buffer) runBuffer_ = nullptr;
};

// Runs an nftables script as one transaction in this process: starting the nft program for it
// would cost a second program start on every change, which is most of a small change's time.
void runNft(const std::string& script) {
    Nftables().run(script);
}

// What the saved state has put into nftables: the tables it made, and what they hold (nullopt when
// that cannot be known: a user named in its rules is gone, say).
struct Applied {
    std::vector<std::string> names;
    std::optional<std::map<std::string, pfctl::NftTable>> tables;
};

Applied appliedBy(const json& state) {
    Applied applied{strings(state["applied"]), std::nullopt};
    if (!applied.names.empty()) {
        try {
            applied.tables = wantedTables(state);
        } catch (const std::exception&) {
        }
    }
    return applied;
}

// Brings nftables from what `before` (taken from the state saved by the last run) holds to what
// `after` wants, in one transaction, and records in `after` what now exists. A table that exists
// and stays is changed in place (so one entry more costs one element, not the whole table);
// others are made or removed whole. A new table is made with "create", which fails should one of
// that name exist (left by a run that died before saving its state): deleting a table costs the
// kernel a wait for its readers, which is most of a lock's time when nothing is there to delete.
// Should nftables not hold what `before` says (changed behind our back, or a table left behind),
// the change is made again with every table recreated.
void apply(const Applied& before, json& after) {
    const auto wanted = wantedTables(after);
    const auto& applied = before.names;
    const auto& previous = before.tables;
    auto recreate = [](const std::string& name) {
        return "table inet " + name + "\ndelete table inet " + name + "\n";
    };
    // A table is recreated as "table X" then "delete table X", which also clears one that a
    // run that died before saving its state left behind.
    auto isApplied = [&](const std::string& name) {
        return std::find(applied.begin(), applied.end(), name) != applied.end();
    };
    std::string inPlace;
    for (const auto& name : applied) {
        if (!wanted.count(name)) {
            inPlace += recreate(name);
        }
    }
    // Whether the transaction relies on what nftables holds (a change in place, a table made).
    bool reliesOnTheState = false;
    for (const auto& [name, table] : wanted) {
        std::optional<std::string> changes;
        if (isApplied(name) && previous && previous->count(name)) {
            changes = pfctl::nftTableChanges(name, previous->at(name), table);
        }
        if (changes) {
            inPlace += *changes;
            reliesOnTheState = reliesOnTheState || !changes->empty();
        } else if (!isApplied(name)) {
            inPlace += "create table inet " + name + "\n" + pfctl::nftTableText(name, table);
            reliesOnTheState = true;
        } else {
            inPlace += recreate(name) + pfctl::nftTableText(name, table);
        }
    }
    if (!inPlace.empty()) {
        try {
            runNft(inPlace);
        } catch (const Failure&) {
            if (!reliesOnTheState) {
                throw;
            }
            std::string whole;
            for (const auto& name : applied) {
                whole += recreate(name);
            }
            for (const auto& [name, table] : wanted) {
                whole += (isApplied(name) ? std::string() : recreate(name)) +
                         pfctl::nftTableText(name, table);
            }
            runNft(whole);
        }
    }
    std::vector<std::string> now;
    for (const auto& entry : wanted) {
        now.push_back(entry.first);
    }
    after["applied"] = now;
}

void loadMainConfig(json& state, const std::string& path) {
    const std::string text = readFile(resolvePath(path));
    const auto lines = splitLines(text);
    json main = json::object();
    main["anchors"] = json::array();
    std::vector<std::string> rules;
    json loads = json::object();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string where = path + ":" + std::to_string(i + 1) + ": ";
        std::istringstream words(lines[i]);
        std::string first;
        words >> first;
        if (first.empty() || first.front() == '#') {
            rules.push_back("");
            continue;
        }
        auto quotedName = [&](std::istringstream& in) {
            std::string name;
            in >> name;
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
                name = name.substr(1, name.size() - 2);
            }
            if (name.size() > 2 && name.compare(name.size() - 2, 2, "/*") == 0) {
                name.resize(name.size() - 2);
            }
            if (!pfctl::validAnchorName(name)) {
                throw Failure(where +
                              "invalid anchor name\npfctl: Syntax error in config file: "
                              "pf rules not loaded");
            }
            return name;
        };
        if (first == "anchor") {
            const std::string name = quotedName(words);
            std::string rest;
            if (words >> rest && rest != "all") {
                throw Failure(where + "unsupported anchor option: " + rest +
                              "\npfctl: Syntax error in config file: pf rules not loaded");
            }
            main["anchors"].push_back(name);
            rules.push_back("");
        } else if (first == "scrub-anchor" || first == "nat-anchor" || first == "rdr-anchor" ||
                   first == "dummynet-anchor") {
            // Anchors for rule kinds this tool never loads: nothing to filter.
            quotedName(words);
            rules.push_back("");
        } else if (first == "load") {
            std::string word, from, file;
            words >> word;
            const std::string name = quotedName(words);
            words >> from >> file;
            if (word != "anchor" || from != "from" || file.size() < 2) {
                throw Failure(where +
                              "syntax error\npfctl: Syntax error in config file: pf "
                              "rules not loaded");
            }
            if (file.front() == '"' && file.back() == '"') {
                file = file.substr(1, file.size() - 2);
            }
            const auto anchorLines = splitLines(readFile(resolvePath(file)));
            parseRules(anchorLines, file);
            loads[name] = anchorLines;
        } else {
            rules.push_back(lines[i]);
        }
    }
    parseRules(rules, path);
    std::vector<std::string> kept;
    for (auto& r : rules) {
        if (!r.empty()) {
            kept.push_back(r);
        }
    }
    main["rules"] = kept;
    state["main"] = main;
    for (auto& [name, anchorLines] : loads.items()) {
        state["anchors"][name]["rules"] = anchorLines;
    }
}

void loadAnchor(json& state, const std::string& anchor, const std::string& file) {
    std::string text;
    if (file == "-") {
        std::ostringstream s;
        s << std::cin.rdbuf();
        text = s.str();
    } else {
        text = readFile(resolvePath(file));
    }
    const auto lines = splitLines(text);
    parseRules(lines, file == "-" ? "stdin" : file);
    std::vector<std::string> kept;
    for (const auto& l : lines) {
        if (pfctl::parseRule(l)) {
            kept.push_back(l);
        }
    }
    state["anchors"][anchor]["rules"] = kept;
}

std::string randomToken() {
    std::uint64_t n = 0;
    while (n == 0) {
        if (::getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) {
            throw Failure("no random numbers");
        }
    }
    return std::to_string(n);
}

bool validHostName(const std::string& name) {
    if (name.empty() || name.size() > 253 || name.front() == '-' || name.front() == '.') {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
    });
}

// An entry's addresses: the entry itself when it is an address or range, else the host name's.
std::vector<std::string> resolveEntry(const std::string& entry) {
    if (auto a = pfctl::normaliseAddress(entry)) {
        return {a->first};
    }
    if (!validHostName(entry)) {
        throw Failure("invalid entry: " + entry);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(entry.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
        throw Failure("no IP address found for " + entry);
    }
    std::vector<std::string> out;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        char host[NI_MAXHOST];
        if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, nullptr, 0,
                          NI_NUMERICHOST) == 0) {
            if (auto a = pfctl::normaliseAddress(host);
                a && std::find(out.begin(), out.end(), a->first) == out.end()) {
                out.push_back(a->first);
            }
        }
    }
    ::freeaddrinfo(list);
    return out;
}

int tableCommand(const Applied& before, json& state, const std::string& anchor,
                 const std::string& table, const std::string& command,
                 const std::vector<std::string>& entries) {
    if (!pfctl::validTableName(table)) {
        throw Failure("invalid table name: " + table);
    }
    json& holder = anchor.empty() ? state["main"] : state["anchors"][anchor];
    const bool exists = holder.contains("tables") && holder["tables"].contains(table);
    if (command == "show") {
        if (!exists) {
            throw Failure("Table does not exist.");
        }
        for (const auto& e : strings(holder["tables"][table])) {
            std::cout << "   " << e << "\n";
        }
        return 0;
    }
    std::vector<std::string> current =
        exists ? strings(holder["tables"][table]) : std::vector<std::string>{};
    std::string message;
    if (command == "flush") {
        if (!entries.empty()) {
            throw Failure("flush takes no entries");
        }
        message = std::to_string(current.size()) + " addresses deleted.";
        current.clear();
    } else if (command == "add" || command == "delete") {
        std::vector<std::string> addresses;
        for (const auto& e : entries) {
            for (auto& a : resolveEntry(e)) {
                addresses.push_back(a);
            }
        }
        // Looked up in a hash set: a table may hold many thousands of entries.
        std::unordered_set<std::string_view> present(current.begin(), current.end());
        std::unordered_set<std::string_view> deleted;
        std::vector<std::string> added;
        std::size_t changed = 0;
        for (const auto& a : addresses) {
            if (command == "add" && present.insert(a).second) {
                added.push_back(a);
                ++changed;
            } else if (command == "delete" && present.erase(a) > 0) {
                deleted.insert(a);
                ++changed;
            }
        }
        std::erase_if(current, [&](const std::string& e) { return deleted.count(e) > 0; });
        current.insert(current.end(), added.begin(), added.end());
        message = std::to_string(changed) + "/" + std::to_string(addresses.size()) +
                  (command == "add" ? " addresses added." : " addresses deleted.");
    } else {
        throw Failure("unknown table command: " + command);
    }
    holder["tables"][table] = current;
    apply(before, state);
    saveState(state);
    if (!exists) {
        std::cerr << "1 table created.\n";
    }
    std::cerr << message << "\n";
    return 0;
}

void printRules(const json& holder, const std::string& indent) {
    for (const auto& r : strings(holder.value("rules", json::array()))) {
        std::cout << indent << pfctl::parseRule(r)->text << "\n";
    }
}

int usage() {
    std::cerr << "usage: velt-pfctl [-a anchor] [-s Anchors|References|rules] [-v] [-f file] "
                 "[-E] [-X token] [-t table -T add|delete|flush|show [entries...]]\n";
    return 1;
}

int run(int argc, char** argv) {
    std::optional<std::string> anchor, show, file, table, tableCommandName, releaseToken;
    bool enable = false;
    std::vector<std::string> entries;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw Failure("option " + arg + " needs a value");
            }
            return argv[++i];
        };
        if (tableCommandName) {
            entries.push_back(arg);
        } else if (arg == "-a") {
            anchor = value();
        } else if (arg == "-s") {
            show = value();
        } else if (arg == "-f") {
            file = value();
        } else if (arg == "-t") {
            table = value();
        } else if (arg == "-T") {
            tableCommandName = value();
        } else if (arg == "-X") {
            releaseToken = value();
        } else if (arg == "-E") {
            enable = true;
        } else if (arg == "-v") {
        } else {
            return usage();
        }
    }
    const int actions = (show ? 1 : 0) + (file ? 1 : 0) + (tableCommandName ? 1 : 0) +
                        (releaseToken ? 1 : 0) + (enable ? 1 : 0);
    if (actions != 1 || (table.has_value() != tableCommandName.has_value())) {
        return usage();
    }
    if (anchor && *anchor != "*" && !pfctl::validAnchorName(*anchor)) {
        throw Failure("invalid anchor name: " + *anchor);
    }
    if (anchor && *anchor == "*" && !(show && *show == "rules")) {
        throw Failure("anchor \"*\" is only for -s rules");
    }

    StateLock lock;
    if (show) {
        const json state = loadState(false);
        if (*show == "Anchors") {
            for (const auto& name : strings(state["main"].value("anchors", json::array()))) {
                std::cout << "  " << name << "\n";
            }
        } else if (*show == "References") {
            std::printf("TOKENS:\n%-8s %-27s %-21s %s\n", "PID", "Process Name", "TOKEN",
                        "TIMESTAMP");
            for (const auto& r : state["references"]) {
                std::printf("%-8lld %-27s %-21s %lld\n", r.value("pid", 0LL),
                            r.value("name", std::string()).c_str(),
                            r.value("token", std::string()).c_str(), r.value("time", 0LL));
            }
        } else if (*show == "rules" || *show == "r") {
            if (!anchor) {
                printRules(state["main"], "");
                for (const auto& name : strings(state["main"].value("anchors", json::array()))) {
                    std::cout << "anchor \"" << name << "\" all\n";
                }
            } else if (*anchor == "*") {
                for (auto& [name, a] : state["anchors"].items()) {
                    if (!a.value("rules", json::array()).empty()) {
                        std::cout << "anchor \"" << name << "\" all {\n";
                        printRules(a, "  ");
                        std::cout << "}\n";
                    }
                }
            } else if (state["anchors"].contains(*anchor)) {
                printRules(state["anchors"][*anchor], "");
            }
        } else {
            throw Failure("unknown show modifier: " + *show);
        }
        return 0;
    }
    json state = loadState();
    const Applied before = appliedBy(state);
    if (file) {
        if (anchor) {
            loadAnchor(state, *anchor, *file);
        } else if (*file == "-") {
            throw Failure("the main rule set is loaded from a file");
        } else {
            loadMainConfig(state, *file);
        }
        apply(before, state);
        saveState(state);
        return 0;
    }
    if (enable) {
        const bool wasEnabled = !state["references"].empty();
        const std::string token = randomToken();
        state["references"].push_back({{"pid", static_cast<long long>(::getpid())},
                                       {"name", "velt-pfctl"},
                                       {"token", token},
                                       {"time", static_cast<long long>(std::time(nullptr))}});
        apply(before, state);
        saveState(state);
        std::cerr << (wasEnabled ? "pf already enabled" : "pf enabled") << "\nToken : " << token
                  << "\n";
        return 0;
    }
    if (releaseToken) {
        json& refs = state["references"];
        auto it = std::find_if(refs.begin(), refs.end(), [&](const json& r) {
            return r.value("token", std::string()) == *releaseToken;
        });
        if (it == refs.end()) {
            throw Failure("DIOCSTOPREF: No such token");
        }
        refs.erase(it);
        apply(before, state);
        saveState(state);
        std::cerr << (refs.empty() ? "pf disabled" : "disable request successful") << "\n";
        return 0;
    }
    return tableCommand(before, state, anchor && *anchor != "*" ? *anchor : std::string(), *table,
                        *tableCommandName, entries);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "pfctl: " << e.what() << "\n";
        return 1;
    }
}
