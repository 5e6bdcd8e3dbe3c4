/*
 * Wraps a DataSource of optional callbacks and answers item count, title, size and selection by
 * forwarding to them. Each per-item call first checks the index against numberOfItems() and that
 * its callback is set, returning an empty value or false otherwise.
 */
#include "ui/TouchBarScrubber.h"

#include <utility>

namespace velt::ui {

TouchBarScrubber::TouchBarScrubber(std::string itemIdentifier, DataSource source)
    : itemIdentifier_(std::move(itemIdentifier)), source_(std::move(source)) {}

std::size_t TouchBarScrubber::numberOfItems() const {
    // With no count callback there are zero items, so every index is out of range below.
    return source_.numberOfItems ? source_.numberOfItems() : 0;
}

std::string TouchBarScrubber::titleForItem(std::size_t index) const {
    if (index >= numberOfItems() || !source_.titleForItem) {
        return {};
    }
    return source_.titleForItem(index);
}

TouchBarScrubber::Size TouchBarScrubber::sizeForItem(std::size_t index) const {
    if (index >= numberOfItems() || !source_.sizeForItem) {
        return {};
    }
    return source_.sizeForItem(index);
}

bool TouchBarScrubber::select(std::size_t index) {
    // With three items, index 3 returns false without calling anything.
    if (index >= numberOfItems() || !source_.didSelectItem) {
        return false;
    }
    // The owner may drop the bar that holds this scrubber: keep the callback alive.
    const auto didSelect = source_.didSelectItem;
    didSelect(index);
    return true;
}

}  // namespace velt::ui
