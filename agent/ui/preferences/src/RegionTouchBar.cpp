/*
 * Drives a Touch Bar for choosing a region from the region menu supplied through options.
 * parseMenu splits that menu into a fastest entry, a public list and a private list. With an empty
 * path_ the bar shows one button per category. Choosing a category fills content_ for a scrubber,
 * and picking scrubber items walks into submenus while path_ records each level. A leaf sets
 * isServer_, so the bar shows the current selection with a cancel button. selectAction applies the
 * target through the core data manager and posts a settings-changed notification. Every change
 * calls notifyChanged so the owner can ask makeTouchBar for a new bar. Buttons and the scrubber
 * reach the object only through weak_from_this, so it must be owned by a shared_ptr for them to
 * act.
 */
#include "preferences/RegionTouchBar.h"

#include <algorithm>

#include "plat/menu.h"
#include "plat/notification_center.h"
#include "qlnkit/ClientNetwork.h"
#include "qlnkit/ClientTarget.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKLogger.h"
#include "qlnkit/QLKTransporterManager.h"
#include "ui/TouchBarScrubber.h"

namespace velt::ui {

namespace {

constexpr const char* kFastest = "Fastest";
constexpr const char* kPublic = "Public";
constexpr const char* kPrivate = "Private";
constexpr const char* kClassName = "PreferencesWindow";

// Works on the items of the menu's copy() rather than on the menu itself.
std::vector<std::shared_ptr<plat::MenuItem>> copiedItems(const plat::Menu& menu) {
    return menu.copy()->items();
}

}  // namespace

RegionTouchBar::RegionTouchBar(Options options) : options_(std::move(options)) {}

RegionTouchBar::~RegionTouchBar() = default;

std::shared_ptr<plat::Menu> RegionTouchBar::regionMenu() const {
    return options_.regionMenu ? options_.regionMenu() : nullptr;
}

void RegionTouchBar::reset() {
    // Leaves the chosen-server view, reparses the menu and returns to the category buttons, since
    // path_ ends empty.
    isServer_ = false;
    current_.reset();
    parseMenu();
    content_.clear();
    if (const auto menu = regionMenu()) {
        content_ = copiedItems(*menu);
    }
    path_.clear();
    notifyChanged();
}

// A scan over a copy of the region menu: state 3 before the categories, 2 after the first "Public"
// heading, 1 in the public list, 0 in the private list.
void RegionTouchBar::parseMenu() {
    fastest_.reset();
    public_.clear();
    private_.clear();
    const auto menu = regionMenu();
    if (!menu) {
        return;
    }
    // Worked case: items Public, "Fastest (US)", separator, Public, Paris, separator, Private,
    // Home give fastest_ "Fastest (US)", public_ [Paris] and private_ [Home]. If the item after
    // the first "Public" has no "Fastest" in its title, fastest_ stays empty, every later "Public"
    // returns to state 2, and both lists stay empty.
    int state = 3;
    for (const auto& item : copiedItems(*menu)) {
        switch (state) {
            case 3:
                if (item->title() == kPublic) {
                    state = fastest_ ? 1 : 2;
                }
                break;
            case 2:
                if (item->title().find(kFastest) != std::string::npos) {
                    fastest_ = item;
                }
                state = 3;
                break;
            case 1:
                if (item->title() == kPrivate) {
                    state = 0;
                } else if (!item->isSeparatorItem()) {
                    public_.push_back(item);
                }
                break;
            default:
                if (!item->isSeparatorItem()) {
                    private_.push_back(item);
                }
                break;
        }
    }
}

// Gives the order of the category buttons: Fastest, Public, Private, leaving out any category with
// no items.
std::vector<std::string> RegionTouchBar::categories() const {
    std::vector<std::string> keys;
    if (fastest_) {
        keys.emplace_back(kFastest);
    }
    if (!public_.empty()) {
        keys.emplace_back(kPublic);
    }
    if (!private_.empty()) {
        keys.emplace_back(kPrivate);
    }
    return keys;
}

bool RegionTouchBar::isCategory(const std::string& title) const {
    const auto keys = categories();
    return std::find(keys.begin(), keys.end(), title) != keys.end();
}

std::vector<std::shared_ptr<plat::MenuItem>> RegionTouchBar::categoryContent(
    const std::string& key) const {
    if (key == kFastest) {
        return fastest_ ? std::vector{fastest_} : std::vector<std::shared_ptr<plat::MenuItem>>{};
    }
    // Any key other than Fastest or Public gets the private list.
    return key == kPublic ? public_ : private_;
}

std::vector<std::string> RegionTouchBar::pathTitles() const {
    std::vector<std::string> titles;
    for (const Element& element : path_) {
        titles.push_back(element.title);
    }
    return titles;
}

std::vector<std::string> RegionTouchBar::contentTitles() const {
    std::vector<std::string> titles;
    for (const auto& item : content_) {
        titles.push_back(item->title());
    }
    return titles;
}

std::shared_ptr<TouchBar> RegionTouchBar::makeTouchBar() {
    auto bar = std::make_shared<TouchBar>();
    bar->setDelegate(weak_from_this());
    bar->setCustomizationIdentifier(kPreferencesTouchBar);
    std::vector<std::string> identifiers{kTouchBarItemIdentifierFlexibleSpace};
    // There are three layouts: a chosen server shows its title and Cancel; a path shows the
    // navigation group and the scrubber; otherwise the category buttons show. Flexible spaces
    // centre each layout, and the escape key is always replaced by the esc button.
    if (isServer_) {
        identifiers.insert(identifiers.end(),
                           {kPreferencesCurrentSelection, kTouchBarItemIdentifierFixedSpaceLarge,
                            kPreferencesCancelButton});
    } else if (!path_.empty()) {
        identifiers.insert(identifiers.end(),
                           {kPreferencesNavigationGroup, kTouchBarItemIdentifierFixedSpaceLarge,
                            kPreferencesScrubber});
    } else {
        for (const std::string& key : categories()) {
            identifiers.push_back(kPreferencesTouchBarPrefix + key);
        }
    }
    identifiers.emplace_back(kTouchBarItemIdentifierFlexibleSpace);
    bar->setCustomizationAllowedItemIdentifiers(identifiers);
    bar->setDefaultItemIdentifiers(std::move(identifiers));
    bar->setEscapeKeyReplacementItemIdentifier(kPreferencesEscapeButton);
    return bar;
}

std::shared_ptr<TouchBarItem> RegionTouchBar::buttonItem(
    const std::string& identifier, const std::string& title,
    std::function<void(RegionTouchBar&)> action) {
    // The bar holds its delegate weakly, and its buttons do too.
    return CustomTouchBarItem::buttonItem(identifier, title, title,
                                          [weak = weak_from_this(), action = std::move(action)] {
                                              if (auto self = weak.lock()) {
                                                  action(*self);
                                              }
                                          });
}

std::shared_ptr<TouchBarItem> RegionTouchBar::makeItemForIdentifier(TouchBar& touchBar,
                                                                    const std::string& identifier) {
    touchBar.setEscapeKeyReplacementItemIdentifier(kPreferencesEscapeButton);
    if (identifier == kPreferencesCurrentSelection) {
        return buttonItem(identifier, current_ ? current_->title : std::string(),
                          [](RegionTouchBar& self) { self.selectAction(); });
    }
    if (identifier == kPreferencesCancelButton) {
        return buttonItem(identifier, "Cancel", [](RegionTouchBar& self) { self.cancelAction(); });
    }
    if (identifier == kPreferencesEscapeButton) {
        return buttonItem(identifier, "esc", [](RegionTouchBar& self) { self.escAction(); });
    }
    if (identifier == kPreferencesScrubber) {
        auto item = std::make_shared<CustomTouchBarItem>(identifier);
        std::weak_ptr<RegionTouchBar> weak = weak_from_this();
        TouchBarScrubber::DataSource source;
        // The data source reads content_ through the weak pointer each time it is asked, so the
        // scrubber shows the list as it stands then, and an empty list once the object is gone.
        source.numberOfItems = [weak] {
            auto self = weak.lock();
            return self ? self->content_.size() : std::size_t{0};
        };
        source.titleForItem = [weak](std::size_t index) {
            auto self = weak.lock();
            return self ? self->content_[index]->title() : std::string();
        };
        // Each title is as wide as options_.titleWidth measures it and 30 high; without that
        // function every item gets a default Size.
        source.sizeForItem = [weak](std::size_t index) {
            auto self = weak.lock();
            if (!self || !self->options_.titleWidth) {
                return TouchBarScrubber::Size{};
            }
            return TouchBarScrubber::Size{self->options_.titleWidth(self->content_[index]->title()),
                                          30};
        };
        source.didSelectItem = [weak](std::size_t index) {
            if (auto self = weak.lock()) {
                self->scrubberDidSelect(index);
            }
        };
        item->setView(
            std::make_unique<TouchBarScrubber>(kPreferencesScrubberItem, std::move(source)));
        return item;
    }
    if (identifier == kPreferencesNavigationGroup) {
        std::vector<std::shared_ptr<TouchBarItem>> buttons;
        // One button per path level, with the level's title as its identifier; tapping one goes
        // back to that level through categoryAction.
        for (const Element& element : path_) {
            buttons.push_back(
                buttonItem(element.title, element.title,
                           [element](RegionTouchBar& self) { self.categoryAction(element); }));
        }
        return std::make_shared<GroupTouchBarItem>(identifier, std::move(buttons));
    }
    // rfind at position 0 tests for a prefix, so prefix plus "Public" yields the key "Public".
    // Category buttons are made only while no path is open.
    if (path_.empty() && identifier.rfind(kPreferencesTouchBarPrefix, 0) == 0) {
        const std::string key =
            identifier.substr(std::char_traits<char>::length(kPreferencesTouchBarPrefix));
        if (isCategory(key)) {
            return buttonItem(identifier, key, [key](RegionTouchBar& self) {
                self.categoryAction(Element{key, nullptr, nullptr});
            });
        }
    }
    return nullptr;
}

void RegionTouchBar::categoryAction(const Element& sender) {
    // Tapping a category while browsing returns to the category buttons. From the top level, path_
    // is already empty, so the code falls through and opens the category.
    if (isCategory(sender.title)) {
        const bool wasBrowsing = !path_.empty();
        path_.clear();
        if (wasBrowsing) {
            // Back to the category buttons.
            notifyChanged();
            return;
        }
    }
    if (path_.empty()) {
        path_.push_back(sender);
        current_ = sender;
        content_ = categoryContent(sender.title);
    } else if (path_.size() >= 2) {
        const auto match = std::find_if(path_.begin(), path_.end(), [&](const Element& element) {
            return element.title == sender.title;
        });
        if (match != path_.end()) {
            path_.erase(match + 1, path_.end());
            current_ = path_.back();
            // A matched level with no submenu item, such as a category element, leaves the
            // scrubber empty.
            content_.clear();
            if (current_->item && current_->item->hasSubmenu()) {
                content_ = copiedItems(*current_->item->submenu());
            }
        }
    }
    notifyChanged();
}

void RegionTouchBar::scrubberDidSelect(std::size_t index) {
    // Indices past the end are ignored.
    if (index >= content_.size()) {
        return;
    }
    const auto item = content_[index];
    // The level it was listed on: a menu item, or nothing for an item directly in a category.
    std::shared_ptr<plat::MenuItem> parent = current_ ? current_->item : nullptr;
    Element element{item->title(), item, parent};
    current_ = element;
    path_.push_back(std::move(element));
    content_.clear();
    // A submenu opens another level; a leaf ends the walk and switches the bar to the
    // chosen-server layout.
    if (item->hasSubmenu()) {
        content_ = copiedItems(*item->submenu());
    } else {
        isServer_ = true;
    }
    notifyChanged();
}

void RegionTouchBar::selectAction() {
    const auto target =
        current_ && current_->item ? current_->item->representedObjectAs<ClientTarget>() : nullptr;
    // Network and target are set only when the target is valid and has a network; the window
    // closes whether or not anything was applied.
    if (target && options_.coreDataManager != nullptr) {
        auto network = target->isValid() ? target->network() : nullptr;
        if (network) {
            options_.coreDataManager->setCurrentNetwork(network.get());
            options_.coreDataManager->setCurrentTarget(target.get());
            auto& center = options_.center != nullptr ? *options_.center
                                                      : plat::NotificationCenter::defaultCenter();
            // Posting kVeltTransporterSettingsChanged makes observers such as the region pane
            // refresh from the new choice.
            center.post(kVeltTransporterSettingsChanged, this);
        } else {
            QLKLogger::logOfType(QLKLogger::kError, kClassName,
                                 "Network was nil for the target chosen from the Touch Bar");
        }
    }
    if (options_.closeWindow) {
        options_.closeWindow();
    }
}

void RegionTouchBar::cancelAction() {
    // Always leaves the chosen-server layout. With no current element there is nothing to go back
    // to, so it only notifies.
    isServer_ = false;
    if (!current_) {
        notifyChanged();
        return;
    }
    if (current_->parent) {
        const auto parent = current_->parent;
        // The parent's own element on the path carries its parent in turn.
        const auto match = std::find_if(path_.begin(), path_.end(), [&](const Element& element) {
            return element.item == parent;
        });
        // The path holds at least the category, the parent and the leaf, so categoryAction's
        // two-level rule applies. It trims back to the parent and lists its submenu; a parent
        // missing from the path is tried through a new element instead.
        categoryAction(match != path_.end() ? *match : Element{parent->title(), parent, nullptr});
        return;
    }
    // A target directly in a category has no parent item: back to the category's list.
    if (!path_.empty()) {
        const Element category = path_.front();
        path_.assign(1, category);
        current_ = category;
        content_ = categoryContent(category.title);
    }
    notifyChanged();
}

void RegionTouchBar::escAction() {
    // Escape closes the window without changing the bar's state.
    if (options_.closeWindow) {
        options_.closeWindow();
    }
}

void RegionTouchBar::notifyChanged() {
    // Without a changed callback, state changes are not reported and the bar is not rebuilt.
    if (options_.changed) {
        options_.changed();
    }
}

}  // namespace velt::ui
