#pragma once
// Throw-away signing identities and temporary folders for the code-signature tests.
//
// makeRoot() makes a self-signed CA; makeLeaf() a code-signing leaf it issues. Keys are P-256,
// generated in memory for each test run; nothing is written unless a test writes it.

#include <string>

#include "plat/code_signature.h"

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

// A fresh folder under /tmp, removed with everything in it when the object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& bytes, unsigned mode = 0644);
std::string readFile(const std::string& path);
void copyFile(const std::string& from, const std::string& to, unsigned mode = 0755);

}  // namespace codesign_test
