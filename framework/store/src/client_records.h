/*
 * Inline helpers and templates translate between the index-based storage of plat::ManagedObject
 * and typed values: optional texts, string lists, and relationship members as shared pointers.
 * Reads go through the object's text, value and objects accessors, and writes through setText,
 * setValue and setObjects, the last with raw pointers. The fetch helpers query a
 * QLKManagedObjectContext, and keepFirst deletes every match after the first, so a look-up through
 * them can change the store.
 */
#pragma once
// What the record classes of the client model share: typed reads and writes of attributes and
// relationships, and the look-ups that keep the first record of a key.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_model_schema.h"
#include "qlnkit/QLKClientModel.h"
#include "qlnkit/QLKLogger.h"

namespace velt::client_model {

using plat::ManagedObject;
using plat::Value;

// An unset attribute gives nullopt; a set one is copied into an owned string.
inline std::optional<std::string> stringValue(const ManagedObject& object, std::size_t attribute) {
    const auto text = object.text(attribute);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

inline void setString(ManagedObject& object, std::size_t attribute,
                      const std::optional<std::string>& value) {
    object.setText(attribute, value ? std::optional<std::string_view>(*value) : std::nullopt);
}

inline void setString(ManagedObject& object, std::size_t attribute,
                      std::optional<std::string_view> value) {
    object.setText(attribute, value);
}

// A value that is not an array gives nullopt; elements that are not strings are skipped, so ["a",
// 1, "b"] gives {"a", "b"}.
inline std::optional<QLKStrings> stringsValue(const ManagedObject& object, std::size_t attribute) {
    const Value value = object.value(attribute);
    const auto* array = value.asArray();
    if (!array) {
        return std::nullopt;
    }
    QLKStrings strings;
    for (const auto& element : *array) {
        if (const auto* text = element.asString()) {
            strings.push_back(*text);
        }
    }
    return strings;
}

// nullopt stores a null Value; otherwise the texts are moved out of the by-value argument into the
// array.
inline void setStrings(ManagedObject& object, std::size_t attribute,
                       std::optional<QLKStrings> value) {
    if (!value) {
        object.setValue(attribute, Value());
        return;
    }
    Value::Array array;
    array.reserve(value->size());
    for (auto& text : *value) {
        array.emplace_back(std::move(text));
    }
    object.setValue(attribute, Value(std::move(array)));
}

// Keeps the relationship's order, converting each member with ManagedObject::as<T>.
template <class T>
std::vector<std::shared_ptr<T>> manyOf(const ManagedObject& object, std::size_t relationship) {
    std::vector<std::shared_ptr<T>> result;
    const auto& members = object.objects(relationship);
    result.reserve(members.size());
    for (auto* member : members) {
        result.push_back(ManagedObject::as<T>(member));
    }
    return result;
}

// Returns null when the relationship is empty.
template <class T>
std::shared_ptr<T> firstOf(const ManagedObject& object, std::size_t relationship) {
    const auto& members = object.objects(relationship);
    return members.empty() ? nullptr : ManagedObject::as<T>(members.front());
}

// Replaces the whole relationship with `members`, in order.
template <class T>
void setMany(ManagedObject& object, std::size_t relationship,
             const std::vector<std::shared_ptr<T>>& members) {
    std::vector<ManagedObject*> raw;
    raw.reserve(members.size());
    for (const auto& member : members) {
        raw.push_back(member.get());
    }
    object.setObjects(relationship, raw);
}

// The cast is unchecked: the caller must know that every object is of entity T.
template <class T>
std::vector<std::shared_ptr<T>> typed(std::vector<std::shared_ptr<ManagedObject>> objects) {
    std::vector<std::shared_ptr<T>> result;
    result.reserve(objects.size());
    for (auto& object : objects) {
        result.push_back(std::static_pointer_cast<T>(std::move(object)));
    }
    return result;
}

// Records of `entity` whose text attribute is exactly `id` (nil matches nil).
inline std::vector<std::shared_ptr<ManagedObject>> withText(QLKManagedObjectContext* context,
                                                            Entity entity, std::size_t attribute,
                                                            const std::optional<std::string>& id) {
    // With no context, nothing is fetched and the result is empty.
    return context ? context->fetch(entity, attribute, id ? Value(*id) : Value())
                   : std::vector<std::shared_ptr<ManagedObject>>{};
}

// The first record of the key; the others of the same key are deleted.
template <class T>
std::shared_ptr<T> keepFirst(std::vector<std::shared_ptr<ManagedObject>> matches,
                             QLKManagedObjectContext* context) {
    // The context is used only when there are two or more matches; for example, 3 matches delete
    // the last 2 and return the first.
    if (matches.empty()) {
        return nullptr;
    }
    for (std::size_t i = 1; i < matches.size(); ++i) {
        context->deleteObject(*matches[i]);
    }
    return std::static_pointer_cast<T>(matches.front());
}

// Turns an absent text into the marker "(null)" for log messages.
inline std::string optionalText(const std::optional<std::string>& text) {
    return text ? *text : "(null)";
}

inline void logError(const char* className, const std::string& text) {
    QLKLogger::logOfType(QLKLogger::kError, className, text);
}

// Key-matched endpoint of `target`: the first is kept, later duplicates of the same key deleted.
template <class T, class Matches>
std::shared_ptr<T> endpointOf(const std::shared_ptr<ClientTarget>& target, std::size_t relationship,
                              QLKManagedObjectContext* context, Matches matches) {
    std::vector<std::shared_ptr<ManagedObject>> found;
    // A null or invalid target yields nothing found, so the result is null and nothing is deleted.
    if (target && target->isValid()) {
        for (auto* endpoint : target->objects(relationship)) {
            if (matches(*endpoint)) {
                found.push_back(endpoint->shared_from_this());
            }
        }
    }
    return keepFirst<T>(std::move(found), context);
}

}  // namespace velt::client_model
