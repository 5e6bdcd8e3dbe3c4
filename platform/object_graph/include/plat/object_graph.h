#pragma once
// A small persistent object graph over SQLite: the stand-in for the platform's managed-object
// store.
//
// An ObjectModel names the entities, their attributes and their relationships (to-one, or ordered
// to-many; every to-many relationship has a to-one inverse). An ObjectStore is one SQLite file
// holding one row table per entity ("<Entity>" with the integer key "pk", one column per attribute,
// "<relationship>_pk" per to-one relationship and "<relationship>_ord" for the position of the row
// in its owner's ordered set). PRAGMA user_version holds the model version; opening a store of an
// older version adds the columns that the newer model has.
//
// An ObjectContext reads the store when it is made and keeps exactly one object per row (identity
// map: two fetches of a row give the same object). The rows of an entity marked readOnDemand are
// read when first needed instead (faulting): an owner's set of them when the set is first used
// (read, changed, or the owner changed or deleted), all of them at a fetch of the entity or once
// a second owner needs its set. A reader that never uses them never pays for them. Changing a
// relationship keeps its inverse in step. Deleting an object runs its prepareForDeletion() first
// (while its relationships still read as they were), then deletes its cascade destinations the same
// way, then removes it from every relationship. save() writes every change in one transaction; on
// failure nothing is written and the changes stay pending. When a context goes away (a restart
// makes a new one), each of its objects reads as invalid: no context, empty relationships.
//
// SQL is built only from the model's names, which must be plain identifiers; values are always
// bound parameters.
//
// Threading: a context, its objects and its store are used by one thread (the main thread).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plat/error.h"
#include "plat/value.h"

struct sqlite3_stmt;

namespace plat {

class ManagedObject;
class ObjectContext;

namespace detail {

// One attribute's value as an object keeps it: scalars and texts of up to 15 bytes in place, a
// longer text in one block of its own, any other value (data, arrays, dictionaries) boxed. A
// third of a Value's size, and no allocation for the short texts most records hold.
class ObjectCell {
  public:
    ObjectCell() = default;
    explicit ObjectCell(const Value& value);
    explicit ObjectCell(Value&& value);
    static ObjectCell text(const char* bytes, std::size_t size);

    Value value() const;
    // The text, when the cell holds one. Inline: sorting and grouping read texts many times.
    std::optional<std::string_view> text() const {
        if (const auto* inPlace = std::get_if<Short>(&v_)) {
            return std::string_view(inPlace->bytes.data(), inPlace->size);
        }
        if (const auto* block = std::get_if<Long>(&v_)) {
            return std::string_view(block->bytes.get(), block->size);
        }
        return std::nullopt;
    }
    // The boxed value, when the cell holds one.
    const Value* boxed() const;
    bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
    // Value equality (numbers by value) with `other`.
    bool operator==(const Value& other) const;

  private:
    struct Short {
        std::array<char, 15> bytes;
        std::uint8_t size;
    };
    struct Long {
        Long(const char* bytes, std::size_t size);
        Long(const Long& other) : Long(other.bytes.get(), other.size) {}
        Long(Long&&) = default;
        Long& operator=(const Long& other) { return *this = Long(other); }
        Long& operator=(Long&&) = default;
        std::unique_ptr<char[]> bytes;
        std::size_t size;
    };
    struct Boxed {
        explicit Boxed(Value value) : value(std::make_unique<Value>(std::move(value))) {}
        Boxed(const Boxed& other) : Boxed(*other.value) {}
        Boxed(Boxed&&) = default;
        Boxed& operator=(const Boxed& other) { return *this = Boxed(other); }
        Boxed& operator=(Boxed&&) = default;
        std::unique_ptr<Value> value;
    };
    std::variant<std::monostate, bool, std::int64_t, double, Value::Date, Short, Long, Boxed> v_;
};

}  // namespace detail

// Domain of the errors of SQLite; the code is SQLite's extended result code.
inline constexpr const char* kSQLiteErrorDomain = "NSSQLiteErrorDomain";

enum class AttributeType {
    String,
    Bool,
    Int32,
    Int64,
    Double,
    Date,
    Data,
    // Any Value (arrays of strings, ...), kept as JSON text.
    Transformable,
};

enum class DeleteRule { Nullify, Cascade };

struct AttributeDescription {
    std::string name;
    AttributeType type = AttributeType::String;
};

struct RelationshipDescription {
    std::string name;
    std::string destination;
    std::string inverse;
    bool toMany = false;
    DeleteRule deleteRule = DeleteRule::Nullify;
};

struct EntityDescription {
    std::string name;
    std::vector<AttributeDescription> attributes;
    std::vector<RelationshipDescription> relationships;
    // Makes the object of the entity's class; a plain ManagedObject when empty.
    std::function<std::shared_ptr<ManagedObject>()> make;
    // Rows read when first needed, not when a context is made (see the file comment). Only for
    // an entity whose relationships are all to-one, each the inverse of an ordered to-many
    // relationship (among the first 32 of its entity) of an entity read at once.
    bool readOnDemand = false;
};

// An immutable, checked model. Throws std::invalid_argument for a name that is no identifier, a
// missing destination or inverse, a to-many relationship whose inverse is not to-one, a duplicate
// name, or an entity read on demand that breaks the rule of readOnDemand.
class ObjectModel {
  public:
    ObjectModel(int version, std::vector<EntityDescription> entities);

    int version() const { return version_; }
    const std::vector<EntityDescription>& entities() const { return entities_; }
    const EntityDescription& entity(std::size_t index) const { return entities_[index]; }
    std::optional<std::size_t> entityIndex(std::string_view name) const;
    std::optional<std::size_t> attributeIndex(std::size_t entity, std::string_view name) const;
    std::optional<std::size_t> relationshipIndex(std::size_t entity, std::string_view name) const;

    // Resolved relationship ends.
    std::size_t destinationOf(std::size_t entity, std::size_t relationship) const;
    std::size_t inverseOf(std::size_t entity, std::size_t relationship) const;

  private:
    int version_;
    std::vector<EntityDescription> entities_;
    std::vector<std::vector<std::size_t>> destination_;
    std::vector<std::vector<std::size_t>> inverse_;
};

// One SQLite file under a model (the store coordinator).
class ObjectStore {
  public:
    // Opens or creates the file, creates the tables and adds the columns of newer model versions.
    // The error says what failed (SQLite's text, e.g. "file is not a database"); a file that
    // cannot be written (read-only file or file system) is SQLITE_READONLY.
    struct Opened {
        std::shared_ptr<ObjectStore> store;
        std::optional<Error> error;
    };
    static Opened open(const std::string& path, std::shared_ptr<const ObjectModel> model);
    // Whether an error of open() or of reading a store says the file itself is bad (no database,
    // damaged, cannot be opened), rather than busy or locked by another process.
    static bool isUnreadableFile(const Error& error);
    ~ObjectStore();
    ObjectStore(const ObjectStore&) = delete;
    ObjectStore& operator=(const ObjectStore&) = delete;

    const std::string& path() const { return path_; }
    const std::shared_ptr<const ObjectModel>& model() const { return model_; }

    class Impl;
    Impl& impl() { return *impl_; }

  private:
    ObjectStore(std::string path, std::shared_ptr<const ObjectModel> model,
                std::unique_ptr<Impl> impl);
    std::string path_;
    std::shared_ptr<const ObjectModel> model_;
    std::unique_ptr<Impl> impl_;
};

// Which objects a fetch returns: every object of the entity, or those whose attribute equals a
// value exactly (Value equality: case, accents and length all count).
struct FetchRequest {
    std::string entityName;
    std::optional<std::string> attribute;
    Value equals;
};

class ObjectContext {
  public:
    // Reads the rows of `store` (an empty graph when there is none). A read failure leaves the
    // context empty and is kept in loadError(). A later read of rows on demand that fails (the
    // file locked by another process, damaged) leaves the set it was for empty: every save()
    // fails with its error, so that nothing is written over rows the graph does not know, until
    // rollback(), which also forgets every row read on demand (those objects read as invalid) so
    // that they are read again at their next use.
    ObjectContext(std::shared_ptr<const ObjectModel> model, std::shared_ptr<ObjectStore> store);
    ~ObjectContext();
    ObjectContext(const ObjectContext&) = delete;
    ObjectContext& operator=(const ObjectContext&) = delete;

    const ObjectModel& model() const { return *model_; }
    const std::shared_ptr<ObjectStore>& store() const { return store_; }
    const std::optional<Error>& loadError() const { return loadError_; }

    std::shared_ptr<ManagedObject> insert(std::size_t entity);
    std::shared_ptr<ManagedObject> insert(std::string_view entityName);
    // Live objects in the order they were read or inserted. An unknown entity or attribute gives
    // nothing.
    std::vector<std::shared_ptr<ManagedObject>> fetch(std::size_t entity) const;
    std::vector<std::shared_ptr<ManagedObject>> fetch(std::size_t entity, std::size_t attribute,
                                                      const Value& equals) const;
    std::vector<std::shared_ptr<ManagedObject>> execute(const FetchRequest& request) const;
    // Deletes `object` (see the file comment); nothing for an object of another context or one
    // already deleted.
    void deleteObject(ManagedObject& object);
    bool hasChanges() const;
    // Grows with every change of the graph (an insert, a value, a relationship, a deletion, a
    // roll-back), saved or not: what a reader worked out from the graph is still right while it
    // stays the same.
    std::uint64_t changeCount() const { return changes_; }
    // Writes every pending change in one transaction; nullopt on success. A failed save keeps
    // the changes pending.
    std::optional<Error> save();
    // Drops every change made since the context was read or last saved: changed and deleted
    // objects are as read again (the same objects, valid), inserted ones are gone (invalid). For
    // a save that failed, so that the graph shows what the store holds. The work queued with
    // afterSave() meanwhile is dropped.
    void rollback();
    // Runs `work` on the saving thread once the changes made so far are saved, after the commit;
    // dropped by rollback() and by the context's end. For what a deletion does outside the store
    // (files, keychain items), which must not happen for a deletion that is never kept. `work`
    // may read the context.
    void afterSave(std::function<void()> work);

  private:
    friend class ManagedObject;
    struct Entity;
    struct Index;
    // An object's state when it was first changed since the last read or save.
    struct Saved;

    void load();
    // A new object of entity `e` from the current row of `row`; its to-one keys are appended to
    // `keys` (0 for none).
    std::shared_ptr<ManagedObject> readRow(sqlite3_stmt* row, std::size_t e,
                                           std::vector<std::int64_t>& keys);
    // The keys of entity `e`'s rows in memory (read, inserted or deleted and not saved), sorted:
    // a row read again is not made a second object.
    std::vector<std::int64_t> keysInMemory(std::size_t e) const;
    // Reads the rows `select` gives (but those whose key is in the sorted `skip`) into new
    // objects of entity `e`, listed in `read`; false, with nothing read and the error kept, when
    // that failed.
    bool readRows(sqlite3_stmt* select, std::size_t e, const std::vector<std::int64_t>& skip,
                  std::vector<std::int64_t>& keys, std::vector<ManagedObject*>& read);
    // Reads the members of `owner`'s to-many `relationship` when they are not read yet.
    void fault(ManagedObject& owner, std::size_t relationship);
    // Reads every row of entity `e` not read yet; false (the error kept) when that failed.
    bool readAll(std::size_t e);
    // Forgets every row read on demand (after a failed read, at rollback()).
    void forgetRowsReadOnDemand();
    // Links `objects` (just read, with their to-one `keys` as readRow gave them) to their
    // destinations; owners whose sets they joined are added to `owners`.
    void link(std::size_t e, const std::vector<ManagedObject*>& objects,
              const std::vector<std::int64_t>& keys,
              const std::function<ManagedObject*(std::size_t, std::int64_t)>& byPk,
              std::vector<ManagedObject*>& owners);
    // Whether a set of `owner` got members before it was read (with another owner's rows).
    bool hasPartialSet(const ManagedObject& owner) const;
    // Puts the read sets of `owners` in the order of their members' positions.
    void settle(std::vector<ManagedObject*> owners);
    void keepReadError(Error error) {
        if (!readError_) {
            readError_ = std::move(error);
        }
    }
    // Keeps `object`'s state for rollback() before its first change since the last save.
    void touch(ManagedObject& object);
    // The graph as it is now is the stored one.
    void commit();
    void markDirty(ManagedObject& object);
    void deleteTree(ManagedObject& object);
    void indexChange(ManagedObject& object, std::size_t attribute,
                     const detail::ObjectCell& before);
    Index& indexFor(std::size_t entity, std::size_t attribute) const;

    std::shared_ptr<const ObjectModel> model_;
    std::shared_ptr<ObjectStore> store_;
    std::optional<Error> loadError_;
    std::optional<Error> readError_;
    // Owners with a set that got members before it was read (see hasPartialSet()).
    std::vector<std::shared_ptr<ManagedObject>> partial_;
    std::vector<Entity> entities_;
    std::vector<std::shared_ptr<ManagedObject>> dirty_;
    std::vector<std::shared_ptr<ManagedObject>> deleted_;
    std::vector<Saved> journal_;
    std::vector<std::function<void()>> afterSave_;
    std::uint64_t changes_ = 0;
};

// A row of an entity. Made only by a context (through the entity's `make`).
class ManagedObject : public std::enable_shared_from_this<ManagedObject> {
  public:
    ManagedObject() = default;
    virtual ~ManagedObject();
    ManagedObject(const ManagedObject&) = delete;
    ManagedObject& operator=(const ManagedObject&) = delete;

    std::size_t entityIndex() const { return entity_; }
    // The context the object lives in; nullptr once deleted or once its context is gone.
    ObjectContext* context() const { return context_; }
    // False for a deleted object and for every object of a context that is gone (the platform's
    // "fault" that must not be used).
    bool isValid() const { return context_ != nullptr; }
    bool isDeleted() const { return deleted_; }

    // Null when unset. Setting does nothing on an invalid object.
    Value value(std::size_t attribute) const;
    // The attribute's text without a copy, when it holds one; valid until it changes.
    std::optional<std::string_view> text(std::size_t attribute) const {
        const auto values = cells();
        return attribute < values.size() ? values[attribute].text() : std::nullopt;
    }
    void setValue(std::size_t attribute, Value value);
    // setValue() of a text (nullopt: null) without making a Value of it.
    void setText(std::size_t attribute, std::optional<std::string_view> text);

    // To-one relationship; nullptr when unset.
    ManagedObject* object(std::size_t relationship) const;
    // Sets both ends: `destination` leaves its former owner, this object leaves its former
    // destination's set (or to-one).
    void setObject(std::size_t relationship, ManagedObject* destination);
    // Ordered to-many relationship.
    const std::vector<ManagedObject*>& objects(std::size_t relationship) const;
    // Replaces the ordered set (later duplicates dropped). Members that leave it get a nil
    // inverse; members that join it leave their former owner.
    void setObjects(std::size_t relationship, const std::vector<ManagedObject*>& destinations);

    // `object` as its entity class; nullptr for nullptr.
    template <class T>
    static std::shared_ptr<T> as(ManagedObject* object) {
        return object ? std::static_pointer_cast<T>(object->shared_from_this()) : nullptr;
    }

  protected:
    // Runs when the object is deleted, before its relationships are cleared.
    virtual void prepareForDeletion() {}

  private:
    friend class ObjectContext;
    struct Slot {
        ManagedObject* one = nullptr;
        std::vector<ManagedObject*> many;
        std::int64_t ord = -1;
    };
    // The attributes' cells, then the relationships' slots, in one block.
    class Fields {
      public:
        Fields() = default;
        Fields(std::size_t cells, std::size_t slotCount);
        ~Fields();
        Fields(Fields&& other) noexcept;
        Fields& operator=(Fields&& other) noexcept;
        std::span<detail::ObjectCell> cells() const {
            if (!block_) {
                return {};
            }
            return {std::launder(reinterpret_cast<detail::ObjectCell*>(block_.get())), cells_};
        }
        std::span<Slot> relationSlots() const {
            if (!block_) {
                return {};
            }
            return {std::launder(reinterpret_cast<Slot*>(block_.get() +
                                                         cells_ * sizeof(detail::ObjectCell))),
                    slots_};
        }

      private:
        void destroy();
        std::unique_ptr<std::byte[]> block_;
        std::uint16_t cells_ = 0;
        std::uint16_t slots_ = 0;
    };
    std::span<detail::ObjectCell> cells() const { return fields_.cells(); }
    std::span<Slot> relationSlots() const { return fields_.relationSlots(); }
    void store(std::size_t attribute, detail::ObjectCell cell);
    void detachFromInverse(std::size_t relationship);
    void linkToOne(std::size_t relationship, ManagedObject* destination);

    // Kept small: a store holds hundreds of thousands of objects.
    ObjectContext* context_ = nullptr;
    std::int64_t pk_ = 0;
    std::uint32_t entity_ = 0;
    std::uint32_t slot_ = 0;
    // Bit r: the members of to-many relationship r are still in the store (not read yet).
    std::uint32_t unread_ = 0;
    bool inserted_ : 1 = false;
    bool dirty_ : 1 = false;
    bool deleted_ : 1 = false;
    bool journaled_ : 1 = false;
    // Set only for the span of one setObjects(): the object is among the set's new members.
    bool listed_ : 1 = false;
    Fields fields_;
};

}  // namespace plat
