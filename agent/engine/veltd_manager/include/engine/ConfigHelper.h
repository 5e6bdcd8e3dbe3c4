#pragma once
// Where the revocation lists of a certificate are for OpenVPN.
#include <string>
#include <vector>

namespace velt {

class ConfigHelper {
  public:
    ConfigHelper() = delete;

    // The revocation-list files of the certificate with this serial (hexadecimal text) in the
    // application's Application Support folder, as "<folder>/<name>": exactly the names
    // "<serial>-<n>.pem" (n decimal; the serial compared without regard to case), ordered by n.
    static std::vector<std::string> fetchCRLsWithSerial(const std::string& serialHex);
    // The same in `folder`.
    static std::vector<std::string> fetchCRLsWithSerial(const std::string& serialHex,
                                                        const std::string& folder);
};

}  // namespace velt
