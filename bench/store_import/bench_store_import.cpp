// The device import as an account grows.
//
// Endpoints: one target with 1,000, 10,000 and 50,000 OpenVPN endpoints: a description imported
// into a new store and saved, then the same description imported again over the stored device
// (every endpoint found again) and saved. The baseline is the same work at 1,000 endpoints,
// measured in the same rounds: an import that grows linearly takes about 10x and 50x as long.
// Before timing, each size must store exactly the endpoints of its description, in order.
//
// Targets: a refresh of a device of 1,000, 10,000 and 50,000 targets (two OpenVPN endpoints
// each) as the application does it after its start: a new manager over the stored device, the
// service's description imported over it and saved; one target in ten has a new name and a new
// port since the stored one. Goals: the refresh of 10,000 targets in under 100 ms (median), and
// growing linearly beyond (50,000 within 6x the time of 10,000, per round). Before timing, each
// size's store must hold exactly the refreshed description.
//
// Prints per size the medians, and per ratio the spread of the per-round ratios; exits non-zero
// when a goal is missed.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/spread.h"
#include "plat/user_defaults.h"
#include "plat/value.h"
#include "qlnkit/QLKCoreDataManager.h"

namespace {

using plat::Value;

constexpr int kRounds = 5;
constexpr int kSizes[] = {1000, 10000, 50000};
// Linear growth with room for the machine's noise and the cache effects of a larger graph.
constexpr double kGoals[] = {1.0, 12.0, 60.0};

Value::Dict description(int endpoints) {
    Value::Array list;
    list.reserve(static_cast<std::size_t>(endpoints));
    for (int e = 0; e < endpoints; ++e) {
        list.emplace_back(Value::Dict{{"fqdn", "vpn-" + std::to_string(e / 2) + ".example.net"},
                                      {"proto", e % 2 ? "tcp" : "udp"},
                                      {"port", 1194 + e % 4},
                                      {"cipher", "AES-256-GCM"},
                                      {"digest", "SHA256"}});
    }
    Value::Array targets;
    targets.emplace_back(Value::Dict{{"target_id", "t1"},
                                     {"name", "Target"},
                                     {"location", Value::Dict{{"city", "City"},
                                                              {"country", "Country"},
                                                              {"continent", "Continent"},
                                                              {"region", "Region"}}},
                                     {"openvpn", std::move(list)}});
    Value::Array networks;
    networks.emplace_back(
        Value::Dict{{"network_id", "n1"}, {"name", "Network"}, {"targets", std::move(targets)}});
    return Value::Dict{{"device_id", "device-1"}, {"networks", std::move(networks)}};
}

plat::UserDefaults defaults{std::nullopt};

std::unique_ptr<velt::QLKCoreDataManager> manager() {
    return std::make_unique<velt::QLKCoreDataManager>(
        velt::QLKCoreDataManager::Dependencies{&defaults, nullptr, nullptr, nullptr});
}

void importAndSave(velt::QLKCoreDataManager& m, const Value::Dict& device) {
    velt::ClientDevice::createOrUpdateDeviceFromJSON(device, m.managedObjectContext());
    if (m.saveContext()) {
        std::fprintf(stderr, "save failed\n");
        std::exit(1);
    }
}

// A new store filled from `device`, then `device` imported over it again.
void importTwice(const Value::Dict& device) {
    std::filesystem::remove(velt::QLKCoreDataManager::storePath());
    auto m = manager();
    importAndSave(*m, device);
    importAndSave(*m, device);
}

// Whether the store holds the description's endpoints in its order.
bool storesEndpoints(const Value::Dict& device, int endpoints) {
    importTwice(device);
    auto m = manager();
    const auto stored = m->device();
    if (!stored || stored->networks().size() != 1 || stored->networks()[0]->targets().size() != 1) {
        return false;
    }
    const auto list = stored->networks()[0]->targets()[0]->openVPNs();
    if (list.size() != static_cast<std::size_t>(endpoints)) {
        return false;
    }
    for (int e = 0; e < endpoints; ++e) {
        const auto& endpoint = *list[static_cast<std::size_t>(e)];
        if (endpoint.fqdn() != "vpn-" + std::to_string(e / 2) + ".example.net" ||
            endpoint.proto() != (e % 2 ? "tcp" : "udp") || endpoint.port() != 1194 + e % 4) {
            return false;
        }
    }
    return true;
}

// A device of `targets` targets of two endpoints each; `variant` 1 renames every tenth target
// and moves its endpoints to another port.
Value::Dict targetsDescription(int targets, int variant) {
    Value::Array list;
    list.reserve(static_cast<std::size_t>(targets));
    for (int t = 0; t < targets; ++t) {
        const bool changed = variant == 1 && t % 10 == 0;
        const std::string host = "vpn-" + std::to_string(t) + ".example.net";
        Value::Array endpoints;
        for (const char* proto : {"udp", "tcp"}) {
            endpoints.emplace_back(Value::Dict{{"fqdn", host},
                                               {"proto", proto},
                                               {"port", changed ? 443 : 1194},
                                               {"cipher", "AES-256-GCM"},
                                               {"digest", "SHA256"}});
        }
        list.emplace_back(Value::Dict{
            {"target_id", "t" + std::to_string(t)},
            {"name", "Target " + std::to_string(t) + (changed ? " (new)" : "")},
            {"location", Value::Dict{{"city", "City " + std::to_string(t % 400)},
                                     {"country", "Country " + std::to_string(t % 60)},
                                     {"continent", "Continent " + std::to_string(t % 6)}}},
            {"openvpn", std::move(endpoints)}});
    }
    Value::Array networks;
    networks.emplace_back(
        Value::Dict{{"network_id", "n1"}, {"name", "Network"}, {"targets", std::move(list)}});
    return Value::Dict{{"device_id", "device-1"}, {"networks", std::move(networks)}};
}

struct Refresh {
    Value::Dict stored;
    Value::Dict fresh;
};

// The store holding `refresh.stored`, as the application left it; the manager is closed.
void storeForRefresh(const Refresh& refresh) {
    std::filesystem::remove(velt::QLKCoreDataManager::storePath());
    importAndSave(*manager(), refresh.stored);
}

// Whether the store holds `description` (targets in order, with their names and endpoints).
bool storesTargets(const Value::Dict& description) {
    auto m = manager();
    const auto stored = m->device();
    const auto& targets = *(*description.find("networks")->second.asArray())[0]
                               .asDict()
                               ->find("targets")
                               ->second.asArray();
    if (!stored || stored->networks().size() != 1 ||
        stored->networks()[0]->targets().size() != targets.size()) {
        return false;
    }
    const auto records = stored->networks()[0]->targets();
    for (std::size_t t = 0; t < targets.size(); ++t) {
        const auto& target = *targets[t].asDict();
        const auto& endpoints = *target.find("openvpn")->second.asArray();
        const auto list = records[t]->openVPNs();
        if (records[t]->targetID() != *target.find("target_id")->second.asString() ||
            records[t]->name() != *target.find("name")->second.asString() ||
            list.size() != endpoints.size()) {
            return false;
        }
        for (std::size_t e = 0; e < list.size(); ++e) {
            const auto& endpoint = *endpoints[e].asDict();
            if (list[e]->proto() != *endpoint.find("proto")->second.asString() ||
                list[e]->port() != *endpoint.find("port")->second.asInt()) {
                return false;
            }
        }
    }
    return true;
}

constexpr int kTargetSizes[] = {1000, 10000, 50000};

// The refresh at each size, rounds alternating the order of the sizes. Returns whether the goals
// are met.
bool targetRefresh() {
    std::vector<Refresh> refreshes;
    bool same = true;
    for (const int size : kTargetSizes) {
        refreshes.push_back({targetsDescription(size, 0), targetsDescription(size, 1)});
        storeForRefresh(refreshes.back());
        importAndSave(*manager(), refreshes.back().fresh);
        same &= storesTargets(refreshes.back().fresh);
    }
    std::printf(
        "a refresh of 1,000 / 10,000 / 50,000 targets (one in ten changed) over the stored "
        "device: stored as described: %s\n",
        same ? "yes" : "NO");
    if (!same) {
        return false;
    }
    using Clock = std::chrono::steady_clock;
    std::vector<std::vector<double>> times(std::size(kTargetSizes));
    std::vector<double> linear;
    for (int r = 0; r < kRounds; ++r) {
        std::vector<double> round(std::size(kTargetSizes));
        for (std::size_t k = 0; k < std::size(kTargetSizes); ++k) {
            const std::size_t i = r % 2 == 0 ? k : std::size(kTargetSizes) - 1 - k;
            storeForRefresh(refreshes[i]);
            // The manager opened at the application's start: not part of the refresh.
            auto m = manager();
            const auto start = Clock::now();
            importAndSave(*m, refreshes[i].fresh);
            round[i] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            times[i].push_back(round[i]);
        }
        linear.push_back(round[2] / round[1]);
    }
    for (std::size_t i = 0; i < std::size(kTargetSizes); ++i) {
        std::printf("%6d targets: refresh %s ms\n", kTargetSizes[i],
                    bench::describe(bench::spreadOf(times[i]), 1).c_str());
    }
    const double tenThousand = bench::median(times[1]);
    const double ratio = bench::median(linear);
    const bool quick = tenThousand < 100.0;
    const bool isLinear = ratio <= 6.0;
    std::printf("refresh of 10000 targets: median %.1f ms; goal under 100 ms: %s\n", tenThousand,
                quick ? "met" : "NOT met");
    std::printf("50000/10000 targets: ratio %s x (per round); goal <= 6x: %s\n",
                bench::describe(bench::spreadOf(linear), 2).c_str(), isLinear ? "met" : "NOT met");
    return quick && isLinear;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/quillon-bench-store-import-XXXXXX";
    const char* folder = ::mkdtemp(pattern);
    if (!folder) {
        std::perror("mkdtemp");
        return 1;
    }
    ::setenv("XDG_DATA_HOME", folder, 1);

    std::vector<Value::Dict> devices;
    bool same = true;
    for (const int size : kSizes) {
        devices.push_back(description(size));
        same &= storesEndpoints(devices.back(), size);
    }
    std::printf(
        "one target of 1,000 / 10,000 / 50,000 endpoints, imported and imported again: "
        "stored as described: %s\n",
        same ? "yes" : "NO");
    bool met = same;
    if (same) {
        using Clock = std::chrono::steady_clock;
        std::vector<std::vector<double>> times(std::size(kSizes));
        std::vector<std::vector<double>> ratios(std::size(kSizes));
        for (int r = 0; r < kRounds; ++r) {
            std::vector<double> round(std::size(kSizes));
            // Alternating the order so that neither size always runs on a warmer machine.
            for (std::size_t k = 0; k < std::size(kSizes); ++k) {
                const std::size_t i = r % 2 == 0 ? k : std::size(kSizes) - 1 - k;
                const auto start = Clock::now();
                importTwice(devices[i]);
                round[i] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                times[i].push_back(round[i]);
            }
            for (std::size_t i = 0; i < std::size(kSizes); ++i) {
                ratios[i].push_back(round[i] / round[0]);
            }
        }
        for (std::size_t i = 0; i < std::size(kSizes); ++i) {
            std::printf("%6d endpoints: import twice %s ms\n", kSizes[i],
                        bench::describe(bench::spreadOf(times[i]), 1).c_str());
        }
        for (std::size_t i = 1; i < std::size(kSizes); ++i) {
            const double ratio = bench::median(ratios[i]);
            const bool ok = ratio <= kGoals[i];
            met &= ok;
            std::printf("%d/%d endpoints: ratio %s x (per round); goal <= %.0fx: %s\n", kSizes[i],
                        kSizes[0], bench::describe(bench::spreadOf(ratios[i]), 2).c_str(),
                        kGoals[i], ok ? "met" : "NOT met");
        }
    }
    met &= targetRefresh();
    std::filesystem::remove_all(folder);
    return met ? 0 : 1;
}
