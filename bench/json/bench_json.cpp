// The Value JSON codec (toJson, fromJson) beside the document-tree conversion it replaced
// (nlohmann::json parse and dump of the same text), measured in one run on RPC-shaped messages.
// Prints the median time per conversion and the ratio of tree to codec.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plat/value.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatches = 31;
constexpr int kPerBatch = 2000;

// Keeps the optimiser from dropping a result.
volatile std::size_t sink;

// Median nanoseconds per call of `op` over kBatches batches.
template <typename Op>
double medianNs(Op op) {
    std::vector<double> ns;
    for (int b = 0; b < kBatches; ++b) {
        auto start = Clock::now();
        for (int i = 0; i < kPerBatch; ++i) {
            op();
        }
        ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                     kPerBatch);
    }
    std::sort(ns.begin(), ns.end());
    return ns[ns.size() / 2];
}

plat::Value callMessage(std::size_t payload) {
    return plat::Value(plat::Value::Dict{{"a", plat::Value::Array{std::string(payload, 'p')}},
                                         {"id", 12345},
                                         {"k", "call"},
                                         {"m", "echo:"},
                                         {"obj", 0},
                                         {"w", true}});
}

// A configuration-like message with every type and some non-ASCII text.
plat::Value mixedMessage() {
    plat::Value::Array servers;
    for (int i = 0; i < 8; ++i) {
        servers.push_back(plat::Value::Dict{{"name", "server-" + std::to_string(i) + " \u00e9"},
                                            {"latency", 12.5 + i},
                                            {"port", 1194 + i},
                                            {"enabled", i % 2 == 0},
                                            {"key", plat::Value::Data(24, std::uint8_t(i))},
                                            {"seen", plat::Value::Date{1.7e9 + i}}});
    }
    return plat::Value(plat::Value::Dict{{"k", "reply"}, {"id", 7}, {"r", std::move(servers)}});
}

void row(const char* name, const plat::Value& message) {
    const std::string text = plat::toJson(message);
    double write = medianNs([&] { sink = plat::toJson(message).size(); });
    double read = medianNs([&] { sink = plat::fromJson(text)->isNull(); });
    double treeDump = 0;
    double treeParse = medianNs([&] { sink = nlohmann::json::parse(text).size(); });
    {
        const nlohmann::json tree = nlohmann::json::parse(text);
        treeDump = medianNs([&] { sink = tree.dump().size(); });
    }
    std::printf("%-14s %6zu  %9.0f %9.0f %5.1fx  %9.0f %9.0f %5.1fx\n", name, text.size(), treeDump,
                write, treeDump / write, treeParse, read, treeParse / read);
}

}  // namespace

int main() {
    std::printf("median ns per conversion; tree = nlohmann::json parse or dump of the same text\n");
    std::printf("%-14s %6s  %9s %9s %6s  %9s %9s %6s\n", "message", "bytes", "tree dump", "toJson",
                "ratio", "tree parse", "fromJson", "ratio");
    row("call, 16 B", callMessage(16));
    row("call, 256 B", callMessage(256));
    row("call, 4 KiB", callMessage(4096));
    row("mixed", mixedMessage());
    return 0;
}
