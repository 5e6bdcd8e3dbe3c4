#pragma once
// Throw-away signing identities and file helpers for the code-signature tests.
//
// makeRoot() makes a self-signed CA; makeLeaf() a code-signing leaf it issues. Keys are P-256,
// generated in memory for each test run; nothing is written unless a test writes it.

#include <chrono>
#include <string>
#include <vector>

#include "plat/code_signing.h"
#include "testsupport/temp_dir.h"

namespace codesign_test {

struct Authority {
    std::string certificatePem;
    std::string privateKeyPem;
};

struct Identity {
    std::string certificatePem;
    std::string privateKeyPem;
    std::string chainPem;  // the issuer's certificate
    plat::SigningIdentity signing() const { return {certificatePem, privateKeyPem, chainPem}; }
    // SHA-1 of the leaf's DER form, 40 lower-case hex digits.
    std::string hash() const;
};

Authority makeRoot(const std::string& commonName);
// `extendedKeyUsage` is an OpenSSL extension value ("codeSigning", "serverAuth") or empty for none.
Identity makeLeaf(const Authority& issuer, const std::string& commonName,
                  const std::string& extendedKeyUsage = "codeSigning");

// One set of identities per test program, made on first use (key generation is the slow part):
// a maker CA with its code-signing leaf, an unrelated CA with one, and a vendor root with a
// code-signing and a TLS-server leaf.
struct Identities {
    Authority makerCA = makeRoot("Test Maker CA");
    Identity maker = makeLeaf(makerCA, "Test Maker Code Signing");
    Authority otherCA = makeRoot("Other CA");
    Identity other = makeLeaf(otherCA, "Other Code Signing");
    Authority vendorRoot = makeRoot("Test Vendor Root");
    Identity vendor = makeLeaf(vendorRoot, "Test Vendor Code Signing");
    Identity vendorServer = makeLeaf(vendorRoot, "Vendor TLS", "serverAuth");
};
const Identities& identities();

// A fresh folder, removed with everything in it when the object goes away.
using TempDir = testsupport::TempDir;

void writeFile(const std::string& path, const std::string& bytes, unsigned mode = 0644);
std::string readFile(const std::string& path);
void copyFile(const std::string& from, const std::string& to, unsigned mode = 0755);

// Waits (up to `limit`) until the coarse real-time clock, which stamps file times, has passed the
// status-change time of every path, so that a check made now records settled identities that a
// later change will alter. False on time-out or when a path cannot be stat'ed.
bool waitUntilChangesAreSettled(const std::vector<std::string>& paths,
                                std::chrono::milliseconds limit = std::chrono::seconds(2));

// Status-change time and modification time set to now, bytes unchanged.
void touch(const std::string& path);

}  // namespace codesign_test
