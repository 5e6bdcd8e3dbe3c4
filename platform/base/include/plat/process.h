#pragma once
// Identity of another process across pid reuse: a pid together with its start time.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace plat {

// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat), so that a
// recycled pid is not taken for an earlier process. nullopt when the process is gone (a zombie
// has ended too); 0 when /proc cannot tell (the process is then taken as alive).
std::optional<std::uint64_t> processStartTime(pid_t pid);

// True while the process `pid` that started at `startTime` runs; a start time of 0 on either side
// matches any.
bool processAlive(pid_t pid, std::uint64_t startTime);

}  // namespace plat
