#pragma once
// ConfigOp and ConfigStack: reversible changes of the network configuration, and the stack that
// undoes them newest first.
//
// An operation is used once: executed when pushed, reversed when popped. The stack owns the
// operations it holds. Synchronous, used on one thread (OpenVPN's), no locks.

#include <memory>
#include <vector>

namespace velt {

class ConfigOp {
  public:
    virtual ~ConfigOp() = default;
    // Applies the change. False when nothing was applied (an operation that fails leaves the
    // configuration as it found it).
    virtual bool execute() = 0;
    // Undoes what execute() applied. False when some of it could not be undone; whatever could
    // be undone has been.
    virtual bool reverse() = 0;

  protected:
    ConfigOp() = default;
};

class ConfigStack {
  public:
    ConfigStack() = default;
    ConfigStack(const ConfigStack&) = delete;
    ConfigStack& operator=(const ConfigStack&) = delete;

    bool isEmpty() const { return operations_.empty(); }
    std::size_t count() const { return operations_.size(); }

    // Runs the operation's execute(); keeps it when that answers true. Answers the execute
    // result; a null operation answers false.
    bool pushOperation(std::unique_ptr<ConfigOp> operation);
    // Removes the newest operation, runs its reverse() and hands it back through `operation`
    // (may be null). Answers the reverse result; false on an empty stack (`operation` is then
    // reset).
    bool popOperation(std::unique_ptr<ConfigOp>* operation = nullptr);
    // Pops until empty; a failing reverse does not stop the unwinding. True when every reverse
    // answered true (an empty stack answers true).
    bool popAllOperations();

  private:
    std::vector<std::unique_ptr<ConfigOp>> operations_;  // oldest first
};

}  // namespace velt
