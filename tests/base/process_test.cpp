#include "plat/process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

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

}  // namespace
