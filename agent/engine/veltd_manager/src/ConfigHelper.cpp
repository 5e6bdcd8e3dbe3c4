/*
 * Lists the revocation-list files in a folder that belong to one certificate serial, as full paths
 * ordered by the numeric index in their names, with the folder defaulting to the
 * application-support path.
 */
#include "engine/ConfigHelper.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

#include "qlnkit/QLKCertificates.h"
#include "qlnkit/QLKRevocationLists.h"

namespace velt {

// The one-argument form looks in qlkUserAppSupportPath().
std::vector<std::string> ConfigHelper::fetchCRLsWithSerial(const std::string& serialHex) {
    return fetchCRLsWithSerial(serialHex, qlkUserAppSupportPath());
}

std::vector<std::string> ConfigHelper::fetchCRLsWithSerial(const std::string& serialHex,
                                                           const std::string& folder) {
    // The framework writes the names with the serial in lower case.
    std::string serial = serialHex;
    std::transform(serial.begin(), serial.end(), serial.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::vector<std::pair<std::string, std::string>> found;  // (index digits, name)
    std::error_code error;
    // A directory error, including a folder that cannot be opened, ends the listing quietly, so
    // the result holds only what was found before it, possibly nothing.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (isCRLFileOf(name, serial)) {
            // The index is cut out by dropping the serial, the one character after it and the last
            // four characters: for serial "ab" and an 11-character name, substr(3, 4) keeps
            // characters 3 to 6.
            found.emplace_back(name.substr(serial.size() + 1, name.size() - serial.size() - 5),
                               name);
        }
    }
    // By index as a number: the listing order of the folder means nothing.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        const auto trim = [](const std::string& digits) {
            const auto first = digits.find_first_not_of('0');
            return first == std::string::npos ? std::string() : digits.substr(first);
        };
        const std::string x = trim(a.first), y = trim(b.first);
        // Stripping leading zeros and comparing length first orders the indexes as numbers of any
        // length without converting them: "9" comes before "10", and "007" ties with "7", so the
        // full name decides.
        return x.size() != y.size() ? x.size() < y.size() : (x != y ? x < y : a.second < b.second);
    });
    std::vector<std::string> paths;
    paths.reserve(found.size());
    for (const auto& entry : found) {
        paths.push_back(folder + "/" + entry.second);
    }
    return paths;
}

}  // namespace velt
