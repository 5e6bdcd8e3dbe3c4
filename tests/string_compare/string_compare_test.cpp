/*
 * Checks three promises of the plat string helpers: containment that ignores case and diacritics,
 * a localized case-insensitive order with a sort that follows it, and that comparisons give the
 * same answers when called from several threads at once.
 */
#include "plat/string_compare.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// The double-space row shows that spacing is matched exactly. The last two rows show that an empty
// text or an empty needle never counts as contained, unlike std::string::find, which finds "" at
// position 0.
TEST(StringCompareTest, ContainsIgnoresCaseAndDiacritics) {
    struct Case {
        const char* text;
        const char* needle;
        bool contained;
    };
    const Case cases[] = {
        {"Fastest Available", "Fastest Available", true},
        {"US - fastest available (beta)", "Fastest Available", true},
        {"FASTEST AVAILABLE", "Fastest Available", true},
        {"Fástést Àvailable", "Fastest Available", true},
        {"Fastest", "Fastest Available", false},
        {"Fastest  Available", "Fastest Available", false},
        {"Zürich", "ZUR", true},
        {"Straße", "STRASSE", true},  // full case folding
        {"", "a", false},
        {"abc", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plat::containsIgnoringCaseAndDiacritics(c.text, c.needle), c.contained)
            << c.text << " / " << c.needle;
    }
}

TEST(StringCompareTest, LocalizedOrderIgnoresCaseNotLetters) {
    EXPECT_EQ(plat::localizedCaseInsensitiveCompare("europe", "Europe"), 0);
    EXPECT_LT(plat::localizedCaseInsensitiveCompare("asia", "Europe"), 0);
    EXPECT_GT(plat::localizedCaseInsensitiveCompare("Zurich", "amsterdam"), 0);
    // Accents still count, but sort beside their letter, not after "Z".
    EXPECT_NE(plat::localizedCaseInsensitiveCompare("Zürich", "Zurich"), 0);
    // "Ä" orders beside "A", so "Ängelholm" comes before "Berlin" rather than after "Z".
    EXPECT_LT(plat::localizedCaseInsensitiveCompare("Ängelholm", "Berlin"), 0);

    std::vector<std::string> names{"zurich",    "Berlin", "Ängelholm",
                                   "amsterdam", "Zagreb", "berlin"};
    // The sort works in place and keeps equal names in input order: "Berlin" was given before
    // "berlin", so it stays first.
    plat::sortLocalizedCaseInsensitive(names);
    // Equal under the order ("Berlin", "berlin") keep their places.
    EXPECT_EQ(names, (std::vector<std::string>{"amsterdam", "Ängelholm", "Berlin", "berlin",
                                               "Zagreb", "zurich"}));
    // The sort agrees with the comparison for every pair.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        EXPECT_LE(plat::localizedCaseInsensitiveCompare(names[i], names[i + 1]), 0);
    }
}

// Four threads each run 2000 pairs of comparisons. Each thread counts wrong answers only in its
// own slot of `wrong`, so no lock is needed. The slots are read only after every join.
TEST(StringCompareTest, SafeFromSeveralThreads) {
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 2000; ++i) {
                if (plat::localizedCaseInsensitiveCompare("Oslo", "oslo") != 0 ||
                    plat::localizedCaseInsensitiveCompare("Bern", "Oslo") >= 0) {
                    ++wrong[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
