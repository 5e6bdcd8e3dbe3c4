#pragma once
// Voluntary context switches of a process's threads, read from /proc: how tests and benchmarks
// tell that a thread slept rather than woke now and then. A thread that blocks and is woken again
// adds one each time, so a count that does not grow over a while means the thread did not wake.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

// The count of one task folder (/proc/<pid>/task/<tid>); nullopt when it cannot be read (the
// thread ended).
inline std::optional<std::uint64_t> voluntarySwitchesIn(const std::filesystem::path& task) {
    std::ifstream status(task / "status");
    std::string line;
    constexpr std::string_view kField = "voluntary_ctxt_switches:";
    while (std::getline(status, line)) {
        if (line.rfind(kField, 0) == 0) {
            return std::stoull(line.substr(kField.size()));
        }
    }
    return std::nullopt;
}

// The sum over every thread of `pid` alive now; nullopt when the process has ended. Threads that
// ended earlier are not counted (their switches leave with them).
inline std::optional<std::uint64_t> voluntarySwitches(pid_t pid) {
    std::error_code error;
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
    if (error) {
        return std::nullopt;
    }
    std::uint64_t total = 0;
    for (const auto& task : tasks) {
        total += voluntarySwitchesIn(task.path()).value_or(0);
    }
    return total;
}

// The task folder of the thread of this process named `name` (its comm), if there is one.
inline std::optional<std::filesystem::path> threadNamed(const std::string& name) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) {
            return task.path();
        }
    }
    return std::nullopt;
}

}  // namespace testsupport
