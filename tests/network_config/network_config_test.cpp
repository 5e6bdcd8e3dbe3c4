// The network configuration wrappers over the network-preferences file, and what apply() hands
// to the configuration store, in a temporary root. Root only (the file must be root's, and only
// root writes the store).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plat/dynamic_store.h"
#include "plat/file_io.h"
#include "plat/network_preferences.h"
#include "plat/network_state_feeder.h"
#include "plat/paths.h"
#include "testsupport/log_capture.h"
#include "testsupport/store_folder.h"
#include "velt/SCNetworkInterface.h"
#include "velt/SCNetworkService.h"
#include "velt/SCNetworkSet.h"
#include "velt/SCPreferences.h"

namespace {

using plat::Value;
using velt::SCNetworkInterface;
using velt::SCNetworkService;
using velt::SCNetworkSet;
using velt::SCPreferences;

// Builds an interface from a name alone, with both other fields 0 and no kernel lookup, so
// services can be made for links that do not exist here.
SCNetworkInterface fileInterface(const std::string& name) {
    return SCNetworkInterface(
        std::make_shared<const plat::NetworkInterface>(plat::NetworkInterface{name, 0, 0}));
}

// The store key under which apply() puts a service's DNS, built from the feeder's service ID for
// the interface rather than the preferences' own service ID.
std::string dnsKey(const std::string& ifname) {
    return "Setup:/Network/Service/" + plat::NetworkStateFeeder::serviceIDForInterface(ifname) +
           "/DNS";
}

Value::Dict dns(const std::string& server) {
    return {{"ServerAddresses", Value(Value::Array{Value(server)})}};
}

// Lists names in readdir order, without . and ..; a folder that cannot be opened gives an empty
// list.
std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

class NetworkConfigTest : public ::testing::Test {
  protected:
    // Skips without root; otherwise every plat::Paths path lies under this test's folder until
    // TearDown.
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: the preferences file must be root's";
        plat::Paths::setRoot(folder_.root());
    }
    void TearDown() override { plat::Paths::setRoot(std::nullopt); }

    std::string prefsFile() const { return plat::NetworkPreferences::systemPreferencesPath(); }
    // A fresh store object for each read, so each value comes from the folder as it is at that
    // moment.
    std::optional<Value> storeValue(const std::string& key) const {
        return plat::DynamicStore("test", {}, folder_.options()).copyValue(key);
    }

    // One handle on the system preferences with two sets: "Home" (current) with a plain service
    // of v0, and "Lab" with a service of v0 whose DNS is 10.77.1.53. Committed.
    struct TwoSets {
        SCPreferences preferences;
        SCNetworkSet home, lab;
        SCNetworkService homeService, labService;
    };
    // Checks with EXPECT because ASSERT cannot be used in a function that returns a value; a
    // failure is recorded and the test goes on to its own checks.
    TwoSets twoSets() {
        auto preferences = SCPreferences::preferencesWithName("test", std::nullopt);
        EXPECT_TRUE(preferences);
        auto& handle = *preferences->preferencesRef();
        SCNetworkSet home(handle.createSet("Home")), lab(handle.createSet("Lab"));
        // Two services of v0, so that Home and Lab each hold a service of the same interface.
        auto homeService = SCNetworkService::createWithInterface(fileInterface("v0"), preferences);
        auto labService = SCNetworkService::createWithInterface(fileInterface("v0"), preferences);
        EXPECT_TRUE(homeService && labService);
        EXPECT_TRUE(homeService->establishDefaultConfiguration());
        EXPECT_TRUE(handle.setServiceEntity(labService->serviceID(), "DNS", dns("10.77.1.53")));
        EXPECT_TRUE(home.addService(*homeService));
        EXPECT_TRUE(lab.addService(*labService));
        EXPECT_TRUE(home.setCurrent());
        EXPECT_TRUE(preferences->commit());
        return {*preferences, home, lab, *homeService, *labService};
    }

    testsupport::StoreFolder folder_{"netprefs-test"};
};

TEST_F(NetworkConfigTest, CommittedSetsAndServicesReadBackInAnotherHandle) {
    auto preferences = SCPreferences::preferencesWithName("writer", std::nullopt);
    ASSERT_TRUE(preferences);
    auto& handle = *preferences->preferencesRef();
    SCNetworkSet set(handle.createSet("Office"));
    auto first = SCNetworkService::createWithInterface(fileInterface("v0"), preferences);
    auto second = SCNetworkService::createWithInterface(fileInterface("v1"), preferences);
    ASSERT_TRUE(first && second);
    // Two new services get different IDs.
    EXPECT_NE(first->serviceID(), second->serviceID());
    EXPECT_TRUE(second->setName("Backup link"));
    EXPECT_TRUE(second->setEnabled(false));
    EXPECT_TRUE(set.addService(*first));
    EXPECT_TRUE(set.addService(*second));
    // Adding a service that is already in the set is refused.
    EXPECT_FALSE(set.addService(*first)) << "a service is in a set once";
    // The order starts as the order of the addService calls.
    EXPECT_EQ(set.serviceOrder(),
              (std::vector<std::string>{first->serviceID(), second->serviceID()}));
    EXPECT_TRUE(set.setServiceOrder({second->serviceID(), first->serviceID()}));
    EXPECT_TRUE(set.setCurrent());
    ASSERT_TRUE(preferences->commit());

    // The mode is masked with 07777 so that only the permission bits are compared, not the file
    // type.
    struct stat status {};
    ASSERT_EQ(::stat(prefsFile().c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_mode & 07777, 0644u);

    // With no preferences wrapper, the class operations open the system's preferences.
    auto current = SCNetworkSet::currentNetworkSetWithPreferences(std::nullopt);
    ASSERT_TRUE(current);
    // That handle reads the file written by commit, so the set ID, the name and the reversed order
    // must all match.
    EXPECT_EQ(current->setID(), set.setID());
    EXPECT_EQ(current->name(), "Office");
    EXPECT_EQ(current->serviceOrder(),
              (std::vector<std::string>{second->serviceID(), first->serviceID()}));
    EXPECT_TRUE(current->containsInterface(fileInterface("v1")));
    EXPECT_FALSE(current->containsInterface(fileInterface("v2")));
    auto all = SCNetworkService::allServicesWithPreferences(std::nullopt);
    ASSERT_EQ(all.size(), 2u);
    // Listing is expected in creation order, so v0's service comes first even though the set's
    // order puts v1's first.
    EXPECT_EQ(all[0].serviceID(), first->serviceID());
    // A service that was never renamed is named after its interface.
    EXPECT_EQ(all[0].name(), "v0");
    EXPECT_TRUE(all[0].enabled());
    auto backup = SCNetworkService::serviceWithServiceID(second->serviceID(), std::nullopt);
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->name(), "Backup link");
    EXPECT_FALSE(backup->enabled());
    EXPECT_FALSE(SCNetworkService::serviceWithServiceID("NO-SUCH-SERVICE", std::nullopt));

    // Removing a service takes it out of every set and of the order, in this handle only until
    // it is committed.
    EXPECT_TRUE(backup->remove());
    // A second remove of the same service fails.
    EXPECT_FALSE(backup->remove());
    auto reread = SCNetworkSet::currentNetworkSetWithPreferences(
        SCPreferences(backup->serviceRef().preferences));
    ASSERT_TRUE(reread);
    ASSERT_EQ(reread->services().size(), 1u);
    EXPECT_EQ(reread->serviceOrder(), std::vector<std::string>{first->serviceID()});
    // The class listing reopens the file, which still holds two services because nothing was
    // committed.
    EXPECT_EQ(SCNetworkService::allServicesWithPreferences(std::nullopt).size(), 2u);
}

TEST_F(NetworkConfigTest, NoFileGivesEmptyPreferencesAndApplyRefusesToRun) {
    auto preferences = SCPreferences::preferencesWithName("empty", std::nullopt);
    ASSERT_TRUE(preferences);
    EXPECT_TRUE(SCNetworkService::allServicesWithPreferences(preferences).empty());
    EXPECT_FALSE(SCNetworkSet::currentNetworkSetWithPreferences(preferences));
    EXPECT_FALSE(preferences->apply()) << "nothing committed, nothing to apply";
    // A preferences path that is not absolute is refused.
    EXPECT_FALSE(SCPreferences::preferencesWithName("relative", std::string("prefs.json")));
}

TEST_F(NetworkConfigTest, CommitReplacesTheFileWholeByRename) {
    auto sets = twoSets();
    const std::string before = *plat::readFile(prefsFile());
    // Kept open across the commit, so an in-place rewrite can be told apart from a rename.
    plat::UniqueFd old(::open(prefsFile().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(old);
    struct stat oldStatus {};
    ASSERT_EQ(::fstat(old.get(), &oldStatus), 0);

    EXPECT_TRUE(sets.lab.setName("Laboratory"));
    ASSERT_TRUE(sets.preferences.commit());

    // A reader that had the file open still reads the old document whole: the new one is
    // another file renamed over it, never the old one truncated and rewritten.
    EXPECT_EQ(plat::readDescriptor(old.get()), before);
    struct stat newStatus {};
    ASSERT_EQ(::stat(prefsFile().c_str(), &newStatus), 0);
    // A different inode at the path shows that a new file was renamed over the old one.
    EXPECT_NE(newStatus.st_ino, oldStatus.st_ino);
    EXPECT_NE(plat::readFile(prefsFile())->find("Laboratory"), std::string::npos);
    // Exactly one file remains in the folder afterwards.
    EXPECT_EQ(filesIn(folder_.root() + "/var/lib/velt"),
              std::vector<std::string>{"NetworkPreferences.json"})
        << "no temporary file is left beside it";
}

TEST_F(NetworkConfigTest, ApplyHandsOnlyWhatWasCommitted) {
    auto sets = twoSets();
    // Lab becomes current only in memory, while the committed file still has Home current.
    ASSERT_TRUE(sets.lab.setCurrent());  // not committed
    ASSERT_TRUE(sets.preferences.apply());
    EXPECT_FALSE(storeValue(dnsKey("v0"))) << "the uncommitted set reached the store";
    // The committed set's entities are there, under the store's service of v0.
    auto ipv6 = storeValue("Setup:/Network/Service/" +
                           plat::NetworkStateFeeder::serviceIDForInterface("v0") + "/IPv6");
    ASSERT_TRUE(ipv6);
    // establishDefaultConfiguration gave Home's service an IPv6 entity whose ConfigMethod is
    // Automatic.
    EXPECT_EQ(*ipv6->find("ConfigMethod"), Value("Automatic"));

    // Lab is now committed; the handle then changes Lab's DNS without committing, and apply must
    // still hand over 10.77.1.53.
    ASSERT_TRUE(sets.preferences.commit());
    auto& handle = *sets.preferences.preferencesRef();
    ASSERT_TRUE(handle.setServiceEntity(sets.labService.serviceID(), "DNS", dns("10.9.9.9")));
    ASSERT_TRUE(sets.preferences.apply());
    EXPECT_EQ(storeValue(dnsKey("v0")), Value(dns("10.77.1.53")))
        << "apply must take the committed DNS, not the handle's newer one";
}

TEST_F(NetworkConfigTest, ApplyingTheEarlierSetPutsBackWhatWasThere) {
    // A second store client, named tunnel, writes the same keys as another program would.
    plat::DynamicStore other("tunnel", {}, folder_.options());
    const std::string proxiesKey = "Setup:/Network/Service/" +
                                   plat::NetworkStateFeeder::serviceIDForInterface("v0") +
                                   "/Proxies";
    // The DNS that is already in the store before any apply; the test expects it back at the end.
    ASSERT_TRUE(other.setValue(dnsKey("v0"), Value(dns("192.0.2.1"))));

    auto sets = twoSets();
    auto& handle = *sets.preferences.preferencesRef();
    // Lab also sets Proxies, a key nobody had written before.
    ASSERT_TRUE(handle.setServiceEntity(sets.labService.serviceID(), "Proxies",
                                        Value::Dict{{"HTTPEnable", Value(0)}}));
    ASSERT_TRUE(sets.lab.setCurrent());
    ASSERT_TRUE(sets.preferences.commit());
    ASSERT_TRUE(sets.preferences.apply());
    EXPECT_EQ(storeValue(dnsKey("v0")), Value(dns("10.77.1.53")));
    ASSERT_TRUE(storeValue(proxiesKey));

    // Someone else rewrites the proxies meanwhile: theirs stay.
    ASSERT_TRUE(other.setValue(proxiesKey, Value(Value::Dict{{"HTTPEnable", Value(1)}})));

    // A new handle (another program) applies the earlier set.
    auto again = SCPreferences::preferencesWithName("other", std::nullopt);
    ASSERT_TRUE(again);
    // createSet made Home first, and the ASSERT confirms that it reads back first.
    SCNetworkSet home(again->preferencesRef()->sets().front());
    ASSERT_EQ(home.name(), "Home");
    ASSERT_TRUE(home.setCurrent());
    ASSERT_TRUE(again->commit());
    ASSERT_TRUE(again->apply());
    EXPECT_EQ(storeValue(dnsKey("v0")), Value(dns("192.0.2.1"))) << "the DNS before is back";
    // Proxies keep the other client's later value, so applying Home does not overwrite what
    // someone else wrote after the earlier apply.
    EXPECT_EQ(storeValue(proxiesKey), Value(Value::Dict{{"HTTPEnable", Value(1)}}));
}

TEST_F(NetworkConfigTest, ConcurrentAppliesOfTwoProgramsStillPutBackWhatWasThere) {
    plat::DynamicStore other("tunnel", {}, folder_.options());
    ASSERT_TRUE(other.setValue(dnsKey("v0"), Value(dns("192.0.2.1"))));
    auto sets = twoSets();
    // Two files, one per program, each with its own current set; the machine has one store.
    ASSERT_TRUE(sets.lab.setCurrent());
    // Two further preference files, one for each simulated program.
    auto labFile = plat::NetworkPreferences::create("lab", std::string("/lab.json"));
    auto homeFile = plat::NetworkPreferences::create("home", std::string("/home.json"));
    ASSERT_TRUE(labFile && homeFile);
    // The lab file gets the handle's in-memory document, in which Lab is current though not
    // committed.
    ASSERT_TRUE(plat::writeFileAtomically(
        labFile->path(), toJson(sets.preferences.preferencesRef()->document()), 0644));
    // The home file is a copy of the committed file, in which Home is current.
    ASSERT_TRUE(plat::writeFileAtomically(homeFile->path(), *plat::readFile(prefsFile()), 0644));

    // Atomic because both threads add to it.
    std::atomic<int> failures{0};
    // Forty applies per thread, so the two files' applies interleave on the one store.
    auto run = [&](plat::NetworkPreferences& preferences) {
        for (int round = 0; round < 40; ++round)
            failures += preferences.apply() ? 0 : 1;
    };
    std::thread lab([&] { run(*labFile); });
    std::thread home([&] { run(*homeFile); });
    lab.join();
    home.join();
    EXPECT_EQ(failures, 0);
    // A last apply of Home, after both threads are done, must restore the DNS that was in the
    // store before any Lab apply, however the rounds interleaved.
    ASSERT_TRUE(homeFile->apply());
    EXPECT_EQ(storeValue(dnsKey("v0")), Value(dns("192.0.2.1")))
        << "an apply lost what another was putting back";
}

TEST_F(NetworkConfigTest, ServiceOrderChoosesTheServiceOfAnInterfaceAndDisabledOnesAreSkipped) {
    auto preferences = SCPreferences::preferencesWithName("order", std::nullopt);
    auto& handle = *preferences->preferencesRef();
    SCNetworkSet set(handle.createSet("Both"));
    auto a = SCNetworkService::createWithInterface(fileInterface("v0"), preferences);
    auto b = SCNetworkService::createWithInterface(fileInterface("v0"), preferences);
    auto c = SCNetworkService::createWithInterface(fileInterface("v1"), preferences);
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(handle.setServiceEntity(a->serviceID(), "DNS", dns("10.0.0.1")));
    ASSERT_TRUE(handle.setServiceEntity(b->serviceID(), "DNS", dns("10.0.0.2")));
    ASSERT_TRUE(handle.setServiceEntity(c->serviceID(), "DNS", dns("10.0.0.3")));
    ASSERT_TRUE(set.addService(*a) && set.addService(*b) && set.addService(*c));
    // b comes before a in the order, and c is left out of the order.
    ASSERT_TRUE(set.setServiceOrder({b->serviceID(), a->serviceID()}));
    ASSERT_TRUE(c->setEnabled(false));
    ASSERT_TRUE(set.setCurrent());
    ASSERT_TRUE(preferences->commit());
    ASSERT_TRUE(preferences->apply());
    // b is v0's first enabled service in the order, so its DNS reaches the store, and disabled c
    // gives v1 nothing.
    EXPECT_EQ(storeValue(dnsKey("v0")), Value(dns("10.0.0.2")));
    EXPECT_FALSE(storeValue(dnsKey("v1")));

    // With b disabled, a becomes v0's first enabled service, and c, enabled again, gives v1 its
    // DNS.
    ASSERT_TRUE(b->setEnabled(false));
    ASSERT_TRUE(c->setEnabled(true));
    ASSERT_TRUE(preferences->commit());
    ASSERT_TRUE(preferences->apply());
    EXPECT_EQ(storeValue(dnsKey("v0")), Value(dns("10.0.0.1")));
    EXPECT_EQ(storeValue(dnsKey("v1")), Value(dns("10.0.0.3")));
}

TEST_F(NetworkConfigTest, ServicesOfOtherPreferencesAreRefusedBySets) {
    auto sets = twoSets();
    // A handle on a separate file, whose services belong to no set of the system preferences.
    auto stranger = SCPreferences::preferencesWithName("stranger", std::string("/tmp/other.json"));
    ASSERT_TRUE(stranger);
    auto foreign = SCNetworkService::createWithInterface(fileInterface("v0"), stranger);
    ASSERT_TRUE(foreign);
    // A service of another handle's file can be neither added to nor removed from this set.
    EXPECT_FALSE(sets.home.addService(*foreign));
    EXPECT_FALSE(sets.home.removeService(*foreign));
    // The set's own service is removed once, and removing it a second time fails.
    EXPECT_TRUE(sets.home.removeService(sets.homeService));
    EXPECT_FALSE(sets.home.removeService(sets.homeService));
}

// A file that must not be used: the handle starts empty, the file is moved aside and logged, and
// apply() changes nothing in the store (what an earlier apply wrote stays).
struct RefusedFile {
    // Used as the test-name suffix by the suite's name generator.
    const char* name;
    // Puts a bad file at path, given the text of a good committed file.
    std::function<void(const std::string& path, const std::string& good)> make;
    const char* logged;  // a part of the logged reason
};

// chmod after chown sets the exact mode whatever the creation left behind; an ASSERT failure here
// returns from this helper only.
void writeAs(const std::string& path, const std::string& text, uid_t owner, mode_t mode) {
    ASSERT_TRUE(plat::writeFileAtomically(path, text, mode));
    ASSERT_EQ(::chown(path.c_str(), owner, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

const RefusedFile kRefusedFiles[] = {
    {"CutShort",
     [](const std::string& path, const std::string& good) {
         // Half of the good text, so the JSON is cut off partway.
         writeAs(path, good.substr(0, good.size() / 2), 0, 0644);
     },
     "is not JSON"},
    {"ForeignOwner",
     [](const std::string& path, const std::string& good) { writeAs(path, good, 65534, 0644); },
     "owned by uid 65534"},
    {"WritableByGroup",
     [](const std::string& path, const std::string& good) { writeAs(path, good, 0, 0664); },
     "writable by others"},
    {"SymbolicLink",
     [](const std::string& path, const std::string& good) {
         // The real file is good and root's; only the name at path is a symbolic link to it.
         writeAs(path + ".real", good, 0, 0644);
         ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
     },
     "cannot be opened"},
    {"TooLarge",
     [](const std::string& path, const std::string& good) {
         // The good text plus 1 MiB of spaces, which puts it over 1 MiB however small the good
         // text is.
         writeAs(path, good + std::string(1024 * 1024, ' '), 0, 0644);
     },
     "larger than 1 MiB"},
    {"WrongVersion",
     [](const std::string& path, const std::string& good) {
         std::string text = good;
         // Expects the committed text to hold "Version":1 with no spaces; 11 is the length of that
         // match.
         text.replace(text.find("\"Version\":1"), 11, "\"Version\":7");
         writeAs(path, text, 0, 0644);
     },
     "Version"},
    {"SetWithUnknownService",
     [](const std::string& path, const std::string& good) {
         std::string text = good;
         // 13 is the length of "Services":[", so at is the first character of a set's first
         // service ID; its first four characters become FFFF.
         const auto at = text.find("\"Services\":[\"") + 13;
         text.replace(at, 4, "FFFF");
         writeAs(path, text, 0, 0644);
     },
     "unknown service"},
    {"BadInterfaceName",
     [](const std::string& path, const std::string& good) {
         std::string text = good;
         // 17 is the length of "DeviceName":"v0", and the name becomes v0;x.
         text.replace(text.find("\"DeviceName\":\"v0\""), 17, "\"DeviceName\":\"v0;x\"");
         writeAs(path, text, 0, 0644);
     },
     "interface"},
};

// Each test gets NetworkConfigTest's root setup, with one RefusedFile as its parameter.
class RefusedFileTest : public NetworkConfigTest,
                        public ::testing::WithParamInterface<RefusedFile> {};

TEST_P(RefusedFileTest, IsSetAsideLoggedAndNeverApplied) {
    auto sets = twoSets();
    // A good file is committed and applied first, so the store holds Lab's DNS before the bad file
    // replaces it.
    ASSERT_TRUE(sets.lab.setCurrent());
    ASSERT_TRUE(sets.preferences.commit());
    ASSERT_TRUE(sets.preferences.apply());
    const std::string good = *plat::readFile(prefsFile());
    // The good file is removed so that make can put a bad one at the same path.
    ASSERT_EQ(::unlink(prefsFile().c_str()), 0);
    GetParam().make(prefsFile(), good);

    testsupport::ScopedLogCapture log;
    // apply() of a handle reads the file again and refuses it: nothing in the store changes
    // (the Lab DNS stays, though the handle's own current set is Home).
    ASSERT_TRUE(sets.home.setCurrent());
    // apply fails, and the store keeps Lab's DNS from the earlier apply.
    EXPECT_FALSE(sets.preferences.apply());
    EXPECT_EQ(storeValue(dnsKey("v0")), Value(dns("10.77.1.53")));

    bool logged = false;
    for (const auto& record : log.sink().records()) {
        // Only error records count, and the reason only has to appear somewhere in the message.
        logged = logged || (record.type == plat::LogType::Error &&
                            record.message.find(GetParam().logged) != std::string::npos);
    }
    EXPECT_TRUE(logged) << "nothing logged with \"" << GetParam().logged << "\"";
    struct stat status {};
    // lstat, so that a symbolic link left at the path still counts as not set aside.
    EXPECT_NE(::lstat(prefsFile().c_str(), &status), 0) << "the refused file was not set aside";
    // rfind at position 0 checks for the prefix NetworkPreferences.json.refused-, whatever follows
    // it.
    bool asideKept = false;
    for (const auto& name : filesIn(folder_.root() + "/var/lib/velt"))
        asideKept = asideKept || name.rfind("NetworkPreferences.json.refused-", 0) == 0;
    EXPECT_TRUE(asideKept);

    // Made again and opened, a handle starts empty.
    for (const auto& name : filesIn(folder_.root() + "/var/lib/velt"))
        ASSERT_EQ(::unlink((folder_.root() + "/var/lib/velt/" + name).c_str()), 0);
    // Every file in the folder, including set-aside copies and a .real target, was removed before
    // the bad file is made again.
    GetParam().make(prefsFile(), good);
    auto reopened = SCPreferences::preferencesWithName("reopened", std::nullopt);
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(SCNetworkService::allServicesWithPreferences(reopened).empty());
    EXPECT_FALSE(SCNetworkSet::currentNetworkSetWithPreferences(reopened));
}

// Each test's name ends with its RefusedFile's name.
INSTANTIATE_TEST_SUITE_P(Files, RefusedFileTest, ::testing::ValuesIn(kRefusedFiles),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
