#pragma once
// A scrubber: a scrolling strip of text items a person picks one of. Like the rest of the Touch Bar
// model nothing draws it; its owner answers how many items there are, each item's title and size,
// and is told which one was picked (select(), as a person's tap does).
//
// Threading: the main thread only.

#include <cstddef>
#include <functional>
#include <string>

#include "ui/TouchBar.h"

namespace velt::ui {

class TouchBarScrubber final : public TouchBarView {
  public:
    struct Size {
        double width = 0;
        double height = 0;
    };
    struct DataSource {
        std::function<std::size_t()> numberOfItems;
        std::function<std::string(std::size_t index)> titleForItem;
        std::function<Size(std::size_t index)> sizeForItem;
        std::function<void(std::size_t index)> didSelectItem;
    };

    // The identifier text items are registered under.
    TouchBarScrubber(std::string itemIdentifier, DataSource source);

    const std::string& itemIdentifier() const { return itemIdentifier_; }
    std::size_t numberOfItems() const;
    // Empty for an index past the end.
    std::string titleForItem(std::size_t index) const;
    Size sizeForItem(std::size_t index) const;
    // Picks item `index`; false (and nothing happens) past the end.
    bool select(std::size_t index);

  private:
    std::string itemIdentifier_;
    DataSource source_;
};

}  // namespace velt::ui
