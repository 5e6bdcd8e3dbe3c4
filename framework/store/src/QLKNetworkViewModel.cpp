/*
 * Groups a network's targets for a region menu by continent, then country, then either regions or
 * a flat city list. A "Fastest Available" target is held apart, and targets that fit no group are
 * kept as spare. updateWithTargets reads each target's texts once, sorts by name, picks out the
 * fastest target, walks the sorted rows into the nested maps and fills the sorted name lists. The
 * query methods read the resulting organizedTargets_ for countries of a continent, regions of a
 * country, targets of a region, and a country's targets ordered by city.
 */
#include "qlnkit/QLKNetworkViewModel.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "client_model_schema.h"
#include "plat/string_compare.h"
#include "qlnkit/QLKClientModel.h"

namespace velt {
namespace {

using namespace client_model;

// Matched ignoring case and diacritics when the fastest target is picked, but exactly in
// citiesFromCountry.
constexpr std::string_view kFastestAvailable = "Fastest Available";

// A record's text where it is stored (nullptr when unset): the grouping reads every text of
// every target, many times over while sorting, and a copy of each would cost more than the
// grouping itself for a large network.
using Text = std::optional<std::string_view>;

Text textOf(const ClientTarget& target, TargetAttribute attribute) {
    // The view points into the record's own storage, so it stays valid only while the record is
    // unchanged.
    return target.text(attribute);
}

// A place name (city, continent, country, region) that is empty is no place: it would title an
// empty row of the menu.
Text placeOf(const ClientTarget& target, TargetAttribute attribute) {
    const Text text = target.text(attribute);
    return text && !text->empty() ? text : std::nullopt;
}

// A missing text sorts before every text; texts compare by code point.
bool plainLess(Text a, Text b) {
    if (!a || !b) {
        // For example, (nullopt, "a") gives true, ("a", nullopt) gives false, and two missing
        // texts are equal.
        return !a && b;
    }
    return *a < *b;
}

std::vector<std::string> localizedSorted(const std::unordered_set<std::string_view>& names) {
    // The views are copied into owned strings, because the sorted names outlive this pass.
    std::vector<std::string> sorted(names.begin(), names.end());
    plat::sortLocalizedCaseInsensitive(sorted);
    return sorted;
}

template <typename Map>
std::vector<std::string> localizedSortedKeys(const Map& map) {
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (const auto& entry : map) {
        keys.push_back(entry.first);
    }
    plat::sortLocalizedCaseInsensitive(keys);
    return keys;
}

}  // namespace

std::shared_ptr<QLKNetworkViewModel> QLKNetworkViewModel::initWithNetwork(
    std::shared_ptr<ClientNetwork> network) {
    return std::make_shared<QLKNetworkViewModel>(std::move(network));
}

QLKNetworkViewModel::QLKNetworkViewModel(std::shared_ptr<ClientNetwork> network)
    : quillonNetwork_(std::move(network)) {
    // A null network leaves every list and map empty.
    if (quillonNetwork_) {
        updateWithTargets(quillonNetwork_->targets());
    }
}

void QLKNetworkViewModel::updateWithTargets(const Targets& given) {
    // Each record's texts looked up once: the sorts and the walk below read them many times.
    // The records are not changed meanwhile, so the texts stay where they are.
    struct Row {
        std::shared_ptr<ClientTarget> target;
        Text name, city, continent, country, region;
    };
    std::vector<Row> rows;
    rows.reserve(given.size());
    for (const auto& target : given) {
        // Null entries of the given list are skipped.
        if (target) {
            rows.push_back({target, textOf(*target, kTargetName), placeOf(*target, kTargetCity),
                            placeOf(*target, kTargetContinent), placeOf(*target, kTargetCountry),
                            placeOf(*target, kTargetRegion)});
        }
    }

    std::shared_ptr<ClientTarget> fastest;
    for (const auto& row : rows) {
        // The first target in the given order whose name contains the phrase becomes the fastest;
        // this happens before any sorting.
        if (row.name && plat::containsIgnoringCaseAndDiacritics(*row.name, kFastestAvailable)) {
            fastest = row.target;
            break;
        }
    }
    // The rows stay put; their order is sorted through pointers, each beside its name so that
    // a comparison reads no row.
    std::vector<std::pair<Text, const Row*>> byName;
    byName.reserve(rows.size());
    for (const auto& row : rows) {
        byName.emplace_back(row.name, &row);
    }
    // The stable sort keeps targets with equal names in their given order, and missing names come
    // first.
    std::stable_sort(byName.begin(), byName.end(),
                     [](const auto& a, const auto& b) { return plainLess(a.first, b.first); });
    std::vector<const Row*> sorted;
    sorted.reserve(byName.size());
    for (const auto& entry : byName) {
        sorted.push_back(entry.second);
    }
    if (fastest && sorted.size() >= 2) {
        auto at = std::find_if(sorted.begin(), sorted.end(),
                               [&](const Row* row) { return row->target == fastest; });
        // Rotating the fastest row to the front keeps every other row in name order: A, B, F, C
        // becomes F, A, B, C.
        std::rotate(sorted.begin(), at, at + 1);
    }

    Continents organized;
    std::vector<const Row*> spare;
    std::unordered_set<std::string_view> countries, cities, regions;
    for (const Row* rowPointer : sorted) {
        const Row& row = *rowPointer;
        // The fastest target appears only in targets_ and fastestAvailable_, never in a group.
        if (row.target == fastest) {
            continue;
        }
        // A target needs both a continent and a country to be grouped; otherwise it is spare.
        if (!row.continent || !row.country) {
            spare.push_back(&row);
            continue;
        }
        // The country is listed even when this target then ends up spare, so countriesNames_ can
        // name a country that has no entry under its continent.
        countries.emplace(*row.country);
        auto continent = organized.find(*row.continent);
        if (continent == organized.end()) {
            continent = organized.emplace(std::string(*row.continent), Countries{}).first;
        }
        Countries& continentEntry = continent->second;
        auto entry = continentEntry.find(*row.country);
        // The first target of a country, in name order, decides how the country is grouped;
        // later ones that do not fit that grouping are spare rather than lost.
        if (entry == continentEntry.end()) {
            // A region wins over a city. A first target with both makes its country grouped by
            // region, and its city is not added to cities.
            if (row.region) {
                continentEntry.emplace(std::string(*row.country),
                                       Regions{{std::string(*row.region), Targets{row.target}}});
                regions.emplace(*row.region);
            } else if (row.city) {
                continentEntry.emplace(std::string(*row.country), Targets{row.target});
                cities.emplace(*row.city);
            } else {
                spare.push_back(&row);
            }
        } else if (auto* byCity = std::get_if<Targets>(&entry->second)) {
            // A city-grouped country takes a later target only if it has a city; any region it has
            // is ignored.
            if (row.city) {
                byCity->push_back(row.target);
                cities.emplace(*row.city);
            } else {
                spare.push_back(&row);
            }
        } else if (row.region) {
            auto& byRegion = std::get<Regions>(entry->second);
            auto region = byRegion.find(*row.region);
            if (region == byRegion.end()) {
                region = byRegion.emplace(std::string(*row.region), Targets{}).first;
            }
            region->second.push_back(row.target);
            regions.emplace(*row.region);
        } else {
            spare.push_back(&row);
        }
    }
    // Spare targets end up sorted by city, missing cities first. Within an equal city they stay in
    // name order, because they were collected in that order.
    std::stable_sort(spare.begin(), spare.end(),
                     [](const Row* a, const Row* b) { return plainLess(a->city, b->city); });

    fastestAvailable_ = std::move(fastest);
    // Continent names come from the map keys, and country, city and region names from the sets, so
    // each name appears once.
    continentsNames_ = localizedSortedKeys(organized);
    countriesNames_ = localizedSorted(countries);
    citiesNames_ = localizedSorted(cities);
    regionsNames_ = localizedSorted(regions);
    organizedTargets_ = std::move(organized);
    spareTargets_.clear();
    for (const Row* row : spare) {
        spareTargets_.push_back(row->target);
    }
    targets_.clear();
    // targets_ holds every non-null target in name order, with the fastest one first.
    for (const Row* row : sorted) {
        targets_.push_back(row->target);
    }
}

std::optional<std::vector<std::string>> QLKNetworkViewModel::countriesFromContinent(
    std::string_view continent) const {
    // An unknown continent gives nullopt; a known one gives its country names, sorted.
    auto found = organizedTargets_.find(continent);
    if (found == organizedTargets_.end()) {
        return std::nullopt;
    }
    return localizedSortedKeys(found->second);
}

QLKNetworkViewModel::Targets QLKNetworkViewModel::citiesFromCountry(
    std::string_view country) const {
    Targets collected;
    bool byRegion = false;
    // The country is looked for under every continent. A city-grouped entry found before any
    // region-grouped one is returned as it is, in name order. Once a region-grouped entry is
    // found, city-grouped entries under later continents are skipped, and the targets of every
    // region are merged.
    for (const auto& [continent, countries] : organizedTargets_) {
        auto entry = countries.find(country);
        if (entry == countries.end()) {
            continue;
        }
        if (const auto* byCity = std::get_if<Targets>(&entry->second)) {
            if (!byRegion) {
                return *byCity;
            }
            continue;
        }
        byRegion = true;
        for (const auto& [region, targets] : std::get<Regions>(entry->second)) {
            collected.insert(collected.end(), targets.begin(), targets.end());
        }
    }
    // The merged region targets are ordered by city, missing cities first. Those whose name holds
    // the exact phrase are then moved to the front, keeping their city order.
    std::vector<std::pair<Text, std::shared_ptr<ClientTarget>>> byCity;
    byCity.reserve(collected.size());
    for (auto& target : collected) {
        byCity.emplace_back(textOf(*target, kTargetCity), std::move(target));
    }
    std::stable_sort(byCity.begin(), byCity.end(),
                     [](const auto& a, const auto& b) { return plainLess(a.first, b.first); });
    // Here the name must hold the text exactly (case counts).
    std::stable_partition(byCity.begin(), byCity.end(), [](const auto& entry) {
        const Text name = textOf(*entry.second, kTargetName);
        return name && name->find(kFastestAvailable) != std::string::npos;
    });
    collected.clear();
    for (auto& entry : byCity) {
        collected.push_back(std::move(entry.second));
    }
    // An unknown country gives an empty list.
    return collected;
}

std::optional<std::vector<std::string>> QLKNetworkViewModel::regionsFromCountry(
    std::string_view country) const {
    for (const auto& [continent, countries] : organizedTargets_) {
        auto entry = countries.find(country);
        if (entry != countries.end()) {
            // A country grouped by city, or not found, gives nullopt.
            if (const auto* regions = std::get_if<Regions>(&entry->second)) {
                return localizedSortedKeys(*regions);
            }
        }
    }
    return std::nullopt;
}

std::optional<QLKNetworkViewModel::Targets> QLKNetworkViewModel::citiesFromRegion(
    std::string_view region) const {
    // The first region of that name found under any country is returned; same-named regions of
    // other countries are not merged.
    for (const auto& [continent, countries] : organizedTargets_) {
        for (const auto& [country, entry] : countries) {
            if (const auto* regions = std::get_if<Regions>(&entry)) {
                auto found = regions->find(region);
                if (found != regions->end()) {
                    return found->second;
                }
            }
        }
    }
    return std::nullopt;
}

}  // namespace velt
