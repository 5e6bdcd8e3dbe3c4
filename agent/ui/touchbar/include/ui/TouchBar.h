#pragma once
// A Touch Bar as a model: the bar a window offers, its items and their buttons.
//
// Linux has no Touch Bar to show one on, and nothing draws this model. The windows that offer a
// Touch Bar still build it (which items, in which order, their titles, colours and actions), so
// that what the bar would offer is fixed in one place and can be checked by pressing its items.
//
// A TouchBar lists item identifiers (its default items, and the items a person may choose among
// when customizing) and makes its items on first look-up: the three space identifiers below give
// space items of the bar's own; any other identifier is asked of the delegate once, and the answer
// is kept, so every look-up of one identifier in one bar gives the same item object (updated in
// place by whoever made it) until the bar is dropped. An escape-key replacement names one more
// item, made the same way, that stands in for the escape key.
//
// Ownership: bars and items are shared (a window keeps its current bar; a bar keeps the items it
// made; a group item keeps its items). A bar holds its delegate weakly: once the delegate is gone,
// identifiers not yet made have no item.
//
// Threading: the main thread only; nothing is locked.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qlnkit/QLKAttributedString.h"
#include "qlnkit/QLKColor.h"

namespace velt::ui {

// Identifiers of the space items every bar makes itself.
inline constexpr const char* kTouchBarItemIdentifierFlexibleSpace =
    "TouchBarItemIdentifierFlexibleSpace";
inline constexpr const char* kTouchBarItemIdentifierFixedSpaceSmall =
    "TouchBarItemIdentifierFixedSpaceSmall";
inline constexpr const char* kTouchBarItemIdentifierFixedSpaceLarge =
    "TouchBarItemIdentifierFixedSpaceLarge";

class TouchBar;

class TouchBarItem {
  public:
    enum class Kind { FlexibleSpace, SmallFixedSpace, LargeFixedSpace, Custom, Group };

    virtual ~TouchBarItem();
    TouchBarItem(const TouchBarItem&) = delete;
    TouchBarItem& operator=(const TouchBarItem&) = delete;

    const std::string& identifier() const { return identifier_; }
    Kind kind() const { return kind_; }
    bool isSpace() const;
    // The name a person sees for the item while customizing the bar.
    const std::string& customizationLabel() const { return customizationLabel_; }
    void setCustomizationLabel(std::string label) { customizationLabel_ = std::move(label); }

  protected:
    TouchBarItem(std::string identifier, Kind kind);

  private:
    friend class TouchBar;
    // The space item of a space identifier; nullptr for any other identifier.
    static std::shared_ptr<TouchBarItem> makeSpaceItem(std::string_view identifier);

    std::string identifier_;
    Kind kind_;
    std::string customizationLabel_;
};

// What a custom item holds.
class TouchBarView {
  public:
    virtual ~TouchBarView();
};

// A push button: a title (attributed: the title colour is its foreground colour), a bezel colour
// and an action. Without a bezel colour or a title colour the button has the system's look.
class TouchBarButton final : public TouchBarView {
  public:
    TouchBarButton(std::string title, std::function<void()> action);

    // The text of the attributed title.
    const std::string& title() const { return attributedTitle_.string(); }
    // A title without attributes (the system's title colour).
    void setTitle(std::string title);
    const QLKAttributedString& attributedTitle() const { return attributedTitle_; }
    void setAttributedTitle(QLKAttributedString title) { attributedTitle_ = std::move(title); }
    // The foreground colour (QLKForegroundColorAttributeName) when one colour covers the whole
    // title; nullopt for an empty title, a title without one, or a title of several colours.
    std::optional<QLKColor> titleColor() const;

    // nullopt: the system's bezel.
    const std::optional<QLKColor>& bezelColor() const { return bezelColor_; }
    void setBezelColor(std::optional<QLKColor> color) { bezelColor_ = std::move(color); }

    void setAction(std::function<void()> action) { action_ = std::move(action); }
    // Runs the action, as a person's press does; false when there is none. The action may drop
    // the bar and the item that hold this button: keep the item alive across the call.
    bool press();

  private:
    QLKAttributedString attributedTitle_;
    std::optional<QLKColor> bezelColor_;
    std::function<void()> action_;
};

// An item holding a view of its own (a button), or none.
class CustomTouchBarItem final : public TouchBarItem {
  public:
    explicit CustomTouchBarItem(std::string identifier)
        : TouchBarItem(std::move(identifier), Kind::Custom) {}
    // An item holding a button with `title` and `action`, named `customizationLabel` while
    // customizing.
    static std::shared_ptr<CustomTouchBarItem> buttonItem(std::string identifier, std::string title,
                                                          std::string customizationLabel,
                                                          std::function<void()> action);

    TouchBarView* view() const { return view_.get(); }
    void setView(std::unique_ptr<TouchBarView> view) { view_ = std::move(view); }
    // The view when it is a button, else nullptr.
    TouchBarButton* button() const;

  private:
    std::unique_ptr<TouchBarView> view_;
};

// Several items shown as one, in order.
class GroupTouchBarItem final : public TouchBarItem {
  public:
    GroupTouchBarItem(std::string identifier, std::vector<std::shared_ptr<TouchBarItem>> items);

    const std::vector<std::shared_ptr<TouchBarItem>>& items() const { return items_; }

  private:
    std::vector<std::shared_ptr<TouchBarItem>> items_;
};

class TouchBarDelegate {
  public:
    virtual ~TouchBarDelegate() = default;
    // The item for `identifier` (one the bar does not make itself), or nullptr for none. Called at
    // most once per identifier and bar, on its first look-up.
    virtual std::shared_ptr<TouchBarItem> makeItemForIdentifier(TouchBar& touchBar,
                                                                const std::string& identifier) = 0;
};

class TouchBar {
  public:
    TouchBar() = default;
    TouchBar(const TouchBar&) = delete;
    TouchBar& operator=(const TouchBar&) = delete;

    const std::weak_ptr<TouchBarDelegate>& delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<TouchBarDelegate> delegate) { delegate_ = std::move(delegate); }

    // Names the bar's customization, so that a person's arrangement is kept per kind of bar.
    const std::string& customizationIdentifier() const { return customizationIdentifier_; }
    void setCustomizationIdentifier(std::string identifier);

    // The items shown, left to right.
    const std::vector<std::string>& defaultItemIdentifiers() const {
        return defaultItemIdentifiers_;
    }
    void setDefaultItemIdentifiers(std::vector<std::string> identifiers);
    // The items a person may add while customizing.
    const std::vector<std::string>& customizationAllowedItemIdentifiers() const {
        return customizationAllowedItemIdentifiers_;
    }
    void setCustomizationAllowedItemIdentifiers(std::vector<std::string> identifiers);

    // The item that replaces the escape key; nullopt for the escape key itself.
    const std::optional<std::string>& escapeKeyReplacementItemIdentifier() const {
        return escapeKeyReplacementItemIdentifier_;
    }
    void setEscapeKeyReplacementItemIdentifier(std::optional<std::string> identifier);

    // The item of one of the default identifiers or of the escape replacement, made on first
    // look-up; nullptr for other identifiers and when no item is made for it.
    std::shared_ptr<TouchBarItem> itemForIdentifier(const std::string& identifier);
    // The default items in order (identifiers without an item are left out).
    std::vector<std::shared_ptr<TouchBarItem>> items();
    // The escape replacement's item; nullptr without one.
    std::shared_ptr<TouchBarItem> escapeKeyReplacementItem();

    // Presses the button of the item with `identifier`: a default item, an item of a default group
    // item, or the escape replacement. False when no such item holds a button with an action.
    bool press(const std::string& identifier);

  private:
    bool isShownIdentifier(std::string_view identifier) const;

    std::weak_ptr<TouchBarDelegate> delegate_;
    std::string customizationIdentifier_;
    std::vector<std::string> defaultItemIdentifiers_;
    std::vector<std::string> customizationAllowedItemIdentifiers_;
    std::optional<std::string> escapeKeyReplacementItemIdentifier_;
    // Every identifier looked up so far, with its item (nullptr when none was made).
    std::map<std::string, std::shared_ptr<TouchBarItem>, std::less<>> madeItems_;
};

}  // namespace velt::ui
