// The Value JSON codec (toJson, fromJson) beside the document-tree conversion it replaced
// (nlohmann::json parse and dump of the same text), measured in one run on RPC-shaped messages.
// Before timing, both must give the same text: the tree dumps what toJson writes, and what
// fromJson reads writes back the same. Prints the median time per conversion (with the spread
// over batches) and the ratio of tree to codec.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/spread.h"
#include "plat/value.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatches = 31;
constexpr int kPerBatch = 2000;

// Keeps the optimiser from dropping a result.
volatile std::size_t sink;

// Nanoseconds per call of `op`, over kBatches batches.
template <typename Op>
bench::Spread ns(Op op) {
    std::vector<double> perCall;
    for (int b = 0; b < kBatches; ++b) {
        auto start = Clock::now();
        for (int i = 0; i < kPerBatch; ++i) {
            op();
        }
        perCall.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                          kPerBatch);
    }
    return bench::spreadOf(perCall);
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
        plat::Value::Dict server;
        server.emplace("name", "server-" + std::to_string(i) + " \u00e9");
        server.emplace("latency", 12.5 + i);
        server.emplace("port", 1194 + i);
        server.emplace("enabled", i % 2 == 0);
        server.emplace("key", plat::Value::Data(24, std::uint8_t(i)));
        server.emplace("seen", plat::Value::Date{1.7e9 + i});
        servers.emplace_back(std::move(server));
    }
    return plat::Value(plat::Value::Dict{{"k", "reply"}, {"id", 7}, {"r", std::move(servers)}});
}

// Whether the codec reads `text` into a value that it writes back as `text`.
bool readsBack(const std::string& text) {
    std::string again;
    if (auto value = plat::fromJson(text)) {
        again = plat::toJson(*value);
    }
    return again == text;
}

bool row(const char* name, const plat::Value& message) {
    const std::string text = plat::toJson(message);
    if (nlohmann::json::parse(text).dump() != text || !readsBack(text)) {
        std::fprintf(stderr, "%s: the codec and the tree do not give the same text\n", name);
        return false;
    }
    const auto write = ns([&] { sink = plat::toJson(message).size(); });
    const auto read = ns([&] { sink = plat::fromJson(text)->isNull(); });
    const auto treeParse = ns([&] { sink = nlohmann::json::parse(text).size(); });
    const nlohmann::json tree = nlohmann::json::parse(text);
    const auto treeDump = ns([&] { sink = tree.dump().size(); });
    std::printf("%-14s %6zu  %9.0f %9.0f %5.1fx  %9.0f %9.0f %5.1fx\n", name, text.size(),
                treeDump.median, write.median, treeDump.median / write.median, treeParse.median,
                read.median, treeParse.median / read.median);
    std::printf("%-14s %6s  %4.0f-%-4.0f %4.0f-%-4.0f %6s  %4.0f-%-4.0f %4.0f-%-4.0f\n",
                "  min-max", "", treeDump.min, treeDump.max, write.min, write.max, "",
                treeParse.min, treeParse.max, read.min, read.max);
    return true;
}

}  // namespace

int main() {
    std::printf(
        "median ns per conversion (spread over %d batches below); tree = nlohmann::json "
        "parse or dump of the same text, checked to give the same text\n",
        kBatches);
    std::printf("%-14s %6s  %9s %9s %6s  %9s %9s %6s\n", "message", "bytes", "tree dump", "toJson",
                "ratio", "tree parse", "fromJson", "ratio");
    const bool same = row("call, 16 B", callMessage(16)) && row("call, 256 B", callMessage(256)) &&
                      row("call, 4 KiB", callMessage(4096)) && row("mixed", mixedMessage());
    return same ? 0 : 1;
}
