#include "plat/menu.h"

namespace plat {

Menu::Menu(std::string title) : title_(std::move(title)) {}

void Menu::addItem(std::shared_ptr<MenuItem> item) {
    items_.push_back(std::move(item));
}

void Menu::removeAllItems() {
    // Released after the list is empty, so an item's destruction never sees a half-cleared menu.
    auto old = std::move(items_);
    items_.clear();
}

std::shared_ptr<Menu> Menu::copy() const {
    auto menu = std::make_shared<Menu>(title_);
    menu->autoenablesItems_ = autoenablesItems_;
    menu->items_.reserve(items_.size());
    for (const auto& item : items_) {
        menu->items_.push_back(item->copy());
    }
    return menu;
}

std::shared_ptr<MenuItem> MenuItem::make(std::string title, Action action,
                                         std::string keyEquivalent) {
    auto item = std::make_shared<MenuItem>(Private{});
    item->title_ = std::move(title);
    item->action_ = std::move(action);
    item->keyEquivalent_ = std::move(keyEquivalent);
    return item;
}

std::shared_ptr<MenuItem> MenuItem::separatorItem() {
    auto item = std::make_shared<MenuItem>(Private{});
    item->separator_ = true;
    item->enabled_ = false;
    return item;
}

void MenuItem::performAction() {
    if (!action_) {
        return;
    }
    // The action may empty the menu that owns this item, dropping the item and its closure.
    auto keepItem = weak_from_this().lock();
    auto action = action_;
    action(*this);
}

std::shared_ptr<MenuItem> MenuItem::copy() const {
    auto item = std::make_shared<MenuItem>(*this);
    if (submenu_) {
        item->submenu_ = submenu_->copy();
    }
    return item;
}

}  // namespace plat
