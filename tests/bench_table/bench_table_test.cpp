// The table scripts/bench ends with: every goal line of a bench's output becomes a row with its
// verdict, a missed goal or a failed bench makes the table's status non-zero, and lines that only
// look like verdicts do not count.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include "testsupport/temp_dir.h"

namespace {

const std::string kScript = std::string(QUILLON_SOURCE_DIR) + "/bench/support/goal_table.sh";

struct Output {
    std::string out;
    int status = -1;
};

// `command` with the table's functions sourced, in bash; its output and exit status.
Output bash(const std::string& command) {
    const std::string line = "bash -c 'source \"" + kScript + "\" && " + command + "' 2>&1";
    Output run;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    std::array<char, 4096> buffer{};
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
        run.out.append(buffer.data(), n);
    }
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class GoalTable : public ::testing::Test {
  protected:
    // The rows for a bench that printed `output` and exited with `exitStatus`.
    std::string rows(const std::string& output, int exitStatus) {
        std::ofstream(folder_ / "out") << output;
        const Output run =
            bash("goal_rows demo " + (folder_ / "out") + " " + std::to_string(exitStatus));
        EXPECT_EQ(run.status, 0) << run.out;
        return run.out;
    }
    testsupport::TempDir folder_{"quillon-bench-table"};
};

TEST_F(GoalTable, EveryGoalLineIsARowWithItsFigureGoalAndVerdict) {
    struct Case {
        const char* line;
        const char* row;
    } cases[] = {
        {"  16 B: ratio of medians 1.98x (goal: within 3x) met",
         "| demo | 16 B: ratio of medians 1.98x | within 3x | met |"},
        {"  16 B: ratio of medians 3.20x (goal: within 3x) NOT met",
         "| demo | 16 B: ratio of medians 3.20x | within 3x | MISSED |"},
        {"ratio 0.40x (goal: at least 0.5x) NOT MET",
         "| demo | ratio 0.40x | at least 0.5x | MISSED |"},
        {"push: per-round ratio median 1.6 (min 1.2, p99 1.9, max 2.0); goal <= 1.50x: NOT met",
         "| demo | push: per-round ratio median 1.6 (min 1.2, p99 1.9, max 2.0) | <= 1.50x | "
         "MISSED |"},
        {"worst call while hammered: 4.88 ms; goal: under 50 ms -> met",
         "| demo | worst call while hammered: 4.88 ms | under 50 ms | met |"},
        // A parenthesis the goal opens itself stays.
        {"menu: median 12 ms; goal: under 10 ms (median): NOT met",
         "| demo | menu: median 12 ms | under 10 ms (median) | MISSED |"},
        // The last "goal" of a line starts the goal; a bar cannot split the row.
        {"goal-free figure a|b; goal: under 5 ms: met",
         "| demo | goal-free figure a/b | under 5 ms | met |"},
        // Verdicts inside a line: the line is one row, missed when any of them is.
        {"goal: under 10 % -> cached 3.1 % met; first 12.0 % NOT met (spread 3 ms)",
         "| demo | goal: under 10 % -> cached 3.1 % met; first 12.0 % NOT met (spread 3 ms) | | "
         "MISSED |"},
        {"goal: under 10 % -> cached 3.1 % met; first 4.0 % met (spread 3 ms)",
         "| demo | goal: under 10 % -> cached 3.1 % met; first 4.0 % met (spread 3 ms) | | "
         "met |"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rows(std::string("a header line\n") + c.line + "\n", 0),
                  std::string(c.row) + "\n")
            << c.line;
    }
}

TEST_F(GoalTable, ABenchWithoutGoalLinesSaysWhetherItPassedFailedOrSkipped) {
    struct Case {
        const char* output;
        int exitStatus;
        const char* rows;
    } cases[] = {
        // Words that end in "met" are not verdicts.
        {"wore a helmet\nentries permitted: 12\nfigures: 12 ms\n", 0,
         "| demo | (figures only) | none | - |\n"},
        {"", 0, "| demo | (figures only) | none | - |\n"},
        {"bench_x: skipped (needs root)\n", 0,
         "| demo | bench_x: skipped (needs root) | | skipped |\n"},
        {"the two sides differ\n", 1, "| demo | (failed, exit 1: see its output) | | FAILED |\n"},
        // A failure after goals that were met is still a failure.
        {"ratio 1.0x (goal: within 2x) met\n", 2,
         "| demo | ratio 1.0x | within 2x | met |\n| demo | (exit 2) | | FAILED |\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rows(c.output, c.exitStatus), c.rows) << c.output;
    }
}

TEST_F(GoalTable, TheStatusFailsOnAMissedGoalOrAFailedBench) {
    struct Case {
        const char* table;
        int status;
    } cases[] = {
        {"| a | x | y | met |\n| b | (figures only) | none | - |\n| c | s | | skipped |\n", 0},
        {"", 0},
        {"| a | x | y | met |\n| b | x | y | MISSED |\n", 1},
        {"| a | (exit 2) | | FAILED |\n| b | x | y | met |\n", 1},
        // A figure that mentions a missed goal is not itself one.
        {"| a | MISSED | y | met |\n", 0},
    };
    for (const auto& c : cases) {
        std::ofstream(folder_ / "table") << c.table;
        const Output run = bash("goals_met " + (folder_ / "table"));
        EXPECT_EQ(run.status, c.status) << c.table << run.out;
    }
}

}  // namespace
