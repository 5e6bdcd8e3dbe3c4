// The object graph against real SQLite files in a temporary folder.

#include "plat/object_graph.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>

#include "testsupport/temp_dir.h"

namespace plat {
namespace {

// `prefix` followed by `n` in decimal, appended (GCC 12 at -O3 warns wrongly, -Wrestrict, of a
// literal prepended to a temporary string).
std::string numbered(const char* prefix, std::size_t n) {
    return std::string(prefix).append(std::to_string(n));
}

// Folder ─< ordered, cascade >─ Item; Item ─ to-one ─ Tag (nullify both ways); Folder ─< ordered,
// cascade >─ Line, whose rows are read on demand.
enum : std::size_t { kFolder, kItem, kTag, kLine };
enum : std::size_t {
    kFolderName,
    kFolderFlag,
    kFolderCount,
    kFolderScore,
    kFolderSeen,
    kFolderBlob,
    kFolderList
};
enum : std::size_t { kFolderItems, kFolderLines };
enum : std::size_t { kItemName };
enum : std::size_t { kItemFolder, kItemTag, kItemLines };
enum : std::size_t { kTagName };
enum : std::size_t { kTagItem };
enum : std::size_t { kLineText };
enum : std::size_t { kLineFolder, kLineItem };

// Records every deletion hook with what the object still saw of its relationships.
std::vector<std::string>* hookLog = nullptr;

class Item : public ManagedObject {
  protected:
    void prepareForDeletion() override {
        if (hookLog) {
            const auto name = text(kItemName);
            auto* folder = object(kItemFolder);
            const auto folderName =
                folder ? folder->text(kFolderName) : std::optional<std::string_view>();
            hookLog->push_back("item " + std::string(name.value_or("?")) + " in " +
                               std::string(folderName.value_or("none")));
        }
    }
};

class Folder : public ManagedObject {
  protected:
    void prepareForDeletion() override {
        if (hookLog) {
            hookLog->push_back("folder with " + std::to_string(objects(kFolderItems).size()));
        }
    }
};

std::shared_ptr<const ObjectModel> model(int version = 1) {
    std::vector<AttributeDescription> folder = {
        {"name", AttributeType::String},       {"flag", AttributeType::Bool},
        {"count", AttributeType::Int32},       {"score", AttributeType::Double},
        {"seen", AttributeType::Date},         {"blob", AttributeType::Data},
        {"list", AttributeType::Transformable}};
    std::vector<AttributeDescription> tag = {{"name", AttributeType::String}};
    if (version >= 2) {
        tag.push_back({"colour", AttributeType::String});
    }
    return std::make_shared<const ObjectModel>(
        version, std::vector<EntityDescription>{
                     {"Folder",
                      folder,
                      {{"items", "Item", "folder", true, DeleteRule::Cascade},
                       {"lines", "Line", "folder", true, DeleteRule::Cascade}},
                      [] { return std::make_shared<Folder>(); }},
                     {"Item",
                      {{"name", AttributeType::String}},
                      {{"folder", "Folder", "items", false, DeleteRule::Nullify},
                       {"tag", "Tag", "item", false, DeleteRule::Nullify},
                       {"lines", "Line", "item", true, DeleteRule::Nullify}},
                      [] { return std::make_shared<Item>(); }},
                     {"Tag", tag, {{"item", "Item", "tag", false, DeleteRule::Nullify}}, nullptr},
                     {"Line",
                      {{"text", AttributeType::String}},
                      {{"folder", "Folder", "lines", false, DeleteRule::Nullify},
                       {"item", "Item", "lines", false, DeleteRule::Nullify}},
                      nullptr,
                      true},
                 });
}

std::vector<std::string> names(const std::vector<ManagedObject*>& objects) {
    std::vector<std::string> out;
    for (const auto* object : objects) {
        out.push_back(*object->value(0).asString());
    }
    return out;
}

class ObjectGraph : public ::testing::Test {
  protected:
    std::shared_ptr<ObjectStore> openStore(int version = 1) {
        auto opened = ObjectStore::open(path, model(version));
        EXPECT_FALSE(opened.error) << opened.error->localizedDescription();
        return opened.store;
    }
    std::unique_ptr<ObjectContext> context(int version = 1) {
        auto store = openStore(version);
        return std::make_unique<ObjectContext>(model(version), store);
    }
    std::shared_ptr<ManagedObject> folder(ObjectContext& c, const char* name) {
        auto object = c.insert(kFolder);
        object->setValue(kFolderName, Value(name));
        return object;
    }
    std::shared_ptr<ManagedObject> item(ObjectContext& c, const char* name) {
        auto object = c.insert(kItem);
        object->setValue(kItemName, Value(name));
        return object;
    }

    // Runs `sql` on the file through a connection of its own (another writer of the file).
    void execute(const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        sqlite3_close(db);
    }
    // Folders "f0".."f<folders-1>", each with lines "<folder>.0".."<folder>.<lines-1>", saved.
    void storeLines(int folders, int lines) {
        auto c = context();
        for (int f = 0; f < folders; ++f) {
            const std::string name = numbered("f", static_cast<std::size_t>(f));
            auto owner = folder(*c, name.c_str());
            std::vector<std::shared_ptr<ManagedObject>> held;
            std::vector<ManagedObject*> members;
            for (int l = 0; l < lines; ++l) {
                held.push_back(c->insert(kLine));
                held.back()->setValue(kLineText, Value(name + numbered(".", l)));
                members.push_back(held.back().get());
            }
            owner->setObjects(kFolderLines, members);
        }
        ASSERT_FALSE(c->save());
    }
    // Each folder with its lines, and lines without a folder, as the context has them.
    static std::vector<std::string> lines(ObjectContext& c) {
        std::vector<std::string> out;
        for (const auto& owner : c.fetch(kFolder)) {
            std::string line = *owner->value(kFolderName).asString() + ":";
            for (const auto* member : owner->objects(kFolderLines)) {
                EXPECT_EQ(member->object(kLineFolder), owner.get());
                line += " " + *member->value(kLineText).asString();
            }
            out.push_back(line);
        }
        for (const auto& line : c.fetch(kLine)) {
            if (!line->object(kLineFolder)) {
                out.push_back("loose " + *line->value(kLineText).asString());
            }
        }
        return out;
    }

    testsupport::TempDir dir{"quillon-graph"};
    std::string path = dir / "graph.sqlite";
};

TEST_F(ObjectGraph, EveryAttributeTypeAndTheOrderOfASetSurviveAReopen) {
    {
        auto c = context();
        auto folder = c->insert(kFolder);
        folder->setValue(kFolderName, Value("inbox"));
        folder->setValue(kFolderFlag, Value(true));
        folder->setValue(kFolderCount, Value(-7));
        folder->setValue(kFolderScore, Value(2.5));
        folder->setValue(kFolderSeen, Value(Value::Date{4102444800.0}));  // 2100: past 32 bits
        folder->setValue(kFolderBlob, Value(Value::Data{0x00, 0x0a, 0xff}));
        folder->setValue(kFolderList, Value(Value::Array{Value("a"), Value("b")}));
        auto c3 = item(*c, "c"), a = item(*c, "a"), b = item(*c, "b");
        folder->setObjects(kFolderItems, {c3.get(), a.get(), b.get(), a.get()});
        ASSERT_FALSE(c->save());
    }
    auto c = context();
    ASSERT_FALSE(c->loadError());
    const auto folders = c->fetch(kFolder);
    ASSERT_EQ(folders.size(), 1u);
    const auto& folder = *folders[0];
    EXPECT_EQ(folder.value(kFolderName), Value("inbox"));
    EXPECT_EQ(folder.value(kFolderFlag), Value(true));
    EXPECT_EQ(folder.value(kFolderCount), Value(-7));
    EXPECT_EQ(folder.value(kFolderScore), Value(2.5));
    EXPECT_EQ(folder.value(kFolderSeen), Value(Value::Date{4102444800.0}));
    EXPECT_EQ(folder.value(kFolderBlob), Value(Value::Data{0x00, 0x0a, 0xff}));
    EXPECT_EQ(folder.value(kFolderList), Value(Value::Array{Value("a"), Value("b")}));
    // Later duplicates are dropped; the order is kept.
    EXPECT_EQ(names(folder.objects(kFolderItems)), (std::vector<std::string>{"c", "a", "b"}));
    for (auto* member : folder.objects(kFolderItems)) {
        EXPECT_EQ(member->object(kItemFolder), &folder);
    }
    // One object per row.
    EXPECT_EQ(c->fetch(kItem, kItemName, Value("a")).at(0).get(), folder.objects(kFolderItems)[1]);
}

TEST_F(ObjectGraph, FetchesMatchExactlyAndFollowChanges) {
    auto c = context();
    auto one = item(*c, "1");
    auto twelve = item(*c, "12");
    auto upper = item(*c, "UDP");
    EXPECT_EQ(c->fetch(kItem, kItemName, Value("1")), std::vector{one});
    EXPECT_EQ(c->fetch(kItem, kItemName, Value("12")), std::vector{twelve});
    EXPECT_TRUE(c->fetch(kItem, kItemName, Value("udp")).empty());
    EXPECT_TRUE(c->execute({"Item", "name", Value("2")}).empty());
    // The index follows renames and deletions.
    twelve->setValue(kItemName, Value("1"));
    EXPECT_EQ(c->fetch(kItem, kItemName, Value("1")), (std::vector{one, twelve}));
    EXPECT_TRUE(c->fetch(kItem, kItemName, Value("12")).empty());
    c->deleteObject(*one);
    EXPECT_EQ(c->fetch(kItem, kItemName, Value("1")), std::vector{twelve});
    EXPECT_EQ(c->execute({"Item", std::nullopt, Value()}).size(), 2u);
    EXPECT_TRUE(c->execute({"Nothing", std::nullopt, Value()}).empty());
    EXPECT_TRUE(c->execute({"Item", "nothing", Value("1")}).empty());
}

// Look-ups in a context just read answer the same whether they scan the rows (the first one) or
// use the index (later ones), including after changes made between them.
TEST_F(ObjectGraph, FirstAndLaterLookUpsOfAReadStoreAgree) {
    {
        auto c = context();
        item(*c, "1");
        item(*c, "12");
        item(*c, "UDP");
        item(*c, "1");
        c->insert(kItem);  // no name
        ASSERT_FALSE(c->save());
    }
    struct Case {
        Value equals;
        std::vector<std::size_t> slots;  // positions of the matches among the read items
    };
    const std::vector<Case> cases = {
        {Value("1"), {0, 3}}, {Value("12"), {1}}, {Value("udp"), {}},
        {Value("UDP"), {2}},  {Value(1LL), {}},   {Value(Value::Data{'1'}), {}},
        {Value(""), {}},      {Value("1 "), {}},
    };
    for (const auto& order : {false, true}) {
        auto c = context();
        const auto all = c->fetch(kItem);
        ASSERT_EQ(all.size(), 5u);
        // Each query both first and later, in either order of the table.
        for (std::size_t n = 0; n < 2 * cases.size(); ++n) {
            const auto& test =
                cases[order ? cases.size() - 1 - n % cases.size() : n % cases.size()];
            std::vector<std::shared_ptr<ManagedObject>> expected;
            for (const auto slot : test.slots) {
                expected.push_back(all[slot]);
            }
            EXPECT_EQ(c->fetch(kItem, kItemName, test.equals), expected)
                << test.equals.description() << " look-up " << n;
        }
    }
    // A rename between the first look-up and the next one is seen by the index built then.
    auto c = context();
    const auto all = c->fetch(kItem);
    EXPECT_EQ(c->fetch(kItem, kItemName, Value("12")), std::vector{all[1]});
    all[1]->setValue(kItemName, Value("1"));
    c->deleteObject(*all[0]);
    EXPECT_EQ(c->fetch(kItem, kItemName, Value("1")), (std::vector{all[1], all[3]}));
    EXPECT_TRUE(c->fetch(kItem, kItemName, Value("12")).empty());
}

// The index of a large entity answers as a scan of every object does, through renames (also to
// and from nil), deletions, insertions that outgrow the room it was made with, and many objects
// sharing one value (long runs of equal hashes).
TEST_F(ObjectGraph, ALargeIndexAnswersAsAScanThroughEveryKindOfChange) {
    auto c = context();
    const auto nameOf = [](unsigned n) {
        // One value in four shared by many objects; the others mostly unique.
        return n % 4 == 0 ? std::string("shared") : numbered("item-", n % 1500);
    };
    for (unsigned n = 0; n < 2000; ++n) {
        item(*c, nameOf(n).c_str());
    }
    ASSERT_FALSE(c->save());
    const auto scan = [&](const std::string& name) {
        std::vector<std::shared_ptr<ManagedObject>> found;
        for (const auto& object : c->fetch(kItem)) {
            if (object->text(kItemName) == name) {
                found.push_back(object);
            }
        }
        return found;
    };
    // The first look-up scans, the second makes the index.
    ASSERT_EQ(c->fetch(kItem, kItemName, Value("shared")), scan("shared"));
    ASSERT_EQ(c->fetch(kItem, kItemName, Value("item-1")), scan("item-1"));

    std::mt19937 random(27);
    for (int round = 0; round < 6; ++round) {
        for (int step = 0; step < 700; ++step) {
            const auto all = c->fetch(kItem);
            auto& object = *all[random() % all.size()];
            switch (random() % 5) {
                case 0:
                case 1:
                    object.setValue(kItemName, Value(nameOf(random())));
                    break;
                case 2:
                    object.setValue(kItemName, Value());
                    break;
                case 3:
                    c->deleteObject(object);
                    break;
                default:
                    // More insertions than deletions: the index grows past its first room.
                    item(*c, nameOf(random()).c_str());
                    item(*c, nameOf(random()).c_str());
                    break;
            }
        }
        for (unsigned n = 0; n < 1500; n += 7) {
            const auto name = nameOf(n);
            ASSERT_EQ(c->fetch(kItem, kItemName, Value(name)), scan(name))
                << name << " after round " << round;
        }
        ASSERT_EQ(c->fetch(kItem, kItemName, Value("shared")), scan("shared"));
        ASSERT_TRUE(c->fetch(kItem, kItemName, Value("item-1500")).empty());
        if (round == 2) {
            // A rollback drops the index; the next look-ups make it again from what is kept.
            c->rollback();
        } else {
            ASSERT_FALSE(c->save());
        }
    }
    EXPECT_GT(c->fetch(kItem).size(), 2000u);
}

// Setting a set of any size keeps the first place of a repeated member, releases the members that
// leave it, takes members from their former owner, and leaves nothing to save or roll back when it
// is set again as it is.
TEST_F(ObjectGraph, SettingASetOfAnySizeKeepsFirstPlacesAndReleasesTheRest) {
    for (const std::size_t size : {3u, 40u}) {
        SCOPED_TRACE(size);
        auto c = context();
        auto left = folder(*c, "left"), right = folder(*c, "right");
        std::vector<std::shared_ptr<ManagedObject>> items;
        std::vector<ManagedObject*> listed;
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < size; ++i) {
            items.push_back(item(*c, (numbered("i", i)).c_str()));
            listed.push_back(items.back().get());
            expected.push_back(numbered("i", i));
        }
        // Every member listed again, in the other order, and a null: the first places stand.
        for (std::size_t i = size; i-- > 0;) {
            listed.push_back(items[i].get());
        }
        listed.push_back(nullptr);
        left->setObjects(kFolderItems, listed);
        EXPECT_EQ(names(left->objects(kFolderItems)), expected);
        auto stranger = item(*c, "stranger");
        right->setObjects(kFolderItems, {stranger.get()});
        ASSERT_FALSE(c->save());

        // Set again as it is: no change.
        const auto changes = c->changeCount();
        left->setObjects(kFolderItems, listed);
        EXPECT_FALSE(c->hasChanges());
        EXPECT_EQ(c->changeCount(), changes);

        // Every other member leaves, the stranger joins first and leaves its owner.
        std::vector<ManagedObject*> kept = {stranger.get()};
        std::vector<std::string> keptNames = {"stranger"};
        for (std::size_t i = 0; i < size; i += 2) {
            kept.push_back(items[i].get());
            keptNames.push_back(numbered("i", i));
        }
        left->setObjects(kFolderItems, kept);
        EXPECT_EQ(names(left->objects(kFolderItems)), keptNames);
        EXPECT_TRUE(right->objects(kFolderItems).empty());
        for (std::size_t i = 0; i < size; ++i) {
            EXPECT_EQ(items[i]->object(kItemFolder), i % 2 ? nullptr : left.get()) << i;
        }
        // A rollback brings back the set as saved; saving the change again keeps it on file.
        c->rollback();
        EXPECT_EQ(names(left->objects(kFolderItems)), expected);
        EXPECT_EQ(names(right->objects(kFolderItems)), (std::vector<std::string>{"stranger"}));
        left->setObjects(kFolderItems, kept);
        ASSERT_FALSE(c->save());
        c.reset();
        {
            auto reopened = context();
            const auto stored = reopened->fetch(kFolder, kFolderName, Value("left")).at(0);
            EXPECT_EQ(names(stored->objects(kFolderItems)), keptNames);
        }
        std::filesystem::remove(path);
    }
}

// A save that changes more pages than the page cache holds is written whole (the file read back
// has every change), and the cache it needed is given back once it ends.
TEST_F(ObjectGraph, ASaveLargerThanThePageCacheIsWholeAndTheCacheIsTrimmedAfterIt) {
    constexpr int kItems = 6000;
    const std::string padding(1000, 'x');  // 6 MB of rows, thrice the cache of a connection
    auto c = context();
    const auto before = sqlite3_memory_used();
    for (int n = 0; n < kItems; ++n) {
        item(*c, (std::to_string(n) + padding).c_str());
    }
    ASSERT_FALSE(c->save());
    // Every row again, each page changed: the case that wrote pages out part-way.
    const auto all = c->fetch(kItem);
    for (const auto& object : all) {
        object->setValue(kItemName, Value(*object->value(kItemName).asString() + "!"));
    }
    ASSERT_FALSE(c->save());
    // The file's pages are no longer held: at most the connection's own cache (2 MB) more.
    EXPECT_LT(sqlite3_memory_used() - before, 3 * 1024 * 1024);
    c.reset();

    auto reopened = context();
    const auto read = reopened->fetch(kItem);
    ASSERT_EQ(read.size(), static_cast<std::size_t>(kItems));
    for (int n = 0; n < kItems; n += 250) {
        EXPECT_EQ(read[static_cast<std::size_t>(n)]->value(kItemName),
                  Value(std::to_string(n) + padding + "!"));
    }
    EXPECT_EQ(reopened->fetch(kItem, kItemName, Value("0" + padding)).size(), 0u);
}

// Rows are found by key when relationships are read back, whether keys run 1, 2, 3..., have gaps
// left by deletions, or were written by someone else far beyond the number of rows.
TEST_F(ObjectGraph, RelationshipsAreReadBackWhateverTheKeys) {
    {
        auto c = context();
        std::vector<std::shared_ptr<ManagedObject>> folders;
        for (const char* name : {"f1", "f2", "f3", "f4"}) {
            folders.push_back(c->insert(kFolder));
            folders.back()->setValue(kFolderName, Value(name));
        }
        std::vector<ManagedObject*> inSecond, inFourth;
        for (int i = 0; i < 6; ++i) {
            auto object = item(*c, (numbered("i", i)).c_str());
            (i % 2 ? inFourth : inSecond).push_back(object.get());
        }
        folders[1]->setObjects(kFolderItems, inSecond);
        folders[3]->setObjects(kFolderItems, inFourth);
        ASSERT_FALSE(c->save());
        // Gaps: the first and third folders go, and one item of each kept folder.
        c->deleteObject(*folders[0]);
        c->deleteObject(*folders[2]);
        c->deleteObject(*inSecond[1]);
        c->deleteObject(*inFourth[0]);
        ASSERT_FALSE(c->save());
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO Folder(pk, name) VALUES(900, 'far');"
                           "INSERT INTO Item(pk, name, folder_pk, folder_ord) VALUES"
                           " (700, 'x', 900, 1), (2, 'y', 900, 0), (800, 'z', 4, 5),"
                           " (650, 'lost', 77, 0);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    auto c = context();
    std::map<std::string, std::vector<std::string>> contents;
    for (const auto& folder : c->fetch(kFolder)) {
        contents[*folder->value(kFolderName).asString()] = names(folder->objects(kFolderItems));
    }
    EXPECT_EQ(contents, (std::map<std::string, std::vector<std::string>>{
                            {"f2", {"i0", "i4"}}, {"f4", {"i3", "i5", "z"}}, {"far", {"y", "x"}}}));
    const auto lost = c->fetch(kItem, kItemName, Value("lost"));
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0]->object(kItemFolder), nullptr);
}

TEST_F(ObjectGraph, InversesFollowEveryChangeAndArePersisted) {
    {
        auto c = context();
        auto left = folder(*c, "left"), right = folder(*c, "right");
        auto a = item(*c, "a"), b = item(*c, "b"), d = item(*c, "d");
        left->setObjects(kFolderItems, {a.get(), b.get(), d.get()});
        // Moving one item to another set takes it out of the first; the rest close up.
        a->setObject(kItemFolder, right.get());
        EXPECT_EQ(names(left->objects(kFolderItems)), (std::vector<std::string>{"b", "d"}));
        EXPECT_EQ(names(right->objects(kFolderItems)), (std::vector<std::string>{"a"}));
        // Replacing a set: members that leave lose their owner, a member of another set moves.
        left->setObjects(kFolderItems, {d.get(), a.get()});
        EXPECT_EQ(b->object(kItemFolder), nullptr);
        EXPECT_TRUE(right->objects(kFolderItems).empty());
        EXPECT_EQ(a->object(kItemFolder), left.get());
        // A to-one with a to-one inverse takes the tag from its former holder.
        auto tag = c->insert(kTag);
        tag->setValue(kTagName, Value("red"));
        b->setObject(kItemTag, tag.get());
        d->setObject(kItemTag, tag.get());
        EXPECT_EQ(b->object(kItemTag), nullptr);
        EXPECT_EQ(tag->object(kTagItem), d.get());
        ASSERT_FALSE(c->save());
    }
    auto c = context();
    const auto left = c->fetch(kFolder, kFolderName, Value("left")).at(0);
    const auto right = c->fetch(kFolder, kFolderName, Value("right")).at(0);
    EXPECT_EQ(names(left->objects(kFolderItems)), (std::vector<std::string>{"d", "a"}));
    EXPECT_TRUE(right->objects(kFolderItems).empty());
    const auto b = c->fetch(kItem, kItemName, Value("b")).at(0);
    const auto d = c->fetch(kItem, kItemName, Value("d")).at(0);
    EXPECT_EQ(b->object(kItemFolder), nullptr);
    EXPECT_EQ(b->object(kItemTag), nullptr);
    ASSERT_NE(d->object(kItemTag), nullptr);
    EXPECT_EQ(d->object(kItemTag)->object(kTagItem), d.get());
}

TEST_F(ObjectGraph, PositionsWithGapsAreReadInOrderAndMadeWhole) {
    {
        auto c = context();
        auto folder = c->insert(kFolder);
        auto a = item(*c, "a"), b = item(*c, "b"), d = item(*c, "d");
        folder->setObjects(kFolderItems, {a.get(), b.get(), d.get()});
        ASSERT_FALSE(c->save());
    }
    // Someone else's file: positions 9, 4, 4.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "UPDATE Item SET folder_ord=9 WHERE name='a';"
                           "UPDATE Item SET folder_ord=4 WHERE name IN ('b','d');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    {
        auto c = context();
        auto folder = c->fetch(kFolder).at(0);
        EXPECT_EQ(names(folder->objects(kFolderItems)), (std::vector<std::string>{"b", "d", "a"}));
        EXPECT_TRUE(c->hasChanges());
        auto e = item(*c, "e");
        e->setObject(kItemFolder, folder.get());
        ASSERT_FALSE(c->save());
    }
    EXPECT_EQ(names(context()->fetch(kFolder).at(0)->objects(kFolderItems)),
              (std::vector<std::string>{"b", "d", "a", "e"}));
}

TEST_F(ObjectGraph, DeletingCascadesRunsHooksFirstAndRemovesTheRows) {
    std::vector<std::string> hooks;
    hookLog = &hooks;
    {
        auto c = context();
        auto keep = c->insert(kFolder), drop = c->insert(kFolder);
        keep->setValue(kFolderName, Value("keep"));
        drop->setValue(kFolderName, Value("drop"));
        auto a = item(*c, "a"), b = item(*c, "b"), k = item(*c, "k");
        drop->setObjects(kFolderItems, {a.get(), b.get()});
        keep->setObjects(kFolderItems, {k.get()});
        auto tag = c->insert(kTag);
        a->setObject(kItemTag, tag.get());
        ASSERT_FALSE(c->save());

        c->deleteObject(*drop);
        // Each hook ran before anything was unlinked.
        EXPECT_EQ(hooks,
                  (std::vector<std::string>{"folder with 2", "item a in drop", "item b in drop"}));
        EXPECT_TRUE(a->isDeleted());
        EXPECT_FALSE(a->isValid());
        EXPECT_EQ(tag->object(kTagItem), nullptr);  // nullified, not deleted
        EXPECT_TRUE(tag->isValid());
        EXPECT_EQ(c->fetch(kItem).size(), 1u);
        // Deleting again does nothing.
        c->deleteObject(*drop);
        EXPECT_EQ(hooks.size(), 3u);
        ASSERT_FALSE(c->save());
    }
    hookLog = nullptr;
    auto c = context();
    EXPECT_EQ(c->fetch(kFolder).size(), 1u);
    EXPECT_EQ(names(c->fetch(kFolder)[0]->objects(kFolderItems)), std::vector<std::string>{"k"});
    EXPECT_EQ(c->fetch(kItem).size(), 1u);
    ASSERT_EQ(c->fetch(kTag).size(), 1u);
    EXPECT_EQ(c->fetch(kTag)[0]->object(kTagItem), nullptr);
}

TEST_F(ObjectGraph, ObjectsOfAContextThatIsGoneReadAsInvalid) {
    auto store = openStore();
    auto c = std::make_unique<ObjectContext>(model(), store);
    auto folder = c->insert(kFolder);
    folder->setValue(kFolderName, Value("inbox"));
    auto a = item(*c, "a");
    folder->setObjects(kFolderItems, {a.get()});
    ASSERT_FALSE(c->save());
    EXPECT_TRUE(folder->isValid());

    c = std::make_unique<ObjectContext>(model(), store);
    EXPECT_FALSE(folder->isValid());
    EXPECT_FALSE(a->isValid());
    EXPECT_EQ(folder->context(), nullptr);
    EXPECT_TRUE(folder->objects(kFolderItems).empty());
    EXPECT_EQ(a->object(kItemFolder), nullptr);
    folder->setValue(kFolderName, Value("changed"));
    EXPECT_EQ(folder->value(kFolderName), Value("inbox"));
    // The new context has its own objects for the same rows.
    const auto fresh = c->fetch(kFolder).at(0);
    EXPECT_NE(fresh, folder);
    EXPECT_TRUE(fresh->isValid());
    EXPECT_EQ(names(fresh->objects(kFolderItems)), std::vector<std::string>{"a"});
}

TEST_F(ObjectGraph, AFailedSaveWritesNothingAndKeepsTheChanges) {
    auto c = context();
    auto folder = c->insert(kFolder);
    folder->setValue(kFolderName, Value("inbox"));
    folder->setObjects(kFolderItems, {item(*c, "a").get()});

    // Another connection holds the write lock.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto error = c->save();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), kSQLiteErrorDomain);
    EXPECT_NE(error->localizedDescription().find("locked"), std::string::npos)
        << error->localizedDescription();
    EXPECT_TRUE(c->hasChanges());
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    ASSERT_FALSE(c->save());
    EXPECT_FALSE(c->hasChanges());
    auto reread = context();
    ASSERT_EQ(reread->fetch(kFolder).size(), 1u);
    EXPECT_EQ(names(reread->fetch(kFolder)[0]->objects(kFolderItems)),
              std::vector<std::string>{"a"});
}

// What a reader of the graph sees of it: folders with their items, each item's tag.
std::vector<std::string> picture(ObjectContext& c) {
    std::vector<std::string> out;
    for (const auto& folder : c.fetch(kFolder)) {
        std::string line = *folder->value(kFolderName).asString() + ":";
        for (auto* member : folder->objects(kFolderItems)) {
            line += " " + *member->value(kItemName).asString();
            if (member->object(kItemFolder) != folder.get()) {
                line += "(wrong owner)";
            }
            if (auto* tag = member->object(kItemTag)) {
                line += "#" + *tag->value(kTagName).asString();
            }
        }
        out.push_back(line);
    }
    for (const auto& item : c.fetch(kItem)) {
        if (!item->object(kItemFolder)) {
            out.push_back("loose " + *item->value(kItemName).asString());
        }
    }
    return out;
}

TEST_F(ObjectGraph, ARollbackBringsBackTheGraphAsLastSaved) {
    auto c = context();
    auto left = folder(*c, "left"), right = folder(*c, "right");
    auto a = item(*c, "a"), b = item(*c, "b"), d = item(*c, "d");
    // Stored positions against the order of creation: a position left wrong shows on reading.
    left->setObjects(kFolderItems, {d.get(), b.get(), a.get()});
    auto tag = c->insert(kTag);
    tag->setValue(kTagName, Value("red"));
    a->setObject(kItemTag, tag.get());
    ASSERT_FALSE(c->save());
    // A change saved since is part of the graph a rollback goes back to.
    b->setValue(kItemName, Value("b2"));
    ASSERT_FALSE(c->save());
    const auto saved = picture(*c);
    ASSERT_EQ(saved, (std::vector<std::string>{"left: d b2 a#red", "right:"}));

    // Every kind of change: values, moves, set replacement, a to-one taken over, a cascading
    // delete, insertions linked to stored objects.
    d->setValue(kItemName, Value("renamed"));
    b->setObject(kItemFolder, right.get());
    auto e = item(*c, "e");
    right->setObjects(kFolderItems, {e.get(), b.get()});
    d->setObject(kItemTag, tag.get());
    c->deleteObject(*left);
    auto extra = folder(*c, "extra");
    extra->setObjects(kFolderItems, {d.get()});
    ASSERT_TRUE(c->hasChanges());
    ASSERT_NE(picture(*c), saved);

    c->rollback();
    EXPECT_FALSE(c->hasChanges());
    EXPECT_EQ(picture(*c), saved);
    // The same objects, valid again; the inserted ones are gone.
    for (const auto& object : {left, right, a, b, d, tag}) {
        EXPECT_TRUE(object->isValid());
        EXPECT_FALSE(object->isDeleted());
    }
    EXPECT_FALSE(e->isValid());
    EXPECT_FALSE(extra->isValid());
    EXPECT_EQ(c->fetch(kItem, kItemName, Value("renamed")).size(), 0u);
    EXPECT_EQ(c->fetch(kItem, kItemName, Value("d")), std::vector{d});
    EXPECT_EQ(c->fetch(kFolder, kFolderName, Value("left")), std::vector{left});
    EXPECT_EQ(tag->object(kTagItem), a.get());

    // The context goes on from there: later changes are saved whole, and the file holds them.
    a->setValue(kItemName, Value("a2"));
    auto f = item(*c, "f");
    f->setObject(kItemFolder, right.get());
    c->deleteObject(*d);
    ASSERT_FALSE(c->save());
    const auto now = picture(*c);
    EXPECT_EQ(now, (std::vector<std::string>{"left: b2 a2#red", "right: f"}));
    EXPECT_EQ(picture(*context()), now);
}

TEST_F(ObjectGraph, WorkQueuedForAfterTheSaveRunsOnlyOnceTheChangesAreKept) {
    auto c = context();
    auto kept = folder(*c, "kept");
    ASSERT_FALSE(c->save());
    std::vector<std::string> ran;
    const auto queue = [&](const std::string& name) {
        c->afterSave([&ran, &c, name] {
            // The work sees the graph as saved.
            ran.push_back(name + " " + std::to_string(c->fetch(kFolder).size()));
        });
    };

    // A failed save runs nothing and keeps the work; a rollback drops it.
    queue("dropped");
    folder(*c, "other");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(c->save());
    EXPECT_TRUE(ran.empty());
    c->rollback();
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_FALSE(c->save());
    EXPECT_TRUE(ran.empty());

    // A kept change runs the work once, in order; a save with nothing to write runs it too.
    queue("first");
    c->deleteObject(*kept);
    queue("second");
    ASSERT_FALSE(c->save());
    EXPECT_EQ(ran, (std::vector<std::string>{"first 0", "second 0"}));
    queue("unchanged");
    ASSERT_FALSE(c->save());
    EXPECT_EQ(ran, (std::vector<std::string>{"first 0", "second 0", "unchanged 0"}));
    ASSERT_FALSE(c->save());
    EXPECT_EQ(ran.size(), 3u);
}

TEST_F(ObjectGraph, ANewerModelAddsItsColumnsToAnOlderStore) {
    {
        auto c = context(1);
        auto tag = c->insert(kTag);
        tag->setValue(kTagName, Value("red"));
        ASSERT_FALSE(c->save());
    }
    {
        auto c = context(2);
        ASSERT_FALSE(c->loadError());
        const auto tag = c->fetch(kTag).at(0);
        EXPECT_EQ(tag->value(kTagName), Value("red"));
        EXPECT_TRUE(tag->value(1).isNull());
        tag->setValue(1, Value("crimson"));
        ASSERT_FALSE(c->save());
    }
    EXPECT_EQ(context(2)->fetch(kTag).at(0)->value(1), Value("crimson"));
    // An older model still opens the newer store and leaves the version as it is.
    EXPECT_EQ(context(1)->fetch(kTag).at(0)->value(kTagName), Value("red"));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), 2);
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

TEST_F(ObjectGraph, UnreadableFilesAreReportedNotLoaded) {
    {
        std::ofstream garbage(path, std::ios::binary);
        garbage << std::string(8192, 'x');
    }
    auto opened = ObjectStore::open(path, model());
    EXPECT_FALSE(opened.store);
    ASSERT_TRUE(opened.error);
    EXPECT_NE(opened.error->localizedDescription().find("not a database"), std::string::npos);

    // A store cut short opens (its first page is whole) but cannot be read.
    std::filesystem::remove(path);
    {
        auto c = context();
        auto folder = c->insert(kFolder);
        std::vector<ManagedObject*> items;
        std::vector<std::shared_ptr<ManagedObject>> hold;
        for (int i = 0; i < 2000; ++i) {
            hold.push_back(item(*c, (numbered("item-", i)).c_str()));
            items.push_back(hold.back().get());
        }
        folder->setObjects(kFolderItems, items);
        ASSERT_FALSE(c->save());
    }
    std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
    opened = ObjectStore::open(path, model());
    if (opened.store) {
        ObjectContext c(model(), opened.store);
        ASSERT_TRUE(c.loadError());
        EXPECT_TRUE(c.fetch(kItem).empty());
    } else {
        EXPECT_TRUE(opened.error);
    }
}

TEST_F(ObjectGraph, RowsReadOnDemandAreReadWhenTheirSetIsFirstUsed) {
    storeLines(3, 3);
    auto c = context();
    const auto folders = c->fetch(kFolder);
    ASSERT_EQ(folders.size(), 3u);
    // Rows changed in the file after the context was made, before any set was used: what the
    // context shows was read afterwards. A line without a folder is kept as such.
    execute(
        "UPDATE Line SET text='f0.0 now' WHERE text='f0.0';"
        "UPDATE Line SET text='f2.2 now' WHERE text='f2.2';"
        "UPDATE Line SET folder_ord=7 WHERE text='f1.0';"
        "INSERT INTO Line(pk,text) VALUES(100,'loose');");
    EXPECT_EQ(names(folders[0]->objects(kFolderLines)),
              (std::vector<std::string>{"f0.0 now", "f0.1", "f0.2"}));
    // The same objects when read again, by the set, by a fetch or by the next owner's read.
    const auto first = folders[0]->objects(kFolderLines);
    const auto all = c->fetch(kLine);
    EXPECT_EQ(all.size(), 10u);
    EXPECT_EQ(folders[0]->objects(kFolderLines), first);
    for (auto* member : first) {
        EXPECT_EQ(std::count_if(all.begin(), all.end(),
                                [&](const auto& line) { return line.get() == member; }),
                  1);
    }
    EXPECT_EQ(lines(*c), (std::vector<std::string>{"f0: f0.0 now f0.1 f0.2", "f1: f1.1 f1.2 f1.0",
                                                   "f2: f2.0 f2.1 f2.2 now", "loose loose"}));
    // The position read out of order was made whole, and is saved so.
    ASSERT_FALSE(c->save());
    EXPECT_EQ(lines(*context()), lines(*c));
}

TEST_F(ObjectGraph, ARowReadOnDemandJoinsEachOfItsOwnersOnce) {
    {
        auto c = context();
        auto owner = folder(*c, "f");
        auto other = item(*c, "i");
        std::vector<std::shared_ptr<ManagedObject>> held;
        for (const char* text : {"a", "b", "c", "d"}) {
            held.push_back(c->insert(kLine));
            held.back()->setValue(kLineText, Value(text));
        }
        owner->setObjects(kFolderLines, {held[0].get(), held[1].get(), held[3].get()});
        other->setObjects(kItemLines, {held[2].get(), held[1].get()});
        // A second item whose members all belong to the folder too, against their key order.
        auto both = item(*c, "j");
        both->setObjects(kItemLines, {held[3].get(), held[0].get()});
        ASSERT_FALSE(c->save());
    }
    auto c = context();
    auto owner = c->fetch(kFolder).at(0);
    auto other = c->fetch(kItem).at(0);
    // The folder's set is read alone; "b" joins the item's set before the rest of it is read, and
    // keeps its place there.
    EXPECT_EQ(names(owner->objects(kFolderLines)), (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ(names(other->objects(kItemLines)), (std::vector<std::string>{"c", "b"}));
    EXPECT_EQ(other->objects(kItemLines)[1], owner->objects(kFolderLines)[1]);
    EXPECT_EQ(names(c->fetch(kItem).at(1)->objects(kItemLines)),
              (std::vector<std::string>{"d", "a"}));
    EXPECT_EQ(c->fetch(kLine).size(), 4u);
    EXPECT_FALSE(c->hasChanges());
}

TEST_F(ObjectGraph, ChangesToSetsNotReadYetKeepTheirStoredMembers) {
    storeLines(4, 2);
    {
        auto c = context();
        auto folders = c->fetch(kFolder);
        // A new line joins f0 (not read yet) through its to-one: after the stored ones.
        auto added = c->insert(kLine);
        added->setValue(kLineText, Value("f0.new"));
        added->setObject(kLineFolder, folders[0].get());
        // f1 renamed (its sets are read first, for the rollback), f2 deleted with its lines,
        // f3's set replaced by one of f1's lines.
        folders[1]->setValue(kFolderName, Value("f1 renamed"));
        c->deleteObject(*folders[2]);
        folders[3]->setObjects(kFolderLines, {folders[1]->objects(kFolderLines)[1]});
        ASSERT_FALSE(c->save());
    }
    auto c = context();
    EXPECT_EQ(lines(*c), (std::vector<std::string>{"f0: f0.0 f0.1 f0.new", "f1 renamed: f1.0",
                                                   "f3: f1.1", "loose f3.0", "loose f3.1"}));
    // A key given to a line inserted before any row is read is not one of a stored row.
    auto fresh = c->insert(kLine);
    fresh->setValue(kLineText, Value("fresh"));
    ASSERT_FALSE(c->save());
    EXPECT_EQ(context()->fetch(kLine).size(), 8u);
}

TEST_F(ObjectGraph, ARollbackKeepsTheRowsReadOnDemandMeanwhile) {
    storeLines(2, 2);
    auto c = context();
    auto folders = c->fetch(kFolder);
    const auto before = picture(*c);
    // The change reads f0's lines; the rollback takes the change back, not what was read.
    folders[0]->setValue(kFolderName, Value("changed"));
    EXPECT_EQ(folders[0]->objects(kFolderLines).size(), 2u);
    auto extra = c->insert(kLine);
    extra->setObject(kLineFolder, folders[1].get());
    c->rollback();
    EXPECT_FALSE(extra->isValid());
    EXPECT_EQ(names(folders[0]->objects(kFolderLines)), (std::vector<std::string>{"f0.0", "f0.1"}));
    EXPECT_EQ(names(folders[1]->objects(kFolderLines)), (std::vector<std::string>{"f1.0", "f1.1"}));
    EXPECT_EQ(c->fetch(kLine).size(), 4u);
    EXPECT_EQ(picture(*c), before);
    ASSERT_FALSE(c->save());
    EXPECT_EQ(lines(*context()), lines(*c));
}

TEST_F(ObjectGraph, AFailedReadOnDemandRefusesSavesUntilARollbackReadsItAgain) {
    storeLines(1, 2);
    auto c = context();
    auto owner = c->fetch(kFolder).at(0);
    // Another process holds the file while the set is first needed.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    owner->setValue(kFolderName, Value("renamed"));
    EXPECT_TRUE(owner->objects(kFolderLines).empty());
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // Free again, the file is still not written from a graph that missed its rows.
    const auto refused = c->save();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code() & 0xff, SQLITE_BUSY);
    c->rollback();
    EXPECT_EQ(owner->value(kFolderName), Value("f0"));
    EXPECT_EQ(names(owner->objects(kFolderLines)), (std::vector<std::string>{"f0.0", "f0.1"}));
    owner->setValue(kFolderName, Value("renamed"));
    ASSERT_FALSE(c->save());
    EXPECT_EQ(lines(*context()), (std::vector<std::string>{"renamed: f0.0 f0.1"}));
}

TEST_F(ObjectGraph, AnObjectInsertedAndDeletedBeforeASaveLeavesNothingBehind) {
    auto c = context();
    const auto insertAndDelete = [&](const char* name) {
        auto gone = item(*c, name);
        c->deleteObject(*gone);
        // Nobody but the context holds it now.
    };
    insertAndDelete("gone");
    auto kept = item(*c, "kept");
    // A save that fails keeps the changes; the next one writes them.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(c->save());
    EXPECT_TRUE(c->hasChanges());
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    ASSERT_FALSE(c->save());
    EXPECT_FALSE(c->hasChanges());
    const auto stored = context()->fetch(kItem);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]->value(kItemName), Value("kept"));
    // The same, then rolled back; then a change is saved alone.
    insertAndDelete("again");
    c->rollback();
    EXPECT_FALSE(c->hasChanges());
    kept->setValue(kItemName, Value("kept 2"));
    ASSERT_FALSE(c->save());
    EXPECT_EQ(context()->fetch(kItem).at(0)->value(kItemName), Value("kept 2"));
}

TEST_F(ObjectGraph, NamesThatAreNotPlainIdentifiersAreRefused) {
    const auto withEntity = [](std::string name) {
        return ObjectModel(1, {{std::move(name), {{"name", AttributeType::String}}, {}, nullptr}});
    };
    EXPECT_NO_THROW(withEntity("Folder_2"));
    for (const char* bad : {"", "2x", "x\"; DROP TABLE y; --", "a b"}) {
        EXPECT_THROW(withEntity(bad), std::invalid_argument) << bad;
    }
    EXPECT_THROW(ObjectModel(1, {{"A", {}, {{"b", "B", "a", true}}, nullptr}}),
                 std::invalid_argument);
    // Rows read on demand are reached through an ordered set of an entity read at once.
    const auto onDemand = [](bool toManyBack, bool ownerOnDemand) {
        return ObjectModel(1, {{"A", {}, {{"b", "B", "a", toManyBack}}, nullptr, ownerOnDemand},
                               {"B", {}, {{"a", "A", "b", false}}, nullptr, true}});
    };
    EXPECT_NO_THROW(onDemand(true, false));
    EXPECT_THROW(onDemand(false, false), std::invalid_argument);
    EXPECT_THROW(onDemand(true, true), std::invalid_argument);
}

}  // namespace
}  // namespace plat
