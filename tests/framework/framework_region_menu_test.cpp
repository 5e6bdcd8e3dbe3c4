// The region menu: the grouping of a network's targets and the menu built from a real store.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plat/menu.h"
#include "plat/notification_center.h"
#include "plat/user_defaults.h"
#include "plat/value.h"
#include "qlnkit/QLKClientModel.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKNetworkViewModel.h"
#include "qlnkit/QLKTransporterManager.h"
#include "testsupport/log_capture.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_name.h"

namespace {

using velt::ClientNetwork;
using velt::ClientTarget;
using velt::QLKNetworkViewModel;

using Text = std::optional<std::string>;

// name, city, continent, country, region
struct T {
    Text name, city, continent, country, region;
};

// Targets in a store-less context, in the order given.
class Records {
  public:
    Records() : context_(velt::qlkClientModel(), nullptr) {}

    // Inserts one network and one target per row into the shared context, keeping the rows' order
    // as the stored order. The stored order matters because the table expects a tie between
    // fastest-named targets to go to the earlier row.
    std::shared_ptr<ClientNetwork> network(const std::vector<T>& targets) {
        auto network = plat::ManagedObject::as<ClientNetwork>(
            context_.insert(ClientNetwork::kEntityName).get());
        std::vector<std::shared_ptr<ClientTarget>> records;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            auto target = plat::ManagedObject::as<ClientTarget>(
                context_.insert(ClientTarget::kEntityName).get());
            // Ids come from the row index, so the eighth row gets "t7". A nameless row then shows
            // as "<t7>" through label().
            std::string id = "t";
            id += std::to_string(i);
            target->setTargetID(id);
            target->setName(targets[i].name);
            target->setCity(targets[i].city);
            target->setContinent(targets[i].continent);
            target->setCountry(targets[i].country);
            target->setRegion(targets[i].region);
            records.push_back(target);
        }
        // Targets are attached in one call after every record exists, so the network sees them in
        // row order.
        network->setTargets(records);
        return network;
    }

  private:
    velt::QLKManagedObjectContext context_;
};

// Falls back from the name to "<id>" and then to "<?>". For example, a target with no name and id
// t7 gives "<t7>".
std::string label(const std::shared_ptr<ClientTarget>& target) {
    return target->name().value_or("<" + target->targetID().value_or("?") + ">");
}

// Joins the labels with a bare comma and no spaces, and an empty list gives "". The table's
// expected strings follow this format.
std::string labels(const QLKNetworkViewModel::Targets& targets) {
    std::string out;
    for (const auto& target : targets) {
        if (!out.empty()) {
            out += ',';
        }
        out += label(target);
    }
    return out;
}

// Uses the same comma format as labels() but over plain names, so an empty list also gives "".
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        out += (out.empty() ? "" : ",") + name;
    }
    return out;
}

// "Europe/CH[Basel,Zurich] Europe/US{East[..] West[..]}" in map order.
std::string organized(const QLKNetworkViewModel::Continents& continents) {
    // Continents are separated by a single space. Within a continent, each country is written as
    // "continent/country" and then either a bracketed list of targets or a braced list of regions.
    std::string out;
    for (const auto& [continent, countries] : continents) {
        // A continent with no countries still appears, as "continent/-", so an empty group shows
        // up in the output rather than disappearing. The country loop below then adds nothing for
        // it.
        if (countries.empty()) {
            out += (out.empty() ? "" : " ") + continent + "/-";
        }
        for (const auto& [country, entry] : countries) {
            if (!out.empty()) {
                out += ' ';
            }
            out += continent + "/" + country;
            // A country entry holds one of two forms: a plain target list (grouped by city) or a
            // map of regions. The form decides whether brackets or braces are written.
            if (const auto* byCity = std::get_if<QLKNetworkViewModel::Targets>(&entry)) {
                out += '[';
                out += labels(*byCity);
                out += ']';
            } else {
                out += "{";
                // Separates the regions inside the braces by a space, with none before the first.
                // For example: "{East[US East 1,US East 2] West[US West]}".
                bool first = true;
                for (const auto& [region, targets] :
                     std::get<QLKNetworkViewModel::Regions>(entry)) {
                    out += (first ? "" : " ") + region + "[" + labels(targets) + "]";
                    first = false;
                }
                out += "}";
            }
        }
    }
    return out;
}

// Every target of the network is the fastest, spare or grouped, exactly once.
void expectNoneLeftOut(const QLKNetworkViewModel& model, std::size_t count) {
    // A multiset keeps duplicates, so the two size checks below together prove that each target
    // appears exactly once. For example, with 3 targets where one appears twice and one is
    // missing, the multiset size is 3 but the distinct size is 2.
    std::multiset<const ClientTarget*> seen;
    // fastestAvailable() can be null, as in rows with no fastest-named target, so it is only
    // counted when present.
    if (model.fastestAvailable()) {
        seen.insert(model.fastestAvailable().get());
    }
    for (const auto& target : model.spareTargets()) {
        seen.insert(target.get());
    }
    for (const auto& [continent, countries] : model.organizedTargets()) {
        for (const auto& [country, entry] : countries) {
            if (const auto* byCity = std::get_if<QLKNetworkViewModel::Targets>(&entry)) {
                for (const auto& target : *byCity) {
                    seen.insert(target.get());
                }
            } else {
                for (const auto& [region, targets] :
                     std::get<QLKNetworkViewModel::Regions>(entry)) {
                    for (const auto& target : targets) {
                        seen.insert(target.get());
                    }
                }
            }
        }
    }
    EXPECT_EQ(seen.size(), count);
    EXPECT_EQ(std::set<const ClientTarget*>(seen.begin(), seen.end()).size(), count);
    // targets() must also hold every target, including the fastest one and the spare ones.
    EXPECT_EQ(model.targets().size(), count);
}

// One row of the table. Each expected field is a rendering: sorted uses labels() of targets(),
// grouped uses organized(), and the name lists use joined(). "-" stands for no fastest target, and
// "" stands for an empty list.
struct GroupingCase {
    const char* what;
    std::vector<T> targets;
    const char* sorted;
    const char* fastest;
    const char* spare;
    const char* grouped;
    const char* continents;
    const char* countries;
    const char* cities;
    const char* regions;
};

// The rows exercise the expected rules one at a time. The fastest target sorts first and is never
// grouped. A target with no place is spare. The first target of a country by name decides whether
// the country is grouped by city or by region. Spare targets are ordered by city, with cityless
// ones first. Continent spellings that differ only in case stay separate.
const GroupingCase kGroupingCases[] = {
    {"the fastest target first and not grouped",
     {{"Fastest Available", "Auto", "Europe", "CH", {}},
      {"Zurich", "Zurich", "Europe", "CH", {}},
      {"Amsterdam", "Amsterdam", "Europe", "NL", {}}},
     "Fastest Available,Amsterdam,Zurich",
     "Fastest Available",
     "",
     "Europe/CH[Zurich] Europe/NL[Amsterdam]",
     "Europe",
     "CH,NL",
     "Amsterdam,Zurich",
     ""},
    {"the fastest match ignores case and accents; the first in stored order wins",
     {{"B fastest available", {}, {}, {}, {}},
      {"A FÁSTEST AVAILABLE", {}, {}, {}, {}},
      {"Oslo", "Oslo", "Europe", "NO", {}}},
     "B fastest available,A FÁSTEST AVAILABLE,Oslo",
     "B fastest available",
     "A FÁSTEST AVAILABLE",
     "Europe/NO[Oslo]",
     "Europe",
     "NO",
     "Oslo",
     ""},
    {"a lone fastest target stays where it is",
     {{"Fastest Available", {}, {}, {}, {}}},
     "Fastest Available",
     "Fastest Available",
     "",
     "",
     "",
     "",
     "",
     ""},
    {"without a fastest target everything is grouped or spare",
     {{"Tokyo", "Tokyo", "Asia", "JP", {}},
      {"Osaka", "Osaka", "Asia", "JP", {}},
      {"Paris", "Paris", "europe", "FR", {}},
      {"Home", {}, {}, {}, {}}},
     "Home,Osaka,Paris,Tokyo",
     "-",
     "Home",
     "Asia/JP[Osaka,Tokyo] europe/FR[Paris]",
     "Asia,europe",
     "FR,JP",
     "Osaka,Paris,Tokyo",
     ""},
    {"the first target of a country in name order decides: by city, later regions ignored",
     {{"US West", "Seattle", "America", "US", "West"},
      {"US East 2", "Boston", "America", "US", "East"},
      {"US East 1", "New York", "America", "US", "East"},
      {"US Central", "Chicago", "America", "US", {}}},
     "US Central,US East 1,US East 2,US West",
     "-",
     "",
     // "US Central" is first by name and has no region: the country goes by city.
     "America/US[US Central,US East 1,US East 2,US West]",
     "America",
     "US",
     "Boston,Chicago,New York,Seattle",
     ""},
    {"a country grouped by region; later targets without a region are spare",
     {{"US West", "Seattle", "America", "US", "West"},
      {"US East 2", "Boston", "America", "US", "East"},
      {"US East 1", "New York", "America", "US", "East"},
      {"US Z", "Miami", "America", "US", {}}},
     "US East 1,US East 2,US West,US Z",
     "-",
     "US Z",
     "America/US{East[US East 1,US East 2] West[US West]}",
     "America",
     "US",
     "",
     "East,West"},
    {"missing location fields",
     {{"No continent", "Lima", {}, "PE", {}},
      {"No country", "Rome", "Europe", {}, {}},
      {"Bare", {}, "Europe", "IT", {}},        // first of IT: neither region nor city
      {"Milan", "Milan", "Europe", "IT", {}},  // then decides: IT by city
      {"Cityless", {}, "Europe", "DE", {}},
      {"Munich", "Munich", "Europe", "DE", {}},
      {"ZZ no city", {}, "Europe", "DE", {}},
      {{}, "Nowhere", {}, {}, {}}},
     "<t7>,Bare,Cityless,Milan,Munich,No continent,No country,ZZ no city",
     "-",
     // Spare targets by city, those without one first.
     "Bare,Cityless,ZZ no city,No continent,<t7>,No country",
     "Europe/DE[Munich] Europe/IT[Milan]",
     "Europe",
     "DE,IT",
     "Milan,Munich",
     ""},
    {"empty place texts count as missing",
     {{"Blank", "", "", "", ""},
      {"Oslo", "Oslo", "Europe", "NO", ""},
      {"Bergen", "", "Europe", "NO", {}}},
     "Bergen,Blank,Oslo",
     "-",
     "Bergen,Blank",
     "Europe/NO[Oslo]",
     "Europe",
     "NO",
     "Oslo",
     ""},
    {"names sort by code point, name lists by the locale ignoring case",
     {{"b", "b", "europe", "b", {}},
      {"B", "B", "Europe", "B", {}},
      {"a", "a", "Asia", "a", {}},
      {"Ä", "Ä", "Asia", "Ä", {}}},
     "B,a,b,Ä",
     "-",
     "",
     "Asia/a[a] Asia/Ä[Ä] Europe/B[B] europe/b[b]",
     "Asia,Europe,europe",
     "a,Ä,B,b",
     "a,Ä,B,b",
     ""},
};

class NetworkViewModelGrouping : public ::testing::TestWithParam<GroupingCase> {};

// Each row gets a fresh Records context, so no targets from earlier rows are present. Every view
// of the model is compared with the row, and then completeness is checked against the row count.
TEST_P(NetworkViewModelGrouping, FollowsTheTable) {
    const auto& c = GetParam();
    Records records;
    auto model = QLKNetworkViewModel::initWithNetwork(records.network(c.targets));
    EXPECT_EQ(labels(model->targets()), c.sorted);
    // Renders a missing fastest target as "-" so that it matches the table's marker.
    EXPECT_EQ(model->fastestAvailable() ? label(model->fastestAvailable()) : "-", c.fastest);
    EXPECT_EQ(labels(model->spareTargets()), c.spare);
    EXPECT_EQ(organized(model->organizedTargets()), c.grouped);
    EXPECT_EQ(joined(model->continentsNames()), c.continents);
    EXPECT_EQ(joined(model->countriesNames()), c.countries);
    EXPECT_EQ(joined(model->citiesNames()), c.cities);
    EXPECT_EQ(joined(model->regionsNames()), c.regions);
    expectNoneLeftOut(*model, c.targets.size());
}

// Each instantiated test takes its name from the row's description text.
INSTANTIATE_TEST_SUITE_P(Rows, NetworkViewModelGrouping, ::testing::ValuesIn(kGroupingCases),
                         [](const auto& info) { return testsupport::testName(info.param.what); });

TEST(NetworkViewModelTest, LookupsByContinentCountryAndRegion) {
    Records records;
    // The first row is stored first, so it becomes the fastest target and is left out of grouping.
    // Because of this, its region South appears nowhere in the region lookups below.
    auto network = records.network({
        {"US fastest available", "Austin", "America", "US", "South"},
        {"US West", "Seattle", "America", "US", "West"},
        {"US East Fastest Available", "Boston", "America", "US", "East"},
        {"US East", "Albany", "America", "US", "East"},
        {"US Pacific", "Honolulu", "Oceania", "US", "Pacific"},
        {"Canada", "Toronto", "America", "CA", {}},
        {"Canada 2", "Montreal", "America", "CA", {}},
    });
    auto model = QLKNetworkViewModel::initWithNetwork(network);
    EXPECT_EQ(model->quillonNetwork(), network);
    // "US fastest available" is the fastest target (stored order): not grouped. The other
    // fastest-named one comes first by the exact, case-sensitive match; the rest by city, from
    // both continents that list the country.
    EXPECT_EQ(label(model->fastestAvailable()), "US fastest available");
    EXPECT_EQ(labels(model->citiesFromCountry("US")),
              "US East Fastest Available,US East,US Pacific,US West");
    EXPECT_EQ(labels(model->citiesFromCountry("CA")), "Canada,Canada 2");
    // An unknown country gives an empty list here, while the continent and region lookups below
    // give nullopt for what they cannot find.
    EXPECT_TRUE(model->citiesFromCountry("FR").empty());

    // The countries come back sorted ("CA" before "US"), and "US" is listed under both continents
    // that hold one of its targets.
    EXPECT_EQ(model->countriesFromContinent("America"), (std::vector<std::string>{"CA", "US"}));
    EXPECT_EQ(model->countriesFromContinent("Oceania"), (std::vector<std::string>{"US"}));
    EXPECT_EQ(model->countriesFromContinent("Europe"), std::nullopt);

    EXPECT_EQ(model->regionsFromCountry("US"), (std::vector<std::string>{"East", "West"}));
    // CA is grouped by city, so it has no regions and gives nullopt, the same result as the
    // unknown FR.
    EXPECT_EQ(model->regionsFromCountry("CA"), std::nullopt);
    EXPECT_EQ(model->regionsFromCountry("FR"), std::nullopt);

    ASSERT_TRUE(model->citiesFromRegion("East").has_value());
    EXPECT_EQ(labels(*model->citiesFromRegion("East")), "US East,US East Fastest Available");
    EXPECT_EQ(labels(*model->citiesFromRegion("Pacific")), "US Pacific");
    // South's only target is the fastest one, which is never grouped, so the region is not found.
    EXPECT_EQ(model->citiesFromRegion("South"), std::nullopt);

    // updateWithTargets recomputes everything from the given targets only.
    model->updateWithTargets({network->targets()[5]});
    EXPECT_EQ(labels(model->targets()), "Canada");
    EXPECT_EQ(model->fastestAvailable(), nullptr);
    EXPECT_EQ(model->regionsNames(), std::vector<std::string>{});
    EXPECT_EQ(organized(model->organizedTargets()), "America/CA[Canada]");
}

// A device of three networks in a store of its own, and the menu built from it.
class TransporterMenu : public ::testing::Test {
  protected:
    // The members are built in declaration order before this body runs, so the environment
    // variable and the temporary directory already exist when the manager is built. The observer
    // records every settings-changed post into posts, whoever the sender is.
    TransporterMenu() {
        manager = std::make_unique<velt::QLKCoreDataManager>(
            velt::QLKCoreDataManager::Dependencies{&defaults, &center, nullptr, nullptr});
        observer = center.addObserver(velt::kVeltTransporterSettingsChanged, nullptr,
                                      [this](const plat::Notification& n) { posts.push_back(n); });
    }

    // The "location" key is added only when a place is given. Targets such as "Fastest Available"
    // and "Home" therefore arrive without any place.
    static plat::Value::Dict target(const char* id, const char* name,
                                    std::optional<plat::Value::Dict> location = std::nullopt) {
        plat::Value::Dict json{{"target_id", id}, {"name", name}};
        if (location) {
            json.emplace("location", *location);
        }
        return json;
    }
    // "region" is added only when given, so only the US targets in these tests carry one.
    static plat::Value::Dict place(const char* continent, const char* country, const char* city,
                                   const char* region = nullptr) {
        plat::Value::Dict json{{"continent", continent}, {"country", country}, {"city", city}};
        if (region) {
            json.emplace("region", region);
        }
        return json;
    }
    static plat::Value::Dict network(const char* id, const char* name, plat::Value::Array targets) {
        return {{"network_id", id}, {"name", name}, {"targets", std::move(targets)}};
    }

    // Wraps the networks in a single device, "dev-1", and saves. A failing ASSERT here returns
    // only from this helper, so the calling test carries on after the failure is reported.
    void importDevice(plat::Value::Array networks) {
        plat::Value::Dict json{{"device_id", "dev-1"}, {"networks", std::move(networks)}};
        ASSERT_TRUE(velt::ClientDevice::createOrUpdateDeviceFromJSON(
            json, manager->managedObjectContext()));
        ASSERT_EQ(manager->saveContext(), std::nullopt);
    }

    // Zurich is stored first in the first network. The menu test relies on this when the current
    // target falls back to the first network's first target.
    plat::Value::Array publicTargets() {
        return {target("t-zrh", "Zurich", place("Europe", "Switzerland", "Zurich")),
                target("t-fast", "Fastest Available"),
                target("t-gen", "Geneva", place("Europe", "Switzerland", "Geneva")),
                target("t-ams", "Amsterdam", place("Europe", "Netherlands", "Amsterdam")),
                target("t-tyo", "Tokyo", place("Asia", "Japan", "Tokyo")),
                target("t-sea", "US West", place("America", "US", "Seattle", "West")),
                target("t-bos", "US East", place("America", "US", "Boston", "East")),
                target("t-home", "Home")};
    }

    // The first network, "n-pub", becomes the public section of the menu, and the other two become
    // the private section in the order given.
    void importThreeNetworks() {
        importDevice(
            {network("n-pub", "Quillon", publicTargets()),
             network("n-office", "Office", {target("t-office", "Office")}),
             network("n-lab", "Lab", {target("t-lab-a", "Lab A"), target("t-lab-b", "Lab B")})});
    }

    // Built from the fixture's current localizer. Tests that reassign localizer therefore do so
    // before calling this.
    std::shared_ptr<velt::QLKTransporterManager> makeTransporter() {
        return velt::QLKTransporterManager::initWithCoreDataManager(manager.get(), center,
                                                                    localizer);
    }

    // One line per item: "| " per submenu level, two blanks for indentation level 1, then the
    // title and [on], [disabled], #<target id>; "---" for a separator.
    static std::string render(const plat::Menu& menu, int depth = 0) {
        // Recurses once per submenu with depth + 1. A separator gets the "| " prefixes but no
        // indentation and no flags.
        std::string out;
        for (const auto& item : menu.items()) {
            std::string line;
            for (int i = 0; i < depth; ++i) {
                line += "| ";
            }
            if (item->isSeparatorItem()) {
                out += line + "---\n";
                continue;
            }
            // Each indentation level adds two spaces, placed after the submenu prefixes and before
            // the title.
            line += std::string(std::size_t(item->indentationLevel()) * 2, ' ') + item->title();
            if (item->state() == plat::ControlState::on) {
                line += " [on]";
            }
            if (!item->isEnabled()) {
                line += " [disabled]";
            }
            // Only items that hold a ClientTarget get the "#id" suffix, so section headers and the
            // "Chosen:" line have none.
            if (auto held = item->representedObjectAs<ClientTarget>()) {
                line += " #" + held->targetID().value_or("?");
            }
            out += line + "\n";
            if (item->hasSubmenu()) {
                out += render(*item->submenu(), depth + 1);
            }
        }
        return out;
    }

    // The item of the target with this id, anywhere in the menu.
    static std::shared_ptr<plat::MenuItem> itemOf(const plat::Menu& menu, const std::string& id) {
        // Searches depth first in item order and returns the first item whose target has this id.
        // It returns null when no item at any level matches.
        for (const auto& item : menu.items()) {
            if (auto held = item->representedObjectAs<ClientTarget>()) {
                if (held->targetID() == id) {
                    return item;
                }
            }
            if (item->hasSubmenu()) {
                if (auto found = itemOf(*item->submenu(), id)) {
                    return found;
                }
            }
        }
        return nullptr;
    }

    // The declaration order matters: home and dataHome come before manager, which the constructor
    // builds, and center comes before observer, whose token it issues.
    testsupport::TempDir home{"region-menu"};
    testsupport::ScopedEnv dataHome{"XDG_DATA_HOME", home / "data"};
    plat::UserDefaults defaults{std::nullopt};
    plat::NotificationCenter center;
    // Keys missing from this table show up untranslated in the menus. For example, a test whose
    // localizer lacks "Selected:" expects the title "Selected: Oslo".
    plat::Localizer localizer{{{"Transporter", "Regions"},
                               {"Selected:", "Chosen:"},
                               {"None", "nothing"},
                               {"Untitled target", "(untitled)"}}};
    std::unique_ptr<velt::QLKCoreDataManager> manager;
    std::vector<plat::Notification> posts;
    // The token is kept for the fixture's lifetime. Posts therefore keep being recorded even after
    // a transporter is destroyed.
    plat::NotificationCenter::Token observer;
};

// Before a device refresh stores a view model, the one made from the store is shared by every
// caller until the graph changes in any way, saved or not, and is then made again.
TEST_F(TransporterMenu, TheViewModelMadeFromTheStoreFollowsEveryChangeOfTheGraph) {
    importThreeNetworks();
    // Looks targets up by id in the manager's current context, so after a restart it finds the
    // records of the new context.
    auto targetOf = [this](const char* id) { return manager->targetWithId(std::string(id)); };
    struct Case {
        const char* change;
        std::function<void()> apply;
        // The made view model's targets afterwards, as labels.
        std::string targets;
    };
    const std::string before =
        "Fastest Available,Amsterdam,Geneva,Home,Tokyo,US East,US West,Zurich";
    ASSERT_EQ(labels(manager->quillonNetworkViewModel()->targets()), before);
    // The cases run in order on the same graph, and each builds on the previous one. The rollback
    // undoes the rename. The move and the delete both stay unsaved until the restart drops them
    // and brings back the imported state.
    const std::vector<Case> cases = {
        {"a target renamed", [&] { targetOf("t-bos")->setName(std::string("Boston")); },
         "Fastest Available,Amsterdam,Boston,Geneva,Home,Tokyo,US West,Zurich"},
        {"the rename rolled back", [&] { manager->managedObjectContext()->rollback(); }, before},
        {"a target moved to another network",
         [&] {
             // Adding t-home to the lab network's list takes it out of the public network, which
             // is why "Home" disappears from the expected labels.
             auto lab = targetOf("t-lab-a")->network();
             auto members = lab->targets();
             members.push_back(targetOf("t-home"));
             lab->setTargets(members);
         },
         "Fastest Available,Amsterdam,Geneva,Tokyo,US East,US West,Zurich"},
        {"a target deleted",
         [&] { manager->managedObjectContext()->deleteObject(*targetOf("t-bos")); },
         "Fastest Available,Amsterdam,Geneva,Tokyo,US West,Zurich"},
        // The unsaved changes are gone with the old context.
        {"the context restarted", [&] { manager->restartManagedObjectContext(); }, before},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.change);
        // Two calls with no change in between must give the same object. Only the change applied
        // next may make a new view model.
        const auto first = manager->quillonNetworkViewModel();
        EXPECT_EQ(manager->quillonNetworkViewModel(), first) << "made again without a change";
        test.apply();
        const auto after = manager->quillonNetworkViewModel();
        EXPECT_NE(after, first);
        EXPECT_EQ(labels(after->targets()), test.targets);
    }
    // A stored view model is what every caller gets.
    auto stored = QLKNetworkViewModel::initWithNetwork(nullptr);
    manager->setQuillonNetworkViewModel(stored);
    EXPECT_EQ(manager->quillonNetworkViewModel(), stored);
}

TEST_F(TransporterMenu, TheFirstMenuOfARunReadsNoEndpoint) {
    // Adds a single OpenVPN endpoint on port 1194 to a target's JSON, so that a later change of
    // the port can be detected.
    auto withEndpoint = [](plat::Value::Dict json, const char* host) {
        json.emplace("openvpn", plat::Value::Array{plat::Value::Dict{
                                    {"fqdn", host}, {"proto", "udp"}, {"port", 1194}}});
        return json;
    };
    importDevice({network(
        "n-pub", "Quillon",
        {withEndpoint(target("t-zrh", "Zurich", place("Europe", "Switzerland", "Zurich")), "z.x"),
         withEndpoint(target("t-tyo", "Tokyo", place("Asia", "Japan", "Tokyo")), "t.x")})});
    // A second manager replaces the importing one. The transporter therefore starts from the saved
    // store, not from the import's context.
    manager = std::make_unique<velt::QLKCoreDataManager>(
        velt::QLKCoreDataManager::Dependencies{&defaults, &center, nullptr, nullptr});
    auto transporter = makeTransporter();
    transporter->refresh();
    ASSERT_TRUE(itemOf(*transporter->transporterMenu(), "t-tyo"));
    // The endpoints change in the file once the menu is built: a connection reads them as they
    // are now, so the menu read none of them.
    sqlite3* db = nullptr;
    // Writes port 443 to the file behind the manager's back. Seeing 443 below shows that the
    // endpoints were read only after this write, not when the menu was built.
    ASSERT_EQ(sqlite3_open(velt::QLKCoreDataManager::storePath().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "UPDATE OpenVPN SET port=443", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    const auto chosen = manager->currentTarget();
    ASSERT_TRUE(chosen);
    ASSERT_EQ(chosen->openVPNs().size(), 1u);
    EXPECT_EQ(chosen->openVPNs()[0]->port(), 443);
}

TEST_F(TransporterMenu, BuildsTheMenuOfEveryNetwork) {
    importThreeNetworks();
    auto transporter = makeTransporter();
    // No menu exists until the first refresh.
    EXPECT_EQ(transporter->transporterMenu(), nullptr);
    transporter->refresh();
    const auto menu = transporter->transporterMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->title(), "Regions");
    EXPECT_FALSE(menu->autoenablesItems());
    // The current target falls back to the first network's first target, and is stored.
    EXPECT_EQ(defaults.stringForKey(velt::kCurrentTargetKey), "t-zrh");
    EXPECT_EQ(render(*menu),
              "Chosen: Zurich [disabled]\n"
              "---\n"
              "Public [disabled]\n"
              "  Fastest Available #t-fast\n"
              "---\n"
              "Public [disabled]\n"
              "  America\n"
              "| US\n"               // one country, but two targets: no collapse
              "| | Boston #t-bos\n"  // a country grouped by region lists its targets by city
              "| | Seattle #t-sea\n"
              "  Asia #t-tyo\n"  // one country with one target: the continent names it
              "  Europe\n"
              "| Netherlands #t-ams\n"  // one target: the country names it
              "| Switzerland\n"
              "| | Geneva #t-gen\n"
              "| | Zurich [on] #t-zrh\n"
              "  Home #t-home\n"  // spare, indented beside other networks
              "---\n"
              "Private [disabled]\n"
              "  Office #t-office\n"
              "  Lab\n"
              "| Lab A #t-lab-a\n"
              "| Lab B #t-lab-b\n");
    // Every imported target, public or private, has an item that is enabled, has an action and has
    // no key equivalent.
    for (const auto* id : {"t-zrh", "t-fast", "t-gen", "t-ams", "t-tyo", "t-sea", "t-bos", "t-home",
                           "t-office", "t-lab-a", "t-lab-b"}) {
        auto item = itemOf(*menu, id);
        ASSERT_NE(item, nullptr) << id;
        EXPECT_TRUE(item->isEnabled()) << id;
        EXPECT_TRUE(item->keyEquivalent().empty()) << id;
        EXPECT_TRUE(item->hasAction()) << id;
    }

    // The same menu object is refilled on the next refresh.
    transporter->refresh();
    EXPECT_EQ(transporter->transporterMenu(), menu);
    // Refilling keeps the same structure. Counting the unprefixed lines of the rendering above
    // gives 14: the chosen line, three separators, two "Public" headers, one "Private" header,
    // Fastest Available, America, Asia, Europe, Home, Office and Lab.
    EXPECT_EQ(menu->numberOfItems(), 14u);
}

TEST_F(TransporterMenu, OneNetworkWithoutCurrentTargetOrFastest) {
    importDevice({network("n-pub", "Quillon",
                          {target("t-osl", "Oslo", place("Europe", "Norway", "Oslo")),
                           target("t-home", "Home"), target("t-lima", "Lima")})});
    // A stored choice that finds nothing, of another network than the view model's: no choice.
    defaults.setObject("gone", velt::kCurrentTargetKey);
    // Both stored keys point at nothing that exists, so neither a stored target nor a fallback is
    // chosen and the title reads "nothing".
    defaults.setObject("n-gone", velt::kCurrentNetworkKey);
    auto transporter = makeTransporter();
    transporter->refresh();
    EXPECT_EQ(render(*transporter->transporterMenu()),
              "Chosen: nothing [disabled]\n"
              "---\n"
              "Public [disabled]\n"
              "  Europe #t-osl\n"
              "Home #t-home\n"  // spare, not indented with one network
              "Lima #t-lima\n"
              "---\n");
    // The stale stored id is left as it was. This differs from the earlier test with no stored
    // target, where the fallback target was written back.
    EXPECT_EQ(defaults.stringForKey(velt::kCurrentTargetKey), "gone");
}

TEST_F(TransporterMenu, EveryTargetGetsAnItemWithATitle) {
    // A target with only an id, a target with a country but no city, and a network with no name
    // each have to end up with a non-empty menu title.
    plat::Value::Dict nameless{{"target_id", "t-anon"}};
    plat::Value::Dict cityless{
        {"target_id", "t-harbour"},
        {"name", "Bergen Harbour"},
        {"location", plat::Value::Dict{{"continent", "Europe"}, {"country", "Norway"}}}};
    plat::Value::Dict unnamedNetwork{
        {"network_id", "n-lab"},
        {"targets", plat::Value::Array{target("t-lab-c", "Lab C"),
                                       plat::Value::Dict{{"target_id", "t-lab-x"}}}}};
    importDevice(
        {network("n-pub", "Quillon",
                 {target("t-osl", "Oslo", place("Europe", "Norway", "Oslo")), nameless, cityless}),
         unnamedNetwork});
    // Reassigned before makeTransporter so the new titles apply. This table has no "Selected:"
    // entry, so the chosen line keeps that word.
    localizer = plat::Localizer{
        {{"Untitled target", "(untitled)"}, {"Untitled network", "(unnamed network)"}}};
    auto transporter = makeTransporter();
    transporter->refresh();
    EXPECT_EQ(render(*transporter->transporterMenu()),
              "Selected: Oslo [disabled]\n"
              "---\n"
              "Public [disabled]\n"
              "  Europe [on] #t-osl\n"
              // Spare, by city (neither has one), so in name order: none first.
              "  (untitled) #t-anon\n"
              "  Bergen Harbour #t-harbour\n"
              "---\n"
              "Private [disabled]\n"
              "  (unnamed network)\n"
              "| Lab C #t-lab-c\n"
              "| (untitled) #t-lab-x\n");
}

// Empty place texts from the service count as none: no row of the menu is empty. A target with
// an empty continent and country is spare under its name; one with an empty city in a country
// grouped by region is titled by its name; an empty name is untitled.
TEST_F(TransporterMenu, EmptyPlaceTextsMakeNoEmptyRow) {
    // Covers each kind of empty text. An all-empty place, an empty name with an empty place, an
    // empty city inside a region-grouped country, and an empty country with a city.
    importDevice({network("n-pub", "Quillon",
                          {target("t-osl", "Oslo", place("Europe", "Norway", "Oslo")),
                           target("t-blank", "Somewhere", place("", "", "")),
                           target("t-nameless", "", place("", "", "")),
                           target("t-north", "US North", place("America", "US", "", "North")),
                           target("t-south", "US South", place("America", "US", "Austin", "South")),
                           target("t-bare", "Bare", place("Europe", "", "Rome"))})});
    // Only the untitled entry is given, so the empty name is expected to show as "(untitled)"
    // while the other titles are untranslated.
    localizer = plat::Localizer{{{"Untitled target", "(untitled)"}}};
    auto transporter = makeTransporter();
    transporter->refresh();
    EXPECT_EQ(render(*transporter->transporterMenu()),
              "Selected: Oslo [disabled]\n"
              "---\n"
              "Public [disabled]\n"
              "  America\n"
              "| US\n"
              "| | US North #t-north\n"
              "| | Austin #t-south\n"
              "  Europe [on] #t-osl\n"
              // Spare, by city: those without one first, in name order.
              "(untitled) #t-nameless\n"
              "Somewhere #t-blank\n"
              "Bare #t-bare\n"
              "---\n");
}

TEST_F(TransporterMenu, EmptyWithoutNetworks) {
    auto transporter = makeTransporter();
    // Refresh with no device at all still creates a menu, but leaves it empty.
    transporter->refresh();
    ASSERT_NE(transporter->transporterMenu(), nullptr);
    EXPECT_EQ(transporter->transporterMenu()->numberOfItems(), 0u);
    // A device with an empty network list also leaves the refilled menu empty.
    importDevice({});
    transporter->refresh();
    EXPECT_EQ(transporter->transporterMenu()->numberOfItems(), 0u);
}

TEST_F(TransporterMenu, ChoosingStoresTheChoiceAndRebuildsTheMenu) {
    importThreeNetworks();
    auto transporter = makeTransporter();
    transporter->refresh();
    const auto menu = transporter->transporterMenu();

    // The item runs inside the menu it rebuilds.
    itemOf(*menu, "t-lab-b")->performAction();

    EXPECT_EQ(defaults.stringForKey(velt::kCurrentNetworkKey), "n-lab");
    EXPECT_EQ(defaults.stringForKey(velt::kCurrentTargetKey), "t-lab-b");
    // Choosing posts exactly one notification, sent by the transporter and with no user info. The
    // fixture's observer records it.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].object, transporter.get());
    EXPECT_TRUE(posts[0].userInfo.empty());
    EXPECT_EQ(transporter->transporterMenu(), menu);
    EXPECT_EQ(menu->items().front()->title(), "Chosen: Lab B");
    EXPECT_EQ(itemOf(*menu, "t-lab-b")->state(), plat::ControlState::on);
    EXPECT_EQ(itemOf(*menu, "t-zrh")->state(), plat::ControlState::off);

    // Another sender's post rebuilds it too.
    defaults.setObject("t-ams", velt::kCurrentTargetKey);
    defaults.setObject("n-pub", velt::kCurrentNetworkKey);
    center.post(velt::kVeltTransporterSettingsChanged, nullptr);
    EXPECT_EQ(menu->items().front()->title(), "Chosen: Amsterdam");
    EXPECT_EQ(itemOf(*menu, "t-ams")->state(), plat::ControlState::on);

    // Once the manager is gone, nothing observes and a kept copy of an item does nothing.
    auto copy = menu->copy();
    transporter.reset();
    center.post(velt::kVeltTransporterSettingsChanged, nullptr);
    itemOf(*copy, "t-office")->performAction();
    EXPECT_EQ(defaults.stringForKey(velt::kCurrentTargetKey), "t-ams");
    // The count is three: the post from the choice at the first step, the post at the second step,
    // and the post just made after the reset. The copy's action adds none.
    EXPECT_EQ(posts.size(), 3u);  // the choice and the two posts above, nothing from the copy
}

TEST_F(TransporterMenu, ChoicesThatCannotBeMadeAreLoggedAndChangeNothing) {
    importThreeNetworks();
    auto transporter = makeTransporter();
    transporter->refresh();
    const auto chosenTarget = defaults.stringForKey(velt::kCurrentTargetKey);
    const auto chosenNetwork = defaults.stringForKey(velt::kCurrentNetworkKey);
    // Capture starts after refresh, so only messages from the failed choices below are checked.
    testsupport::ScopedLogCapture capture;

    // An item with no title and no target. Performing it must only log that the target was
    // missing.
    auto bare = transporter->menuItemWithTitle(std::nullopt,
                                               &velt::QLKTransporterManager::targetChosen, nullptr);
    EXPECT_EQ(bare->title(), "");
    bare->performAction();
    EXPECT_TRUE(
        capture.logged("QLKTransporterManager: Target was nil, when selected from Transporter"));

    // A target that left its network.
    auto office = itemOf(*transporter->transporterMenu(), "t-office");
    auto record = office->representedObjectAs<ClientTarget>();
    // Emptying the office network's target list leaves the record with no network, so the choice
    // is refused and logged.
    record->network()->setTargets({});
    office->performAction();
    EXPECT_TRUE(
        capture.logged("QLKTransporterManager: Network was nil, in Target name: Office "
                       "Target id: t-office Name: Office when selected from Transporter"));

    // Records of a restarted context read as invalid and are not chosen.
    auto lab = itemOf(*transporter->transporterMenu(), "t-lab-a");
    // The restart invalidates every record the menu holds, so the lab item's target reads as
    // having no network.
    manager->restartManagedObjectContext();
    lab->performAction();
    EXPECT_TRUE(
        capture.logged("QLKTransporterManager: Network was nil, in Target name: Lab A "
                       "Target id: t-lab-a Name: Lab A when selected from Transporter"));

    // None of the three failed choices changed the stored choice or posted a notification.
    EXPECT_EQ(defaults.stringForKey(velt::kCurrentTargetKey), chosenTarget);
    EXPECT_EQ(defaults.stringForKey(velt::kCurrentNetworkKey), chosenNetwork);
    EXPECT_TRUE(posts.empty());
}

}  // namespace
