/*
 * Stress test for plat::writeFileAtomically: eight threads each replace one path 200 times with a
 * 64 KiB text of their own. Meanwhile the main thread reads that path 2000 times, then joins the
 * writers before checking the counts.
 */
#include "plat/file_io.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/temp_dir.h"

namespace {

// Threads of one process replacing the same file: every reader sees one writer's text whole,
// and no write reports success while another writer's half-written file took its place.
TEST(FileIo, ConcurrentAtomicWritesInOneProcessNeverMix) {
    testsupport::TempDir folder;
    const std::string path = folder.path() + "/state.json";
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::vector<std::string> texts;
    for (int t = 0; t < kThreads; ++t) {
        // Each writer uses its own letter, so any text that mixes two writers is not in allowed.
        texts.push_back(std::string(64 * 1024, static_cast<char>('a' + t)));
    }
    const std::set<std::string> allowed(texts.begin(), texts.end());
    // One slot per thread, so writers never update a shared counter.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                if (!plat::writeFileAtomically(path, texts[t], 0600)) {
                    ++failures[t];
                }
            }
        });
    }
    int torn = 0;
    for (int round = 0; round < 2000; ++round) {
        // A read that returns nothing, as it can before the first write lands, is not counted as
        // torn.
        if (const auto text = plat::readFile(path); text && !allowed.contains(*text)) {
            ++torn;
        }
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(torn, 0);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "writer " << t;
    }
    const auto last = plat::readFile(path);
    ASSERT_TRUE(last);
    EXPECT_TRUE(allowed.contains(*last));
}

}  // namespace
