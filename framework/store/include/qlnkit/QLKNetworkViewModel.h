#pragma once
// The region picture of one network: its targets grouped by continent, country and then city or
// region, with the service's "Fastest Available" target picked out. The region menu is built from
// it. Made by the store manager after each device refresh; main thread only.
//
// Every target that is not the fastest one is either grouped or spare, so the menu can offer all
// of them: a target the grouping cannot place (no continent or country; the first of its country
// with neither region nor city; one without a city in a country grouped by city, or without a
// region in a country grouped by region) is spare.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velt {

class ClientNetwork;
class ClientTarget;

class QLKNetworkViewModel {
  public:
    using Targets = std::vector<std::shared_ptr<ClientTarget>>;
    // Region name to its targets.
    using Regions = std::map<std::string, Targets, std::less<>>;
    // A country grouped by city (its targets in name order) or by region.
    using CountryEntry = std::variant<Targets, Regions>;
    using Countries = std::map<std::string, CountryEntry, std::less<>>;
    using Continents = std::map<std::string, Countries, std::less<>>;

    // Groups the network's targets in their stored order.
    static std::shared_ptr<QLKNetworkViewModel> initWithNetwork(
        std::shared_ptr<ClientNetwork> network);
    explicit QLKNetworkViewModel(std::shared_ptr<ClientNetwork> network);

    // Recomputes every property from `targets`.
    void updateWithTargets(const Targets& targets);

    // The country names of a continent in localized case-insensitive order; nullopt for a
    // continent that is not present.
    std::optional<std::vector<std::string>> countriesFromContinent(
        std::string_view continent) const;
    // A country's targets: grouped by city, its list as stored; grouped by region, the targets of
    // all its regions in every continent that lists it, by city, with every target whose name
    // contains "Fastest Available" (case-sensitive) first. Empty for an unknown country.
    Targets citiesFromCountry(std::string_view country) const;
    // The region names of the first continent that groups the country by region, in localized
    // case-insensitive order; nullopt otherwise.
    std::optional<std::vector<std::string>> regionsFromCountry(std::string_view country) const;
    // The targets of the first region of that name in a country grouped by region.
    std::optional<Targets> citiesFromRegion(std::string_view region) const;

    // The first target whose name contains "Fastest Available", ignoring case and diacritics.
    const std::shared_ptr<ClientTarget>& fastestAvailable() const { return fastestAvailable_; }
    // The network the model was made for (nullptr for a device without networks).
    const std::shared_ptr<ClientNetwork>& quillonNetwork() const { return quillonNetwork_; }
    const std::shared_ptr<ClientNetwork>& network() const { return quillonNetwork_; }
    // By name, the fastest target first when there are at least two.
    const Targets& targets() const { return targets_; }
    // Targets the grouping could not place (not the fastest one), by city.
    const Targets& spareTargets() const { return spareTargets_; }
    const std::vector<std::string>& continentsNames() const { return continentsNames_; }
    const std::vector<std::string>& countriesNames() const { return countriesNames_; }
    const std::vector<std::string>& citiesNames() const { return citiesNames_; }
    const std::vector<std::string>& regionsNames() const { return regionsNames_; }
    const Continents& organizedTargets() const { return organizedTargets_; }

  private:
    std::shared_ptr<ClientTarget> fastestAvailable_;
    std::shared_ptr<ClientNetwork> quillonNetwork_;
    Targets targets_;
    Targets spareTargets_;
    std::vector<std::string> continentsNames_;
    std::vector<std::string> countriesNames_;
    std::vector<std::string> citiesNames_;
    std::vector<std::string> regionsNames_;
    Continents organizedTargets_;
};

}  // namespace velt
