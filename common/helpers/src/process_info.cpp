#include "velt/process_info.h"

#include <cstdlib>

#include "plat/system_info.h"

namespace velt {

bool areTestsRunning() {
    return std::getenv("XCTestConfigurationFilePath") != nullptr;
}

std::string operatingSystemVersionStringForParsing() {
    const plat::OSVersion v = plat::SystemInfo::operatingSystemVersion();
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

}  // namespace velt
