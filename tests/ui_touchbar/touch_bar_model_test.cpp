// The Touch Bar model on its own, with a delegate shaped like a window's: items made once per
// identifier and kept, spaces made by the bar, the escape-key replacement, groups, presses.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/TouchBar.h"

namespace velt::ui {
namespace {

// Makes a button titled after its identifier for every identifier but "bare" (an item without a
// view) and "group" (a group of "one" and "two"); counts what it was asked and what was pressed.
class ButtonMaker final : public TouchBarDelegate {
  public:
    std::shared_ptr<TouchBarItem> makeItemForIdentifier(TouchBar& touchBar,
                                                        const std::string& identifier) override {
        ++asked[identifier];
        if (identifier == "bare") {
            return std::make_shared<CustomTouchBarItem>(identifier);
        }
        if (identifier == "group") {
            return std::make_shared<GroupTouchBarItem>(
                identifier,
                std::vector<std::shared_ptr<TouchBarItem>>{button("one"), button("two")});
        }
        if (identifier == "missing") {
            return nullptr;
        }
        if (identifier == "sets-escape") {
            // A delegate may name the escape replacement while it makes an item.
            touchBar.setEscapeKeyReplacementItemIdentifier("esc");
        }
        return button(identifier);
    }

    std::shared_ptr<CustomTouchBarItem> button(const std::string& identifier) {
        return CustomTouchBarItem::buttonItem(
            identifier, "Title of " + identifier, "Label of " + identifier,
            [this, identifier] { pressed.push_back(identifier); });
    }

    std::map<std::string, int> asked;
    std::vector<std::string> pressed;
};

class TouchBarModel : public ::testing::Test {
  protected:
    TouchBarModel() { bar.setDelegate(maker); }

    std::shared_ptr<ButtonMaker> maker = std::make_shared<ButtonMaker>();
    TouchBar bar;
};

std::vector<std::string> identifiersOf(const std::vector<std::shared_ptr<TouchBarItem>>& items) {
    std::vector<std::string> identifiers;
    for (const auto& item : items) {
        identifiers.push_back(item->identifier());
    }
    return identifiers;
}

TEST_F(TouchBarModel, ItemsFollowTheDefaultIdentifiersWithSpacesOfTheBarsOwn) {
    bar.setDefaultItemIdentifiers({kTouchBarItemIdentifierFlexibleSpace, "a",
                                   kTouchBarItemIdentifierFixedSpaceSmall, "missing", "b",
                                   kTouchBarItemIdentifierFixedSpaceLarge});
    const auto items = bar.items();

    // "missing" has no item and is left out; the spaces never reach the delegate.
    EXPECT_EQ(identifiersOf(items),
              (std::vector<std::string>{kTouchBarItemIdentifierFlexibleSpace, "a",
                                        kTouchBarItemIdentifierFixedSpaceSmall, "b",
                                        kTouchBarItemIdentifierFixedSpaceLarge}));
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0]->kind(), TouchBarItem::Kind::FlexibleSpace);
    EXPECT_EQ(items[1]->kind(), TouchBarItem::Kind::Custom);
    EXPECT_EQ(items[2]->kind(), TouchBarItem::Kind::SmallFixedSpace);
    EXPECT_EQ(items[4]->kind(), TouchBarItem::Kind::LargeFixedSpace);
    EXPECT_TRUE(items[0]->isSpace());
    EXPECT_FALSE(items[1]->isSpace());
    EXPECT_EQ(maker->asked, (std::map<std::string, int>{{"a", 1}, {"missing", 1}, {"b", 1}}));
}

TEST_F(TouchBarModel, OneIdentifierGivesOneItemObjectAndTheDelegateIsAskedOnce) {
    bar.setDefaultItemIdentifiers({"a", "missing"});
    const auto first = bar.itemForIdentifier("a");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->customizationLabel(), "Label of a");
    const auto* custom = dynamic_cast<const CustomTouchBarItem*>(first.get());
    ASSERT_NE(custom, nullptr);
    ASSERT_NE(custom->button(), nullptr);
    EXPECT_EQ(custom->button()->title(), "Title of a");
    EXPECT_EQ(bar.itemForIdentifier("a"), first);
    EXPECT_EQ(bar.items().front(), first);
    EXPECT_EQ(bar.itemForIdentifier("missing"), nullptr);
    EXPECT_EQ(bar.itemForIdentifier("missing"), nullptr);
    EXPECT_EQ(maker->asked, (std::map<std::string, int>{{"a", 1}, {"missing", 1}}));
}

TEST_F(TouchBarModel, IdentifiersTheBarDoesNotShowHaveNoItem) {
    bar.setDefaultItemIdentifiers({"a"});
    // Allowed while customizing is not shown.
    bar.setCustomizationAllowedItemIdentifiers({"a", "b"});
    EXPECT_EQ(bar.itemForIdentifier("b"), nullptr);
    EXPECT_FALSE(bar.press("b"));
    EXPECT_EQ(bar.escapeKeyReplacementItem(), nullptr);
    EXPECT_EQ(maker->asked.count("b"), 0u);
}

TEST_F(TouchBarModel, EscapeReplacementIsMadeByTheDelegateAndPressedLikeAnItem) {
    bar.setDefaultItemIdentifiers({kTouchBarItemIdentifierFlexibleSpace, "sets-escape"});
    EXPECT_FALSE(bar.escapeKeyReplacementItemIdentifier().has_value());

    // Making the items names the replacement; it is not one of the bar's items.
    EXPECT_EQ(identifiersOf(bar.items()),
              (std::vector<std::string>{kTouchBarItemIdentifierFlexibleSpace, "sets-escape"}));
    ASSERT_EQ(bar.escapeKeyReplacementItemIdentifier(), std::optional<std::string>("esc"));
    const auto escape = bar.escapeKeyReplacementItem();
    ASSERT_NE(escape, nullptr);
    EXPECT_EQ(escape->identifier(), "esc");
    EXPECT_EQ(bar.itemForIdentifier("esc"), escape);

    EXPECT_TRUE(bar.press("esc"));
    EXPECT_EQ(maker->pressed, std::vector<std::string>{"esc"});

    // Without a replacement the escape key is itself again.
    bar.setEscapeKeyReplacementItemIdentifier(std::nullopt);
    EXPECT_EQ(bar.escapeKeyReplacementItem(), nullptr);
    EXPECT_FALSE(bar.press("esc"));
}

TEST_F(TouchBarModel, PressReachesButtonsInGroupsAndNothingElse) {
    bar.setDefaultItemIdentifiers(
        {"a", "group", "bare", kTouchBarItemIdentifierFlexibleSpace, "missing"});
    EXPECT_TRUE(bar.press("two"));
    EXPECT_TRUE(bar.press("a"));
    EXPECT_TRUE(bar.press("one"));
    EXPECT_EQ(maker->pressed, (std::vector<std::string>{"two", "a", "one"}));

    // A group, an item without a view, a space, an identifier without an item, an unknown one.
    for (const std::string identifier :
         {"group", "bare", kTouchBarItemIdentifierFlexibleSpace, "missing", "nowhere"}) {
        EXPECT_FALSE(bar.press(identifier)) << identifier;
    }
    EXPECT_EQ(maker->pressed.size(), 3u);
}

TEST_F(TouchBarModel, AButtonWithoutActionIsNotPressed) {
    TouchBarButton button("Quiet", nullptr);
    EXPECT_FALSE(button.press());
    int presses = 0;
    button.setAction([&] { ++presses; });
    EXPECT_TRUE(button.press());
    EXPECT_EQ(presses, 1);
}

TEST_F(TouchBarModel, AnActionMayDropTheBarThatHoldsIt) {
    // The only hold on the bar and (through it) on the pressed item goes inside the action; the
    // sanitizer build sees any use of either after it.
    auto owned = std::make_shared<TouchBar>();
    owned->setDelegate(maker);
    owned->setDefaultItemIdentifiers({"a"});
    auto item = std::dynamic_pointer_cast<CustomTouchBarItem>(owned->itemForIdentifier("a"));
    ASSERT_NE(item, nullptr);
    bool ran = false;
    item->button()->setAction([&] {
        owned.reset();
        ran = true;
    });
    item.reset();
    TouchBar* const pressedBar = owned.get();
    EXPECT_TRUE(pressedBar->press("a"));
    EXPECT_TRUE(ran);
    EXPECT_EQ(owned, nullptr);
}

TEST_F(TouchBarModel, ItemsMadeStayWhenTheDelegateGoesAndNoNewOnesAreMade) {
    bar.setDefaultItemIdentifiers({"a", "b"});
    const auto a = bar.itemForIdentifier("a");
    maker.reset();
    EXPECT_EQ(bar.itemForIdentifier("a"), a);
    EXPECT_EQ(bar.itemForIdentifier("b"), nullptr);
}

TEST(TouchBarButtonTitle, TitleColourIsTheForegroundOverTheWholeTitle) {
    const QLKColor red = QLKColor::crossPlatformColorWithRed(1, 0, 0, 1);
    const QLKColor named = QLKColor::colorNamed("blue");
    TouchBarButton button("Go", nullptr);
    EXPECT_EQ(button.title(), "Go");
    EXPECT_EQ(button.titleColor(), std::nullopt);
    EXPECT_EQ(button.bezelColor(), std::nullopt);

    button.setAttributedTitle(QLKAttributedString::attributedStringWithString(
        "Stop", {{QLKForegroundColorAttributeName, red.toValue()}}));
    EXPECT_EQ(button.title(), "Stop");
    EXPECT_EQ(button.titleColor(), red);

    // Two colours: no single title colour.
    auto mixed = QLKAttributedString::attributedStringWithString(
        "Sto", {{QLKForegroundColorAttributeName, red.toValue()}});
    mixed.append("p", {{QLKForegroundColorAttributeName, named.toValue()}});
    button.setAttributedTitle(mixed);
    EXPECT_EQ(button.title(), "Stop");
    EXPECT_EQ(button.titleColor(), std::nullopt);

    // A plain title drops the colour.
    button.setTitle("Again");
    EXPECT_EQ(button.title(), "Again");
    EXPECT_EQ(button.titleColor(), std::nullopt);
}

}  // namespace
}  // namespace velt::ui
