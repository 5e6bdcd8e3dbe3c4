#pragma once
// Identity of another process across pid reuse: a pid together with its start time; this
// process's protection from its own user's debuggers; its way of hearing a stop signal; and giving
// freed heap back to the system.

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <optional>

namespace plat {

// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat), so that a
// recycled pid is not taken for an earlier process. nullopt when the process is gone (a zombie
// has ended too); 0 when /proc cannot tell (the process is then taken as alive).
std::optional<std::uint64_t> processStartTime(pid_t pid);

// True while the process `pid` that started at `startTime` runs; a start time of 0 on either side
// matches any.
bool processAlive(pid_t pid, std::uint64_t startTime);

// Makes this process non-dumpable: no core dump, and no process of its user may attach to it
// (ptrace) or read its memory any more; its /proc files become root's. The process itself keeps
// its own /proc/self (exe, maps, fd, status), and children it starts are dumpable again once they
// exec. veltd serves a non-root client only in this state, so the application calls this first
// thing in main, before any other thread runs. False when the kernel refused (errno set).
bool makeNonDumpable();

// Ends a program cleanly on a signal: the handler, installed for each of `signals`, only writes a
// byte to a pipe (async-signal-safe, errno kept), and the program watches the pipe's read end
// (poll, or a run loop's descriptor source) to stop on a thread of its choice. Answers that read
// end, non-blocking and close-on-exec; -1 when the pipe cannot be made. One pipe per process:
// later calls add signals to it.
int stopSignalDescriptor(std::initializer_list<int> signals);

// Gives the pages of freed heap memory back to the system, in the arenas of every thread. The
// allocator keeps resident what a burst of work on short-lived threads freed in their arenas (a
// connection's keychain reads, its HTTP session); calling this when such work has ended brings the
// process back to what it uses. Costs a walk over the free lists (well under a millisecond for a
// heap of a few MiB).
void releaseFreeHeapMemory();

}  // namespace plat
