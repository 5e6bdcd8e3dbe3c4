#include "plat/object_graph.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <memory>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace plat {

namespace {

bool isIdentifier(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

Error sqliteError(sqlite3* db, int code, const std::string& what) {
    const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return Error(kSQLiteErrorDomain, db ? sqlite3_extended_errcode(db) : code,
                 Value::Dict{{kLocalizedDescriptionKey, Value(what + ": " + message)}});
}

const char* columnType(AttributeType type) {
    switch (type) {
        case AttributeType::String:
        case AttributeType::Transformable:
            return "TEXT";
        case AttributeType::Bool:
        case AttributeType::Int32:
        case AttributeType::Int64:
            return "INTEGER";
        case AttributeType::Double:
        case AttributeType::Date:
            return "REAL";
        case AttributeType::Data:
            return "BLOB";
    }
    return "BLOB";
}

// Only string and data values are indexed: they are what look-ups match on. The index keeps a
// hash of the value, not a copy: a look-up compares the values it finds under the hash.
std::optional<std::size_t> indexHash(std::optional<std::string_view> text,
                                     const Value::Data* data) {
    if (text) {
        return std::hash<std::string_view>{}(*text);
    }
    if (data) {
        const std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
        return std::hash<std::string_view>{}(bytes) ^ 0x9e3779b97f4a7c15ull;
    }
    return std::nullopt;
}

std::optional<std::size_t> indexHash(const detail::ObjectCell& cell) {
    const auto* boxed = cell.boxed();
    return indexHash(cell.text(), boxed ? boxed->asData() : nullptr);
}

std::optional<std::size_t> indexHash(const Value& value) {
    return indexHash(
        value.asString() ? std::optional<std::string_view>(*value.asString()) : std::nullopt,
        value.asData());
}

}  // namespace

// ---- ObjectCell ----

namespace detail {

ObjectCell::Long::Long(const char* text, std::size_t length)
    : bytes(std::make_unique_for_overwrite<char[]>(length)), size(length) {
    std::copy(text, text + length, bytes.get());
}

ObjectCell ObjectCell::text(const char* bytes, std::size_t size) {
    ObjectCell cell;
    if (size <= std::tuple_size_v<decltype(Short::bytes)>) {
        Short inPlace{};
        std::copy(bytes, bytes + size, inPlace.bytes.begin());
        inPlace.size = static_cast<std::uint8_t>(size);
        cell.v_ = inPlace;
    } else {
        cell.v_.emplace<Long>(bytes, size);
    }
    return cell;
}

ObjectCell::ObjectCell(const Value& value) : ObjectCell(Value(value)) {}

ObjectCell::ObjectCell(Value&& value) {
    switch (value.type()) {
        case Value::Type::Null:
            break;
        case Value::Type::Bool:
            v_ = *value.asBool();
            break;
        case Value::Type::Int:
            v_ = *value.asInt();
            break;
        case Value::Type::Double:
            v_ = *value.asDouble();
            break;
        case Value::Type::Date:
            v_ = *value.asDate();
            break;
        case Value::Type::String:
            *this = text(value.asString()->data(), value.asString()->size());
            break;
        case Value::Type::Data:
        case Value::Type::Array:
        case Value::Type::Dict:
            v_.emplace<Boxed>(std::move(value));
            break;
    }
}

Value ObjectCell::value() const {
    return std::visit(
        [](const auto& held) -> Value {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return Value();
            } else if constexpr (std::is_same_v<T, Short>) {
                return Value(std::string(held.bytes.data(), held.size));
            } else if constexpr (std::is_same_v<T, Long>) {
                return Value(std::string(held.bytes.get(), held.size));
            } else if constexpr (std::is_same_v<T, Boxed>) {
                return *held.value;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return Value(static_cast<long long>(held));
            } else {
                return Value(held);
            }
        },
        v_);
}

const Value* ObjectCell::boxed() const {
    const auto* held = std::get_if<Boxed>(&v_);
    return held ? held->value.get() : nullptr;
}

bool ObjectCell::operator==(const Value& other) const {
    if (const auto mine = text()) {
        const auto* theirs = other.asString();
        return theirs && *theirs == *mine;
    }
    if (const auto* held = boxed()) {
        return *held == other;
    }
    // Scalars: Value's own rules (numbers compare by value).
    return other.asString() == nullptr && value() == other;
}

}  // namespace detail

// ---- ObjectModel ----

ObjectModel::ObjectModel(int version, std::vector<EntityDescription> entities)
    : version_(version), entities_(std::move(entities)) {
    for (const auto& entity : entities_) {
        if (!isIdentifier(entity.name) ||
            std::count_if(entities_.begin(), entities_.end(),
                          [&](const auto& e) { return e.name == entity.name; }) != 1) {
            throw std::invalid_argument("bad entity name: " + entity.name);
        }
        // An object counts its attributes and relationships in 16 bits.
        if (entity.attributes.size() > 0xffff || entity.relationships.size() > 0xffff) {
            throw std::invalid_argument("too many attributes or relationships: " + entity.name);
        }
        std::unordered_set<std::string> names{"pk"};
        for (const auto& attribute : entity.attributes) {
            if (!isIdentifier(attribute.name) || !names.insert(attribute.name).second) {
                throw std::invalid_argument("bad attribute name: " + attribute.name);
            }
        }
        for (const auto& relationship : entity.relationships) {
            if (!isIdentifier(relationship.name) || !names.insert(relationship.name).second ||
                !names.insert(relationship.name + "_pk").second ||
                !names.insert(relationship.name + "_ord").second) {
                throw std::invalid_argument("bad relationship name: " + relationship.name);
            }
        }
    }
    for (std::size_t e = 0; e < entities_.size(); ++e) {
        destination_.emplace_back();
        inverse_.emplace_back();
        for (const auto& relationship : entities_[e].relationships) {
            const auto destination = entityIndex(relationship.destination);
            if (!destination) {
                throw std::invalid_argument("no entity " + relationship.destination);
            }
            const auto inverse = relationshipIndex(*destination, relationship.inverse);
            if (!inverse) {
                throw std::invalid_argument("no inverse " + relationship.inverse);
            }
            const auto& back = entities_[*destination].relationships[*inverse];
            if (back.inverse != relationship.name || back.destination != entities_[e].name ||
                (relationship.toMany && back.toMany)) {
                throw std::invalid_argument("inverse does not match: " + relationship.name);
            }
            destination_.back().push_back(*destination);
            inverse_.back().push_back(*inverse);
        }
    }
    // An entity read on demand is reached only through its owners' sets (or a fetch), whose
    // unread state fits in one word per owner.
    for (std::size_t e = 0; e < entities_.size(); ++e) {
        if (!entities_[e].readOnDemand) {
            continue;
        }
        for (std::size_t r = 0; r < entities_[e].relationships.size(); ++r) {
            const auto destination = destination_[e][r];
            const auto inverse = inverse_[e][r];
            if (entities_[e].relationships[r].toMany || entities_[destination].readOnDemand ||
                !entities_[destination].relationships[inverse].toMany || inverse >= 32) {
                throw std::invalid_argument("entity read on demand has another relationship: " +
                                            entities_[e].relationships[r].name);
            }
        }
    }
}

namespace {

// Position of the description named `name` in `list`.
template <class List>
std::optional<std::size_t> positionOf(const List& list, std::string_view name) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].name == name) {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::size_t> ObjectModel::entityIndex(std::string_view name) const {
    return positionOf(entities_, name);
}

std::optional<std::size_t> ObjectModel::attributeIndex(std::size_t entity,
                                                       std::string_view name) const {
    return positionOf(entities_[entity].attributes, name);
}

std::optional<std::size_t> ObjectModel::relationshipIndex(std::size_t entity,
                                                          std::string_view name) const {
    return positionOf(entities_[entity].relationships, name);
}

std::size_t ObjectModel::destinationOf(std::size_t entity, std::size_t relationship) const {
    return destination_[entity][relationship];
}

std::size_t ObjectModel::inverseOf(std::size_t entity, std::size_t relationship) const {
    return inverse_[entity][relationship];
}

// ---- ObjectStore ----

// The row layout of an entity: "pk", the attributes in model order, then per to-one
// relationship "<name>_pk" and, when its inverse is ordered to-many, "<name>_ord".
struct Layout {
    struct ToOne {
        std::size_t relationship;
        bool ordered;
    };
    std::vector<ToOne> toOnes;
    std::vector<std::pair<std::string, std::string>> columns;  // name, type
    std::string select;
    // Per to-one relationship: the rows of one destination key (for reading a set on demand).
    std::vector<std::string> selectOwned;
    std::vector<Statement> selectOwnedStatements;
    std::string replace;
    std::string remove;
    Statement selectStatement;
    Statement replaceStatement;
    Statement removeStatement;
};

class ObjectStore::Impl {
  public:
    ~Impl() {
        layouts.clear();
        sqlite3_close(db);
    }

    bool exec(const char* sql, std::optional<Error>* error, const std::string& what) {
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            *error = sqliteError(db, rc, what);
            return false;
        }
        return true;
    }

    // The statement of `slot`, prepared on first use and reset for the next.
    sqlite3_stmt* prepared(Statement& slot, const std::string& sql, std::optional<Error>* error) {
        if (!slot) {
            sqlite3_stmt* statement = nullptr;
            const int rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()),
                                              SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
            if (rc != SQLITE_OK) {
                *error = sqliteError(db, rc, "prepare");
                return nullptr;
            }
            slot.reset(statement);
        }
        // Callers bind every parameter, so old bindings need no clearing.
        sqlite3_reset(slot.get());
        return slot.get();
    }

    // The page cache's size (PRAGMA cache_size: pages, or KiB when negative) while no save runs.
    // A save that changes more pages than that writes some out before it commits, syncing the
    // journal each time: a large refresh paid a sync per cacheful, and more pages read again.
    // While a save runs, the cache may hold up to kSaveCacheKiB, and is trimmed back after it.
    void setCacheSize(int size) {
        const std::string pragma = "PRAGMA cache_size=" + std::to_string(size);
        std::optional<Error> ignored;
        exec(pragma.c_str(), &ignored, "cache size");
    }
    static constexpr int kSaveCacheKiB = 64 * 1024;

    sqlite3* db = nullptr;
    std::vector<Layout> layouts;
    int cacheSize = -2000;
};

ObjectStore::ObjectStore(std::string path, std::shared_ptr<const ObjectModel> model,
                         std::unique_ptr<Impl> impl)
    : path_(std::move(path)), model_(std::move(model)), impl_(std::move(impl)) {}

ObjectStore::~ObjectStore() = default;

ObjectStore::Opened ObjectStore::open(const std::string& path,
                                      std::shared_ptr<const ObjectModel> model) {
    auto impl = std::make_unique<Impl>();
    // One thread uses a store (see the header): the connection takes no lock of its own for each
    // call, which reading every row of a large store would pay many times over.
    const int rc =
        sqlite3_open_v2(path.c_str(), &impl->db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        return {nullptr, sqliteError(impl->db, rc, "open " + path)};
    }
    // SQLite opens a file it may not write read-only, and every later save would fail: the store
    // is not opened at all, so that the caller reports it and opens it again later.
    if (sqlite3_db_readonly(impl->db, "main") == 1) {
        return {nullptr,
                Error(kSQLiteErrorDomain, SQLITE_READONLY,
                      Value::Dict{{kLocalizedDescriptionKey,
                                   Value("open " + path + ": the file cannot be written")}})};
    }
    std::optional<Error> error;
    // Reading the header first makes a file that is no database fail here, not half-way.
    if (!impl->exec("PRAGMA user_version", &error, "read " + path) ||
        !impl->exec("BEGIN IMMEDIATE", &error, "open " + path)) {
        return {nullptr, error};
    }
    for (std::size_t e = 0; e < model->entities().size(); ++e) {
        const auto& entity = model->entity(e);
        Layout layout;
        for (const auto& attribute : entity.attributes) {
            layout.columns.emplace_back(attribute.name, columnType(attribute.type));
        }
        for (std::size_t r = 0; r < entity.relationships.size(); ++r) {
            const auto& relationship = entity.relationships[r];
            if (relationship.toMany) {
                continue;
            }
            const auto destination = model->destinationOf(e, r);
            const bool ordered =
                model->entity(destination).relationships[model->inverseOf(e, r)].toMany;
            layout.toOnes.push_back({r, ordered});
            layout.columns.emplace_back(relationship.name + "_pk", "INTEGER");
            if (ordered) {
                layout.columns.emplace_back(relationship.name + "_ord", "INTEGER");
            }
        }
        const std::string table = "\"" + entity.name + "\"";
        std::string names = "pk";
        std::string marks = "?";
        for (const auto& [name, type] : layout.columns) {
            names += ",\"" + name + "\"";
            marks += ",?";
        }
        // In key order (free for the key of a row table): the reader finds rows by key in it.
        layout.select = "SELECT " + names + " FROM " + table + " ORDER BY pk";
        for (const auto& toOne : layout.toOnes) {
            layout.selectOwned.push_back("SELECT " + names + " FROM " + table + " WHERE \"" +
                                         entity.relationships[toOne.relationship].name +
                                         "_pk\"=? ORDER BY pk");
        }
        layout.selectOwnedStatements.resize(layout.toOnes.size());
        layout.replace =
            "INSERT OR REPLACE INTO " + table + "(" + names + ") VALUES(" + marks + ")";
        layout.remove = "DELETE FROM " + table + " WHERE pk=?";

        std::unordered_set<std::string> existing;
        Statement infoStatement;
        sqlite3_stmt* info =
            impl->prepared(infoStatement, "PRAGMA table_info(" + table + ")", &error);
        if (!info) {
            return {nullptr, error};
        }
        while (sqlite3_step(info) == SQLITE_ROW) {
            existing.insert(reinterpret_cast<const char*>(sqlite3_column_text(info, 1)));
        }
        sqlite3_reset(info);
        std::vector<std::string> changes;
        if (existing.empty()) {
            std::string create = "CREATE TABLE " + table + "(pk INTEGER PRIMARY KEY";
            for (const auto& [name, type] : layout.columns) {
                create += ",\"" + name + "\" " + type;
            }
            changes.push_back(create + ")");
        } else {
            // Columns that a newer model version added.
            for (const auto& [name, type] : layout.columns) {
                if (!existing.count(name)) {
                    changes.push_back("ALTER TABLE " + table + " ADD COLUMN \"" + name + "\" " +
                                      type);
                }
            }
        }
        // A failure returns before COMMIT: closing the connection rolls the set-up back.
        for (const auto& change : changes) {
            if (!impl->exec(change.c_str(), &error, "set up " + entity.name)) {
                return {nullptr, error};
            }
        }
        impl->layouts.push_back(std::move(layout));
    }
    Statement cacheStatement;
    if (sqlite3_stmt* cache = impl->prepared(cacheStatement, "PRAGMA cache_size", &error);
        cache && sqlite3_step(cache) == SQLITE_ROW) {
        impl->cacheSize = sqlite3_column_int(cache, 0);
        sqlite3_reset(cache);
    }
    Statement versionStatement;
    sqlite3_stmt* version = impl->prepared(versionStatement, "PRAGMA user_version", &error);
    if (!version || sqlite3_step(version) != SQLITE_ROW) {
        return {nullptr, error ? error : sqliteError(impl->db, SQLITE_ERROR, "read " + path)};
    }
    const int stored = sqlite3_column_int(version, 0);
    // A statement left on a row would hold a read lock.
    sqlite3_reset(version);
    // A store of a newer version keeps its number; its extra columns are left alone.
    if (stored < model->version()) {
        const std::string set = "PRAGMA user_version=" + std::to_string(model->version());
        if (!impl->exec(set.c_str(), &error, "upgrade " + path)) {
            return {nullptr, error};
        }
    }
    if (!impl->exec("COMMIT", &error, "open " + path)) {
        return {nullptr, error};
    }
    auto store =
        std::shared_ptr<ObjectStore>(new ObjectStore(path, std::move(model), std::move(impl)));
    return {std::move(store), std::nullopt};
}

bool ObjectStore::isUnreadableFile(const Error& error) {
    if (error.domain() != kSQLiteErrorDomain) {
        return false;
    }
    switch (error.code() & 0xff) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_FORMAT:
        case SQLITE_CANTOPEN:
        case SQLITE_IOERR:
            return true;
        default:
            return false;
    }
}

// ---- ObjectContext ----

// Objects by the hash of their value (see indexHash), several per hash allowed. Open addressing
// with linear probing in one array of 8-byte entries (32 bits of the hash, the object's slot in
// its entity): a look-up in an index of tens of thousands of rows reads one or two adjacent
// entries, where a node-based table chases a bucket and a node, and the array of 50,000 rows
// takes 1 MiB. Slots stay put while an index exists (only rollback() renumbers them, and it drops
// the indexes).
struct ObjectContext::Index {
    struct Entry {
        std::uint32_t hash = 0;
        std::uint32_t slot = kFree;
    };
    static constexpr std::uint32_t kFree = ~std::uint32_t{0};

    explicit Index(std::size_t expected) { entries.resize(capacityFor(expected)); }

    void insert(std::size_t hash, const ManagedObject& object) {
        if (capacityFor(count + 1) > entries.size()) {
            auto old = std::exchange(entries, std::vector<Entry>(entries.size() * 2));
            for (const auto& entry : old) {
                if (entry.slot != kFree) {
                    place(entry);
                }
            }
        }
        place({static_cast<std::uint32_t>(hash), object.slot_});
        ++count;
    }

    void erase(const ManagedObject& object, std::size_t hash) {
        const std::size_t mask = entries.size() - 1;
        std::size_t at = static_cast<std::uint32_t>(hash) & mask;
        while (entries[at].slot != kFree && entries[at].slot != object.slot_) {
            at = (at + 1) & mask;
        }
        if (entries[at].slot == kFree) {
            return;
        }
        // Backward shift: entries after the hole that may move into it do, so that every entry
        // stays reachable from its home without markers of removed ones.
        for (std::size_t next = (at + 1) & mask; entries[next].slot != kFree;
             next = (next + 1) & mask) {
            const std::size_t home = entries[next].hash & mask;
            if (((next - home) & mask) >= ((next - at) & mask)) {
                entries[at] = entries[next];
                at = next;
            }
        }
        entries[at] = {};
        --count;
    }

    // Visits the objects of `objects` (the entity's, by slot) indexed under `hash`.
    template <class Visit>
    void forEach(std::size_t hash, const std::vector<std::shared_ptr<ManagedObject>>& objects,
                 Visit visit) const {
        const std::size_t mask = entries.size() - 1;
        const auto tag = static_cast<std::uint32_t>(hash);
        for (std::size_t at = tag & mask; entries[at].slot != kFree; at = (at + 1) & mask) {
            if (entries[at].hash == tag) {
                visit(objects[entries[at].slot].get());
            }
        }
    }

    // At most half full, so that probes stay short.
    static std::size_t capacityFor(std::size_t count) { return std::bit_ceil(count * 2 + 16); }

    void place(const Entry& entry) {
        const std::size_t mask = entries.size() - 1;
        std::size_t at = entry.hash & mask;
        while (entries[at].slot != kFree) {
            at = (at + 1) & mask;
        }
        entries[at] = entry;
    }

    std::vector<Entry> entries;
    std::size_t count = 0;
};

struct ObjectContext::Entity {
    // Slot → object; nullptr where one was deleted.
    std::vector<std::shared_ptr<ManagedObject>> objects;
    std::int64_t nextPk = 1;
    mutable std::vector<std::unique_ptr<Index>> indexes;
    // Per attribute: whether a look-up has scanned the objects already. The first look-up scans
    // (a single one, such as the current choice read at start, costs far less so than an index
    // of every row); the next one builds the index.
    mutable std::vector<bool> scanned;
    // The next key as last read or saved.
    std::int64_t committedNextPk = 1;
    // Whether every row of the entity is in memory (see readOnDemand), and how many owners' sets
    // were read one by one so far.
    bool read = true;
    int ownerReads = 0;
};

struct ObjectContext::Saved {
    std::shared_ptr<ManagedObject> object;
    std::vector<detail::ObjectCell> values;
    std::vector<ManagedObject::Slot> relations;
};

ObjectContext::ObjectContext(std::shared_ptr<const ObjectModel> model,
                             std::shared_ptr<ObjectStore> store)
    : model_(std::move(model)), store_(std::move(store)) {
    entities_.resize(model_->entities().size());
    for (std::size_t e = 0; e < entities_.size(); ++e) {
        entities_[e].indexes.resize(model_->entity(e).attributes.size());
        entities_[e].scanned.resize(model_->entity(e).attributes.size());
    }
    if (store_) {
        load();
    }
    commit();
}

ObjectContext::~ObjectContext() {
    // Objects that callers still hold must not reach into a context that is gone.
    for (auto& entity : entities_) {
        for (auto& object : entity.objects) {
            if (object) {
                object->context_ = nullptr;
                object->unread_ = 0;
                for (auto& slot : object->relationSlots()) {
                    slot = {};
                }
            }
        }
    }
    for (auto& object : deleted_) {
        object->context_ = nullptr;
    }
}

namespace {

Value readValue(sqlite3_stmt* statement, int column, AttributeType type);

detail::ObjectCell readColumn(sqlite3_stmt* statement, int column, AttributeType type) {
    if (type == AttributeType::String && sqlite3_column_type(statement, column) != SQLITE_NULL) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        return detail::ObjectCell::text(
            text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    }
    return detail::ObjectCell(readValue(statement, column, type));
}

Value readValue(sqlite3_stmt* statement, int column, AttributeType type) {
    const int kind = sqlite3_column_type(statement, column);
    if (kind == SQLITE_NULL) {
        return Value();
    }
    switch (type) {
        case AttributeType::String: {
            const auto* text =
                reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            return Value(std::string(
                text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
        }
        case AttributeType::Bool:
            return Value(sqlite3_column_int64(statement, column) != 0);
        case AttributeType::Int32:
        case AttributeType::Int64:
            return Value(static_cast<long long>(sqlite3_column_int64(statement, column)));
        case AttributeType::Double:
            return Value(sqlite3_column_double(statement, column));
        case AttributeType::Date:
            return Value(Value::Date{sqlite3_column_double(statement, column)});
        case AttributeType::Data: {
            const auto* bytes =
                static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
            return Value(Value::Data(bytes, bytes + size));
        }
        case AttributeType::Transformable: {
            const auto* text =
                reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            auto value = fromJson(std::string_view(
                text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
            return value ? std::move(*value) : Value();
        }
    }
    return Value();
}

int bindValue(sqlite3_stmt* statement, int column, const Value& value, AttributeType type) {
    switch (type) {
        case AttributeType::String:
            if (const auto* s = value.asString()) {
                return sqlite3_bind_text(statement, column, s->data(), static_cast<int>(s->size()),
                                         SQLITE_STATIC);
            }
            break;
        case AttributeType::Bool:
            if (const auto b = value.boolValue()) {
                return sqlite3_bind_int(statement, column, *b ? 1 : 0);
            }
            break;
        case AttributeType::Int32:
        case AttributeType::Int64:
            if (const auto i = value.intValue()) {
                return sqlite3_bind_int64(statement, column, *i);
            }
            break;
        case AttributeType::Double:
            if (const auto d = value.doubleValue()) {
                return sqlite3_bind_double(statement, column, *d);
            }
            break;
        case AttributeType::Date:
            if (const auto* d = value.asDate()) {
                return sqlite3_bind_double(statement, column, d->secondsSince1970);
            }
            break;
        case AttributeType::Data:
            if (const auto* d = value.asData()) {
                return sqlite3_bind_blob(statement, column, d->data(), static_cast<int>(d->size()),
                                         SQLITE_STATIC);
            }
            break;
        case AttributeType::Transformable:
            if (!value.isNull()) {
                const auto json = toJson(value);
                return sqlite3_bind_text(statement, column, json.data(),
                                         static_cast<int>(json.size()), SQLITE_TRANSIENT);
            }
            break;
    }
    return sqlite3_bind_null(statement, column);
}

// A text is bound in place (valid until the statement runs); the rest as their value, with any
// bytes a boxed value holds bound in place too.
int bindCell(sqlite3_stmt* statement, int column, const detail::ObjectCell& cell,
             AttributeType type) {
    if (type == AttributeType::String) {
        if (const auto text = cell.text()) {
            return sqlite3_bind_text(statement, column, text->data(),
                                     static_cast<int>(text->size()), SQLITE_STATIC);
        }
        return sqlite3_bind_null(statement, column);
    }
    if (const auto* boxed = cell.boxed()) {
        return bindValue(statement, column, *boxed, type);
    }
    // A scalar (or null); a text under another type binds as the value does (null, or JSON).
    const Value value = cell.value();
    if (type == AttributeType::Data && value.asData()) {
        return sqlite3_bind_blob(statement, column, value.asData()->data(),
                                 static_cast<int>(value.asData()->size()), SQLITE_TRANSIENT);
    }
    return bindValue(statement, column, value, type);
}

}  // namespace

std::shared_ptr<ManagedObject> ObjectContext::readRow(sqlite3_stmt* row, std::size_t e,
                                                      std::vector<std::int64_t>& keys) {
    const auto& description = model_->entity(e);
    const auto& layout = store_->impl().layouts[e];
    auto& entity = entities_[e];
    auto object = description.make ? description.make() : std::make_shared<ManagedObject>();
    object->context_ = this;
    object->entity_ = static_cast<std::uint32_t>(e);
    object->pk_ = sqlite3_column_int64(row, 0);
    object->slot_ = static_cast<std::uint32_t>(entity.objects.size());
    object->fields_ =
        ManagedObject::Fields(description.attributes.size(), description.relationships.size());
    int column = 1;
    for (std::size_t a = 0; a < description.attributes.size(); ++a) {
        object->cells()[a] = readColumn(row, column++, description.attributes[a].type);
    }
    for (const auto& toOne : layout.toOnes) {
        keys.push_back(sqlite3_column_type(row, column) == SQLITE_NULL
                           ? 0
                           : sqlite3_column_int64(row, column));
        ++column;
        if (toOne.ordered) {
            object->relationSlots()[toOne.relationship].ord = sqlite3_column_int64(row, column++);
        }
    }
    // Sets of entities not read yet are read when first used.
    for (std::size_t r = 0; r < description.relationships.size() && r < 32; ++r) {
        if (description.relationships[r].toMany && !entities_[model_->destinationOf(e, r)].read) {
            object->unread_ |= std::uint32_t{1} << r;
        }
    }
    return object;
}

void ObjectContext::link(std::size_t e, const std::vector<ManagedObject*>& objects,
                         const std::vector<std::int64_t>& keys,
                         const std::function<ManagedObject*(std::size_t, std::int64_t)>& byPk,
                         std::vector<ManagedObject*>& owners) {
    const auto& layout = store_->impl().layouts[e];
    const std::size_t columns = layout.toOnes.size();
    std::size_t k = 0;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        auto* object = objects[i];
        for (std::size_t t = 0; t < columns; ++t) {
            const auto& toOne = layout.toOnes[t];
            const auto key = keys[k++];
            ManagedObject* destination =
                key == 0 ? nullptr : byPk(model_->destinationOf(e, toOne.relationship), key);
            if (!destination) {
                continue;
            }
            auto& slot = object->relationSlots()[toOne.relationship];
            slot.one = destination;
            if (toOne.ordered) {
                const auto inverse = model_->inverseOf(e, toOne.relationship);
                auto& many = destination->relationSlots()[inverse].many;
                // Rows come in key order, and an owner's members were mostly saved together: a
                // set that gets its first member is given room for the run of rows that follow
                // with the same owner, in place of growing once or twice per owner.
                if (many.empty()) {
                    std::size_t run = 1;
                    while (i + run < objects.size() && keys[(i + run) * columns + t] == key) {
                        ++run;
                    }
                    many.reserve(run);
                }
                // A set whose members arrive at positions 0, 1, 2... (as saved) is in order and
                // whole; the others are put in order by settle().
                if (slot.ord != static_cast<std::int64_t>(many.size())) {
                    owners.push_back(destination);
                }
                many.push_back(object);
            }
        }
    }
}

void ObjectContext::settle(std::vector<ManagedObject*> owners) {
    std::sort(owners.begin(), owners.end());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
    for (auto* owner : owners) {
        for (std::size_t r = 0; r < owner->relationSlots().size(); ++r) {
            auto& many = owner->relationSlots()[r].many;
            // A set of which only some members are read yet (they joined it with a row of
            // another owner) is put in order once it is read whole.
            if (many.empty() || (r < 32 && (owner->unread_ >> r & 1u) &&
                                 !entities_[model_->destinationOf(owner->entity_, r)].read)) {
                continue;
            }
            const auto inverse = model_->inverseOf(owner->entity_, r);
            const auto byOrd = [inverse](const ManagedObject* a, const ManagedObject* b) {
                return a->relationSlots()[inverse].ord < b->relationSlots()[inverse].ord;
            };
            if (!std::is_sorted(many.begin(), many.end(), byOrd)) {
                std::stable_sort(many.begin(), many.end(), byOrd);
            }
            // Positions with gaps or repeats (a file written by someone else) are made whole,
            // so that later changes of the set cannot reorder it.
            for (std::size_t i = 0; i < many.size(); ++i) {
                auto& ord = many[i]->relationSlots()[inverse].ord;
                if (ord != static_cast<std::int64_t>(i)) {
                    ord = static_cast<std::int64_t>(i);
                    markDirty(*many[i]);
                }
            }
        }
    }
}

void ObjectContext::load() {
    auto& impl = store_->impl();
    const auto count = entities_.size();
    // Per entity, per object, per to-one relationship of its layout: the stored destination key.
    std::vector<std::vector<std::int64_t>> foreign(count);
    std::optional<Error> error;

    // Entities read on demand: only their next key now (the largest key is found without a scan);
    // an empty table is read already.
    for (std::size_t e = 0; e < count && !error; ++e) {
        if (!model_->entity(e).readOnDemand) {
            continue;
        }
        Statement statement;
        sqlite3_stmt* largest = impl.prepared(
            statement, "SELECT max(pk) FROM \"" + model_->entity(e).name + "\"", &error);
        if (!largest) {
            break;
        }
        if (const int rc = sqlite3_step(largest); rc != SQLITE_ROW) {
            error = sqliteError(impl.db, rc, "read " + model_->entity(e).name);
            break;
        }
        if (sqlite3_column_type(largest, 0) != SQLITE_NULL) {
            entities_[e].nextPk = sqlite3_column_int64(largest, 0) + 1;
            entities_[e].read = false;
        }
    }
    for (std::size_t e = 0; e < count && !error; ++e) {
        const auto& description = model_->entity(e);
        if (description.readOnDemand) {
            continue;
        }
        sqlite3_stmt* select =
            impl.prepared(impl.layouts[e].selectStatement, impl.layouts[e].select, &error);
        if (!select) {
            break;
        }
        auto& entity = entities_[e];
        int rc;
        while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
            auto object = readRow(select, e, foreign[e]);
            entity.nextPk = std::max(entity.nextPk, object->pk_ + 1);
            entity.objects.push_back(std::move(object));
        }
        if (rc != SQLITE_DONE) {
            error = sqliteError(impl.db, rc, "read " + description.name);
        }
        sqlite3_reset(select);
    }
    if (error) {
        loadError_ = error;
        for (auto& entity : entities_) {
            entity.objects.clear();
            entity.nextPk = 1;
            entity.read = true;
        }
        return;
    }

    // An entity's objects were read in key order, and keys are mostly 1, 2, 3...: the object of
    // a key is found at its place, or else by bisection.
    const auto byPk = [this](std::size_t e, std::int64_t key) -> ManagedObject* {
        const auto& objects = entities_[e].objects;
        if (key >= 1 && static_cast<std::uint64_t>(key) <= objects.size() &&
            objects[static_cast<std::size_t>(key - 1)]->pk_ == key) {
            return objects[static_cast<std::size_t>(key - 1)].get();
        }
        const auto at = std::lower_bound(objects.begin(), objects.end(), key,
                                         [](const std::shared_ptr<ManagedObject>& object,
                                            std::int64_t k) { return object->pk_ < k; });
        return at != objects.end() && (*at)->pk_ == key ? at->get() : nullptr;
    };

    // Relationships: each to-one from its column, each ordered set from its members' positions.
    std::vector<ManagedObject*> owners;
    std::vector<ManagedObject*> objects;
    for (std::size_t e = 0; e < count; ++e) {
        objects.clear();
        for (const auto& object : entities_[e].objects) {
            objects.push_back(object.get());
        }
        link(e, objects, foreign[e], byPk, owners);
    }
    settle(owners);
}

std::vector<std::int64_t> ObjectContext::keysInMemory(std::size_t e) const {
    std::vector<std::int64_t> known;
    for (const auto& object : entities_[e].objects) {
        if (object) {
            known.push_back(object->pk_);
        }
    }
    for (const auto& object : deleted_) {
        if (object->entity_ == e) {
            known.push_back(object->pk_);
        }
    }
    std::sort(known.begin(), known.end());
    return known;
}

bool ObjectContext::readRows(sqlite3_stmt* select, std::size_t e,
                             const std::vector<std::int64_t>& skip, std::vector<std::int64_t>& keys,
                             std::vector<ManagedObject*>& read) {
    auto& entity = entities_[e];
    const std::size_t first = entity.objects.size();
    int rc;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
        if (std::binary_search(skip.begin(), skip.end(), sqlite3_column_int64(select, 0))) {
            continue;
        }
        auto object = readRow(select, e, keys);
        read.push_back(object.get());
        entity.objects.push_back(std::move(object));
    }
    sqlite3_reset(select);
    if (rc != SQLITE_DONE) {
        keepReadError(sqliteError(store_->impl().db, rc, "read " + model_->entity(e).name));
        for (auto* object : read) {
            object->context_ = nullptr;
        }
        entity.objects.resize(first);
        return false;
    }
    return true;
}

void ObjectContext::fault(ManagedObject& owner, std::size_t relationship) {
    const std::uint32_t bit = std::uint32_t{1} << relationship;
    if (!(owner.unread_ & bit)) {
        return;
    }
    const auto e = model_->destinationOf(owner.entity_, relationship);
    auto& entity = entities_[e];
    if (entity.read) {
        owner.unread_ &= ~bit;
        return;
    }
    // One owner's set costs a scan of the table (no index on the owner's key, which the store's
    // format leaves out): a second owner's set reads the whole table in one pass instead.
    if (entity.ownerReads++ > 0 || !store_) {
        owner.unread_ &= ~bit;
        readAll(e);
        return;
    }
    owner.unread_ &= ~bit;
    auto& impl = store_->impl();
    const auto& layout = impl.layouts[e];
    const auto inverse = model_->inverseOf(owner.entity_, relationship);
    std::size_t column = 0;
    while (layout.toOnes[column].relationship != inverse) {
        ++column;
    }
    std::optional<Error> error;
    sqlite3_stmt* select = impl.prepared(impl.layouts[e].selectOwnedStatements[column],
                                         layout.selectOwned[column], &error);
    if (!select) {
        keepReadError(*error);
        return;
    }
    sqlite3_bind_int64(select, 1, owner.pk_);
    std::vector<std::int64_t> keys;
    std::vector<ManagedObject*> read;
    if (!readRows(select, e, keysInMemory(e), keys, read)) {
        return;
    }
    // The owner is among the destinations; others (of further to-one relationships) are found
    // by key among their entity's objects.
    std::vector<ManagedObject*> owners;
    link(
        e, read, keys,
        [&](std::size_t d, std::int64_t key) -> ManagedObject* {
            if (d == owner.entity_ && key == owner.pk_) {
                return &owner;
            }
            for (const auto& candidate : entities_[d].objects) {
                if (candidate && candidate->pk_ == key) {
                    return candidate.get();
                }
            }
            return nullptr;
        },
        owners);
    // A row read here may join the set of another of its owners, not read yet: that set is put
    // in order once read whole.
    for (auto* object : read) {
        for (const auto& slot : object->relationSlots()) {
            if (slot.one && slot.one != &owner && hasPartialSet(*slot.one)) {
                partial_.push_back(slot.one->shared_from_this());
            }
        }
    }
    owners.push_back(&owner);
    settle(owners);
}

bool ObjectContext::readAll(std::size_t e) {
    auto& entity = entities_[e];
    if (entity.read) {
        return true;
    }
    entity.read = true;
    if (!store_) {
        return true;
    }
    auto& impl = store_->impl();
    const auto known = keysInMemory(e);
    std::optional<Error> error;
    sqlite3_stmt* select =
        impl.prepared(impl.layouts[e].selectStatement, impl.layouts[e].select, &error);
    if (!select) {
        entity.read = false;
        keepReadError(*error);
        return false;
    }
    std::vector<std::int64_t> keys;
    std::vector<ManagedObject*> read;
    if (!readRows(select, e, known, keys, read)) {
        entity.read = false;
        return false;
    }
    // Owners by key: keys are mostly 1, 2, 3..., so the owner of a key is mostly at its place;
    // else a map (deletions since the read leave holes in the key order).
    std::vector<ManagedObject*> owners;
    std::vector<std::size_t> built(entities_.size(), 0);
    std::vector<std::unordered_map<std::int64_t, ManagedObject*>> byKey(entities_.size());
    link(
        e, read, keys,
        [&](std::size_t d, std::int64_t key) -> ManagedObject* {
            const auto& objects = entities_[d].objects;
            if (key >= 1 && static_cast<std::uint64_t>(key) <= objects.size()) {
                const auto& guess = objects[static_cast<std::size_t>(key - 1)];
                if (guess && guess->pk_ == key) {
                    return guess.get();
                }
            }
            auto& map = byKey[d];
            if (!built[d]) {
                built[d] = 1;
                map.reserve(entities_[d].objects.size());
                for (const auto& candidate : entities_[d].objects) {
                    if (candidate) {
                        map.emplace(candidate->pk_, candidate.get());
                    }
                }
            }
            const auto found = map.find(key);
            return found == map.end() ? nullptr : found->second;
        },
        owners);
    // Sets that got members before they were read (see fault()) are whole now too, and put in
    // order with the others; those still waiting for another entity's rows stay listed.
    for (const auto& owner : partial_) {
        owners.push_back(owner.get());
    }
    settle(owners);
    std::erase_if(partial_, [this](const std::shared_ptr<ManagedObject>& owner) {
        return !hasPartialSet(*owner);
    });
    return true;
}

bool ObjectContext::hasPartialSet(const ManagedObject& owner) const {
    const auto slots = owner.relationSlots();
    for (std::size_t r = 0; r < slots.size() && r < 32; ++r) {
        if ((owner.unread_ >> r & 1u) && !slots[r].many.empty() &&
            !entities_[model_->destinationOf(owner.entity_, r)].read) {
            return true;
        }
    }
    return false;
}

void ObjectContext::forgetRowsReadOnDemand() {
    for (std::size_t e = 0; e < entities_.size(); ++e) {
        auto& entity = entities_[e];
        if (!model_->entity(e).readOnDemand || !store_) {
            continue;
        }
        for (auto& object : entity.objects) {
            if (object) {
                object->context_ = nullptr;
                for (auto& relation : object->relationSlots()) {
                    relation = {};
                }
            }
        }
        entity.objects.clear();
        entity.read = false;
        entity.ownerReads = 0;
        partial_.clear();
        for (auto& index : entity.indexes) {
            index.reset();
        }
        std::fill(entity.scanned.begin(), entity.scanned.end(), false);
    }
    // Every owner's set of them is unread again.
    for (std::size_t e = 0; e < entities_.size(); ++e) {
        const auto& relationships = model_->entity(e).relationships;
        for (std::size_t r = 0; r < relationships.size() && r < 32; ++r) {
            if (!relationships[r].toMany || entities_[model_->destinationOf(e, r)].read) {
                continue;
            }
            for (const auto& object : entities_[e].objects) {
                if (object) {
                    object->relationSlots()[r].many.clear();
                    object->unread_ |= std::uint32_t{1} << r;
                }
            }
        }
    }
    readError_.reset();
}

std::shared_ptr<ManagedObject> ObjectContext::insert(std::size_t e) {
    if (e >= entities_.size()) {
        return nullptr;
    }
    const auto& description = model_->entity(e);
    auto object = description.make ? description.make() : std::make_shared<ManagedObject>();
    auto& entity = entities_[e];
    object->context_ = this;
    object->entity_ = static_cast<std::uint32_t>(e);
    object->pk_ = entity.nextPk++;
    object->slot_ = static_cast<std::uint32_t>(entity.objects.size());
    object->inserted_ = true;
    object->fields_ =
        ManagedObject::Fields(description.attributes.size(), description.relationships.size());
    entity.objects.push_back(object);
    markDirty(*object);
    return object;
}

std::shared_ptr<ManagedObject> ObjectContext::insert(std::string_view entityName) {
    const auto e = model_->entityIndex(entityName);
    return e ? insert(*e) : nullptr;
}

std::vector<std::shared_ptr<ManagedObject>> ObjectContext::fetch(std::size_t e) const {
    std::vector<std::shared_ptr<ManagedObject>> result;
    if (e >= entities_.size()) {
        return result;
    }
    // Reading rows on demand changes what is in memory, not what the graph is.
    const_cast<ObjectContext*>(this)->readAll(e);
    result.reserve(entities_[e].objects.size());
    for (const auto& object : entities_[e].objects) {
        if (object) {
            result.push_back(object);
        }
    }
    return result;
}

ObjectContext::Index& ObjectContext::indexFor(std::size_t e, std::size_t attribute) const {
    auto& index = entities_[e].indexes[attribute];
    if (!index) {
        index = std::make_unique<Index>(entities_[e].objects.size());
        for (const auto& object : entities_[e].objects) {
            if (object) {
                if (const auto hash = indexHash(object->cells()[attribute])) {
                    index->insert(*hash, *object);
                }
            }
        }
    }
    return *index;
}

std::vector<std::shared_ptr<ManagedObject>> ObjectContext::fetch(std::size_t e,
                                                                 std::size_t attribute,
                                                                 const Value& equals) const {
    std::vector<std::shared_ptr<ManagedObject>> result;
    if (e >= entities_.size() || attribute >= model_->entity(e).attributes.size()) {
        return result;
    }
    const_cast<ObjectContext*>(this)->readAll(e);
    const auto key = indexHash(equals);
    const auto& entity = entities_[e];
    const bool scan = !key || (!entity.indexes[attribute] && !entity.scanned[attribute]);
    if (scan) {
        if (key) {
            entity.scanned[attribute] = true;
        }
        // Indexed values are strings and data, which match by equality.
        for (const auto& object : entity.objects) {
            if (object && object->cells()[attribute] == equals) {
                result.push_back(object);
            }
        }
        return result;
    }
    indexFor(e, attribute).forEach(*key, entity.objects, [&](ManagedObject* object) {
        if (object->cells()[attribute] == equals) {
            result.push_back(object->shared_from_this());
        }
    });
    std::sort(result.begin(), result.end(),
              [](const auto& a, const auto& b) { return a->slot_ < b->slot_; });
    return result;
}

std::vector<std::shared_ptr<ManagedObject>> ObjectContext::execute(
    const FetchRequest& request) const {
    const auto e = model_->entityIndex(request.entityName);
    if (!e) {
        return {};
    }
    if (!request.attribute) {
        return fetch(*e);
    }
    const auto attribute = model_->attributeIndex(*e, *request.attribute);
    return attribute ? fetch(*e, *attribute, request.equals)
                     : std::vector<std::shared_ptr<ManagedObject>>{};
}

void ObjectContext::indexChange(ManagedObject& object, std::size_t attribute,
                                const detail::ObjectCell& before) {
    auto& index = entities_[object.entity_].indexes[attribute];
    if (!index) {
        return;
    }
    if (const auto hash = indexHash(before)) {
        index->erase(object, *hash);
    }
    if (!object.deleted_) {
        if (const auto hash = indexHash(object.cells()[attribute])) {
            index->insert(*hash, object);
        }
    }
}

void ObjectContext::touch(ManagedObject& object) {
    if (object.inserted_ || object.journaled_ || object.context_ != this) {
        return;
    }
    // What is kept for rollback() is the whole object, its sets included.
    while (object.unread_) {
        fault(object, static_cast<std::size_t>(std::countr_zero(object.unread_)));
    }
    object.journaled_ = true;
    journal_.push_back(Saved{object.shared_from_this(),
                             {object.cells().begin(), object.cells().end()},
                             {object.relationSlots().begin(), object.relationSlots().end()}});
}

void ObjectContext::commit() {
    // Each object flagged and released in one pass: those of a large save are out of the cache.
    for (auto& saved : journal_) {
        saved.object->journaled_ = false;
        saved = {};
    }
    journal_.clear();
    for (auto& entity : entities_) {
        entity.committedNextPk = entity.nextPk;
    }
    // Work may queue more (a hook that deletes and saves); that waits for its own save.
    auto work = std::exchange(afterSave_, {});
    for (auto& step : work) {
        step();
    }
}

void ObjectContext::afterSave(std::function<void()> work) {
    if (work) {
        afterSave_.push_back(std::move(work));
    }
}

void ObjectContext::rollback() {
    ++changes_;
    for (auto& saved : journal_) {
        auto& object = *saved.object;
        std::move(saved.values.begin(), saved.values.end(), object.cells().begin());
        std::move(saved.relations.begin(), saved.relations.end(), object.relationSlots().begin());
        object.deleted_ = false;
        object.journaled_ = false;
        object.context_ = this;
        entities_[object.entity_].objects[object.slot_] = saved.object;
    }
    journal_.clear();
    // Inserted objects go; the others keep their order (rows read on demand since the last save
    // came after them).
    for (auto& entity : entities_) {
        std::size_t kept = 0;
        for (auto& object : entity.objects) {
            if (!object) {
                continue;
            }
            if (object->inserted_) {
                object->context_ = nullptr;
                object->dirty_ = false;
                for (auto& relation : object->relationSlots()) {
                    relation = {};
                }
                continue;
            }
            object->slot_ = static_cast<std::uint32_t>(kept);
            entity.objects[kept++] = std::move(object);
        }
        entity.objects.resize(kept);
        entity.nextPk = entity.committedNextPk;
        for (auto& index : entity.indexes) {
            index.reset();
        }
    }
    for (const auto& object : dirty_) {
        object->dirty_ = false;
    }
    dirty_.clear();
    deleted_.clear();
    afterSave_.clear();
    if (readError_) {
        forgetRowsReadOnDemand();
    }
}

void ObjectContext::markDirty(ManagedObject& object) {
    ++changes_;
    if (!object.dirty_) {
        object.dirty_ = true;
        dirty_.push_back(object.shared_from_this());
    }
}

void ObjectContext::deleteObject(ManagedObject& object) {
    if (object.context_ != this || object.deleted_) {
        return;
    }
    deleteTree(object);
}

void ObjectContext::deleteTree(ManagedObject& object) {
    ++changes_;
    touch(object);
    object.deleted_ = true;
    auto self = object.shared_from_this();
    object.prepareForDeletion();
    const auto& relationships = model_->entity(object.entity_).relationships;
    for (std::size_t r = 0; r < relationships.size(); ++r) {
        if (relationships[r].deleteRule != DeleteRule::Cascade) {
            continue;
        }
        auto& slot = object.relationSlots()[r];
        // Hooks may change the graph: take the destinations first, and hold them.
        std::vector<std::shared_ptr<ManagedObject>> destinations;
        if (relationships[r].toMany) {
            for (auto* member : slot.many) {
                destinations.push_back(member->shared_from_this());
            }
        } else if (slot.one) {
            destinations.push_back(slot.one->shared_from_this());
        }
        for (const auto& destination : destinations) {
            if (destination->context_ == this && !destination->deleted_) {
                deleteTree(*destination);
            }
        }
    }
    for (std::size_t r = 0; r < relationships.size(); ++r) {
        auto& slot = object.relationSlots()[r];
        const auto inverse = model_->inverseOf(object.entity_, r);
        if (relationships[r].toMany) {
            for (auto* member : slot.many) {
                if (!member->deleted_) {
                    touch(*member);
                    member->relationSlots()[inverse].one = nullptr;
                    member->relationSlots()[inverse].ord = -1;
                    markDirty(*member);
                }
            }
            slot.many.clear();
        } else if (slot.one) {
            // An owner that is going too clears its own sets.
            if (!slot.one->deleted_) {
                object.detachFromInverse(r);
            }
            slot.one = nullptr;
        }
    }
    for (std::size_t a = 0; a < object.cells().size(); ++a) {
        if (entities_[object.entity_].indexes[a]) {
            const detail::ObjectCell value = object.cells()[a];
            indexChange(object, a, value);
        }
    }
    entities_[object.entity_].objects[object.slot_].reset();
    object.context_ = nullptr;
    if (!object.inserted_) {
        deleted_.push_back(std::move(self));
    }
}

bool ObjectContext::hasChanges() const {
    return !deleted_.empty() || std::any_of(dirty_.begin(), dirty_.end(),
                                            [](const auto& object) { return !object->deleted_; });
}

std::optional<Error> ObjectContext::save() {
    if (!store_) {
        return Error(kSQLiteErrorDomain, SQLITE_CANTOPEN,
                     Value::Dict{{kLocalizedDescriptionKey,
                                  Value("This context has no persistent store to save to")}});
    }
    if (readError_) {
        return readError_;
    }
    if (!hasChanges()) {
        dirty_.clear();
        commit();
        return std::nullopt;
    }
    auto& impl = store_->impl();
    std::optional<Error> error;
    // Trimmed back once the transaction ends, committed or not (see setCacheSize).
    struct SaveCache {
        explicit SaveCache(ObjectStore::Impl& impl) : impl(impl) {
            impl.setCacheSize(-ObjectStore::Impl::kSaveCacheKiB);
        }
        ~SaveCache() { impl.setCacheSize(impl.cacheSize); }
        ObjectStore::Impl& impl;
    } cache(impl);
    if (!impl.exec("BEGIN IMMEDIATE", &error, "save")) {
        return error;
    }
    // Nothing of a failed save stays written; the first error is the one reported.
    const auto rollBack = [&](Error first) {
        std::optional<Error> ignored;
        impl.exec("ROLLBACK", &ignored, "rollback");
        return first;
    };
    const auto fail = [&](int rc, const std::string& what) {
        return rollBack(sqliteError(impl.db, rc, what));
    };
    for (const auto& object : deleted_) {
        sqlite3_stmt* statement = impl.prepared(impl.layouts[object->entity_].removeStatement,
                                                impl.layouts[object->entity_].remove, &error);
        if (!statement) {
            return rollBack(*error);
        }
        sqlite3_bind_int64(statement, 1, object->pk_);
        if (const int rc = sqlite3_step(statement); rc != SQLITE_DONE) {
            return fail(rc, "delete " + model_->entity(object->entity_).name);
        }
    }
    for (const auto& object : dirty_) {
        if (object->deleted_ || object->context_ != this) {
            continue;
        }
        const auto& description = model_->entity(object->entity_);
        auto& layout = impl.layouts[object->entity_];
        sqlite3_stmt* statement = impl.prepared(layout.replaceStatement, layout.replace, &error);
        if (!statement) {
            return rollBack(*error);
        }
        int column = 1;
        sqlite3_bind_int64(statement, column++, object->pk_);
        for (std::size_t a = 0; a < description.attributes.size(); ++a) {
            bindCell(statement, column++, object->cells()[a], description.attributes[a].type);
        }
        for (const auto& toOne : layout.toOnes) {
            const auto& slot = object->relationSlots()[toOne.relationship];
            if (slot.one) {
                sqlite3_bind_int64(statement, column++, slot.one->pk_);
            } else {
                sqlite3_bind_null(statement, column++);
            }
            if (toOne.ordered) {
                if (slot.one) {
                    sqlite3_bind_int64(statement, column++, slot.ord);
                } else {
                    sqlite3_bind_null(statement, column++);
                }
            }
        }
        if (const int rc = sqlite3_step(statement); rc != SQLITE_DONE) {
            return fail(rc, "save " + description.name);
        }
    }
    if (!impl.exec("COMMIT", &error, "save")) {
        return rollBack(*error);
    }
    for (auto& object : dirty_) {
        object->dirty_ = false;
        object->inserted_ = false;
        object.reset();
    }
    dirty_.clear();
    deleted_.clear();
    commit();
    return std::nullopt;
}

// ---- ManagedObject ----

ManagedObject::~ManagedObject() = default;

ManagedObject::Fields::Fields(std::size_t cells, std::size_t slots)
    : cells_(static_cast<std::uint16_t>(cells)), slots_(static_cast<std::uint16_t>(slots)) {
    // One allocation per object: the slots follow the cells, each aligned (the block is aligned
    // for any of them). An entity without either needs none.
    static_assert(sizeof(detail::ObjectCell) % alignof(Slot) == 0);
    if (cells + slots == 0) {
        return;
    }
    block_ = std::make_unique_for_overwrite<std::byte[]>(cells * sizeof(detail::ObjectCell) +
                                                         slots * sizeof(Slot));
    std::uninitialized_default_construct_n(reinterpret_cast<detail::ObjectCell*>(block_.get()),
                                           cells);
    std::uninitialized_default_construct_n(
        reinterpret_cast<Slot*>(block_.get() + cells * sizeof(detail::ObjectCell)), slots);
}

ManagedObject::Fields::~Fields() {
    destroy();
}

ManagedObject::Fields::Fields(Fields&& other) noexcept
    : block_(std::move(other.block_)),
      cells_(std::exchange(other.cells_, 0)),
      slots_(std::exchange(other.slots_, 0)) {}

ManagedObject::Fields& ManagedObject::Fields::operator=(Fields&& other) noexcept {
    if (this != &other) {
        destroy();
        block_ = std::move(other.block_);
        cells_ = std::exchange(other.cells_, 0);
        slots_ = std::exchange(other.slots_, 0);
    }
    return *this;
}

void ManagedObject::Fields::destroy() {
    if (block_) {
        std::destroy_n(cells().data(), cells_);
        std::destroy_n(relationSlots().data(), slots_);
        block_.reset();
    }
    cells_ = 0;
    slots_ = 0;
}

Value ManagedObject::value(std::size_t attribute) const {
    return attribute < cells().size() ? cells()[attribute].value() : Value();
}

void ManagedObject::setValue(std::size_t attribute, Value value) {
    if (!context_ || attribute >= cells().size() || cells()[attribute] == value) {
        return;
    }
    store(attribute, detail::ObjectCell(std::move(value)));
}

void ManagedObject::setText(std::size_t attribute, std::optional<std::string_view> text) {
    if (!context_ || attribute >= cells().size()) {
        return;
    }
    const auto& cell = cells()[attribute];
    if (text ? cell.text() == text : cell.isNull()) {
        return;
    }
    store(attribute,
          text ? detail::ObjectCell::text(text->data(), text->size()) : detail::ObjectCell());
}

void ManagedObject::store(std::size_t attribute, detail::ObjectCell cell) {
    context_->touch(*this);
    const detail::ObjectCell before = std::exchange(cells()[attribute], std::move(cell));
    context_->indexChange(*this, attribute, before);
    context_->markDirty(*this);
}

ManagedObject* ManagedObject::object(std::size_t relationship) const {
    return relationship < relationSlots().size() ? relationSlots()[relationship].one : nullptr;
}

const std::vector<ManagedObject*>& ManagedObject::objects(std::size_t relationship) const {
    static const std::vector<ManagedObject*> none;
    if (relationship >= relationSlots().size()) {
        return none;
    }
    if (context_ && relationship < 32 && (unread_ >> relationship & 1u)) {
        // Reading the members changes what is in memory, not what the object is.
        context_->fault(const_cast<ManagedObject&>(*this), relationship);
    }
    return relationSlots()[relationship].many;
}

// Takes this object out of its to-one destination's inverse (set or to-one).
void ManagedObject::detachFromInverse(std::size_t relationship) {
    auto& slot = relationSlots()[relationship];
    ManagedObject* owner = slot.one;
    if (!owner) {
        return;
    }
    const auto& model = context_->model();
    const auto inverse = model.inverseOf(entity_, relationship);
    if (relationship < 32 && (unread_ >> relationship & 1u)) {
        context_->fault(*this, relationship);
    }
    context_->touch(*owner);
    auto& back = owner->relationSlots()[inverse];
    if (model.entity(owner->entity_).relationships[inverse].toMany) {
        auto found = std::find(back.many.begin(), back.many.end(), this);
        if (found != back.many.end()) {
            found = back.many.erase(found);
            // Members after it move up one place.
            for (; found != back.many.end(); ++found) {
                context_->touch(**found);
                (*found)->relationSlots()[relationship].ord -= 1;
                context_->markDirty(**found);
            }
        }
    } else {
        back.one = nullptr;
        context_->markDirty(*owner);
    }
    slot.one = nullptr;
    slot.ord = -1;
    context_->markDirty(*this);
}

void ManagedObject::setObject(std::size_t relationship, ManagedObject* destination) {
    if (!context_ || relationship >= relationSlots().size() ||
        (destination && destination->context_ != context_)) {
        return;
    }
    const auto& model = context_->model();
    assert(!model.entity(entity_).relationships[relationship].toMany);
    if (relationSlots()[relationship].one == destination) {
        return;
    }
    context_->touch(*this);
    detachFromInverse(relationship);
    if (destination) {
        const auto inverse = model.inverseOf(entity_, relationship);
        context_->touch(*destination);
        auto& back = destination->relationSlots()[inverse];
        if (model.entity(destination->entity_).relationships[inverse].toMany) {
            back.many.push_back(this);
            relationSlots()[relationship].ord = static_cast<std::int64_t>(back.many.size()) - 1;
        } else {
            if (back.one) {
                context_->touch(*back.one);
                back.one->relationSlots()[relationship].one = nullptr;
                context_->markDirty(*back.one);
            }
            back.one = this;
            context_->markDirty(*destination);
        }
        relationSlots()[relationship].one = destination;
    }
    context_->markDirty(*this);
}

void ManagedObject::setObjects(std::size_t relationship,
                               const std::vector<ManagedObject*>& destinations) {
    if (!context_ || relationship >= relationSlots().size()) {
        return;
    }
    const auto& model = context_->model();
    assert(model.entity(entity_).relationships[relationship].toMany);
    const auto inverse = model.inverseOf(entity_, relationship);
    // Kept for rollback() only when the set changes (below): a refresh assigns every owner its
    // set again, mostly unchanged. Telling needs the members read.
    if (relationship < 32 && (unread_ >> relationship & 1u)) {
        context_->fault(*this, relationship);
    }

    // The new members, later repeats dropped, each marked while this runs: telling members from
    // the others is linear however large the set (a network's tens of thousands of targets).
    std::vector<ManagedObject*> members;
    members.reserve(destinations.size());
    for (auto* destination : destinations) {
        if (destination && destination->context_ == context_ && !destination->listed_) {
            destination->listed_ = true;
            members.push_back(destination);
        }
    }
    const auto isMember = [](const ManagedObject* object) { return object->listed_; };
    if (relationSlots()[relationship].many != members) {
        context_->touch(*this);
    }
    for (auto* old : relationSlots()[relationship].many) {
        if (!isMember(old)) {
            context_->touch(*old);
            old->relationSlots()[inverse].one = nullptr;
            old->relationSlots()[inverse].ord = -1;
            context_->markDirty(*old);
        }
    }
    relationSlots()[relationship].many.clear();
    for (std::size_t i = 0; i < members.size(); ++i) {
        auto* member = members[i];
        auto& slot = member->relationSlots()[inverse];
        if (slot.one != this || slot.ord != static_cast<std::int64_t>(i)) {
            context_->touch(*member);
        }
        bool changed = false;
        if (slot.one != this) {
            member->detachFromInverse(inverse);
            slot.one = this;
            changed = true;
        }
        if (slot.ord != static_cast<std::int64_t>(i)) {
            slot.ord = static_cast<std::int64_t>(i);
            changed = true;
        }
        if (changed) {
            context_->markDirty(*member);
        }
        member->listed_ = false;
    }
    relationSlots()[relationship].many = std::move(members);
}

}  // namespace plat
