// Revocation-list files: the exact names of a record's lists, what a download must be before it
// replaces a list, and the layout the agent and `openssl crl` read.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>

#include "fixture/main_loop.h"
#include "fixture/service_server.h"
#include "plat/file_io.h"
#include "plat/http.h"
#include "plat/task.h"
#include "qlnkit/QLKRevocationLists.h"
#include "testsupport/temp_dir.h"

namespace velt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A signed, empty revocation list of a throw-away issuer, as DER.
Bytes makeList() {
    // Each call makes a new P-256 key and signs with it, so lists from separate calls differ in
    // their signature bytes. Version value 1 is X.509 v2; the list has no entries and only a
    // lastUpdate of now.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509_CRL* crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    X509_NAME* issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("List Issuer"), -1, -1, 0);
    X509_CRL_set_issuer_name(crl, issuer);
    ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
    X509_CRL_set1_lastUpdate(crl, now);
    X509_CRL_sign(crl, key, EVP_sha256());
    unsigned char* out = nullptr;
    // With out null, i2d allocates the buffer itself and returns its length, and the bytes are
    // copied before OPENSSL_free releases it.
    const int n = i2d_X509_CRL(crl, &out);
    Bytes der(out, out + n);
    OPENSSL_free(out);
    ASN1_TIME_free(now);
    X509_NAME_free(issuer);
    X509_CRL_free(crl);
    EVP_PKEY_free(key);
    return der;
}

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // Only bare names are kept, and they are sorted so expectations do not depend on the order
        // the directory yields.
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(RevocationLists, FilesAreMatchedByTheirWholeName) {
    // A list file is the serial, a dash, the decimal index and .pem, so serial 0a1b with index 12
    // gives 0a1b-12.pem.
    EXPECT_EQ(crlFileName("0a1b", 0), "0a1b-0.pem");
    EXPECT_EQ(crlFileName("0a1b", 12), "0a1b-12.pem");
    struct Row {
        const char* file;
        const char* serial;
        bool matches;
    };
    for (const Row& row : {Row{"0a1b-0.pem", "0a1b", true}, Row{"0a1b-12.pem", "0a1b", true},
                           // Another serial that ends in the same digits.
                           Row{"0a1b-0.pem", "1b", false}, Row{"0a1b-0.pem", "a1b", false},
                           Row{"0A1B-0.pem", "0a1b", false}, Row{"0a1b.pem", "0a1b", false},
                           Row{"0a1b-.pem", "0a1b", false}, Row{"0a1b-x.pem", "0a1b", false},
                           Row{"0a1b-0.pem.tmp", "0a1b", false}, Row{"0a1b-0-1.pem", "0a1b", false},
                           Row{"-0.pem", "", false}}) {
        // A match needs the whole serial in the same case, a dash, at least one digit, and nothing
        // after .pem. So 1b fails against 0a1b-0.pem although the name ends in it, 0a1b.pem has no
        // index, and 0a1b-0-1.pem has an extra part.
        EXPECT_EQ(isCRLFileOf(row.file, row.serial), row.matches) << row.file << " " << row.serial;
    }

    testsupport::TempDir folder("quillon-crl");
    for (const char* name : {"0a1b-0.pem", "0a1b-1.pem", "0a1b.pem", "1b-0.pem", "1b.pem"}) {
        // Contents do not matter, since removal goes by name alone.
        ASSERT_TRUE(plat::writeFileAtomically(folder / name, "x", 0644));
    }
    // removeCRLFiles returns the names it deleted. For 1b only 1b-0.pem qualifies; 0a1b-0.pem
    // belongs to another serial and 1b.pem has no index.
    EXPECT_EQ(removeCRLFiles(folder.path(), "1b"), std::vector<std::string>{"1b-0.pem"});
    EXPECT_EQ(removeCRLFiles(folder.path(), "0a1b"),
              (std::vector<std::string>{"0a1b-0.pem", "0a1b-1.pem"}));
    // Files without an index are not lists, so they survive both removals.
    EXPECT_EQ(filesIn(folder.path()), (std::vector<std::string>{"0a1b.pem", "1b.pem"}));
}

TEST(RevocationLists, TheFileLayoutIsReadByOpenSSL) {
    const Bytes der = makeList();
    std::string reason;
    const auto content = crlFileContent(der, &reason);
    ASSERT_TRUE(content) << reason;
    // The header line is 25 bytes with its newline. The file ends on the END line with no final
    // newline: the last 23 bytes are one newline plus the 22-byte END marker.
    EXPECT_EQ(content->rfind("-----BEGIN X509 CRL-----\n", 0), 0u);
    EXPECT_EQ(content->substr(content->size() - 23), "\n-----END X509 CRL-----");
    // Lines of 64 characters joined by CR LF.
    const std::size_t firstBreak = content->find("\r\n");
    ASSERT_NE(firstBreak, std::string::npos);
    // The header ends with a bare LF at offset 24, and 64 base64 characters follow, so the first
    // CR LF starts at 25 + 64 = 89.
    EXPECT_EQ(firstBreak, 25u + 64u);

    // A body already in PEM gives the same file, not PEM wrapped twice.
    BIO* bio = BIO_new(BIO_s_mem());
    const unsigned char* p = der.data();
    X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
    PEM_write_bio_X509_CRL(bio, crl);
    char* pem = nullptr;
    // The memory BIO's data is not NUL-terminated, so its length n bounds the copy.
    const long n = BIO_get_mem_data(bio, &pem);
    // PEM_write_bio_X509_CRL writes LF line ends, so equality shows crlFileContent re-encodes a
    // PEM body into its own CR LF layout rather than keeping it as given.
    EXPECT_EQ(crlFileContent(Bytes(pem, pem + n)), content);
    X509_CRL_free(crl);
    BIO_free(bio);

    testsupport::TempDir folder("quillon-crl");
    ASSERT_TRUE(saveCRLFile(folder.path(), "0a1b-0.pem", der, &reason)) << reason;
    // The system openssl tool must parse the saved file and print the issuer name, so the layout
    // is readable outside this code as well.
    const auto read = plat::Task::run("/usr/bin/openssl",
                                      {"crl", "-in", folder / "0a1b-0.pem", "-noout", "-issuer"});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 0) << read->err;
    EXPECT_NE(read->out.find("List Issuer"), std::string::npos) << read->out;
}

TEST(RevocationLists, ADownloadThatIsNoListLeavesTheOldFileInPlace) {
    const Bytes der = makeList();
    testsupport::TempDir folder("quillon-crl");
    ASSERT_TRUE(saveCRLFile(folder.path(), "0a1b-0.pem", der));
    const auto before = plat::readFile(folder / "0a1b-0.pem");
    ASSERT_TRUE(before);

    // Each body below is refused: empty, an HTML page, DER cut 10 bytes short, DER with one extra
    // zero byte, and a PEM frame whose base64 holds no list.
    Bytes trailing = der;
    trailing.push_back(0);
    Bytes truncated(der.begin(), der.end() - 10);
    for (const Bytes& body :
         {Bytes{}, bytes("<html><body>Sign in to the Wi-Fi</body></html>"), truncated, trailing,
          bytes("-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----")}) {
        std::string reason;
        EXPECT_FALSE(crlFileContent(body));
        // A refusal comes with a non-empty reason and leaves the earlier file byte for byte as it
        // was.
        EXPECT_FALSE(saveCRLFile(folder.path(), "0a1b-0.pem", body, &reason));
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(plat::readFile(folder / "0a1b-0.pem"), before);
    }
    // Nothing half-written is left beside it.
    EXPECT_EQ(filesIn(folder.path()), std::vector<std::string>{"0a1b-0.pem"});
}

TEST(RevocationLists, ADownloadIsCutAtItsLimitAndOnlyAWholeListReplacesTheFile) {
    plat::RunLoop::main();
    const Bytes der = makeList();
    fixture::ServiceServer server;
    // 256 KiB of filler, four times the 64 KiB limit the first row uses.
    const std::string junk(256 * 1024, 'x');
    server.respond("GET", "/big", 200, junk, "application/pkix-crl");
    server.respond("GET", "/list", 200, std::string(der.begin(), der.end()),
                   "application/pkix-crl");
    server.respond("GET", "/gone", 503, "");
    plat::http::Configuration configuration;
    configuration.caFile = server.caFile();
    auto session = plat::http::Session::create(configuration);

    testsupport::TempDir folder("quillon-crl");
    // The old file comes from a separate makeList call, so it differs from der, and the last check
    // can tell that a replacement happened.
    ASSERT_TRUE(saveCRLFile(folder.path(), "0a1b-0.pem", makeList()));
    const auto old = plat::readFile(folder / "0a1b-0.pem");
    ASSERT_TRUE(old);

    struct Row {
        const char* name;
        const char* path;
        std::size_t limit;
        std::optional<std::int64_t> errorCode;
        std::optional<const char*> errorDomain;
    };
    // Both limit rows expect the URL error for data over the maximum. A limit of der.size() - 1
    // already refuses the whole list, while der.size() is accepted at the end, so the limit is
    // inclusive.
    for (const Row& row :
         {Row{"a body over the limit", "/big", 64 * 1024,
              plat::http::kURLErrorDataLengthExceedsMaximum, plat::http::kURLErrorDomain},
          Row{"a whole list one byte over the limit", "/list", der.size() - 1,
              plat::http::kURLErrorDataLengthExceedsMaximum, plat::http::kURLErrorDomain},
          Row{"a failing host", "/gone", der.size(), 503, "HTTP"}}) {
        std::optional<CRLDownload> outcome;
        // These rows pass no wanted-check. The outcome arrives only through the completion, which
        // the loop below waits for.
        downloadCRLFile(*session, server.url(row.path), folder.path(), "0a1b-0.pem", row.limit,
                        nullptr, [&](CRLDownload o) { outcome = std::move(o); });
        ASSERT_TRUE(fixture::runMainLoopUntil([&] { return outcome.has_value(); })) << row.name;
        ASSERT_TRUE(outcome->error) << row.name;
        EXPECT_EQ(outcome->error->code(), row.errorCode) << row.name;
        // A failing host reports its HTTP status, 503, as the code in domain HTTP rather than as a
        // URL error.
        EXPECT_EQ(outcome->error->domain(), *row.errorDomain) << row.name;
        EXPECT_EQ(plat::readFile(folder / "0a1b-0.pem"), old) << row.name;
        EXPECT_EQ(filesIn(folder.path()), std::vector<std::string>{"0a1b-0.pem"}) << row.name;
    }

    // A list no longer wanted when it arrives leaves the old file too.
    std::optional<CRLDownload> outcome;
    downloadCRLFile(
        *session, server.url("/list"), folder.path(), "0a1b-0.pem", der.size(),
        [] { return false; }, [&](CRLDownload o) { outcome = std::move(o); });
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return outcome.has_value(); }));
    // A list that is declined on arrival is neither an error nor rejected; it is simply not
    // written.
    EXPECT_FALSE(outcome->error);
    EXPECT_FALSE(outcome->rejected);
    EXPECT_EQ(plat::readFile(folder / "0a1b-0.pem"), old);
    EXPECT_EQ(filesIn(folder.path()), std::vector<std::string>{"0a1b-0.pem"});

    // A whole list at exactly the limit replaces it, in our layout.
    outcome.reset();
    downloadCRLFile(
        *session, server.url("/list"), folder.path(), "0a1b-0.pem", der.size(), [] { return true; },
        [&](CRLDownload o) { outcome = std::move(o); });
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return outcome.has_value(); }));
    EXPECT_FALSE(outcome->error);
    EXPECT_FALSE(outcome->rejected);
    // The file holds crlFileContent(der), the PEM layout, not the DER bytes the server sent.
    EXPECT_EQ(plat::readFile(folder / "0a1b-0.pem"), crlFileContent(der));
    EXPECT_EQ(filesIn(folder.path()), std::vector<std::string>{"0a1b-0.pem"});
}

}  // namespace
}  // namespace velt
