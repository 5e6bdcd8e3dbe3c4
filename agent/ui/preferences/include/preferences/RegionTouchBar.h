#pragma once
// The region browser the preferences window offers on its Touch Bar while the Region pane is
// shown: a person walks the region menu (the transporter manager's) and confirms a target without
// touching the window.
//
// The menu is split into three categories by a scan of its items: "Fastest" (the item whose title
// contains "Fastest", found under the first "Public" heading), "Public" (the items after the second
// "Public" heading, up to "Private") and "Private" (the items after "Private"); separators are left
// out and a category without items is absent. Without a fastest target the scan finds no category
// at all (its only "Public" heading is taken for the one before the fastest item).
//
// Three layouts (left to right):
//   categories (path empty)    flexible space, one button per category (Fastest, Public, Private
//                              order), flexible space
//   browsing (path not empty)  flexible space, NavigationGroup (one button per element of the
//                              path), large space, Scrubber (the items of the current level),
//                              flexible space
//   confirm (a target chosen)  flexible space, CurrentSelection (the target's title), large space,
//                              CancelButton, flexible space
// Every layout has "esc" in place of the escape key: it closes the window. A navigation button
// cuts the path back to its element (the category's button returns to the categories); Cancel goes
// back one level, and from a target that sits directly in a category (the fastest target, a
// continent of one target) back to that category's list. Confirming stores the target and its
// network as the current choice, posts kVeltTransporterSettingsChanged with this object, and
// closes the window.
//
// Ownership: the preferences window controller owns it (shared, as the bars it makes hold it
// weakly as their delegate). The data manager is not owned and must outlive it.
//
// Threading: the main thread only.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/TouchBar.h"

namespace plat {
class Menu;
class MenuItem;
class NotificationCenter;
}  // namespace plat

namespace velt {
class QLKCoreDataManager;
}  // namespace velt

namespace velt::ui {

inline constexpr const char* kPreferencesTouchBarPrefix = "com.orvale.velt.agent.";
inline constexpr const char* kPreferencesTouchBar = "com.orvale.velt.agent.PreferencesTouchBar";
inline constexpr const char* kPreferencesNavigationGroup = "com.orvale.velt.agent.NavigationGroup";
inline constexpr const char* kPreferencesScrubber = "com.orvale.velt.agent.Scrubber";
inline constexpr const char* kPreferencesScrubberItem = "com.orvale.velt.agent.ScrubberItem";
inline constexpr const char* kPreferencesCurrentSelection =
    "com.orvale.velt.agent.CurrentSelection";
inline constexpr const char* kPreferencesCancelButton = "com.orvale.velt.agent.CancelButton";
inline constexpr const char* kPreferencesEscapeButton = "com.orvale.velt.agent.EscapeButton";

class RegionTouchBar final : public TouchBarDelegate,
                             public std::enable_shared_from_this<RegionTouchBar> {
  public:
    struct Options {
        // The region menu now (the transporter manager's); nullptr or an answer of nullptr: no
        // categories.
        std::function<std::shared_ptr<plat::Menu>()> regionMenu;
        QLKCoreDataManager* coreDataManager = nullptr;
        // nullptr: the default centre.
        plat::NotificationCenter* center = nullptr;
        // Closes the preferences window (confirm, esc).
        std::function<void()> closeWindow;
        // Called after every change of the bar (the window takes makeTouchBar() again).
        std::function<void()> changed;
        // The width a title takes in the scrubber's font; nullptr: 0 (nothing measures).
        std::function<double(const std::string&)> titleWidth;
    };

    explicit RegionTouchBar(Options options);
    ~RegionTouchBar() override;

    // Back to the categories, with the menu scanned afresh (the window became main).
    void reset();
    // A new bar for the present state.
    std::shared_ptr<TouchBar> makeTouchBar();

    // The categories found by the last scan, in order.
    std::vector<std::string> categories() const;
    // The titles of the navigation path and of the current level's items.
    std::vector<std::string> pathTitles() const;
    std::vector<std::string> contentTitles() const;
    bool isConfirming() const { return isServer_; }

    std::shared_ptr<TouchBarItem> makeItemForIdentifier(TouchBar& touchBar,
                                                        const std::string& identifier) override;

  private:
    // An element of the path: a category button (no item) or a menu item with the item it was
    // listed under (nullptr for an item that sits directly in a category).
    struct Element {
        std::string title;
        std::shared_ptr<plat::MenuItem> item;
        std::shared_ptr<plat::MenuItem> parent;
    };

    std::shared_ptr<plat::Menu> regionMenu() const;
    void parseMenu();
    std::vector<std::shared_ptr<plat::MenuItem>> categoryContent(const std::string& key) const;
    bool isCategory(const std::string& title) const;
    void categoryAction(const Element& sender);
    void scrubberDidSelect(std::size_t index);
    void selectAction();
    void cancelAction();
    void escAction();
    void notifyChanged();
    std::shared_ptr<TouchBarItem> buttonItem(const std::string& identifier,
                                             const std::string& title,
                                             std::function<void(RegionTouchBar&)> action);

    Options options_;
    std::shared_ptr<plat::MenuItem> fastest_;
    std::vector<std::shared_ptr<plat::MenuItem>> public_;
    std::vector<std::shared_ptr<plat::MenuItem>> private_;
    std::vector<Element> path_;
    std::vector<std::shared_ptr<plat::MenuItem>> content_;
    std::optional<Element> current_;
    bool isServer_ = false;
};

}  // namespace velt::ui
