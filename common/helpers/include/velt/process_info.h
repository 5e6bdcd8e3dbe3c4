#pragma once
// Facts about the running process.

#include <string>

namespace velt {

// True when the environment holds "XCTestConfigurationFilePath" (set by test harnesses that want
// the application to skip its interactive start-up).
bool areTestsRunning();

}  // namespace velt
