// The device store (QLKCoreDataManager over the object graph) beside plain SQLite, on devices of
// 20 networks x 250 / 500 / 2,500 targets (5,000 / 10,000 / 50,000 targets) x 4 OpenVPN
// endpoints:
//  - import and save (signing in): a new store filled from the device description and saved,
//    beside the same tables created and the same rows inserted with prepared statements in one
//    transaction; goal within 2x;
//  - reopen and read (the application's start, then every record used): a new manager reading
//    the store and walking every record, beside the rows selected with plain SQLite, grouped by
//    owner and put in order; goal within 1.5x;
//  - resident memory after reopening and reading everything, each side in a process of its own
//    (this program started again): the manager with its records, beside plain SQLite's rows and
//    their grouping, each with its connection open; goal within 1.3x.
// The imported graph (and the baseline's connection) are released outside the timing: the
// application keeps its manager for its whole run. Before timing, both must give the same output:
// the two files hold the same rows, both reads print the same text, and both memory processes
// read the same records. Prints the medians, their ratio and the spread of per-round ratios, and
// exits non-zero when a goal is missed.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/paired.h"
#include "plat/user_defaults.h"
#include "plat/value.h"
#include "qlnkit/QLKCoreDataManager.h"

namespace {

using plat::Value;

// Each device has 20 networks and each target 4 OpenVPN endpoints. With kSizes this gives 5,000,
// 10,000 or 50,000 targets and four times as many endpoint rows.
constexpr int kNetworks = 20;
constexpr int kEndpoints = 4;
// The memory figure is taken over this many rounds. Each round starts one child process per side.
constexpr int kMemoryRounds = 5;

// targets counts targets per network. rounds and perRound go to bench::paired as they stand; the
// largest device uses one per round.
struct Size {
    int targets;  // per network
    int rounds;
    int perRound;
};
// Lines read per size: 20 networks + 20·targets + 80·targets. For 250 targets per network that is
// 20 + 5,000 + 20,000 = 25,020.
constexpr Size kSizes[] = {{250, 7, 3}, {500, 7, 3}, {2500, 7, 1}};

// Builds the device as the dictionary the store imports. For n=3, t=7, e=2 the endpoint is
// vpn-3-7-1.example.net, udp, port 1196, so each pair of endpoints shares an fqdn and differs in
// protocol and port.
Value::Dict description(int targetsPerNetwork) {
    Value::Array networks;
    for (int n = 0; n < kNetworks; ++n) {
        Value::Array targets;
        for (int t = 0; t < targetsPerNetwork; ++t) {
            Value::Array endpoints;
            for (int e = 0; e < kEndpoints; ++e) {
                endpoints.emplace_back(
                    Value::Dict{{"fqdn", "vpn-" + std::to_string(n) + "-" + std::to_string(t) +
                                             "-" + std::to_string(e / 2) + ".example.net"},
                                {"proto", e % 2 ? "tcp" : "udp"},
                                {"port", 1194 + e},
                                {"cipher", "AES-256-GCM"},
                                {"digest", "SHA256"}});
            }
            // Location strings repeat across targets. Target 45 gets City 5, C9, Continent 0 and
            // Region 3.
            targets.emplace_back(Value::Dict{
                {"target_id", "t" + std::to_string(n) + "-" + std::to_string(t)},
                {"name", "Target " + std::to_string(t)},
                {"location", Value::Dict{{"city", "City " + std::to_string(t % 40)},
                                         {"country", "C" + std::to_string(t % 12)},
                                         {"continent", "Continent " + std::to_string(t % 5)},
                                         {"region", "Region " + std::to_string(t % 7)}}},
                {"openvpn", std::move(endpoints)}});
        }
        // Even-numbered networks are authorized, so 10 of the 20 networks read back as yes.
        networks.emplace_back(Value::Dict{{"network_id", "n" + std::to_string(n)},
                                          {"name", "Network " + std::to_string(n)},
                                          {"is_authorized", n % 2 == 0},
                                          {"targets", std::move(targets)}});
    }
    return Value::Dict{{"device_id", "device-1"},
                       {"name", "Laptop"},
                       {"platform", "linux"},
                       {"os_version", "12"},
                       {"api_version", "3"},
                       {"client_version", "1.0"},
                       {"lang", "en"},
                       {"networks", std::move(networks)}};
}

// Returns null when the key is absent; otherwise it returns what asString gives. bindText turns a
// null into SQL NULL.
const std::string* text(const Value::Dict& d, const char* key) {
    const auto found = d.find(key);
    return found == d.end() ? nullptr : found->second.asString();
}

// ---- baseline: the store's tables and rows with plain SQLite ----

struct Db {
    sqlite3* db = nullptr;
    // Opens or creates the file. Any failure here, in exec or in prepare ends the whole program,
    // so callers never see an error value.
    explicit Db(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
            std::fprintf(stderr, "cannot open %s\n", path.c_str());
            std::exit(1);
        }
    }
    ~Db() { sqlite3_close(db); }
    void exec(const char* sql) const {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
            std::exit(1);
        }
    }
    // The caller owns the statement and must finalize it.
    sqlite3_stmt* prepare(const char* sql) const {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
            std::exit(1);
        }
        return s;
    }
};

// SQLITE_STATIC makes SQLite keep the pointer without copying. The string must live until the
// step; here it lives in the device description, which outlives every step.
void bindText(sqlite3_stmt* s, int i, const std::string* value) {
    if (value) {
        sqlite3_bind_text(s, i, value->data(), static_cast<int>(value->size()), SQLITE_STATIC);
    } else {
        sqlite3_bind_null(s, i);
    }
}

// Reset after each row lets the same prepared statement serve the next row. Its bindings stay in
// place, but every column is bound again before the next step.
void step(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) {
        std::fprintf(stderr, "insert failed\n");
        std::exit(1);
    }
    sqlite3_reset(s);
}

// The connection is left open for the caller, as the manager is.
std::unique_ptr<Db> baselineImport(const std::string& path, const Value::Dict& device) {
    // Starts from a missing file so every round imports into an empty database, as systemImport
    // does with the store.
    std::filesystem::remove(path);
    auto connection = std::make_unique<Db>(path);
    const Db& db = *connection;
    // BEGIN IMMEDIATE takes the write lock at once. Schema and rows go in one transaction
    // committed at the end, so the inserts do not each commit.
    db.exec("BEGIN IMMEDIATE");
    // dump compares every column value with the store's own file, so each table's column count and
    // order must match the store's. After pk the columns come in name order; child rows then carry
    // their owner's pk and their position.
    db.exec(
        R"(CREATE TABLE "Device"(pk INTEGER PRIMARY KEY,"apiVersion" TEXT,"clientVersion" TEXT,"deviceID" TEXT,"lang" TEXT,"name" TEXT,"osVersion" TEXT,"platform" TEXT))");
    db.exec(
        R"(CREATE TABLE "Network"(pk INTEGER PRIMARY KEY,"isAuthorized" INTEGER,"name" TEXT,"networkID" TEXT,"certificate_pk" INTEGER,"device_pk" INTEGER,"device_ord" INTEGER))");
    db.exec(
        R"(CREATE TABLE "Target"(pk INTEGER PRIMARY KEY,"city" TEXT,"continent" TEXT,"country" TEXT,"name" TEXT,"region" TEXT,"targetID" TEXT,"network_pk" INTEGER,"network_ord" INTEGER))");
    db.exec(
        R"(CREATE TABLE "OpenVPN"(pk INTEGER PRIMARY KEY,"cipher" TEXT,"digest" TEXT,"fqdn" TEXT,"proto" TEXT,"port" INTEGER,"target_pk" INTEGER,"target_ord" INTEGER))");
    // IKEv2 and CertInfo stay empty. They exist so that dump reads the same tables from both
    // files.
    db.exec(
        R"(CREATE TABLE "IKEv2"(pk INTEGER PRIMARY KEY,"fqdn" TEXT,"localID" TEXT,"remoteID" TEXT,"target_pk" INTEGER,"target_ord" INTEGER))");
    db.exec(
        R"(CREATE TABLE "CertInfo"(pk INTEGER PRIMARY KEY,"serial" BLOB,"expiresAt" REAL,"renew" INTEGER,"anchors" TEXT,"extras" TEXT,"intermediates" TEXT,"crls" TEXT,"network_pk" INTEGER))");
    db.exec("PRAGMA user_version=1");
    sqlite3_stmt* d = db.prepare(R"(INSERT INTO "Device" VALUES(?,?,?,?,?,?,?,?))");
    // certificate_pk is NULL and device_pk is 1, the Device row's pk bound just below. The five
    // parameters are pk, isAuthorized, name, networkID and device_ord.
    sqlite3_stmt* n = db.prepare(R"(INSERT INTO "Network" VALUES(?,?,?,?,NULL,1,?))");
    sqlite3_stmt* t = db.prepare(R"(INSERT INTO "Target" VALUES(?,?,?,?,?,?,?,?,?))");
    sqlite3_stmt* o = db.prepare(R"(INSERT INTO "OpenVPN" VALUES(?,?,?,?,?,?,?,?))");
    sqlite3_bind_int64(d, 1, 1);
    // The keys follow the Device columns apiVersion … platform, so parameter c always meets its
    // column.
    int c = 2;
    for (const char* key :
         {"api_version", "client_version", "device_id", "lang", "name", "os_version", "platform"}) {
        bindText(d, c++, text(device, key));
    }
    step(d);
    // Keys count from 1 per table across the whole device. A child row's owner is the pk just
    // inserted: with 250 targets per network, the first target of the second network gets pk 251.
    std::int64_t networkPk = 0;
    std::int64_t targetPk = 0;
    std::int64_t endpointPk = 0;
    // The description must hold these keys with these types; the results are dereferenced without
    // a check.
    const auto& networks = *device.find("networks")->second.asArray();
    for (std::size_t ni = 0; ni < networks.size(); ++ni) {
        const auto& network = *networks[ni].asDict();
        sqlite3_bind_int64(n, 1, ++networkPk);
        sqlite3_bind_int(n, 2, *network.find("is_authorized")->second.asBool() ? 1 : 0);
        bindText(n, 3, text(network, "name"));
        bindText(n, 4, text(network, "network_id"));
        // The 0-based position within the owner is stored as ord. Reading back in ord order
        // therefore restores the description's order.
        sqlite3_bind_int64(n, 5, static_cast<std::int64_t>(ni));
        step(n);
        const auto& targets = *network.find("targets")->second.asArray();
        for (std::size_t ti = 0; ti < targets.size(); ++ti) {
            const auto& target = *targets[ti].asDict();
            const auto& location = *target.find("location")->second.asDict();
            sqlite3_bind_int64(t, 1, ++targetPk);
            bindText(t, 2, text(location, "city"));
            bindText(t, 3, text(location, "continent"));
            bindText(t, 4, text(location, "country"));
            bindText(t, 5, text(target, "name"));
            bindText(t, 6, text(location, "region"));
            bindText(t, 7, text(target, "target_id"));
            sqlite3_bind_int64(t, 8, networkPk);
            sqlite3_bind_int64(t, 9, static_cast<std::int64_t>(ti));
            step(t);
            const auto& endpoints = *target.find("openvpn")->second.asArray();
            for (std::size_t ei = 0; ei < endpoints.size(); ++ei) {
                const auto& endpoint = *endpoints[ei].asDict();
                sqlite3_bind_int64(o, 1, ++endpointPk);
                bindText(o, 2, text(endpoint, "cipher"));
                bindText(o, 3, text(endpoint, "digest"));
                bindText(o, 4, text(endpoint, "fqdn"));
                bindText(o, 5, text(endpoint, "proto"));
                sqlite3_bind_int64(o, 6, *endpoint.find("port")->second.asInt());
                sqlite3_bind_int64(o, 7, targetPk);
                sqlite3_bind_int64(o, 8, static_cast<std::int64_t>(ei));
                step(o);
            }
        }
    }
    for (auto* s : {d, n, t, o}) {
        sqlite3_finalize(s);
    }
    db.exec("COMMIT");
    return connection;
}

// Every network, target and endpoint in order, one line each; or only a digest of the lines
// (for the memory figure, which must not count the text).
struct Lines {
    // keepText false keeps only the count and digest, so the memory figure does not include the
    // text.
    explicit Lines(bool keepText = true) : keepText(keepText) {}
    bool keepText;
    std::string out;
    // mix folds each byte in (xor, then multiply). Each field plus "|" and each "\n" feed it
    // whether or not text is kept, so equal lines give equal digests on both sides.
    std::uint64_t digest = 14695981039346656037ull;
    std::size_t count = 0;
    // A null field is written and hashed as "-", the same marker column uses for SQL NULL.
    void add(std::initializer_list<const std::string*> fields) {
        for (const auto* field : fields) {
            mix(field ? std::string_view(*field) : std::string_view("-"));
            mix("|");
            if (keepText) {
                out += field ? *field : "-";
                out += '|';
            }
        }
        mix("\n");
        if (keepText) {
            out += '\n';
        }
        ++count;
    }
    void mix(std::string_view bytes) {
        for (const char c : bytes) {
            digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        }
    }
};

// Integer columns come back as decimal text: isAuthorized as "1"/"0", port as "1194". The length
// is taken after the text, as SQLite requires.
std::string column(sqlite3_stmt* s, int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : "-";
}

// The rows of a table, and each owner's rows in their order.
struct Row {
    // The selected columns between pk and the owner pair, as text.
    std::vector<std::string> fields;
    std::int64_t owner = 0;
    std::int64_t ord = 0;
    std::int64_t pk = 0;
};
struct Table {
    std::vector<Row> all;
    // Points into `all`. The pointers stay valid only while `all` neither grows nor is copied;
    // moving keeps the vector's storage.
    std::unordered_map<std::int64_t, std::vector<const Row*>> byOwner;
};

// What the plain side holds after reading: its connection and the rows.
struct BaselineGraph {
    // The connection stays open, like the manager, and counts toward resident memory.
    std::unique_ptr<Db> db;
    Table networks, targets, endpoints;
};

BaselineGraph baselineLoad(const std::string& path) {
    BaselineGraph graph{std::make_unique<Db>(path), {}, {}, {}};
    const Db& db = *graph.db;
    // Column 0 is pk, then fieldCount fields, then owner and ord. For Network, the fields are
    // columns 1–3, owner is column 4 and ord is column 5.
    const auto rows = [&](const char* sql, int fieldCount) {
        Table table;
        sqlite3_stmt* s = db.prepare(sql);
        while (sqlite3_step(s) == SQLITE_ROW) {
            Row row;
            row.pk = sqlite3_column_int64(s, 0);
            for (int i = 0; i < fieldCount; ++i) {
                row.fields.push_back(column(s, 1 + i));
            }
            row.owner = sqlite3_column_int64(s, 1 + fieldCount);
            row.ord = sqlite3_column_int64(s, 2 + fieldCount);
            table.all.push_back(std::move(row));
        }
        sqlite3_finalize(s);
        // The index is built only after every row is in: pointers taken during the push_backs
        // could dangle when the vector reallocates.
        for (const auto& row : table.all) {
            table.byOwner[row.owner].push_back(&row);
        }
        for (auto& [owner, list] : table.byOwner) {
            // Sorting by ord restores description order. stable_sort keeps read order for equal
            // ord.
            std::stable_sort(list.begin(), list.end(),
                             [](const Row* a, const Row* b) { return a->ord < b->ord; });
        }
        return table;
    };
    // The field orders match the line layout of systemWalk, so both walks print the same text.
    graph.networks =
        rows(R"(SELECT pk,networkID,name,isAuthorized,device_pk,device_ord FROM "Network")", 3);
    graph.targets = rows(
        R"(SELECT pk,targetID,name,city,country,continent,region,network_pk,network_ord FROM "Target")",
        6);
    graph.endpoints =
        rows(R"(SELECT pk,fqdn,proto,port,cipher,digest,target_pk,target_ord FROM "OpenVPN")", 5);
    return graph;
}

void baselineWalk(BaselineGraph& graph, Lines& lines) {
    // Owner 1 is the Device row. operator[] inserts an empty list for owners without rows, so the
    // graph cannot be const.
    for (const auto* network : graph.networks.byOwner[1]) {
        const auto& f = network->fields;
        // isAuthorized reads back as "1" or "0"; only "1" prints yes, as in systemWalk.
        const std::string authorized = f[2] == "1" ? "yes" : "no";
        lines.add({&f[0], &f[1], &authorized});
        for (const auto* target : graph.targets.byOwner[network->pk]) {
            const auto& g = target->fields;
            lines.add({&g[0], &g[1], &g[2], &g[3], &g[4], &g[5]});
            // Endpoint lines are fqdn, proto, port, cipher, digest, the order systemWalk uses.
            for (const auto* endpoint : graph.endpoints.byOwner[target->pk]) {
                const auto& h = endpoint->fields;
                lines.add({&h[0], &h[1], &h[2], &h[3], &h[4]});
            }
        }
    }
}

// The connection and rows are released at return, inside the timed read, as systemRead releases
// its manager.
std::string baselineRead(const std::string& path) {
    auto graph = baselineLoad(path);
    Lines lines;
    baselineWalk(graph, lines);
    return lines.out;
}

// ---- the system ----

plat::UserDefaults defaults{std::nullopt};

// Each call makes a new manager over the one process-wide defaults object.
std::unique_ptr<velt::QLKCoreDataManager> manager() {
    return std::make_unique<velt::QLKCoreDataManager>(
        velt::QLKCoreDataManager::Dependencies{&defaults, nullptr, nullptr, nullptr});
}

// The manager is left to the caller: the application keeps it for its whole run.
std::unique_ptr<velt::QLKCoreDataManager> systemImport(const Value::Dict& device) {
    // The store file is removed so every import starts empty.
    std::filesystem::remove(velt::QLKCoreDataManager::storePath());
    auto m = manager();
    velt::ClientDevice::createOrUpdateDeviceFromJSON(device, m->managedObjectContext());
    // A true result from saveContext is taken as failure and ends the program.
    if (m->saveContext()) {
        std::fprintf(stderr, "save failed\n");
        std::exit(1);
    }
    return m;
}

// Follows the order the manager's relations give. An absent optional becomes nullptr, which Lines
// prints as "-".
void systemWalk(velt::QLKCoreDataManager& m, Lines& lines) {
    const auto device = m.device();
    for (const auto& network : device->networks()) {
        const auto id = network->networkID();
        const auto name = network->name();
        const std::string authorized = network->isAuthorized() ? "yes" : "no";
        lines.add({id ? &*id : nullptr, name ? &*name : nullptr, &authorized});
        for (const auto& target : network->targets()) {
            const auto f = std::vector{target->targetID(), target->name(),      target->city(),
                                       target->country(),  target->continent(), target->region()};
            lines.add({f[0] ? &*f[0] : nullptr, f[1] ? &*f[1] : nullptr, f[2] ? &*f[2] : nullptr,
                       f[3] ? &*f[3] : nullptr, f[4] ? &*f[4] : nullptr, f[5] ? &*f[5] : nullptr});
            for (const auto& endpoint : target->openVPNs()) {
                const auto g = std::vector{endpoint->fqdn(), endpoint->proto(), endpoint->cipher(),
                                           endpoint->digest()};
                // The port as decimal text matches the baseline's integer column read as text.
                const std::string port = std::to_string(endpoint->port());
                lines.add({g[0] ? &*g[0] : nullptr, g[1] ? &*g[1] : nullptr, &port,
                           g[2] ? &*g[2] : nullptr, g[3] ? &*g[3] : nullptr});
            }
        }
    }
}

// Making the manager, reading everything and destroying the manager all fall inside the caller's
// timing.
std::string systemRead() {
    auto m = manager();
    Lines lines;
    systemWalk(*m, lines);
    return lines.out;
}

// ---- resident memory, each side in a process of its own ----

// The process's resident memory in KiB.
long residentKiB() {
    // For "VmRSS:   51234 kB", strtol skips the spaces after the six-character prefix and stops at
    // " kB", giving 51234. Returns -1 when no such line is found.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// The child: reads everything with one side, keeps what it read, prints its resident memory
// before and after (KiB), the lines read and their digest.
int residentChild(const std::string& side, const std::string& baselinePath) {
    // Taken before any manager or connection exists, so after minus before is what reading added.
    const long before = residentKiB();
    Lines lines(false);
    std::unique_ptr<velt::QLKCoreDataManager> kept;
    // Stays empty (null connection, no rows) on the system side.
    BaselineGraph graph;
    if (side == "system") {
        kept = manager();
        systemWalk(*kept, lines);
    } else {
        graph = baselineLoad(baselinePath);
        baselineWalk(graph, lines);
    }
    // The line holds before, after, the line count and the digest as 16 hex digits;
    // runResidentChild parses these four fields.
    std::printf("%ld %ld %zu %016" PRIx64 "\n", before, residentKiB(), lines.count, lines.digest);
    // _Exit does not flush stdio buffers, so the line must be flushed here or the parent reads
    // nothing.
    std::fflush(stdout);
    // What was read is held until the figure is taken; the process's end frees it.
    std::_Exit(0);
}

struct Resident {
    long beforeKiB = 0;
    long afterKiB = 0;
    std::size_t lines = 0;
    std::string digest;
};

Resident runResidentChild(const std::string& self, const char* side,
                          const std::string& baselinePath) {
    // The child is this same program. It inherits the environment, so it opens the store under the
    // same XDG_DATA_HOME. The path is quoted for the shell.
    const std::string command = self + " --resident " + side + " '" + baselinePath + "'";
    Resident result;
    FILE* pipe = ::popen(command.c_str(), "r");
    char digest[64] = {};
    // A child that fails to start or prints fewer than four fields ends the parent.
    if (!pipe || std::fscanf(pipe, "%ld %ld %zu %63s", &result.beforeKiB, &result.afterKiB,
                             &result.lines, digest) != 4) {
        std::fprintf(stderr, "the %s memory process failed\n", side);
        std::exit(1);
    }
    ::pclose(pipe);
    result.digest = digest;
    return result;
}

// Resident memory of both sides over rounds that alternate which starts first; whether the
// system stays within `goal` times the baseline.
bool residentMemory(const std::string& self, const std::string& baselinePath, int targets,
                    double goal) {
    std::vector<double> system, baseline, ratios, systemGrowth, baselineGrowth, growthRatios;
    for (int r = 0; r < kMemoryRounds; ++r) {
        Resident s, b;
        // Alternating the order means neither side always runs first: the system starts rounds 0,
        // 2 and 4.
        if (r % 2 == 0) {
            s = runResidentChild(self, "system", baselinePath);
            b = runResidentChild(self, "baseline", baselinePath);
        } else {
            b = runResidentChild(self, "baseline", baselinePath);
            s = runResidentChild(self, "system", baselinePath);
        }
        // Zero lines is rejected so that two empty reads cannot pass as the same records.
        if (s.lines != b.lines || s.digest != b.digest || s.lines == 0) {
            std::fprintf(stderr, "memory: the two processes read different records\n");
            std::exit(1);
        }
        system.push_back(static_cast<double>(s.afterKiB) / 1024.0);
        baseline.push_back(static_cast<double>(b.afterKiB) / 1024.0);
        // The goal is judged on these whole-process ratios. Growth figures below are reported
        // only.
        ratios.push_back(static_cast<double>(s.afterKiB) / static_cast<double>(b.afterKiB));
        systemGrowth.push_back(static_cast<double>(s.afterKiB - s.beforeKiB) / 1024.0);
        baselineGrowth.push_back(static_cast<double>(b.afterKiB - b.beforeKiB) / 1024.0);
        growthRatios.push_back(static_cast<double>(s.afterKiB - s.beforeKiB) /
                               static_cast<double>(b.afterKiB - b.beforeKiB));
    }
    // With 120 MiB for the system and 100 MiB for the baseline the ratio is 1.2, within a 1.3
    // goal.
    const double ratio = bench::median(ratios);
    std::printf(
        "resident memory after reopening and reading everything, %d targets, MiB over %d "
        "rounds (a process per side and round, the same records read)\n",
        targets, kMemoryRounds);
    std::printf("  system:   %s\n", bench::describe(bench::spreadOf(system), 1).c_str());
    std::printf("  baseline: %s\n", bench::describe(bench::spreadOf(baseline), 1).c_str());
    std::printf("  of which read: system %s, baseline %s; ratio %s\n",
                bench::describe(bench::spreadOf(systemGrowth), 1).c_str(),
                bench::describe(bench::spreadOf(baselineGrowth), 1).c_str(),
                bench::describe(bench::spreadOf(growthRatios), 2).c_str());
    std::printf("resident memory, %d targets: per-round ratio %s; goal <= %.2fx: %s\n", targets,
                bench::describe(bench::spreadOf(ratios), 3).c_str(), goal,
                ratio <= goal ? "met" : "NOT met");
    return ratio <= goal;
}

// Every row of every table, in key order.
std::string dump(const std::string& path) {
    // Every column of every table is read, including the empty IKEv2 and CertInfo. Each row gets
    // its table name first, e.g. "Network|1|1|Network 0|n0|-|1|0", so two files compare equal only
    // with the same rows and keys.
    Db db(path);
    std::string out;
    for (const char* table : {"Device", "Network", "Target", "OpenVPN", "IKEv2", "CertInfo"}) {
        const std::string sql = std::string("SELECT * FROM \"") + table + "\" ORDER BY pk";
        sqlite3_stmt* s = db.prepare(sql.c_str());
        while (sqlite3_step(s) == SQLITE_ROW) {
            out += table;
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                out += '|' + column(s, i);
            }
            out += '\n';
        }
        sqlite3_finalize(s);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // The child mode is checked first, so a memory child makes no folder and runs no timing.
    if (argc == 4 && std::strcmp(argv[1], "--resident") == 0) {
        return residentChild(argv[2], argv[3]);
    }
    // mkdtemp replaces the XXXXXX in place, and pattern then holds the folder's name.
    char pattern[] = "/tmp/quillon-bench-store-XXXXXX";
    const char* folder = ::mkdtemp(pattern);
    if (!folder) {
        std::perror("mkdtemp");
        return 1;
    }
    // The path of this executable, started again for each memory child.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    bool met = true;
    for (const auto& size : kSizes) {
        // With 250 targets per network this is 5,000, which also names the size's folder.
        const int targets = kNetworks * size.targets;
        const std::string home = std::string(folder) + "/" + std::to_string(targets);
        std::filesystem::create_directories(home);
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        const std::string baselinePath = home + "/baseline.sqlite";
        const auto device = description(size.targets);

        // These first imports are untimed; their results are dropped at once, closing both files
        // before the checks read them.
        systemImport(device);
        baselineImport(baselinePath, device);
        const std::string systemRows = dump(velt::QLKCoreDataManager::storePath());
        const std::string systemText = systemRead();
        const bool same =
            systemRows == dump(baselinePath) && systemText == baselineRead(baselinePath);
        std::printf(
            "device of %d networks x %d targets x %d endpoints: %zu lines read, same output: "
            "%s\n",
            kNetworks, size.targets, kEndpoints,
            static_cast<std::size_t>(std::count(systemText.begin(), systemText.end(), '\n')),
            same ? "yes" : "NO");
        // A mismatch fails the run and skips this size's timing, but the next size still runs.
        if (!same) {
            met = false;
            continue;
        }
        const std::string suffix = ", " + std::to_string(targets) + " targets";
        // Releasing the imported graph and the connection is not part of the import.
        std::unique_ptr<velt::QLKCoreDataManager> held;
        std::unique_ptr<Db> heldDb;
        // The result is compared with the same 2.0 goal passed in. The last function releases what
        // the timed imports left in held and heldDb.
        met &= bench::paired(("import and save" + suffix).c_str(), size.rounds, size.perRound,
                             [&] { held = systemImport(device); },
                             [&] { heldDb = baselineImport(baselinePath, device); }, 2.0,
                             [&] {
                                 held.reset();
                                 heldDb.reset();
                             }) <= 2.0;
        // Each timed read builds and releases a whole manager or connection, as the application's
        // start would.
        met &=
            bench::paired(("reopen and read" + suffix).c_str(), size.rounds, size.perRound,
                          [&] { systemRead(); }, [&] { baselineRead(baselinePath); }, 1.5) <= 1.5;
        // Uses the store and baseline file left by this size's last timed imports.
        met &= residentMemory(self, baselinePath, targets, 1.3);
    }
    // Removes every size's store and baseline file.
    std::filesystem::remove_all(folder);
    return met ? 0 : 1;
}
