#pragma once
// The network's certificate revocation lists on disk: one PEM file per list of a certificate
// record, "<serial as lower-case hexadecimal>-<index>.pem" in the framework's Application Support
// folder, which the agent hands to OpenVPN.
//
// A downloaded list replaces its file only when it is one whole X.509 revocation list, and through
// a temporary file and a rename: a reader sees the old list or the new one, never a missing or
// half-written file, and a failed download leaves the old list in place.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velt {

// "<serialHex>-<index>.pem"
std::string crlFileName(std::string_view serialHex, std::size_t index);
// Whether `fileName` is a list file of exactly this serial: "<serialHex>-<digits>.pem". The serial
// of another record never matches, even one that ends in the same digits.
bool isCRLFileOf(std::string_view fileName, std::string_view serialHex);

// The file text of a downloaded list: "-----BEGIN X509 CRL-----", a line feed, the DER bytes in
// Base64 in lines of 64 characters joined by CR LF, a line feed and "-----END X509 CRL-----" (no
// final line feed). nullopt, with the reason, unless `body` is one revocation list in DER (or
// already in PEM) with nothing after it.
std::optional<std::string> crlFileContent(const std::vector<std::uint8_t>& body,
                                          std::string* reason = nullptr);

// Replaces `folder`/`name` with the list in `body`; false, with the reason, when the body is no
// list or the file cannot be written (the old file then stays as it was).
bool saveCRLFile(const std::string& folder, const std::string& name,
                 const std::vector<std::uint8_t>& body, std::string* reason = nullptr);

// Removes every list file of `serialHex` in `folder`; the names removed, sorted.
std::vector<std::string> removeCRLFiles(const std::string& folder, std::string_view serialHex);

}  // namespace velt
