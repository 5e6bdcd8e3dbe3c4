/*
 * Keeps executed operations in order so they can be undone newest first. pushOperation stores an
 * operation only after its execute succeeds, and popOperation reverses and removes the newest one.
 */
#include "veltvpn/ConfigStack.h"

namespace velt {

bool ConfigStack::pushOperation(std::unique_ptr<ConfigOp> operation) {
    if (!operation || !operation->execute())
        return false;
    operations_.push_back(std::move(operation));
    return true;
}

bool ConfigStack::popOperation(std::unique_ptr<ConfigOp>* operation) {
    // The out-parameter is cleared first, so it is null when the stack is empty.
    if (operation)
        operation->reset();
    if (operations_.empty())
        return false;
    std::unique_ptr<ConfigOp> newest = std::move(operations_.back());
    operations_.pop_back();
    const bool reversed = newest->reverse();
    if (operation)
        *operation = std::move(newest);
    return reversed;
}

bool ConfigStack::popAllOperations() {
    bool allReversed = true;
    while (!operations_.empty()) {
        // Popping continues after a failed reverse, so every operation is attempted.
        if (!popOperation())
            allReversed = false;
    }
    return allReversed;
}

}  // namespace velt
