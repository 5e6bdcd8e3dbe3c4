#pragma once
// The network's certificate revocation lists on disk: one PEM file per list of a certificate
// record, "<serial as lower-case hexadecimal>-<index>.pem" in the framework's Application Support
// folder, which the agent hands to OpenVPN.
//
// A downloaded list replaces its file only when it is one whole X.509 revocation list, and through
// a temporary file and a rename: a reader sees the old list or the new one, never a missing or
// half-written file, and a failed download leaves the old list in place. A download streams into
// its own temporary file of the same folder, never whole into memory, and is cut at a size no real
// list reaches.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/error.h"

namespace plat::http {
class Session;
}

namespace velt {

// The largest list body a download accepts. Lists of the service are some kilobytes; one of
// hundreds of thousands of entries stays far below this, and a bigger body is refused instead of
// being read.
inline constexpr std::size_t kMaximumRevocationListSize = 16 * 1024 * 1024;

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

// What one list download came to: an error of the transfer (transport, time-out, a body over the
// limit, an HTTP status outside 200-299), or the reason an answer was not saved (no list, not
// writable), or neither when the file was replaced or no longer wanted.
struct CRLDownload {
    std::optional<plat::Error> error;
    std::optional<std::string> rejected;
};

// Downloads the list at `url` with a plain GET in `session` into a temporary file of `folder`,
// cut at `maximumSize`. When it arrived and `wanted()` holds (asked then, on the main queue), it
// replaces `folder`/`name` as saveCRLFile() does. No temporary file stays, whatever the outcome.
// `completion` runs once, on the main queue. Starts on any thread.
void downloadCRLFile(plat::http::Session& session, const std::string& url,
                     const std::string& folder, const std::string& name, std::size_t maximumSize,
                     std::function<bool()> wanted, std::function<void(CRLDownload)> completion);

// Removes every list file of `serialHex` in `folder`; the names removed, sorted.
std::vector<std::string> removeCRLFiles(const std::string& folder, std::string_view serialHex);

}  // namespace velt
