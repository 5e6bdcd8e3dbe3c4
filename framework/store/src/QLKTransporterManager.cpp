/*
 * Builds and keeps up to date a "Transporter" menu from which the user picks a client target. The
 * menu has a header naming the current target, an optional fastest public target, public targets
 * grouped by continent and country, spare targets, and a private section for every network after
 * the first. initWithCoreDataManager registers an observer that rebuilds the menu whenever
 * kVeltTransporterSettingsChanged is posted. Choosing an item runs targetChosen, which stores the
 * item's network and target in the core data manager and posts that same notification, so a choice
 * leads to a rebuild that ticks the new target. While a build runs, currentDuringBuild_ caches the
 * current target for every item it makes.
 */
#include "qlnkit/QLKTransporterManager.h"

#include <utility>

#include "qlnkit/QLKClientModel.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKLogger.h"
#include "qlnkit/QLKNetworkViewModel.h"

namespace velt {
namespace {

// Class name given to the logger for the errors reported by targetChosen.
constexpr std::string_view kClassName = "QLKTransporterManager";

using Text = std::optional<std::string>;

// Deleted records and those of a restarted context get no item.
bool usable(const std::shared_ptr<ClientTarget>& target) {
    return target && target->isValid();
}

// Used for section headers ("Selected: …", "Public", "Private"), which are shown but cannot be
// chosen.
std::shared_ptr<plat::MenuItem> disabledItem(std::string title) {
    auto item = plat::MenuItem::make(std::move(title));
    item->setEnabled(false);
    return item;
}

// Autoenabling is turned off, as on the top menu, so items keep the enabled state set on them.
std::shared_ptr<plat::Menu> submenu(std::string title) {
    auto menu = std::make_shared<plat::Menu>(std::move(title));
    menu->setAutoenablesItems(false);
    return menu;
}

}  // namespace

// An empty tag that the constructor takes; initWithCoreDataManager passes one to make_shared.
struct QLKTransporterManager::Private {};

// The menu is not built here: transporterMenu_ stays unset until the first settings-changed
// notification or a direct refresh.
std::shared_ptr<QLKTransporterManager> QLKTransporterManager::initWithCoreDataManager(
    QLKCoreDataManager* coreDataManager, plat::NotificationCenter& center,
    const plat::Localizer& localizer) {
    auto manager =
        std::make_shared<QLKTransporterManager>(Private{}, coreDataManager, center, localizer);
    // A weak capture keeps the center's block from holding the manager alive; once the manager is
    // gone, a notification does nothing.
    std::weak_ptr<QLKTransporterManager> weak = manager;
    manager->settingsObserver_ =
        center.addObserver(kVeltTransporterSettingsChanged, nullptr, [weak](const auto&) {
            if (auto self = weak.lock()) {
                self->refresh();
            }
        });
    return manager;
}

QLKTransporterManager::QLKTransporterManager(Private, QLKCoreDataManager* coreDataManager,
                                             plat::NotificationCenter& center,
                                             const plat::Localizer& localizer)
    : coreDataManager_(coreDataManager), center_(center), localizer_(localizer) {}

QLKTransporterManager::~QLKTransporterManager() = default;

void QLKTransporterManager::refresh() {
    refreshTransporterMenu();
}

// An absent title gives an empty title. The item carries the target as its represented object, and
// its action calls the member `selector` through a weak pointer. The item is ticked when its
// target is the same record (pointer equality) as the current target; for example, with current
// target X only X's item gets the on state.
std::shared_ptr<plat::MenuItem> QLKTransporterManager::menuItemWithTitle(
    const Text& title, Selector selector, const std::shared_ptr<ClientTarget>& clientTarget) {
    // weak_from_this needs the manager to be owned by a shared_ptr, as the factory ensures;
    // otherwise the pointer is empty and the item's action does nothing.
    std::weak_ptr<QLKTransporterManager> weak = weak_from_this();
    auto item = plat::MenuItem::make(title.value_or(std::string{}),
                                     [weak, selector](plat::MenuItem& sender) {
                                         if (auto self = weak.lock()) {
                                             ((*self).*selector)(sender);
                                         }
                                     });
    item->setRepresentedObject(clientTarget);
    // Outside a build, currentDuringBuild_ is unset and each item reads the current target itself.
    if (clientTarget && coreDataManager_) {
        // A build reads the current target once rather than once per item.
        const auto current =
            currentDuringBuild_ ? *currentDuringBuild_ : coreDataManager_->currentTarget();
        if (clientTarget == current) {
            item->setState(plat::ControlState::on);
        }
    }
    return item;
}

// The first call creates the menu; later calls empty the same menu object, so anyone already
// holding it sees the new items. With no device or no networks the menu is left with no items at
// all, not even the header.
void QLKTransporterManager::refreshTransporterMenu() {
    if (transporterMenu_) {
        transporterMenu_->removeAllItems();
    } else {
        transporterMenu_ = std::make_shared<plat::Menu>(localizer_.localizedString("Transporter"));
        transporterMenu_->setAutoenablesItems(false);
    }
    // The first network is the public one and the others are private: with 3 networks, the private
    // section lists networks[1] and networks[2].
    const auto device = coreDataManager_ ? coreDataManager_->device() : nullptr;
    const auto networks =
        device ? device->networks() : std::vector<std::shared_ptr<ClientNetwork>>{};
    if (networks.empty()) {
        return;
    }
    plat::Menu& menu = *transporterMenu_;

    // Reading the current target may store the fallback choice; items compare with this one.
    const auto current = coreDataManager_->currentTarget();
    // EndOfBuild clears the cache on every way out of this function, including an exception, so
    // items built later compare against the live current target.
    currentDuringBuild_ = current;
    struct EndOfBuild {
        std::optional<std::shared_ptr<ClientTarget>>& current;
        ~EndOfBuild() { current.reset(); }
    } endOfBuild{currentDuringBuild_};

    std::string header = localizer_.localizedString("Selected:") + " ";
    // For example "Selected: " followed by the target's name, or by the localized "None" when
    // there is no current target.
    header += current ? titleOf(*current, std::nullopt) : localizer_.localizedString("None");
    menu.addItem(disabledItem(std::move(header)));
    menu.addItem(plat::MenuItem::separatorItem());

    // Built on each call until the first device refresh stores one: take it once.
    const auto viewModel = coreDataManager_->quillonNetworkViewModel();
    const auto& fastest = viewModel ? viewModel->fastestAvailable() : nullptr;
    // This target's name is its title as it stands, so an unnamed target is left out of this
    // section.
    if (usable(fastest) && fastest->name()) {
        menu.addItem(disabledItem("Public"));
        auto item = targetItem(fastest, *fastest->name());
        item->setIndentationLevel(1);
        menu.addItem(std::move(item));
        menu.addItem(plat::MenuItem::separatorItem());
    }

    menu.addItem(disabledItem("Public"));
    if (viewModel) {
        addContinentItems(menu, *viewModel);
        for (const auto& target : viewModel->spareTargets()) {
            if (usable(target)) {
                auto item = targetItem(target, titleOf(*target, std::nullopt));
                // Spare targets are indented under "Public" only when a private section follows;
                // with a single network they sit at level 0.
                item->setIndentationLevel(networks.size() > 1 ? 1 : 0);
                menu.addItem(std::move(item));
            }
        }
    }
    menu.addItem(plat::MenuItem::separatorItem());

    if (networks.size() > 1) {
        menu.addItem(disabledItem("Private"));
        for (std::size_t i = 1; i < networks.size(); ++i) {
            addPrivateNetworkItems(menu, *networks[i]);
        }
    }
}

// A continent with one country holding one target becomes a single item titled by the continent.
// Otherwise the continent gets a submenu in which a country with one target is a single item
// titled by the country, and any other country gets its own submenu of targets titled by city, or
// by name when the city is missing.
void QLKTransporterManager::addContinentItems(plat::Menu& menu,
                                              const QLKNetworkViewModel& viewModel) {
    for (const auto& continent : viewModel.continentsNames()) {
        const auto countries = viewModel.countriesFromContinent(continent);
        // A continent whose countries are unknown or empty gets no item.
        if (!countries || countries->empty()) {
            continue;
        }
        // The first country's targets are fetched once: they are needed for the single-target
        // check and are then reused in the loop below.
        auto firstTargets = viewModel.citiesFromCountry(countries->front());
        // A continent of one country with one target is that target.
        if (countries->size() == 1 && firstTargets.size() == 1) {
            if (usable(firstTargets.front())) {
                auto item = targetItem(firstTargets.front(), continent);
                item->setIndentationLevel(1);
                menu.addItem(std::move(item));
            }
            continue;
        }
        auto continentItem = plat::MenuItem::make(continent);
        continentItem->setIndentationLevel(1);
        auto continentMenu = submenu(continent);
        for (const auto& country : *countries) {
            // The first country is found by address rather than by name, so a repeated name is
            // fetched again, and the moved list is used only once.
            const auto targets = &country == &countries->front()
                                     ? std::move(firstTargets)
                                     : viewModel.citiesFromCountry(country);
            if (targets.size() == 1) {
                // A country whose only target is unusable adds nothing to the continent's submenu.
                if (usable(targets.front())) {
                    continentMenu->addItem(targetItem(targets.front(), country));
                }
                continue;
            }
            auto countryItem = plat::MenuItem::make(country);
            auto countryMenu = submenu(country);
            for (const auto& target : targets) {
                if (usable(target)) {
                    countryMenu->addItem(targetItem(target, titleOf(*target, target->city())));
                }
            }
            countryItem->setSubmenu(std::move(countryMenu));
            continentMenu->addItem(std::move(countryItem));
        }
        continentItem->setSubmenu(std::move(continentMenu));
        menu.addItem(std::move(continentItem));
    }
}

// Only usable targets count. One target becomes a single indented item, two or more a submenu
// titled by the network's name, and none adds nothing.
void QLKTransporterManager::addPrivateNetworkItems(plat::Menu& menu, const ClientNetwork& network) {
    std::vector<std::shared_ptr<ClientTarget>> targets;
    for (const auto& target : network.targets()) {
        if (usable(target)) {
            targets.push_back(target);
        }
    }
    if (targets.size() == 1) {
        auto item = targetItem(targets.front(), titleOf(*targets.front(), std::nullopt));
        item->setIndentationLevel(1);
        menu.addItem(std::move(item));
    } else if (targets.size() > 1) {
        // A network without a name still needs a title to be chosen from.
        std::string title = network.name().value_or(localizer_.localizedString("Untitled network"));
        auto networkItem = plat::MenuItem::make(title);
        networkItem->setIndentationLevel(1);
        auto networkMenu = submenu(std::move(title));
        for (const auto& target : targets) {
            networkMenu->addItem(targetItem(target, titleOf(*target, std::nullopt)));
        }
        networkItem->setSubmenu(std::move(networkMenu));
        menu.addItem(std::move(networkItem));
    }
}

// Every target row dispatches to targetChosen.
std::shared_ptr<plat::MenuItem> QLKTransporterManager::targetItem(
    const std::shared_ptr<ClientTarget>& target, std::string title) {
    return menuItemWithTitle(std::move(title), &QLKTransporterManager::targetChosen, target);
}

// The title is, in order, a non-empty preferred text, the target's non-empty name, or the
// localized "Untitled target"; for example, preferred "" with name "Oslo" gives "Oslo".
std::string QLKTransporterManager::titleOf(const ClientTarget& target,
                                           const std::optional<std::string>& preferred) const {
    // An empty text would make an empty, yet selectable, row.
    if (preferred && !preferred->empty()) {
        return *preferred;
    }
    if (auto name = target.name(); name && !name->empty()) {
        return std::move(*name);
    }
    return localizer_.localizedString("Untitled target");
}

// Logs and does nothing when the item has no target, or when the target is invalid or has no
// network; returns quietly when there is no core data manager.
void QLKTransporterManager::targetChosen(plat::MenuItem& sender) {
    const auto target = sender.representedObjectAs<ClientTarget>();
    if (!target) {
        QLKLogger::logOfType(QLKLogger::kError, kClassName,
                             "Target was nil, when selected from Transporter");
        return;
    }
    if (coreDataManager_ == nullptr) {
        return;
    }
    // A record deleted or left behind by a restarted store is as good as gone.
    auto network = target->isValid() ? target->network() : nullptr;
    if (!network) {
        const std::string name = target->name().value_or(std::string{});
        const std::string id = target->targetID().value_or(std::string{});
        QLKLogger::logOfType(QLKLogger::kError, kClassName,
                             "Network was nil, in Target name: " + name + " Target id: " + id +
                                 " Name: " + name + " when selected from Transporter");
        return;
    }
    coreDataManager_->setCurrentNetwork(network.get());
    coreDataManager_->setCurrentTarget(target.get());
    // This manager's own observer receives the post, so the menu is rebuilt with the chosen target
    // ticked.
    center_.post(kVeltTransporterSettingsChanged, this);
}

}  // namespace velt
