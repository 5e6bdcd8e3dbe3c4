// Building the region menu (the view model's grouping of the first network's targets, then the
// transporter manager's menu) for 5,000 targets in a real store, beside a plain version of the
// same work: the targets' texts in plain structs, std::sort and std::map, the same locale-aware
// comparisons, the menu as a plain tree. Before timing, both menus must be the same tree (titles,
// indentation, states, enabled flags, separators, each item's target). Prints the medians with
// their spread, the ratio with the spread of the per-round ratios, and whether the system builds
// the menu in under 10 ms.
//
// Then the first menu of a run, which is what a person waits for when the menu is first shown:
// a new manager opening and reading the store and the menu built from it, beside SQLite reading
// the same rows and the plain menu built from them; the same trees are checked first. Goals:
// under 10 ms at 5,000 targets, under 100 ms at 50,000. Exits non-zero when a goal is missed.

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "bench/spread.h"
#include "plat/menu.h"
#include "plat/notification_center.h"
#include "plat/string_compare.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKClientModel.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKNetworkViewModel.h"
#include "qlnkit/QLKTransporterManager.h"

namespace {

using Clock = std::chrono::steady_clock;
using Text = std::optional<std::string>;

// Public and private counts add up to the 5,000 targets the goals name; firstMenu later asks
// deviceJSON for a larger public count instead.
constexpr int kPublicTargets = 4990;
constexpr int kPrivateTargets = 10;
// Round 0 runs the system first and round 1 the baseline first, so over 41 rounds the system goes
// first 21 times.
constexpr int kRounds = 41;
constexpr int kFirstMenuRounds = 15;

// The device as the service describes it. The first network holds a deterministic mix: six
// continents, sixty countries (every fourth grouped by region), cities repeated across targets,
// some targets without a location, one fastest target; every other target has its OpenVPN
// endpoint, stored with it: the store reads endpoints only when they are used, which the menu
// never does.
plat::Value::Dict deviceJSON(int publicTargets = kPublicTargets) {
    // A country's continent is its number modulo 6, so each country always lands in the same
    // continent and every continent gets ten of the sixty countries.
    const char* continents[] = {"Europe",        "Asia",   "North America",
                                "South America", "Africa", "Oceania"};
    std::uint32_t seed = 12345;
    // A linear congruential step that wraps modulo 2^32 through unsigned arithmetic. Starting from
    // a fixed seed, every call of deviceJSON makes the same targets in the same order.
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // Drops the lowest 8 bits and keeps the next 24 bits of the state.
        return (seed >> 8) & 0xffffff;
    };
    std::string text = R"({"device_id":"bench-device","networks":[)"
                       R"({"network_id":"n-public","name":"Quillon","targets":[)";
    for (int i = 0; i < publicTargets; ++i) {
        text += (i ? ",{" : "{");
        text += R"("target_id":"t)" + std::to_string(i) + R"(",)";
        // Target 1234 has only a name: no endpoint and no location. It becomes the fastest target,
        // so it exists only when publicTargets is above 1234.
        if (i == 1234) {
            text += R"("name":"Fastest Available"})";
            continue;
        }
        const int country = int(next() % 60);
        const int city = int(next() % 40);
        // Countries whose number is a multiple of 7 (0, 7, 14, …) get a non-ASCII letter appended,
        // so the locale-aware comparisons have something to act on.
        const std::string countryName =
            "Country " + std::to_string(country) + (country % 7 ? "" : " \u00fc");
        const std::string cityName = "City " + std::to_string(country) + "-" + std::to_string(city);
        text += R"("name":")" + countryName + " - " + cityName + " #" + std::to_string(i) + "\"";
        text +=
            R"(,"openvpn":[{"fqdn":"vpn-)" + std::to_string(i) +
            R"(.quillon.example","proto":"udp","port":1194,"cipher":"AES-256-GCM","digest":"SHA256"}])";
        // About one target in fifty gets no location and ends up among the spare targets. Since
        // next() is called whether or not a location is written, the sequence of values stays the
        // same.
        if (next() % 50 != 0) {
            text += R"(,"location":{"continent":")" + std::string(continents[country % 6]) +
                    R"(","country":")" + countryName + R"(","city":")" + cityName + "\"";
            // Only countries whose number is a multiple of 4 get a region. It is the city number
            // modulo 5, so such a country has at most five regions, and the region names are
            // shared across countries.
            if (country % 4 == 0) {
                text += R"(,"region":"Region )" + std::to_string(city % 5) + "\"";
            }
            text += "}";
        }
        text += "}";
    }
    // The second network has ten targets with names only. Its presence makes networks.size() > 1,
    // which turns on the private section and the indentation of spare items.
    text += R"(]},{"network_id":"n-office","name":"Office","targets":[)";
    for (int i = 0; i < kPrivateTargets; ++i) {
        text += (i ? "," : "");
        text += R"({"target_id":"p)" + std::to_string(i) + R"(","name":"Office )" +
                std::to_string(i) + R"("})";
    }
    text += "]}]}";
    std::string error;
    // Builds the whole document as one string and parses it once. Any parse failure, or a result
    // that is not a dictionary, ends the program.
    auto value = plat::fromJson(text, &error);
    if (!value || !value->asDict()) {
        std::fprintf(stderr, "bad device JSON: %s\n", error.c_str());
        std::exit(1);
    }
    return std::move(*value->asDict());
}

// The menu as a plain tree, the form both sides are compared in.
struct Item {
    // Both sides are turned into this shape, and the defaulted equality compares every field,
    // including the children, at every depth.
    bool separator = false;
    std::string title;
    int indentation = 0;
    bool enabled = true;
    bool on = false;
    std::string targetID;
    std::vector<Item> children;
    bool operator==(const Item&) const = default;
};

// Walks the menu depth first and keeps the order of its items. Headers and separators hold no
// target, so their targetID stays empty, as does that of a target that has no ID.
std::vector<Item> plainTree(const plat::Menu& menu) {
    std::vector<Item> items;
    for (const auto& source : menu.items()) {
        Item item;
        item.separator = source->isSeparatorItem();
        item.title = source->title();
        item.indentation = source->indentationLevel();
        item.enabled = source->isEnabled();
        item.on = source->state() == plat::ControlState::on;
        if (auto held = source->representedObjectAs<velt::ClientTarget>()) {
            item.targetID = held->targetID().value_or("");
        }
        if (source->hasSubmenu()) {
            item.children = plainTree(*source->submenu());
        }
        items.push_back(std::move(item));
    }
    return items;
}

// Counts every node at every depth. Example: two top-level items, one of which has three children,
// give 5.
std::size_t countItems(const std::vector<Item>& items) {
    std::size_t n = items.size();
    for (const auto& item : items) {
        n += countItems(item.children);
    }
    return n;
}

// ---- The baseline: the same grouping and menu over plain structs. ----

struct Row {
    std::string id;
    Text name, city, continent, country, region;
};

struct PlainNetwork {
    Text name;
    std::vector<Row> targets;
};

// An absent text sorts before any present one, and two absent texts count as equal. So (none, "a")
// gives true, and ("a", none) and (none, none) give false, which is a strict weak order the stable
// sorts can rely on.
bool lessText(const Text& a, const Text& b) {
    if (!a || !b) {
        return !a && b;
    }
    return *a < *b;
}

// When the locale comparison calls two strings equal, plain byte order decides. Distinct names
// therefore always get a definite order, and the result does not depend on where they started.
bool localizedLess(const std::string& a, const std::string& b) {
    const int order = plat::localizedCaseInsensitiveCompare(a, b);
    return order != 0 ? order < 0 : a < b;
}

// The set has already removed duplicates; this only puts the names into locale order, the form the
// view model's name lists are compared in.
std::vector<std::string> sortedNames(const std::set<std::string>& names) {
    std::vector<std::string> sorted(names.begin(), names.end());
    std::sort(sorted.begin(), sorted.end(), localizedLess);
    return sorted;
}

// The menu, and the sorted names the view model also keeps.
struct Built {
    std::vector<Item> menu;
    std::vector<std::string> countries, cities, regions;
};

// Expects at least one network, because front() is used. Only the first network is grouped; the
// others make up the private section.
Built baselineMenu(const std::vector<PlainNetwork>& networks, const std::string& currentID) {
    const auto& rows = networks.front().targets;
    const Row* fastest = nullptr;
    for (const auto& row : rows) {
        // The first target in store order whose name contains the phrase, ignoring case and
        // diacritics, is the fastest one. It is left out of the grouping.
        if (row.name && plat::containsIgnoringCaseAndDiacritics(*row.name, "Fastest Available")) {
            fastest = &row;
            break;
        }
    }
    std::vector<const Row*> sorted;
    for (const auto& row : rows) {
        sorted.push_back(&row);
    }
    // Sorting by name, stably, sets the order that decides which row of a country is seen first
    // and the order within each list.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Row* a, const Row* b) { return lessText(a->name, b->name); });

    using List = std::vector<const Row*>;
    // Continent, then country, then either a flat list of targets shown by city or a map from
    // region to targets. Which of the two forms a country gets is set by the first row of that
    // country, in name order.
    std::map<std::string, std::map<std::string, std::variant<List, std::map<std::string, List>>>>
        grouped;
    List spare;
    std::set<std::string> countryNames, cityNames, regionNames;
    for (const Row* row : sorted) {
        if (row == fastest) {
            continue;
        }
        // The country name is recorded before the row's form is checked, so a country can be
        // listed in countryNames even when its row ends up spare.
        if (!row->continent || !row->country) {
            spare.push_back(row);
            continue;
        }
        countryNames.insert(*row->country);
        // Calling operator[] creates the continent entry even when this row goes on to be spare.
        // This is how a continent with no countries can arise, which the loop below skips.
        auto& countries = grouped[*row->continent];
        auto entry = countries.find(*row->country);
        if (entry == countries.end()) {
            if (row->region) {
                countries[*row->country] = std::map<std::string, List>{{*row->region, {row}}};
                regionNames.insert(*row->region);
            } else if (row->city) {
                countries[*row->country] = List{row};
                cityNames.insert(*row->city);
            } else {
                spare.push_back(row);
            }
        } else if (auto* list = std::get_if<List>(&entry->second)) {
            if (row->city) {
                list->push_back(row);
                cityNames.insert(*row->city);
            } else {
                spare.push_back(row);
            }
        } else if (row->region) {
            std::get<1>(entry->second)[*row->region].push_back(row);
            regionNames.insert(*row->region);
        } else {
            spare.push_back(row);
        }
    }
    // Spare rows are sorted by city; those with no city come first, and rows with the same city
    // keep their name order.
    std::stable_sort(spare.begin(), spare.end(),
                     [](const Row* a, const Row* b) { return lessText(a->city, b->city); });

    // A target leaf is switched on only when its ID matches the current target's ID.
    auto item = [&](const Row* row, std::string title, int indentation) {
        Item out;
        out.title = std::move(title);
        out.indentation = indentation;
        out.on = row->id == currentID;
        out.targetID = row->id;
        return out;
    };
    auto disabled = [](std::string title) {
        Item out;
        out.title = std::move(title);
        out.enabled = false;
        return out;
    };
    // Separators are disabled items, to match what plainTree reads from the real menu.
    Item separator;
    separator.separator = true;
    separator.enabled = false;

    // The name lists are taken from the sets before the menu is built. They are what gets checked
    // against the view model's countriesNames, citiesNames and regionsNames.
    Built built{{}, sortedNames(countryNames), sortedNames(cityNames), sortedNames(regionNames)};
    std::vector<Item>& menu = built.menu;
    // The current target is searched in every network, not only the first. If an ID appears more
    // than once, the last match wins.
    const Row* current = nullptr;
    for (const auto& network : networks) {
        for (const auto& row : network.targets) {
            if (row.id == currentID) {
                current = &row;
            }
        }
    }
    menu.push_back(disabled("Selected: " + (current ? current->name.value_or("Untitled target")
                                                    : std::string("None"))));
    menu.push_back(separator);
    // When there is a fastest target, it gets its own "Public" header and a separator, ahead of
    // the second "Public" header that follows.
    if (fastest) {
        menu.push_back(disabled("Public"));
        menu.push_back(item(fastest, *fastest->name, 1));
        menu.push_back(separator);
    }
    menu.push_back(disabled("Public"));

    std::vector<std::string> continents;
    for (const auto& entry : grouped) {
        continents.push_back(entry.first);
    }
    // The map's keys come in byte order and are put back into locale order here.
    std::stable_sort(continents.begin(), continents.end(), localizedLess);
    // Looks the country up in every continent. A flat list is returned as it stands, unsorted,
    // unless a region map has already been seen. Region maps have all their lists joined, sorted
    // by city, and then any target whose name contains the phrase (case-sensitively) is moved to
    // the front, with order otherwise kept.
    auto targetsOf = [&](const std::string& country) {
        List out;
        bool byRegion = false;
        for (const auto& [continent, countries] : grouped) {
            auto entry = countries.find(country);
            if (entry == countries.end()) {
                continue;
            }
            if (const auto* list = std::get_if<List>(&entry->second)) {
                if (!byRegion) {
                    return *list;
                }
                continue;
            }
            byRegion = true;
            for (const auto& [region, list] : std::get<1>(entry->second)) {
                out.insert(out.end(), list.begin(), list.end());
            }
        }
        std::stable_sort(out.begin(), out.end(),
                         [](const Row* a, const Row* b) { return lessText(a->city, b->city); });
        std::stable_partition(out.begin(), out.end(), [](const Row* row) {
            return row->name && row->name->find("Fastest Available") != std::string::npos;
        });
        return out;
    };
    for (const auto& continent : continents) {
        std::vector<std::string> countries;
        for (const auto& entry : grouped[continent]) {
            countries.push_back(entry.first);
        }
        std::stable_sort(countries.begin(), countries.end(), localizedLess);
        // Skips a continent that was created only by spare rows and so has no countries.
        if (countries.empty()) {
            continue;
        }
        const List first = targetsOf(countries.front());
        // A continent with one country that has one target collapses into a single leaf titled
        // with the continent's name.
        if (countries.size() == 1 && first.size() == 1) {
            menu.push_back(item(first.front(), continent, 1));
            continue;
        }
        Item continentItem;
        continentItem.title = continent;
        continentItem.indentation = 1;
        for (const auto& country : countries) {
            const List targets = targetsOf(country);
            // A country with only one target becomes a leaf titled with the country's name instead
            // of a submenu.
            if (targets.size() == 1) {
                continentItem.children.push_back(item(targets.front(), country, 0));
                continue;
            }
            Item countryItem;
            countryItem.title = country;
            for (const Row* row : targets) {
                // A leaf under a country is titled with the city when there is one, otherwise with
                // the target's name, otherwise "Untitled target".
                countryItem.children.push_back(
                    item(row, row->city ? *row->city : row->name.value_or("Untitled target"), 0));
            }
            continentItem.children.push_back(std::move(countryItem));
        }
        menu.push_back(std::move(continentItem));
    }
    for (const Row* row : spare) {
        // The bool becomes indentation 1 when private networks exist and 0 otherwise.
        menu.push_back(item(row, row->name.value_or("Untitled target"), networks.size() > 1));
    }
    // This separator is added whether or not a private section follows.
    menu.push_back(separator);
    if (networks.size() > 1) {
        menu.push_back(disabled("Private"));
        for (std::size_t i = 1; i < networks.size(); ++i) {
            const auto& targets = networks[i].targets;
            // A private network with one target shows that target directly; an empty network adds
            // nothing, though the "Private" header stays.
            if (targets.size() == 1) {
                menu.push_back(
                    item(&targets.front(), targets.front().name.value_or("Untitled target"), 1));
            } else if (targets.size() > 1) {
                Item networkItem;
                networkItem.title = networks[i].name.value_or("Untitled network");
                networkItem.indentation = 1;
                for (const auto& row : targets) {
                    networkItem.children.push_back(
                        item(&row, row.name.value_or("Untitled target"), 0));
                }
                menu.push_back(std::move(networkItem));
            }
        }
    }
    return built;
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Timings {
    std::vector<double> systemMs, baselineMs, ratios;
};

// Rounds of both sides, alternating which goes first; `untimed` runs after each side, outside
// the timing.
template <class System, class Baseline, class Untimed>
Timings alternate(int rounds, System& system, Baseline& baseline, const Untimed& untimed) {
    // Each round times both sides once. Which side starts alternates with the round's parity, so
    // whichever runs first does not always have the same advantage. The per-round ratio is system
    // time over baseline time.
    Timings timings;
    for (int round = 0; round < rounds; ++round) {
        double s = 0, b = 0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool systemTurn = (round + turn) % 2 == 0;
            const auto start = Clock::now();
            if (systemTurn) {
                system();
                s = msSince(start);
            } else {
                baseline();
                b = msSince(start);
            }
            // Runs after each side's time is taken, so releasing what a side made is never timed.
            untimed();
        }
        timings.systemMs.push_back(s);
        timings.baselineMs.push_back(b);
        timings.ratios.push_back(s / b);
    }
    return timings;
}

// The store's rows as the plain side reads them: each network with its targets in order.
std::vector<PlainNetwork> readPlain(const std::string& path) {
    std::vector<PlainNetwork> networks;
    sqlite3* db = nullptr;
    // If the file cannot be opened, the program ends.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(1);
    }
    // SQL NULL becomes an absent text. The length comes from sqlite3_column_bytes rather than from
    // looking for a terminating zero.
    auto text = [](sqlite3_stmt* statement, int column) -> Text {
        if (sqlite3_column_type(statement, column) == SQLITE_NULL) {
            return std::nullopt;
        }
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                           static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    };
    // Maps a network's primary key to its index in the result, in the device order the first query
    // returns.
    std::map<std::int64_t, std::size_t> byKey;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT pk, name FROM Network ORDER BY device_ord", -1, &statement,
                       nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        byKey[sqlite3_column_int64(statement, 0)] = networks.size();
        networks.push_back({text(statement, 1), {}});
    }
    sqlite3_finalize(statement);
    sqlite3_prepare_v2(db,
                       "SELECT network_pk, targetID, name, city, continent, country, region "
                       "FROM Target ORDER BY network_pk, network_ord",
                       -1, &statement, nullptr);
    // Because the rows are ordered by network and then by position, each network's targets are
    // appended in stored order. A row whose network_pk matches no network is dropped, and a NULL
    // targetID becomes "".
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto owner = byKey.find(sqlite3_column_int64(statement, 0));
        if (owner != byKey.end()) {
            networks[owner->second].targets.push_back(
                {text(statement, 1).value_or(""), text(statement, 2), text(statement, 3),
                 text(statement, 4), text(statement, 5), text(statement, 6)});
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return networks;
}

// The first region menu of a run: the store opened and read by a new manager, then the menu
// built (no view model stored yet, as before the first device refresh), beside the plain side
// reading the same file with SQLite and building the same menu. What the application left
// (the manager, the menu) is released outside the timing: it keeps them for its run. Returns
// whether the median is under `goalMs`.
bool firstMenu(const std::string& folder, int publicTargets, double goalMs) {
    // Each size gets its own folder, set as XDG_DATA_HOME before the writer and the timed managers
    // are made, so the two sizes never read each other's store.
    const std::string home = folder + "/first-" + std::to_string(publicTargets);
    std::filesystem::create_directories(home);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    plat::UserDefaults defaults(std::nullopt);
    plat::NotificationCenter center;
    const velt::QLKCoreDataManager::Dependencies dependencies{&defaults, &center, nullptr, nullptr};
    std::string currentID;
    {
        velt::QLKCoreDataManager writer(dependencies);
        auto device = velt::ClientDevice::createOrUpdateDeviceFromJSON(
            deviceJSON(publicTargets), writer.managedObjectContext());
        // A true result from saveContext is treated as a failure, just like a missing device.
        if (!device || writer.saveContext()) {
            std::fprintf(stderr, "could not store the device\n");
            std::exit(1);
        }
        currentID = writer.currentTarget()->targetID().value_or("");
    }
    const std::string path = velt::QLKCoreDataManager::storePath();

    // Holds what the system side makes, so that its destruction falls inside release rather than
    // inside the timed call.
    struct Kept {
        std::unique_ptr<velt::QLKCoreDataManager> manager;
        std::shared_ptr<velt::QLKTransporterManager> transporter;
    } kept;
    Built baselineResult;
    auto system = [&] {
        // Every timed call makes a new manager, so each one includes opening and reading the
        // store.
        kept.manager = std::make_unique<velt::QLKCoreDataManager>(dependencies);
        kept.transporter =
            velt::QLKTransporterManager::initWithCoreDataManager(kept.manager.get(), center);
        kept.transporter->refresh();
    };
    auto baseline = [&] { baselineResult = baselineMenu(readPlain(path), currentID); };
    auto release = [&] {
        kept = {};
        baselineResult = {};
    };

    // One untimed run of each side provides the trees to compare, and release then clears them so
    // the timed rounds start from nothing kept.
    system();
    baseline();
    const auto systemTree = plainTree(*kept.transporter->transporterMenu());
    if (systemTree != baselineResult.menu) {
        std::fprintf(stderr, "first menu: the system's and the baseline's differ (%zu and %zu)\n",
                     countItems(systemTree), countItems(baselineResult.menu));
        std::exit(1);
    }
    const std::size_t items = countItems(systemTree);
    release();

    const auto [systemMs, baselineMs, ratios] =
        alternate(kFirstMenuRounds, system, baseline, release);
    const auto systemSpread = bench::spreadOf(systemMs);
    std::printf("first menu, %d targets (%zu items, the same in both):\n",
                publicTargets + kPrivateTargets, items);
    std::printf("  system (store open + menu): ms %s\n", bench::describe(systemSpread, 2).c_str());
    std::printf("  baseline (SQLite + plain):  ms %s\n",
                bench::describe(bench::spreadOf(baselineMs), 2).c_str());
    std::printf("  ratio system/baseline:      %s\n",
                bench::describe(bench::spreadOf(ratios), 2).c_str());
    // The goal requires a median strictly below goalMs.
    const bool met = systemSpread.median < goalMs;
    std::printf("  goal: the first menu in under %.0f ms (median): %s\n", goalMs,
                met ? "met" : "NOT met");
    return met;
}

}  // namespace

int main() {
    // mkdtemp replaces the Xs in place, so folder holds the real path once it succeeds.
    char folder[] = "/tmp/bench-region-menu-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    ::setenv("XDG_DATA_HOME", folder, 1);
    int status = 0;
    {
        plat::UserDefaults defaults(std::nullopt);
        plat::NotificationCenter center;
        velt::QLKCoreDataManager manager({&defaults, &center, nullptr, nullptr});
        auto device = velt::ClientDevice::createOrUpdateDeviceFromJSON(
            deviceJSON(), manager.managedObjectContext());
        if (!device || manager.saveContext()) {
            std::fprintf(stderr, "could not store the device\n");
            return 1;
        }
        auto transporter = velt::QLKTransporterManager::initWithCoreDataManager(&manager, center);
        const std::string currentID = manager.currentTarget()->targetID().value_or("");

        // The plain side copies the same targets out of the objects already in memory, so its time
        // covers only grouping and building, with no reading.
        std::vector<PlainNetwork> plain;
        for (const auto& network : device->networks()) {
            PlainNetwork copy{network->name(), {}};
            for (const auto& target : network->targets()) {
                copy.targets.push_back({target->targetID().value_or(""), target->name(),
                                        target->city(), target->continent(), target->country(),
                                        target->region()});
            }
            plain.push_back(std::move(copy));
        }

        std::vector<double> groupingMs;
        // Only the view-model step goes into groupingMs. The check run before the rounds adds one
        // entry too, so it holds one more value than systemMs.
        auto system = [&] {
            const auto start = Clock::now();
            // Storing a new view model each time makes the refresh that follows group the targets
            // again, rather than reuse an earlier result.
            manager.setQuillonNetworkViewModel(
                velt::QLKNetworkViewModel::initWithNetwork(device->firstNetwork()));
            groupingMs.push_back(msSince(start));
            transporter->refresh();
        };
        Built baselineResult;
        auto baseline = [&] { baselineResult = baselineMenu(plain, currentID); };

        system();
        baseline();
        const auto systemTree = plainTree(*transporter->transporterMenu());
        const auto viewModel = manager.quillonNetworkViewModel();
        if (systemTree != baselineResult.menu) {
            std::fprintf(stderr,
                         "the system's menu and the baseline's differ (%zu and %zu items)\n",
                         countItems(systemTree), countItems(baselineResult.menu));
            return 1;
        }
        // Besides the trees, the sorted country, city and region lists must match those the
        // baseline collected.
        if (viewModel->countriesNames() != baselineResult.countries ||
            viewModel->citiesNames() != baselineResult.cities ||
            viewModel->regionsNames() != baselineResult.regions) {
            std::fprintf(stderr, "the view model's name lists and the baseline's differ\n");
            return 1;
        }
        std::printf(
            "region menu: %d targets, %zu menu items, %zu countries, %zu cities, %zu regions, "
            "the same in both\n",
            kPublicTargets + kPrivateTargets, countItems(systemTree),
            baselineResult.countries.size(), baselineResult.cities.size(),
            baselineResult.regions.size());

        // The baseline result is overwritten each round, so nothing needs releasing between turns.
        const auto [systemMs, baselineMs, ratios] = alternate(kRounds, system, baseline, [] {});
        const auto systemSpread = bench::spreadOf(systemMs);
        const auto baselineSpread = bench::spreadOf(baselineMs);
        std::printf("system (view model + menu):   ms %s\n",
                    bench::describe(systemSpread, 2).c_str());
        std::printf("  of which the view model:    ms %s\n",
                    bench::describe(bench::spreadOf(groupingMs), 2).c_str());
        std::printf("baseline (plain structs):     ms %s\n",
                    bench::describe(baselineSpread, 2).c_str());
        std::printf("ratio system/baseline:        %s\n",
                    bench::describe(bench::spreadOf(ratios), 2).c_str());
        // Passing here does not end the run: the two first-menu checks still run and can set
        // status to 1.
        const bool met = systemSpread.median < 10.0;
        std::printf("goal: the menu for 5,000 targets in under 10 ms (median): %s\n",
                    met ? "met" : "NOT met");
        status = met ? 0 : 1;
    }
    // The first menu as a person meets it, at the service's size and at ten times that.
    if (!firstMenu(folder, kPublicTargets, 10.0)) {
        status = 1;
    }
    // 10 × 4990 + 100 gives 50,000 public targets, 50,010 with the private ones, measured against
    // the 100 ms goal.
    if (!firstMenu(folder, 10 * kPublicTargets + 100, 100.0)) {
        status = 1;
    }
    std::filesystem::remove_all(folder);
    return status;
}
