/*
 * Detects a test run only from whether one environment variable is set, whatever its value.
 */
#include "velt/process_info.h"

#include <cstdlib>

namespace velt {

bool areTestsRunning() {
    return std::getenv("XCTestConfigurationFilePath") != nullptr;
}

}  // namespace velt
