// ReadUID visibility needs a second user: the records are written as root and read back by a
// child process that has switched to another uid.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "plat/paths.h"
#include "plat/system_log.h"

namespace fs = std::filesystem;

TEST(LegacyLogVisibility, AReaderSeesRecordsWithoutReadUidOrWithItsOwnAndRootSeesAll) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to read as another user";
    }
    std::string tmpl = (fs::temp_directory_path() / "aslvis.XXXXXX").string();
    const std::string dir = ::mkdtemp(tmpl.data());
    ::chmod(dir.c_str(), 0755);
    const std::string db = dir + "/velt-asl.db";
    ::setenv("VELT_ASL_DB", db.c_str(), 1);

    constexpr uid_t kReader = 65534;
    {
        plat::LegacyLogClient writer("ident", "f");
        ASSERT_TRUE(writer.log({{"ReadUID", std::to_string(kReader)}}, 5, "for the reader"));
        ASSERT_TRUE(writer.log({{"ReadUID", "12345"}}, 5, "for someone else"));
        ASSERT_TRUE(writer.log({}, 5, "for everyone"));
        EXPECT_EQ(writer.search({}).size(), 3u);  // root reads all
    }

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(kReader) != 0 || ::setuid(kReader) != 0) {
            ::_exit(100);
        }
        plat::LegacyLogClient reader("ident", "f");
        const auto records = reader.search({});
        bool expected = records.size() == 2 && records[0].at("Message") == "for the reader" &&
                        records[1].at("Message") == "for everyone";
        // Without write access the store is read-only for this user.
        expected = expected && !reader.log({}, 5, "denied");
        ::_exit(expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::unsetenv("VELT_ASL_DB");
    fs::remove_all(dir);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
