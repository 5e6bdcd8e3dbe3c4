// The change journal on a folder and a store of its own: what is written, what a reader takes as
// pending, and how a dead owner's changes are undone (store keys only while they still hold the
// recorded value; other kinds through the owner's callback; a live owner's journal is left).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "plat/dynamic_store.h"
#include "testsupport/temp_dir.h"
#include "velt/ChangeJournal.h"
#include "velt/Logger.h"

namespace {

using plat::Value;
using velt::ChangeJournal;

// Forks a child that exits at once and then reaps it. The returned pid therefore names no running
// process, at least until the system reuses it.
pid_t deadPid() {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// dir_ is declared first because members are built in declaration order, and the folder, logger
// and store below all derive their paths from it.
class ChangeJournalTest : public ::testing::Test {
  protected:
    testsupport::TempDir dir_{"q-journal"};
    std::string folder_ = dir_ / "journal";
    velt::Logger logger_{"com.orvale.velt.test", dir_ / "test.log"};
    plat::DynamicStore store_{"test", nullptr,
                              plat::DynamicStoreOptions{dir_ / "store", [](const std::string&) {}}};

    // Store changes are undone through store_. Every other kind reaches other, which records its
    // JSON when a vector is given and always reports success.
    ChangeJournal::UndoTools tools(std::vector<std::string>* others = nullptr) {
        ChangeJournal::UndoTools t;
        t.store = &store_;
        t.logger = &logger_;
        t.other = [others](const Value& change) {
            if (others)
                others->push_back(plat::toJson(change));
            return true;
        };
        return t;
    }

    // A journal file of another (dead) process with the given lines after the owner line.
    std::string deadJournal(const std::string& name, const std::string& lines) {
        std::filesystem::create_directories(folder_);
        const std::string path = folder_ + "/" + name + ".journal";
        // The first line names the dead owner. The given lines follow verbatim, so a test can end
        // the file partway through a line.
        std::ofstream(path) << "{\"owner\":" << deadPid() << ",\"start\":1}\n" << lines;
        return path;
    }
};

// Pending means begun and not yet ended, so only b remains after end(a). The file is owner
// read/write in an owner-only folder. It survives removeIfEmpty() while anything is pending and is
// deleted at the last end().
TEST_F(ChangeJournalTest, PendingAreTheBegunChangesNotEndedAndTheFileGoesWhenNoneIsLeft) {
    ChangeJournal journal(folder_, "veltd", logger_);
    EXPECT_FALSE(std::filesystem::exists(journal.path()));  // nothing written before a change
    const auto a = journal.begin(ChangeJournal::storeChange("Setup:/A", std::nullopt, Value(1)));
    const auto b = journal.begin(ChangeJournal::storeChange("Setup:/B", Value(2), Value(3)));
    journal.end(a);
    auto contents = ChangeJournal::read(journal.path());
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->owner, ::getpid());
    ASSERT_EQ(contents->pending.size(), 1u);
    EXPECT_EQ(contents->pending[0].first, b);
    EXPECT_EQ(std::filesystem::status(journal.path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(folder_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    journal.removeIfEmpty();
    EXPECT_TRUE(std::filesystem::exists(journal.path()));  // b is still pending
    journal.end(b);
    EXPECT_FALSE(std::filesystem::exists(journal.path()));
    // The next change starts a fresh file.
    const auto c = journal.begin(ChangeJournal::storeChange("Setup:/C", std::nullopt, Value(4)));
    contents = ChangeJournal::read(journal.path());
    ASSERT_TRUE(contents);
    ASSERT_EQ(contents->pending.size(), 1u);
    EXPECT_EQ(contents->pending[0].first, c);
}

// Kept still holds the recorded new value, so it gets "before" back. Added had no old value, so it
// is removed. Changed now holds "theirs" instead of "ours", so it is left. Entry 4 is not a store
// change and goes to the other callback. Entry 5 was ended and is not undone. The cut-off last
// line does not stop recovery.
TEST_F(ChangeJournalTest, ADeadOwnersStoreChangesAreUndoneOnlyWhereTheKeyStillHoldsThem) {
    store_.setValue("Setup:/Kept", Value("ours"));       // still ours: written back
    store_.setValue("Setup:/Added", Value("ours"));      // ours, nothing before: removed
    store_.setValue("Setup:/Changed", Value("theirs"));  // someone else's since: left
    const auto line = [](int id, const Value& change) {
        return plat::toJson(Value(Value::Dict{{"begin", Value(id)}, {"change", change}})) + "\n";
    };
    const std::string path = deadJournal(
        "openvpn.1",
        line(1, ChangeJournal::storeChange("Setup:/Kept", Value("before"), Value("ours"))) +
            line(2, ChangeJournal::storeChange("Setup:/Added", std::nullopt, Value("ours"))) +
            line(3, ChangeJournal::storeChange("Setup:/Changed", Value("before"), Value("ours"))) +
            line(4, Value(Value::Dict{{"kind", Value("pf-reference")}, {"token", Value("7")}})) +
            line(5, ChangeJournal::storeChange("Setup:/Done", Value("x"), Value("y"))) +
            "{\"end\":5}\n{\"begin\":6,\"chan");
    std::vector<std::string> others;
    // Only journals whose names start with this prefix are considered; each recovered file's path
    // is returned and the file deleted.
    const auto recovered = ChangeJournal::recoverDeadJournals(folder_, "openvpn.", tools(&others));
    EXPECT_EQ(recovered, std::vector<std::string>{path});
    EXPECT_EQ(store_.copyValue("Setup:/Kept"), Value("before"));
    EXPECT_FALSE(store_.copyValue("Setup:/Added"));
    EXPECT_EQ(store_.copyValue("Setup:/Changed"), Value("theirs"));
    EXPECT_FALSE(store_.copyValue("Setup:/Done"));
    EXPECT_EQ(others, std::vector<std::string>{R"({"kind":"pf-reference","token":"7"})"});
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Two journals are skipped for different reasons: the live one's owner is this process, and the
// dead veltd journal does not match the prefix. Neither file is touched, and Setup:/Live keeps its
// value.
TEST_F(ChangeJournalTest, ALiveOwnersJournalAndOtherNamesAreLeftAlone) {
    ChangeJournal live(folder_, "openvpn.live", logger_);
    live.begin(ChangeJournal::storeChange("Setup:/Live", std::nullopt, Value(1)));
    store_.setValue("Setup:/Live", Value(1));
    const std::string other = deadJournal(
        "veltd",
        plat::toJson(Value(Value::Dict{
            {"begin", Value(1)},
            {"change", ChangeJournal::storeChange("Setup:/Live", std::nullopt, Value(1))}})) +
            "\n");
    EXPECT_TRUE(ChangeJournal::recoverDeadJournals(folder_, "openvpn.", tools()).empty());
    EXPECT_TRUE(std::filesystem::exists(live.path()));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_EQ(store_.copyValue("Setup:/Live"), Value(1));
    // recoverIfDead() on a single path also refuses a journal whose owner is alive.
    EXPECT_FALSE(ChangeJournal::recoverIfDead(live.path(), tools()));
}

}  // namespace
