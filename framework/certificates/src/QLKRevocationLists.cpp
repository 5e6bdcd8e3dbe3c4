/*
 * Turns a downloaded revocation-list answer into a PEM file named after a certificate's serial,
 * and finds and removes such files. listDER accepts either PEM text, re-encoding the parsed list,
 * or one bare DER list; crlFileContent wraps that DER as PEM, saveCRLFile writes it, and
 * downloadCRLFile feeds a downloaded body through the same path and then deletes the download.
 * crlFileName and isCRLFileOf share the "<serial hex>-<index>.pem" layout that removeCRLFiles uses
 * to pick files.
 */
#include "qlnkit/QLKRevocationLists.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "plat/file_io.h"
#include "plat/http.h"
#include "plat/openssl_ptr.h"
#include "qlnkit/QLKAPIResponse.h"
#include "velt/pem_text.h"

namespace velt {

namespace {

using CRL = plat::openssl::X509CrlPtr;

constexpr std::string_view kPEMHeader = "-----BEGIN X509 CRL-----";

// The DER of the one list in `body`, or nullopt.
std::optional<std::vector<std::uint8_t>> listDER(const std::vector<std::uint8_t>& body,
                                                 std::string* reason) {
    // Records the reason only when a pointer was given and yields nullopt, so each rejection is a
    // single return.
    auto fail = [&](const char* why) {
        if (reason != nullptr) {
            *reason = why;
        }
        return std::nullopt;
    };
    if (body.empty()) {
        return fail("empty answer");
    }
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    // The header found anywhere in the body selects the PEM branch; any other body must be raw
    // DER.
    if (text.find(kPEMHeader) != std::string_view::npos) {
        // A service that already sends PEM: read it, and write it in our layout.
        plat::openssl::BioPtr bio(BIO_new_mem_buf(body.data(), static_cast<int>(body.size())));
        CRL crl(bio ? PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        if (!crl) {
            return fail("PEM text that is no revocation list");
        }
        unsigned char* out = nullptr;
        const int n = i2d_X509_CRL(crl.get(), &out);
        if (n <= 0) {
            return fail("revocation list that cannot be encoded");
        }
        // Re-encoding keeps only the first list the PEM reader parsed and drops any text around
        // it.
        std::vector<std::uint8_t> der(out, out + n);
        OPENSSL_free(out);
        return der;
    }
    const unsigned char* p = body.data();
    CRL crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(body.size())));
    if (!crl) {
        return fail("answer that is no revocation list");
    }
    // d2i_X509_CRL advances p past the list it parsed, so p short of the end means trailing bytes,
    // which are rejected.
    if (p != body.data() + body.size()) {
        return fail("revocation list followed by other bytes");
    }
    // The body is already exactly one DER list, so it is returned unchanged.
    return body;
}

}  // namespace

// Example: serial "0a1b" and index 2 give "0a1b-2.pem".
std::string crlFileName(std::string_view serialHex, std::size_t index) {
    return std::string(serialHex) + "-" + std::to_string(index) + ".pem";
}

bool isCRLFileOf(std::string_view fileName, std::string_view serialHex) {
    // The five extra characters are "-" and ".pem", so at least one index character is required.
    // Example: "0a1b-2.pem" (10 > 9) has index "2" and matches, while the certificate file
    // "0a1b.pem" fails here. An empty serial matches nothing.
    if (serialHex.empty() || fileName.size() <= serialHex.size() + 5 ||
        fileName.substr(0, serialHex.size()) != serialHex || fileName[serialHex.size()] != '-' ||
        fileName.substr(fileName.size() - 4) != ".pem") {
        return false;
    }
    const std::string_view index =
        fileName.substr(serialHex.size() + 1, fileName.size() - serialHex.size() - 5);
    return std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> crlFileContent(const std::vector<std::uint8_t>& body,
                                          std::string* reason) {
    const auto der = listDER(body, reason);
    if (!der) {
        return std::nullopt;
    }
    return pemText("X509 CRL", *der);
}

bool saveCRLFile(const std::string& folder, const std::string& name,
                 const std::vector<std::uint8_t>& body, std::string* reason) {
    const auto content = crlFileContent(body, reason);
    if (!content) {
        return false;
    }
    // Only a write failure sets the reason here; content failures already set it in listDER.
    if (!plat::writeFileAtomically(folder + "/" + name, *content, 0644)) {
        if (reason != nullptr) {
            *reason = "the file cannot be written";
        }
        return false;
    }
    return true;
}

void downloadCRLFile(plat::http::Session& session, const std::string& url,
                     const std::string& folder, const std::string& name, std::size_t maximumSize,
                     std::function<bool()> wanted, std::function<void(CRLDownload)> completion) {
    plat::http::Request request;
    request.url = url;
    session.downloadTask(
        std::move(request), plat::http::DownloadDestination{folder, maximumSize},
        [folder, name, wanted = std::move(wanted), completion = std::move(completion)](
            std::optional<plat::http::Response> response, std::optional<std::string> location,
            std::optional<plat::Error> error) {
            // The downloaded body is ours to remove, whatever happens to it.
            struct Remove {
                std::optional<std::string> path;
                // Runs on every path out of the callback, so the temporary download is deleted
                // after any error or save.
                ~Remove() {
                    if (path) {
                        ::unlink(path->c_str());
                    }
                }
            } remove{location};
            CRLDownload outcome;
            // Checks run in order: transport error, then HTTP failure or no downloaded file, then
            // reading and saving.
            if (error) {
                outcome.error = std::move(error);
            } else if (!QLKAPIResponse::isSuccessForResponse(response) || !location) {
                outcome.error = QLKAPIResponse::errorWithHTTPResponse(response, {});
            } else if (!wanted || wanted()) {
                const auto text = plat::readFile(*location);
                std::string reason;
                if (!text) {
                    outcome.rejected = "the downloaded list cannot be read";
                } else if (!saveCRLFile(folder, name,
                                        std::vector<std::uint8_t>(text->begin(), text->end()),
                                        &reason)) {
                    outcome.rejected = reason;
                }
            }
            // The completion also runs for unwanted lists, with an empty outcome.
            if (completion) {
                completion(std::move(outcome));
            }
        });
}

std::vector<std::string> removeCRLFiles(const std::string& folder, std::string_view serialHex) {
    std::vector<std::string> removed;
    std::vector<std::string> names;
    std::error_code error;
    // With the error_code overload, an unreadable folder ends the loop at once instead of
    // throwing, so nothing is removed.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::string name = entry.path().filename();
        if (isCRLFileOf(name, serialHex)) {
            names.push_back(std::move(name));
        }
    }
    // Sorting is by string, so "x-10.pem" is removed before "x-2.pem". Only names whose unlink
    // succeeded are returned.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (::unlink((folder + "/" + name).c_str()) == 0) {
            removed.push_back(name);
        }
    }
    return removed;
}

}  // namespace velt
