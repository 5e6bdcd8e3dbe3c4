#pragma once
// Whether this process has a file mapped whose path contains `fragment` (e.g. "/libcurl.so"):
// how tests tell that a library was, or was not, loaded.

#include <fstream>
#include <string>

namespace testsupport {

inline bool isMapped(const std::string& fragment) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace testsupport
