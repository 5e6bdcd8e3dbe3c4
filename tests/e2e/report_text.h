#pragma once
// Reading a support report's text in the end-to-end tests: its keys in order and one item's
// value; and appending to a log file (its folders made).

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace e2e {

inline void appendToFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::app) << text;
}

// The keys of a report, in order.
inline std::vector<std::string> keysOf(const std::string& report) {
    std::vector<std::string> keys;
    std::size_t at = 0;
    while ((at = report.find("\n====== ", at)) != std::string::npos) {
        const std::size_t end = report.find('\n', at + 1);
        keys.push_back(report.substr(at + 8, end - at - 8));
        at = end;
    }
    return keys;
}

// The value of `key`'s item, or "<absent>".
inline std::string itemOf(const std::string& report, const std::string& key) {
    const std::string header = "====== " + key + "\n\n";
    const std::size_t at = report.find(header);
    if (at == std::string::npos) {
        return "<absent>";
    }
    const std::size_t first = at + header.size();
    const std::size_t next = report.find("\n\n\n====== ", first);
    return report.substr(first, (next == std::string::npos ? report.size() - 3 : next) - first);
}

}  // namespace e2e
