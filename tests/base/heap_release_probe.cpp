// Built without sanitizers (their allocator is not the system's): a worker thread allocates 16 MiB
// in blocks the allocator keeps in the thread's arena, each followed by a small block still in use
// so that freeing them leaves holes rather than a heap top to cut. The probe prints its anonymous
// resident memory in KiB after the frees and again after plat::releaseFreeHeapMemory().

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "plat/process.h"

namespace {

long rssAnonKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("RssAnon:", 0) == 0) {
            return std::strtol(line.c_str() + 8, nullptr, 10);
        }
    }
    return -1;
}

}  // namespace

int main() {
    constexpr std::size_t kBlock = 64 * 1024;  // under the allocator's mmap threshold
    constexpr int kBlocks = 256;
    std::vector<void*> keepers;
    std::thread worker([&keepers] {
        std::vector<void*> blocks;
        for (int i = 0; i < kBlocks; ++i) {
            void* block = std::malloc(kBlock);
            std::memset(block, 0x5a, kBlock);
            blocks.push_back(block);
            keepers.push_back(std::malloc(32));
        }
        for (void* block : blocks) {
            std::free(block);
        }
    });
    worker.join();
    const long freed = rssAnonKiB();
    plat::releaseFreeHeapMemory();
    const long released = rssAnonKiB();
    std::printf("%ld %ld\n", freed, released);
    for (void* keeper : keepers) {
        std::free(keeper);
    }
    return 0;
}
