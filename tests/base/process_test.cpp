#include "plat/process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "plat/task.h"
#include "testsupport/temp_dir.h"

namespace {

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// A stop signal makes the descriptor readable; the handler never blocks, even on a full pipe, and
// leaves the interrupted code's errno as it was (its write then fails).
TEST(StopSignal, MakesTheDescriptorReadableNeverBlocksAndKeepsErrno) {
    const int fd = plat::stopSignalDescriptor({SIGUSR2});
    ASSERT_GE(fd, 0);
    EXPECT_EQ(plat::stopSignalDescriptor({}), fd);  // one pipe per process
    EXPECT_FALSE(readable(fd));

    ASSERT_EQ(::raise(SIGUSR2), 0);
    EXPECT_TRUE(readable(fd));
    // More signals than a pipe holds bytes (64 KiB by default).
    for (int i = 0; i < 70000; ++i) {
        ASSERT_EQ(::raise(SIGUSR2), 0);
    }
    errno = ERANGE;
    ASSERT_EQ(::raise(SIGUSR2), 0);
    EXPECT_EQ(errno, ERANGE);

    char buffer[4096];
    std::size_t drained = 0;
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        drained += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(errno, EAGAIN);  // non-blocking: the end of what was written
    EXPECT_GE(drained, 4096u);
    EXPECT_LT(drained, 70002u);  // the full pipe took no more
    EXPECT_FALSE(readable(fd));
    ::signal(SIGUSR2, SIG_DFL);
}

// A non-dumpable process of an ordinary user (its /proc files are then root's) still reaches its
// own /proc/self as the system's code does: every step of the probe reports "ok".
TEST(NonDumpable, TheProcessKeepsItsOwnProcSelf) {
    testsupport::TempDir dir("non-dumpable", 0755);
    const std::string file = dir / "file";
    std::ofstream(file) << "checked bytes";
    std::ofstream(file + ".sig") << "signature bytes";
    std::vector<std::string> command{NON_DUMPABLE_PROBE, file};
    if (::geteuid() == 0) {
        if (::access("/usr/bin/setpriv", X_OK) != 0) {
            GTEST_SKIP() << "the probe runs as another user through setpriv";
        }
        command.insert(command.begin(),
                       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    const auto result = plat::Task::run(command.front(), {command.begin() + 1, command.end()});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out,
              "non-dumpable: ok\nown proc files: ok\nexecutable path: ok\nmemory map: ok\n"
              "sealed copy: ok\nprogram from a descriptor: ok\n")
        << result->err;
    EXPECT_EQ(result->status, 0);
}

// 16 MiB freed on a worker thread stay resident in its arena until they are given back; then
// nearly all of it leaves.
TEST(HeapRelease, FreedMemoryOfAnotherThreadsArenaLeavesTheProcess) {
    const auto result = plat::Task::run(HEAP_RELEASE_PROBE, {});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 0) << result->err;
    long freedKiB = 0;
    long releasedKiB = 0;
    ASSERT_EQ(std::sscanf(result->out.c_str(), "%ld %ld", &freedKiB, &releasedKiB), 2)
        << result->out;
    EXPECT_GT(freedKiB - releasedKiB, 12 * 1024) << result->out;
}

}  // namespace
