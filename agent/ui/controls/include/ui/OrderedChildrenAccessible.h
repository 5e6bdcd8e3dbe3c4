#pragma once
// The accessible form of a container whose children assistive technology reads in an order of
// its own (its outlets), not in its widget tree's: the subclass answers orderedChildren().
//
// Threading: the main thread.

#include <QAccessibleWidget>
#include <algorithm>
#include <vector>

namespace velt {

class OrderedChildrenAccessible : public QAccessibleWidget {
  public:
    using QAccessibleWidget::QAccessibleWidget;

    int childCount() const override { return static_cast<int>(orderedChildren().size()); }
    QAccessibleInterface* child(int index) const override {
        const auto all = orderedChildren();
        return index >= 0 && index < static_cast<int>(all.size()) ? all[index] : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto all = orderedChildren();
        const auto it = std::find(all.begin(), all.end(), child);
        return it == all.end() ? -1 : static_cast<int>(it - all.begin());
    }

  protected:
    virtual std::vector<QAccessibleInterface*> orderedChildren() const = 0;
};

}  // namespace velt
