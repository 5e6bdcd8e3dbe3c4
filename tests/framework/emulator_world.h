#pragma once
// What a test process of the framework against the service emulator sets up once: a temporary
// home for the framework's folders and user defaults, and the emulator seeded from seed.json, with
// the service address and CA pointed at it. Both are fixed at their first use in the process.

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "fixture/service_emulator.h"
#include "testsupport/temp_dir.h"

namespace velt {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct EmulatorWorld {
    testsupport::TempDir home;
    std::unique_ptr<fixture::ServiceEmulator> emulator;
    explicit EmulatorWorld(const std::string& prefix) : home(prefix) {
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        emulator = std::make_unique<fixture::ServiceEmulator>(readFile(QUILLON_EMULATOR_SEED));
        ::setenv("VELT_SERVICE_ROOT", emulator->rootURL().c_str(), 1);
        ::setenv("VELT_CA_FILE", emulator->caFile().c_str(), 1);
    }
};

}  // namespace velt
