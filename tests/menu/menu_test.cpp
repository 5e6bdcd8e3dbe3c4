/*
 * Exercises plat's Menu and MenuItem. An item's action may clear the very menu that holds the item
 * and still finish its work. copy() builds a separate tree of new menus and items that keeps
 * titles, flags, tags, actions and represented objects. An item made without an action has empty
 * or off defaults.
 */
#include "plat/menu.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using plat::ControlState;
using plat::Menu;
using plat::MenuItem;

TEST(MenuTest, AnActionMayEmptyTheMenuThatHoldsItsItem) {
    auto menu = std::make_shared<Menu>("Regions");
    std::string seen;
    int runs = 0;
    // The closure holds its own reference to the menu, so it can rebuild the menu after clearing
    // it.
    auto item = MenuItem::make("Zurich", [&, menu](MenuItem& sender) {
        ++runs;
        menu->removeAllItems();  // drops the last owner of the item and of this closure
        menu->addItem(MenuItem::make("rebuilt"));
        seen = sender.title();  // the sender and the captures must still be alive
    });
    menu->addItem(item);
    std::weak_ptr<MenuItem> weak = item;
    // After this reset, the menu is the item's only owner, so removeAllItems inside the action
    // drops the last reference.
    item.reset();

    menu->items().front()->performAction();

    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seen, "Zurich");
    // Once the action returns, nothing keeps the removed item alive.
    EXPECT_TRUE(weak.expired());
    ASSERT_EQ(menu->numberOfItems(), 1u);
    EXPECT_EQ(menu->items().front()->title(), "rebuilt");
}

TEST(MenuTest, CopyIsDeepAndKeepsActionsAndRepresentedObjects) {
    auto record = std::make_shared<std::string>("target-7");
    int chosen = 0;
    auto menu = std::make_shared<Menu>("Transporter");
    // Turned off so the test can check that the copy keeps the setting.
    menu->setAutoenablesItems(false);
    auto header = MenuItem::make("Selected: None");
    header->setEnabled(false);
    menu->addItem(header);
    menu->addItem(MenuItem::separatorItem());
    auto europe = MenuItem::make("Europe");
    europe->setIndentationLevel(1);
    europe->setSubmenu(std::make_shared<Menu>());
    auto city = MenuItem::make("Zurich", [&](MenuItem&) { ++chosen; });
    city->setState(ControlState::on);
    city->setTag(42);
    city->setRepresentedObject(record);
    europe->submenu()->addItem(city);
    menu->addItem(europe);

    // Clearing the original right after copying proves that the copy shares no item lists with it.
    auto copy = menu->copy();
    menu->removeAllItems();  // the copy must not depend on the original's items

    EXPECT_EQ(copy->title(), "Transporter");
    EXPECT_FALSE(copy->autoenablesItems());
    ASSERT_EQ(copy->numberOfItems(), 3u);
    EXPECT_FALSE(copy->items()[0]->isEnabled());
    EXPECT_TRUE(copy->items()[1]->isSeparatorItem());
    const auto& copiedEurope = copy->items()[2];
    EXPECT_EQ(copiedEurope->indentationLevel(), 1);
    ASSERT_TRUE(copiedEurope->hasSubmenu());
    ASSERT_EQ(copiedEurope->submenu()->numberOfItems(), 1u);
    auto copiedCity = copiedEurope->submenu()->items()[0];
    // The copy builds new items and submenus at every level instead of pointing at the originals.
    EXPECT_NE(copiedCity, city);
    EXPECT_NE(copiedEurope->submenu(), europe->submenu());
    EXPECT_EQ(copiedCity->state(), ControlState::on);
    EXPECT_EQ(copiedCity->tag(), 42);
    // representedObjectAs<T> returns a pointer to the stored value when T matches, and null
    // otherwise, as the int check below shows. The copy holds the same shared_ptr, so both point
    // at one string.
    auto held = copiedCity->representedObjectAs<std::shared_ptr<std::string>>();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(*held, record);
    EXPECT_EQ(copiedCity->representedObjectAs<int>(), nullptr);
    // The copied action still refers to the counter captured by the original closure.
    copiedCity->performAction();
    EXPECT_EQ(chosen, 1);

    // Changing the copy leaves the original alone.
    copiedCity->setTitle("Basel");
    // A title change on the copied item does not reach the original item.
    EXPECT_EQ(city->title(), "Zurich");
}

TEST(MenuTest, ItemWithoutActionDoesNothingWhenPerformed) {
    // An item made with only a title has no action; performing it is a no-op, and its other
    // properties keep their defaults.
    auto item = MenuItem::make("Public");
    EXPECT_FALSE(item->hasAction());
    item->performAction();
    EXPECT_TRUE(item->keyEquivalent().empty());
    EXPECT_TRUE(item->isEnabled());
    EXPECT_EQ(item->state(), ControlState::off);
    EXPECT_FALSE(item->representedObject().has_value());
}

}  // namespace
