#pragma once
// Menus as data: the user interface renders them and calls back into them; nothing here draws.
//
// A Menu holds an ordered list of items; an item may hold a submenu. Items are shared (the
// interface keeps them while it shows them), so an action may rebuild the very menu that holds its
// item: performAction() keeps the item and its action alive until the action returns.
// Main thread only.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plat {

class MenuItem;

enum class ControlState { off, on, mixed };

class Menu {
  public:
    explicit Menu(std::string title = {});

    const std::string& title() const { return title_; }
    void setTitle(std::string title) { title_ = std::move(title); }
    // When true the interface enables items by their action; the system's menus set it false
    // and keep each item's own enabled flag.
    bool autoenablesItems() const { return autoenablesItems_; }
    void setAutoenablesItems(bool on) { autoenablesItems_ = on; }

    void addItem(std::shared_ptr<MenuItem> item);
    void removeAllItems();
    const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }
    std::size_t numberOfItems() const { return items_.size(); }

    // A deep copy: new items and submenus with the same titles, states, flags, actions and
    // represented objects (the objects themselves are shared, not copied).
    std::shared_ptr<Menu> copy() const;

  private:
    std::string title_;
    bool autoenablesItems_ = true;
    std::vector<std::shared_ptr<MenuItem>> items_;
};

class MenuItem : public std::enable_shared_from_this<MenuItem> {
  public:
    // Called with the item chosen.
    using Action = std::function<void(MenuItem& sender)>;

    static std::shared_ptr<MenuItem> make(std::string title, Action action = {},
                                          std::string keyEquivalent = {});
    static std::shared_ptr<MenuItem> separatorItem();

    bool isSeparatorItem() const { return separator_; }
    const std::string& title() const { return title_; }
    void setTitle(std::string title) { title_ = std::move(title); }
    const std::string& keyEquivalent() const { return keyEquivalent_; }
    ControlState state() const { return state_; }
    void setState(ControlState state) { state_ = state; }
    std::int64_t tag() const { return tag_; }
    void setTag(std::int64_t tag) { tag_ = tag; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool on) { enabled_ = on; }
    int indentationLevel() const { return indentationLevel_; }
    void setIndentationLevel(int level) { indentationLevel_ = level; }

    // Any value the owner attaches (a record, usually as a shared_ptr); empty when none.
    const std::any& representedObject() const { return representedObject_; }
    void setRepresentedObject(std::any object) { representedObject_ = std::move(object); }
    // The represented object when it holds a T, else nullptr.
    template <typename T>
    const T* representedObjectAs() const {
        return std::any_cast<T>(&representedObject_);
    }

    bool hasAction() const { return static_cast<bool>(action_); }
    void setAction(Action action) { action_ = std::move(action); }
    // Runs the action (nothing without one), keeping this item and the action alive meanwhile.
    void performAction();

    const std::shared_ptr<Menu>& submenu() const { return submenu_; }
    bool hasSubmenu() const { return static_cast<bool>(submenu_); }
    void setSubmenu(std::shared_ptr<Menu> submenu) { submenu_ = std::move(submenu); }

    // A deep copy of the item (its submenu copied too).
    std::shared_ptr<MenuItem> copy() const;

  private:
    struct Private {};

  public:
    explicit MenuItem(Private) {}

  private:
    bool separator_ = false;
    std::string title_;
    std::string keyEquivalent_;
    ControlState state_ = ControlState::off;
    std::int64_t tag_ = 0;
    bool enabled_ = true;
    int indentationLevel_ = 0;
    std::any representedObject_;
    Action action_;
    std::shared_ptr<Menu> submenu_;
};

}  // namespace plat
