// The logind backend of the active sessions, reading logind's published seat state. The state is
// faked in a private mount namespace of a child process, so the host's is never touched.
#include "plat/active_sessions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// In the child: logind's seat folder replaced by an empty one of our own; its path, or "".
std::string privateSeatFolder() {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "";
    }
    const char* mountPoint = "/run/systemd/seats";
    struct stat st {};
    if (::stat(mountPoint, &st) != 0) {
        mountPoint = ::stat("/run/systemd", &st) == 0 ? "/run/systemd" : "/run";
    }
    if (::mount("tmpfs", mountPoint, "tmpfs", 0, "mode=0755") != 0) {
        return "";
    }
    ::mkdir("/run/systemd", 0755);
    ::mkdir("/run/systemd/seats", 0755);
    return "/run/systemd/seats";
}

bool writeSeat(const std::string& folder, const char* seat, const char* text) {
    FILE* f = std::fopen((folder + "/" + seat).c_str(), "w");
    return f != nullptr && std::fputs(text, f) >= 0 && std::fclose(f) == 0;
}

std::string describe(const std::set<uid_t>& users) {
    std::string text;
    for (uid_t uid : users) {
        text += std::to_string(uid) + " ";
    }
    return text + "|";
}

TEST(LogindActiveSessions, AnswersTheUserOfEachSeatsActiveSessionOnly) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a private mount namespace needs root";
    }
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string said = "no namespace";
        const std::string folder = privateSeatFolder();
        if (!folder.empty()) {
            const auto sessions = plat::makeLogindActiveSessions();
            said = describe(sessions->activeUsers());
            // A seat whose session is in front, one without any, one with another user in front,
            // one whose user is not a number, and a file logind is still writing.
            if (writeSeat(folder, "seat0", "IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=4242\n") &&
                writeSeat(folder, "seat1", "IS_SEAT0=0\nCAN_GRAPHICAL=1\n") &&
                writeSeat(folder, "seat2", "ACTIVE=c9\nACTIVE_UID=4343\n") &&
                writeSeat(folder, "seat3", "ACTIVE=c4\nACTIVE_UID=44x\n") &&
                writeSeat(folder, ".#seat0Xa1b2", "ACTIVE=c5\nACTIVE_UID=4545\n")) {
                said += describe(sessions->activeUsers());
            }
        }
        (void)!::write(pipeFds[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string said;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // No seat yet: nobody; then the users in front of seat0 and seat2.
    EXPECT_EQ(said, "|4242 4343 |");
}

}  // namespace
