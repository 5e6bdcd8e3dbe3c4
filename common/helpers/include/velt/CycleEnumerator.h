#pragma once
// An endlessly repeating enumerator over a list of items (the frame animator's frames).
//
// The items are shared and immutable, so "the same array" has a meaning: setItems() with the
// array already held continues where the enumeration was; another array starts a new pass.
// Used from one thread (the main thread); not thread-safe.

#include <any>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velt {

template <typename T>
class CycleEnumerator {
  public:
    using Items = std::shared_ptr<const std::vector<T>>;

    // Stores the items without starting a pass.
    explicit CycleEnumerator(Items items) : items_(std::move(items)) {}
    static std::unique_ptr<CycleEnumerator> enumeratorWithItems(Items items) {
        return std::make_unique<CycleEnumerator>(std::move(items));
    }

    // The next item of the current pass; at the end of a pass (and before the first) a new pass
    // starts with the first item. nullopt when there are no items.
    std::optional<T> nextObject() {
        if (position_ && items_ && *position_ < items_->size()) {
            return (*items_)[(*position_)++];
        }
        if (!items_ || items_->empty()) {
            return std::nullopt;
        }
        reset();
        return (*items_)[(*position_)++];
    }

    // Starts a new pass from the first item.
    void reset() { position_ = 0; }

    const Items& items() const { return items_; }
    // Replaces the items; a different array starts a new pass, the same array continues.
    void setItems(Items items) {
        if (items == items_) {
            return;
        }
        items_ = std::move(items);
        reset();
    }

    // Kept for the owner; the enumerator itself does not read them.
    bool cycles() const { return cycles_; }
    void setCycles(bool cycles) { cycles_ = cycles; }
    const std::any& context() const { return context_; }
    void setContext(std::any context) { context_ = std::move(context); }

  private:
    Items items_;
    std::optional<std::size_t> position_;  // the current pass; nullopt before the first
    bool cycles_ = false;
    std::any context_;
};

}  // namespace velt
