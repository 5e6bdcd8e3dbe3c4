// The legacy log store, simulated in SQLite.
//
// A record is a row of `records` plus one row of `record_values` per key, so records carry
// arbitrary keys and a query can test any of them. Every key and value is bound as a parameter;
// no caller text is ever part of the SQL. Several processes write the same file: each client has
// its own connection, writes a record in one transaction and waits up to kBusyTimeoutMs for
// another writer.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include "plat/paths.h"
#include "plat/system_log.h"
#include "plat/unique_fd.h"

namespace plat {

namespace {

// How long a connection waits for another process's lock before a statement fails with busy.
constexpr int kBusyTimeoutMs = 5000;

// One values row per (record, key), so a key appears at most once per record; the (key, value)
// index serves the per-term EXISTS lookups, and AUTOINCREMENT ids only grow, so id order is
// insertion order.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS records (id INTEGER PRIMARY KEY AUTOINCREMENT);"
    "CREATE TABLE IF NOT EXISTS record_values ("
    "  record_id INTEGER NOT NULL REFERENCES records(id),"
    "  key TEXT NOT NULL,"
    "  value TEXT NOT NULL,"
    "  PRIMARY KEY (record_id, key)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS record_values_by_key ON record_values (key, value);";

std::string storePath() {
    // An empty VELT_ASL_DB counts as unset.
    if (const char* path = std::getenv("VELT_ASL_DB"); path != nullptr && *path != '\0') {
        return path;
    }
    return Paths::system("/var/log/velt-asl.db");
}

// "/a/b" gives "/a", "/db" gives "/", and "db" gives ".".
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates the store file 0644 (whatever the umask) when it does not exist yet.
void createStoreFile(const std::string& path) {
    Paths::createDirectories(parentOf(path));
    // O_EXCL makes this do nothing when the file already exists; O_NOFOLLOW refuses a symlink as
    // the last component; fchmod restores 0644 after the umask. Errors are ignored here and
    // surface when SQLite opens the file.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd) {
        ::fchmod(fd.get(), 0644);
    }
}

struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// "/usr/bin/tool" gives "tool"; a path ending in '/' gives "".
std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The whole text must parse: "12abc", "" and " 12" give nullopt, and from_chars also rejects a
// leading '+'.
std::optional<double> parseNumber(const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

class LegacyLogClient::Store {
  public:
    bool insert(const LegacyMessage& record) {
        std::lock_guard lock(mutex_);
        sqlite3* db = open();
        // BEGIN IMMEDIATE takes the write lock at the start, so waiting on other writers happens
        // here, under the busy timeout.
        if (db == nullptr || !exec(db, "BEGIN IMMEDIATE")) {
            return false;
        }
        bool ok = exec(db, "INSERT INTO records DEFAULT VALUES");
        // Id of the row just inserted on this connection; mutex_ keeps this client's other threads
        // from inserting in between.
        const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
        Statement insertValue = prepare(db,
                                        "INSERT INTO record_values (record_id, key, value) "
                                        "VALUES (?1, ?2, ?3)");
        ok = ok && insertValue != nullptr;
        for (auto it = record.begin(); ok && it != record.end(); ++it) {
            sqlite3_stmt* s = insertValue.get();
            // The one prepared statement is reset and rebound for each key; the loop stops at the
            // first failed step.
            sqlite3_reset(s);
            sqlite3_bind_int64(s, 1, id);
            sqlite3_bind_text(s, 2, it->first.data(), static_cast<int>(it->first.size()),
                              SQLITE_TRANSIENT);
            sqlite3_bind_text(s, 3, it->second.data(), static_cast<int>(it->second.size()),
                              SQLITE_TRANSIENT);
            ok = sqlite3_step(s) == SQLITE_DONE;
        }
        // The statement is released before the transaction ends.
        insertValue.reset();
        if (ok && exec(db, "COMMIT")) {
            return true;
        }
        // Any failure rolls back, so no records row is left without its values.
        exec(db, "ROLLBACK");
        return false;
    }

    std::vector<LegacyMessage> search(const std::vector<LegacyQueryTerm>& terms,
                                      std::size_t limit) {
        // The ids of the matching records first (every term an EXISTS on the key/value table),
        // then all values of those records in id order.
        std::string ids = "SELECT r.id FROM records r WHERE 1";
        std::vector<std::pair<std::string, std::optional<double>>> bindings;  // key, number
        // Placeholders appear in this order: key then value for each term, then the reader's uid,
        // then the limit; the binding loop below must follow the same order.
        for (const auto& term : terms) {
            ids +=
                " AND EXISTS (SELECT 1 FROM record_values v WHERE v.record_id = r.id AND v.key = ?";
            if (term.op == LegacyQueryOp::Equal) {
                ids += " AND v.value = ?)";
            } else {
                // Terms are ANDed, so a single non-numeric GreaterOrEqual value makes the whole
                // search empty before the store is touched.
                const auto number = parseNumber(term.value);
                if (!number) {
                    return {};  // no stored value compares with a non-number
                }
                // SQLite casts non-numeric text to 0.0, so such stored values compare as 0; with
                // "Level" >= 3, "5" and "3" match and "2" does not.
                ids += " AND CAST(v.value AS REAL) >= ?)";
            }
        }
        const uid_t reader = ::getuid();
        // Root sees everything; anyone else sees records with no ReadUID or with ReadUID equal to
        // their uid in decimal.
        if (reader != 0) {
            ids +=
                " AND NOT EXISTS (SELECT 1 FROM record_values u WHERE u.record_id = r.id"
                " AND u.key = 'ReadUID' AND u.value <> ?)";
        }
        ids += " ORDER BY r.id";
        if (limit > 0) {
            // LIMIT sits inside the id subquery, so it counts records rather than value rows,
            // keeping the oldest `limit` matches.
            ids += " LIMIT ?";
        }
        // The outer query fetches every key of the chosen records, ordered so that each record's
        // rows arrive together.
        const std::string sql =
            "SELECT v.record_id, v.key, v.value FROM record_values v WHERE "
            "v.record_id IN (" +
            ids + ") ORDER BY v.record_id";

        std::lock_guard lock(mutex_);
        sqlite3* db = open();
        if (db == nullptr) {
            return {};
        }
        Statement query = prepare(db, sql.c_str());
        if (!query) {
            return {};
        }
        sqlite3_stmt* s = query.get();
        int index = 1;
        for (const auto& term : terms) {
            sqlite3_bind_text(s, index++, term.key.data(), static_cast<int>(term.key.size()),
                              SQLITE_TRANSIENT);
            if (term.op == LegacyQueryOp::Equal) {
                sqlite3_bind_text(s, index++, term.value.data(),
                                  static_cast<int>(term.value.size()), SQLITE_TRANSIENT);
            } else {
                // The build loop above has already confirmed this value parses.
                sqlite3_bind_double(s, index++, *parseNumber(term.value));
            }
        }
        if (reader != 0) {
            const std::string uid = std::to_string(reader);
            // Bound as text, because stored values are text.
            sqlite3_bind_text(s, index++, uid.c_str(), -1, SQLITE_TRANSIENT);
        }
        if (limit > 0) {
            sqlite3_bind_int64(s, index++, static_cast<sqlite3_int64>(limit));
        }

        std::vector<LegacyMessage> results;
        sqlite3_int64 current = -1;
        while (sqlite3_step(s) == SQLITE_ROW) {
            const sqlite3_int64 id = sqlite3_column_int64(s, 0);
            // A new map starts whenever the record id changes.
            if (id != current || results.empty()) {
                results.emplace_back();
                current = id;
            }
            const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
            const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
            // A NULL column reads as an empty string.
            results.back()[key ? key : ""] = value ? value : "";
        }
        return results;
    }

  private:
    // Opens (and on first use creates) the store; retried on every call until it succeeds, so a
    // store that becomes reachable later is used from then on. Caller holds mutex_.
    sqlite3* open() {
        // A successful connection is cached, but a failure is not, so the next call tries again.
        if (db_) {
            return db_.get();
        }
        const std::string path = storePath();
        // SQLITE_OPEN_CREATE is not passed, so SQLite opens the file only if it exists, which
        // createStoreFile ensures.
        createStoreFile(path);
        sqlite3* raw = nullptr;
        int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            // A reader without write access may still search.
            sqlite3_close_v2(raw);
            raw = nullptr;
            // The retry opens the file read-only.
            rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
        }
        // Owns whatever handle SQLite returned, so a failed open is closed too.
        std::unique_ptr<sqlite3, DatabaseCloser> db(raw);
        if (rc != SQLITE_OK) {
            return nullptr;
        }
        sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
        // The schema is created only through a writable connection; a read-only connection relies
        // on tables made earlier.
        if (!sqlite3_db_readonly(db.get(), "main")) {
            if (!exec(db.get(), kSchema)) {
                return nullptr;
            }
        }
        db_ = std::move(db);
        return db_.get();
    }

    static bool exec(sqlite3* db, const char* sql) {
        return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    static Statement prepare(sqlite3* db, const char* sql) {
        sqlite3_stmt* statement = nullptr;
        // sqlite3_finalize is a no-op on a null statement.
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            return nullptr;
        }
        return Statement(statement);
    }

    // Serialises insert, search and lazy opening on the one shared connection.
    std::mutex mutex_;
    std::unique_ptr<sqlite3, DatabaseCloser> db_;
};

// The store object exists from construction, but the database is opened only on the first log or
// search.
LegacyLogClient::LegacyLogClient(std::string ident, std::string facility)
    : ident_(std::move(ident)), facility_(std::move(facility)), store_(std::make_unique<Store>()) {}

LegacyLogClient::~LegacyLogClient() = default;

void LegacyLogClient::setFilter(int mask) {
    // Relaxed ordering is enough because no other data is published together with the mask.
    filter_.store(mask, std::memory_order_relaxed);
}

int LegacyLogClient::filter() const {
    return filter_.load(std::memory_order_relaxed);
}

bool LegacyLogClient::log(const LegacyMessage& templ, int level, const std::string& text) {
    // The range check also keeps the shift below within bits 0 to 7.
    if (level < 0 || level > 7) {
        return false;
    }
    // With mask 0x0f, levels 0-3 are kept; level 5 tests bit 0x20, which is clear, so the call
    // returns true and stores nothing.
    if ((filter() & (1 << level)) == 0) {
        return true;  // filtered out, as asked
    }
    // Time, Sender, PID, Level and Message overwrite any template keys of the same name, while
    // Facility is filled in only when the template lacks it.
    LegacyMessage record = templ;
    record["Time"] = std::to_string(static_cast<long long>(std::time(nullptr)));
    record["Sender"] = lastComponent(ident_);
    record["PID"] = std::to_string(::getpid());
    record["Level"] = std::to_string(level);
    if (record.find("Facility") == record.end()) {
        record["Facility"] = facility_;
    }
    record["Message"] = text;
    return store_->insert(record);
}

std::vector<LegacyMessage> LegacyLogClient::search(const std::vector<LegacyQueryTerm>& terms,
                                                   std::size_t limit) const {
    return store_->search(terms, limit);
}

}  // namespace plat
