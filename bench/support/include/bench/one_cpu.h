#pragma once
// Keeps the calling thread, and every thread it starts afterwards, on the CPU it runs on now.
//
// For benchmarks of hand-overs between threads of one process: on a virtual machine, waking a
// thread on an idle virtual CPU costs tens of microseconds, and whether a hand-over meets one
// depends on where the scheduler happened to place the threads (a reader blocked in read() is
// pulled to the writer's CPU, a thread waiting in epoll_wait is not), not on the work compared.
// With every thread on one CPU the system and its baseline pay the same, small switch.

#include <sched.h>

#include <cstdio>

namespace bench {

// The CPU kept to, or -1 (with a message) when the affinity could not be set.
inline int keepToOneCpu() {
    const int cpu = ::sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu >= 0) {
        CPU_SET(cpu, &set);
    }
    if (cpu < 0 || ::sched_setaffinity(0, sizeof set, &set) != 0) {
        std::perror("bench: keeping to one CPU");
        return -1;
    }
    std::printf("every thread kept to CPU %d\n", cpu);
    return cpu;
}

}  // namespace bench
