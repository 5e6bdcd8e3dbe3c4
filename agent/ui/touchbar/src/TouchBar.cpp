/*
 * Implements the bar model's items and look-ups. itemForIdentifier answers only for default
 * identifiers and the escape replacement: it makes space items itself, asks the delegate for
 * everything else, and caches every answer, including nullptr, in madeItems_. items() and press()
 * are both built on that look-up, and press() also searches one level into group items before
 * falling back to the escape replacement. Buttons keep an attributed title, and press() runs a
 * copy of the button's action.
 */
#include "ui/TouchBar.h"

#include <algorithm>

namespace velt::ui {

TouchBarItem::TouchBarItem(std::string identifier, Kind kind)
    : identifier_(std::move(identifier)), kind_(kind) {}

TouchBarItem::~TouchBarItem() = default;

bool TouchBarItem::isSpace() const {
    return kind_ == Kind::FlexibleSpace || kind_ == Kind::SmallFixedSpace ||
           kind_ == Kind::LargeFixedSpace;
}

namespace {

// The bar's own space items: nothing but an identifier and a kind.
class TouchBarSpaceItem final : public TouchBarItem {
  public:
    TouchBarSpaceItem(std::string identifier, Kind kind)
        : TouchBarItem(std::move(identifier), kind) {}
};

}  // namespace

// Matches the three space constants exactly; any other identifier gives nullptr, which sends
// itemForIdentifier on to the delegate.
std::shared_ptr<TouchBarItem> TouchBarItem::makeSpaceItem(std::string_view identifier) {
    std::optional<Kind> kind;
    if (identifier == kTouchBarItemIdentifierFlexibleSpace) {
        kind = Kind::FlexibleSpace;
    } else if (identifier == kTouchBarItemIdentifierFixedSpaceSmall) {
        kind = Kind::SmallFixedSpace;
    } else if (identifier == kTouchBarItemIdentifierFixedSpaceLarge) {
        kind = Kind::LargeFixedSpace;
    }
    if (!kind) {
        return nullptr;
    }
    return std::make_shared<TouchBarSpaceItem>(std::string(identifier), *kind);
}

TouchBarView::~TouchBarView() = default;

// The title starts with no attributes, so titleColor() is nullopt until a colour is applied.
TouchBarButton::TouchBarButton(std::string title, std::function<void()> action)
    : attributedTitle_(QLKAttributedString::attributedStringWithString(std::move(title))),
      action_(std::move(action)) {}

void TouchBarButton::setTitle(std::string title) {
    attributedTitle_ = QLKAttributedString::attributedStringWithString(std::move(title));
}

// For example, a title coloured white over its whole length is one run carrying that colour, so
// the colour is returned; a title coloured only in part is two runs, so the result is nullopt.
std::optional<QLKColor> TouchBarButton::titleColor() const {
    // Runs with equal attributes are merged, so one colour over the whole title is one run.
    const auto& runs = attributedTitle_.runs();
    if (runs.size() != 1) {
        return std::nullopt;
    }
    const auto found = runs.front().attributes.find(QLKForegroundColorAttributeName);
    if (found == runs.front().attributes.end()) {
        return std::nullopt;
    }
    return QLKColor::fromValue(found->second);
}

bool TouchBarButton::press() {
    if (!action_) {
        return false;
    }
    // A copy: the action may replace this button's action or end the button's item.
    const std::function<void()> action = action_;
    action();
    return true;
}

std::shared_ptr<CustomTouchBarItem> CustomTouchBarItem::buttonItem(std::string identifier,
                                                                   std::string title,
                                                                   std::string customizationLabel,
                                                                   std::function<void()> action) {
    auto item = std::make_shared<CustomTouchBarItem>(std::move(identifier));
    item->setView(std::make_unique<TouchBarButton>(std::move(title), std::move(action)));
    item->setCustomizationLabel(std::move(customizationLabel));
    return item;
}

// Gives nullptr both when there is no view and when the view is not a button, such as a scrubber.
TouchBarButton* CustomTouchBarItem::button() const {
    return dynamic_cast<TouchBarButton*>(view_.get());
}

GroupTouchBarItem::GroupTouchBarItem(std::string identifier,
                                     std::vector<std::shared_ptr<TouchBarItem>> items)
    : TouchBarItem(std::move(identifier), Kind::Group), items_(std::move(items)) {}

void TouchBar::setCustomizationIdentifier(std::string identifier) {
    customizationIdentifier_ = std::move(identifier);
}

void TouchBar::setDefaultItemIdentifiers(std::vector<std::string> identifiers) {
    defaultItemIdentifiers_ = std::move(identifiers);
}

void TouchBar::setCustomizationAllowedItemIdentifiers(std::vector<std::string> identifiers) {
    customizationAllowedItemIdentifiers_ = std::move(identifiers);
}

void TouchBar::setEscapeKeyReplacementItemIdentifier(std::optional<std::string> identifier) {
    escapeKeyReplacementItemIdentifier_ = std::move(identifier);
}

// Comparing the optional with the identifier is false while there is no escape replacement.
bool TouchBar::isShownIdentifier(std::string_view identifier) const {
    return std::find(defaultItemIdentifiers_.begin(), defaultItemIdentifiers_.end(), identifier) !=
               defaultItemIdentifiers_.end() ||
           escapeKeyReplacementItemIdentifier_ == identifier;
}

// An identifier that is not shown returns nullptr without being cached or passed to the delegate.
// A nullptr answer, or one given while the delegate is gone, is cached too, so that identifier is
// never asked again for this bar. The cache survives changes to the default identifiers, so an
// identifier that is removed and added back gets its old item.
std::shared_ptr<TouchBarItem> TouchBar::itemForIdentifier(const std::string& identifier) {
    if (!isShownIdentifier(identifier)) {
        return nullptr;
    }
    if (const auto made = madeItems_.find(identifier); made != madeItems_.end()) {
        return made->second;
    }
    // Space identifiers are checked first, so the delegate never sees them.
    std::shared_ptr<TouchBarItem> item = TouchBarItem::makeSpaceItem(identifier);
    if (!item) {
        if (const std::shared_ptr<TouchBarDelegate> delegate = delegate_.lock()) {
            item = delegate->makeItemForIdentifier(*this, identifier);
        }
    }
    // The delegate may have looked this identifier up itself meanwhile: the first answer stays.
    return madeItems_.try_emplace(identifier, std::move(item)).first->second;
}

std::vector<std::shared_ptr<TouchBarItem>> TouchBar::items() {
    std::vector<std::shared_ptr<TouchBarItem>> items;
    // A copy: making an item may change the list.
    const std::vector<std::string> identifiers = defaultItemIdentifiers_;
    for (const std::string& identifier : identifiers) {
        if (std::shared_ptr<TouchBarItem> item = itemForIdentifier(identifier)) {
            items.push_back(std::move(item));
        }
    }
    return items;
}

std::shared_ptr<TouchBarItem> TouchBar::escapeKeyReplacementItem() {
    if (!escapeKeyReplacementItemIdentifier_) {
        return nullptr;
    }
    return itemForIdentifier(*escapeKeyReplacementItemIdentifier_);
}

// Search order: each default item by its own identifier, then each group's direct children right
// after that group, then the escape replacement. For example, a button inside a group that is
// itself a default item is found through the group.
bool TouchBar::press(const std::string& identifier) {
    std::shared_ptr<TouchBarItem> target;
    for (const std::shared_ptr<TouchBarItem>& item : items()) {
        if (item->identifier() == identifier) {
            target = item;
            break;
        }
        if (const auto* group = dynamic_cast<const GroupTouchBarItem*>(item.get())) {
            for (const std::shared_ptr<TouchBarItem>& inner : group->items()) {
                if (inner && inner->identifier() == identifier) {
                    target = inner;
                    break;
                }
            }
            if (target) {
                break;
            }
        }
    }
    // The escape replacement is reached only when no default item or group child matched.
    if (!target && escapeKeyReplacementItemIdentifier_ == identifier) {
        target = escapeKeyReplacementItem();
    }
    const auto* custom = dynamic_cast<const CustomTouchBarItem*>(target.get());
    TouchBarButton* button = custom ? custom->button() : nullptr;
    // `target` keeps the item and its button alive while the action runs; the action may drop
    // this bar, so nothing here touches the bar after it.
    return button && button->press();
}

}  // namespace velt::ui
