// The device store (QLKCoreDataManager over the object graph) beside plain SQLite, on a device of
// 20 networks x 250 targets x 4 OpenVPN endpoints:
//  - import and save: a new store filled from the device description and saved, beside the same
//    tables created and the same rows inserted with prepared statements in one transaction;
//  - reopen and read: a new manager reading the store and walking every record, beside the rows
//    selected with plain SQLite, grouped by owner and put in order.
// The imported graph (and the baseline's connection) are released outside the timing: the
// application keeps its manager for its whole run. Before timing, both must give the same output:
// the two files hold the same rows, and both reads print the same text. Prints the medians, their
// ratio and the spread of per-round ratios.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/paired.h"
#include "plat/user_defaults.h"
#include "plat/value.h"
#include "qlnkit/QLKCoreDataManager.h"

namespace {

using plat::Value;

constexpr int kNetworks = 20;
constexpr int kTargets = 250;
constexpr int kEndpoints = 4;
constexpr int kRounds = 7;
constexpr int kPerRound = 3;

Value::Dict description() {
    Value::Array networks;
    for (int n = 0; n < kNetworks; ++n) {
        Value::Array targets;
        for (int t = 0; t < kTargets; ++t) {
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
            targets.emplace_back(Value::Dict{
                {"target_id", "t" + std::to_string(n) + "-" + std::to_string(t)},
                {"name", "Target " + std::to_string(t)},
                {"location", Value::Dict{{"city", "City " + std::to_string(t % 40)},
                                         {"country", "C" + std::to_string(t % 12)},
                                         {"continent", "Continent " + std::to_string(t % 5)},
                                         {"region", "Region " + std::to_string(t % 7)}}},
                {"openvpn", std::move(endpoints)}});
        }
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

const std::string* text(const Value::Dict& d, const char* key) {
    const auto found = d.find(key);
    return found == d.end() ? nullptr : found->second.asString();
}

// ---- baseline: the store's tables and rows with plain SQLite ----

struct Db {
    sqlite3* db = nullptr;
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
    sqlite3_stmt* prepare(const char* sql) const {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
            std::exit(1);
        }
        return s;
    }
};

void bindText(sqlite3_stmt* s, int i, const std::string* value) {
    if (value) {
        sqlite3_bind_text(s, i, value->data(), static_cast<int>(value->size()), SQLITE_STATIC);
    } else {
        sqlite3_bind_null(s, i);
    }
}

void step(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) {
        std::fprintf(stderr, "insert failed\n");
        std::exit(1);
    }
    sqlite3_reset(s);
}

// The connection is left open for the caller, as the manager is.
std::unique_ptr<Db> baselineImport(const std::string& path, const Value::Dict& device) {
    std::filesystem::remove(path);
    auto connection = std::make_unique<Db>(path);
    const Db& db = *connection;
    db.exec("BEGIN IMMEDIATE");
    db.exec(
        R"(CREATE TABLE "Device"(pk INTEGER PRIMARY KEY,"apiVersion" TEXT,"clientVersion" TEXT,"deviceID" TEXT,"lang" TEXT,"name" TEXT,"osVersion" TEXT,"platform" TEXT))");
    db.exec(
        R"(CREATE TABLE "Network"(pk INTEGER PRIMARY KEY,"isAuthorized" INTEGER,"name" TEXT,"networkID" TEXT,"certificate_pk" INTEGER,"device_pk" INTEGER,"device_ord" INTEGER))");
    db.exec(
        R"(CREATE TABLE "Target"(pk INTEGER PRIMARY KEY,"city" TEXT,"continent" TEXT,"country" TEXT,"name" TEXT,"region" TEXT,"targetID" TEXT,"network_pk" INTEGER,"network_ord" INTEGER))");
    db.exec(
        R"(CREATE TABLE "OpenVPN"(pk INTEGER PRIMARY KEY,"cipher" TEXT,"digest" TEXT,"fqdn" TEXT,"proto" TEXT,"port" INTEGER,"target_pk" INTEGER,"target_ord" INTEGER))");
    db.exec(
        R"(CREATE TABLE "IKEv2"(pk INTEGER PRIMARY KEY,"fqdn" TEXT,"localID" TEXT,"remoteID" TEXT,"target_pk" INTEGER,"target_ord" INTEGER))");
    db.exec(
        R"(CREATE TABLE "CertInfo"(pk INTEGER PRIMARY KEY,"serial" BLOB,"expiresAt" REAL,"renew" INTEGER,"anchors" TEXT,"extras" TEXT,"intermediates" TEXT,"crls" TEXT,"network_pk" INTEGER))");
    db.exec("PRAGMA user_version=1");
    sqlite3_stmt* d = db.prepare(R"(INSERT INTO "Device" VALUES(?,?,?,?,?,?,?,?))");
    sqlite3_stmt* n = db.prepare(R"(INSERT INTO "Network" VALUES(?,?,?,?,NULL,1,?))");
    sqlite3_stmt* t = db.prepare(R"(INSERT INTO "Target" VALUES(?,?,?,?,?,?,?,?,?))");
    sqlite3_stmt* o = db.prepare(R"(INSERT INTO "OpenVPN" VALUES(?,?,?,?,?,?,?,?))");
    sqlite3_bind_int64(d, 1, 1);
    int c = 2;
    for (const char* key :
         {"api_version", "client_version", "device_id", "lang", "name", "os_version", "platform"}) {
        bindText(d, c++, text(device, key));
    }
    step(d);
    std::int64_t networkPk = 0;
    std::int64_t targetPk = 0;
    std::int64_t endpointPk = 0;
    const auto& networks = *device.find("networks")->second.asArray();
    for (std::size_t ni = 0; ni < networks.size(); ++ni) {
        const auto& network = *networks[ni].asDict();
        sqlite3_bind_int64(n, 1, ++networkPk);
        sqlite3_bind_int(n, 2, *network.find("is_authorized")->second.asBool() ? 1 : 0);
        bindText(n, 3, text(network, "name"));
        bindText(n, 4, text(network, "network_id"));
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

// Every network, target and endpoint in order, one line each.
struct Lines {
    std::string out;
    void add(std::initializer_list<const std::string*> fields) {
        for (const auto* field : fields) {
            out += field ? *field : "-";
            out += '|';
        }
        out += '\n';
    }
};

std::string column(sqlite3_stmt* s, int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : "-";
}

std::string baselineRead(const std::string& path) {
    Db db(path);
    struct Row {
        std::vector<std::string> fields;
        std::int64_t owner = 0;
        std::int64_t ord = 0;
        std::int64_t pk = 0;
    };
    // All rows of a table, then each owner's rows in their order.
    const auto rows = [&](const char* sql, int fieldCount) {
        std::vector<Row> all;
        sqlite3_stmt* s = db.prepare(sql);
        while (sqlite3_step(s) == SQLITE_ROW) {
            Row row;
            row.pk = sqlite3_column_int64(s, 0);
            for (int i = 0; i < fieldCount; ++i) {
                row.fields.push_back(column(s, 1 + i));
            }
            row.owner = sqlite3_column_int64(s, 1 + fieldCount);
            row.ord = sqlite3_column_int64(s, 2 + fieldCount);
            all.push_back(std::move(row));
        }
        sqlite3_finalize(s);
        std::unordered_map<std::int64_t, std::vector<const Row*>> byOwner;
        for (const auto& row : all) {
            byOwner[row.owner].push_back(&row);
        }
        for (auto& [owner, list] : byOwner) {
            std::stable_sort(list.begin(), list.end(),
                             [](const Row* a, const Row* b) { return a->ord < b->ord; });
        }
        return std::make_pair(std::move(all), std::move(byOwner));
    };
    auto networks =
        rows(R"(SELECT pk,networkID,name,isAuthorized,device_pk,device_ord FROM "Network")", 3);
    auto targets = rows(
        R"(SELECT pk,targetID,name,city,country,continent,region,network_pk,network_ord FROM "Target")",
        6);
    auto endpoints =
        rows(R"(SELECT pk,fqdn,proto,port,cipher,digest,target_pk,target_ord FROM "OpenVPN")", 5);
    Lines lines;
    for (const auto* network : networks.second[1]) {
        const auto& f = network->fields;
        const std::string authorized = f[2] == "1" ? "yes" : "no";
        lines.add({&f[0], &f[1], &authorized});
        for (const auto* target : targets.second[network->pk]) {
            const auto& g = target->fields;
            lines.add({&g[0], &g[1], &g[2], &g[3], &g[4], &g[5]});
            for (const auto* endpoint : endpoints.second[target->pk]) {
                const auto& h = endpoint->fields;
                lines.add({&h[0], &h[1], &h[2], &h[3], &h[4]});
            }
        }
    }
    return lines.out;
}

// ---- the system ----

plat::UserDefaults defaults{std::nullopt};

std::unique_ptr<velt::QLKCoreDataManager> manager() {
    return std::make_unique<velt::QLKCoreDataManager>(
        velt::QLKCoreDataManager::Dependencies{&defaults, nullptr, nullptr, nullptr});
}

// The manager is left to the caller: the application keeps it for its whole run.
std::unique_ptr<velt::QLKCoreDataManager> systemImport(const Value::Dict& device) {
    std::filesystem::remove(velt::QLKCoreDataManager::storePath());
    auto m = manager();
    velt::ClientDevice::createOrUpdateDeviceFromJSON(device, m->managedObjectContext());
    if (m->saveContext()) {
        std::fprintf(stderr, "save failed\n");
        std::exit(1);
    }
    return m;
}

std::string systemRead() {
    auto m = manager();
    Lines lines;
    const auto device = m->device();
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
                const std::string port = std::to_string(endpoint->port());
                lines.add({g[0] ? &*g[0] : nullptr, g[1] ? &*g[1] : nullptr, &port,
                           g[2] ? &*g[2] : nullptr, g[3] ? &*g[3] : nullptr});
            }
        }
    }
    return lines.out;
}

// Every row of every table, in key order.
std::string dump(const std::string& path) {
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

int main() {
    char pattern[] = "/tmp/quillon-bench-store-XXXXXX";
    const char* folder = ::mkdtemp(pattern);
    if (!folder) {
        std::perror("mkdtemp");
        return 1;
    }
    ::setenv("XDG_DATA_HOME", folder, 1);
    const std::string baselinePath = std::string(folder) + "/baseline.sqlite";
    const auto device = description();

    systemImport(device);
    baselineImport(baselinePath, device);
    const std::string systemRows = dump(velt::QLKCoreDataManager::storePath());
    const std::string systemText = systemRead();
    bool same = systemRows == dump(baselinePath) && systemText == baselineRead(baselinePath);
    std::printf(
        "device of %d networks x %d targets x %d endpoints: %zu lines read, same output: %s\n",
        kNetworks, kTargets, kEndpoints,
        static_cast<std::size_t>(std::count(systemText.begin(), systemText.end(), '\n')),
        same ? "yes" : "NO");
    bool met = same;
    if (same) {
        // Releasing the imported graph and the connection is not part of the import.
        std::unique_ptr<velt::QLKCoreDataManager> held;
        std::unique_ptr<Db> heldDb;
        met &= bench::paired(
                   "import and save", kRounds, kPerRound, [&] { held = systemImport(device); },
                   [&] { heldDb = baselineImport(baselinePath, device); }, 2.0,
                   [&] {
                       held.reset();
                       heldDb.reset();
                   }) <= 2.0;
        met &= bench::paired(
                   "reopen and read", kRounds, kPerRound, [&] { systemRead(); },
                   [&] { baselineRead(baselinePath); }, 2.0) <= 2.0;
    }
    std::filesystem::remove_all(folder);
    return met ? 0 : 1;
}
