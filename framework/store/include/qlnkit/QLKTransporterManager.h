#pragma once
// The region menu ("Transporter"): the current choice, the fastest target, the first network's
// targets by continent and country, the spare targets and the other (private) networks' targets.
// Choosing an item stores the choice in the store manager and posts
// kVeltTransporterSettingsChanged, on which the menu rebuilds itself. Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "plat/localizer.h"
#include "plat/menu.h"
#include "plat/notification_center.h"

namespace velt {

class ClientNetwork;
class ClientTarget;
class QLKCoreDataManager;
class QLKNetworkViewModel;

// Posted with the transporter manager as object when the user chooses a target (the agent's
// preferences post it too).
inline constexpr const char* kVeltTransporterSettingsChanged = "kVeltTransporterSettingsChanged";

class QLKTransporterManager : public std::enable_shared_from_this<QLKTransporterManager> {
  public:
    using Selector = void (QLKTransporterManager::*)(plat::MenuItem& sender);

    // Keeps `coreDataManager` without owning it (it must outlive the manager) and observes
    // kVeltTransporterSettingsChanged from any sender in `center`, rebuilding the menu, until the
    // manager is destroyed. Texts are looked up in `localizer`.
    static std::shared_ptr<QLKTransporterManager> initWithCoreDataManager(
        QLKCoreDataManager* coreDataManager,
        plat::NotificationCenter& center = plat::NotificationCenter::defaultCenter(),
        const plat::Localizer& localizer = plat::Localizer::main());
    ~QLKTransporterManager();

    QLKCoreDataManager* coreDataManager() const { return coreDataManager_; }

    // Rebuilds the menu.
    void refresh();
    // nullptr before the first refresh; the same menu object, refilled, afterwards.
    const std::shared_ptr<plat::Menu>& transporterMenu() const { return transporterMenu_; }

    // An enabled item titled `title` (empty for none) whose action calls `selector` on this
    // manager (while it lives), with `clientTarget` as represented object; on when the target is
    // the store manager's current target.
    std::shared_ptr<plat::MenuItem> menuItemWithTitle(
        const std::optional<std::string>& title, Selector selector,
        const std::shared_ptr<ClientTarget>& clientTarget);

    // The action of every target item: stores the item's target and its network as the current
    // choice and posts kVeltTransporterSettingsChanged. An item without a target, or a target
    // without a network, is logged and changes nothing.
    void targetChosen(plat::MenuItem& sender);

    // For make_shared only: managers are made by initWithCoreDataManager.
    struct Private;
    QLKTransporterManager(Private, QLKCoreDataManager* coreDataManager,
                          plat::NotificationCenter& center, const plat::Localizer& localizer);

  private:
    void refreshTransporterMenu();
    // The first network's countries by continent, collapsing levels of one child.
    void addContinentItems(plat::Menu& menu, const QLKNetworkViewModel& viewModel);
    void addPrivateNetworkItems(plat::Menu& menu, const ClientNetwork& network);
    std::shared_ptr<plat::MenuItem> targetItem(const std::shared_ptr<ClientTarget>& target,
                                               std::string title);
    // `preferred` when given, else the target's name, else the localized "Untitled target": an
    // item never goes without a title.
    std::string titleOf(const ClientTarget& target,
                        const std::optional<std::string>& preferred) const;

    QLKCoreDataManager* coreDataManager_;
    plat::NotificationCenter& center_;
    const plat::Localizer& localizer_;
    std::shared_ptr<plat::Menu> transporterMenu_;
    // Set while refreshTransporterMenu runs.
    std::optional<std::shared_ptr<ClientTarget>> currentDuringBuild_;
    plat::NotificationCenter::Token settingsObserver_;
};

}  // namespace velt
