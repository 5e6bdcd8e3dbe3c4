// The device import at 1,000, 10,000 and 50,000 OpenVPN endpoints on one target: a description
// imported into a new store and saved, then the same description imported again over the stored
// device (every endpoint found again) and saved. The baseline is the same work at 1,000
// endpoints, measured in the same rounds: an import that grows linearly takes about 10x and 50x
// as long. Before timing, each size must store exactly the endpoints of its description, in
// order. Prints per size the medians, and per ratio the spread of the per-round ratios.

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
    std::filesystem::remove_all(folder);
    return met ? 0 : 1;
}
