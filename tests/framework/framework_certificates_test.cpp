// Device keys, certificate requests, PKCS#12 bundles and certificate objects, with the keys and
// certificates in a real gnome-keyring and the PEM files in a temporary Application Support
// folder.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "plat/base64.h"
#include "qlnkit/QLKCertificates.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "qlnkit/QLKLogger.h"
#include "testsupport/log_capture.h"
#include "testsupport/private_keyring.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace velt {
namespace {

// A certificate for the pair's public key with `serial`, signed by a throw-away CA key.
Data certificateFor(const QLKRSAKeyPair& pair, long serial) {
    // The pair's public key is read as an RSA key from its DER form; the CA is a fresh 2048-bit
    // key for each call, and the certificate is valid for one hour from now.
    const Data pub = *pair.publicKeyData();
    const unsigned char* p = pub.data();
    EVP_PKEY* subject = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pub.size()));
    EVP_PKEY* ca = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, subject);
    X509_sign(cert, ca, EVP_sha256());
    unsigned char* out = nullptr;
    // i2d_X509 allocates the encoding into out and returns its length, which bounds the copy into
    // Data before out is freed.
    const int n = i2d_X509(cert, &out);
    Data der(out, out + n);
    OPENSSL_free(out);
    X509_free(cert);
    EVP_PKEY_free(ca);
    EVP_PKEY_free(subject);
    return der;
}

class Certificates : public ::testing::Test {
  protected:
    // Each test begins with an empty keyring, so keys left by an earlier test can't make hasKey
    // true.
    void SetUp() override {
        ASSERT_TRUE(testsupport::PrivateKeyring::shared().ready());
        ASSERT_TRUE(testsupport::PrivateKeyring::shared().wipe());
    }
    testsupport::TempDir home{"quillon-certs"};
    // home is declared before data, so the folder exists before XDG_DATA_HOME points into it;
    // members are built in declaration order.
    testsupport::ScopedEnv data{"XDG_DATA_HOME", home / "data"};
};

TEST_F(Certificates, AKeyPairIsMadeOnceAndErasedWhole) {
    QLKRSAKeyPair pair("device.network");
    // The tag is a fixed prefix with the pair's name appended.
    EXPECT_EQ(std::string(pair.macTag().begin(), pair.macTag().end()),
              "com.stravik.velt.key.mac.device.network");
    EXPECT_FALSE(pair.hasKey());
    EXPECT_FALSE(pair.publicKeyData());
    pair.generate();
    ASSERT_TRUE(pair.hasKey());
    const Data first = *pair.publicKeyData();
    // A second generate keeps the existing pair, so the public key is unchanged.
    pair.generate();
    EXPECT_EQ(*pair.publicKeyData(), first);
    // Another object finds the same pair in the keychain, each key in its place.
    const QLKRSAKeyPair found("device.network");
    ASSERT_TRUE(found.hasKey());
    EXPECT_EQ(*found.publicKeyData(), first);
    EXPECT_EQ(*found.privateKeyData(), *pair.privateKeyData());

    // A half pair is no pair: generate() replaces it.
    plat::keychain::Attributes privateKey = QLKRSAKeyPair::keyQueryWithTag(pair.macTag());
    privateKey.keyClass = plat::keychain::KeyClass::Private;
    ASSERT_EQ(QLKKeychainWrapper::keychain()->remove(privateKey), plat::keychain::errSecSuccess);
    QLKRSAKeyPair half("device.network");
    EXPECT_FALSE(half.hasKey());
    half.generate();
    ASSERT_TRUE(half.hasKey());
    // The new public key differs, so the lone public key was replaced, not reused.
    EXPECT_NE(*half.publicKeyData(), first);

    // erase takes the pair out of the keychain, so a fresh object with the same name finds
    // nothing.
    half.erase();
    EXPECT_FALSE(half.hasKey());
    EXPECT_FALSE(QLKRSAKeyPair("device.network").hasKey());
}

TEST_F(Certificates, TheRequestCarriesOnlyThePublicKeyAndASha256Signature) {
    QLKRSAKeyPair pair("d.n1");
    pair.generate();
    const auto csr = QLKCertificateSigningRequest::csrWithKeyPair(&pair);
    ASSERT_TRUE(csr);
    const unsigned char* p = csr->data();
    X509_REQ* request = d2i_X509_REQ(nullptr, &p, static_cast<long>(csr->size()));
    ASSERT_NE(request, nullptr);
    // No subject entries and no attributes: the request holds the key and nothing that names the
    // device.
    EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(request)), 0);
    EXPECT_EQ(X509_REQ_get_attr_count(request), 0);
    EXPECT_EQ(X509_REQ_get_signature_nid(request), NID_sha256WithRSAEncryption);
    const Data pub = *pair.publicKeyData();
    p = pub.data();
    EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pub.size()));
    EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(request), key), 1);
    // The request's signature verifies against the pair's public key.
    EXPECT_EQ(X509_REQ_verify(request, key), 1);
    EVP_PKEY_free(key);
    X509_REQ_free(request);
}

TEST_F(Certificates, NoRequestWithoutKeysAndTheReasonIsLogged) {
    testsupport::ScopedLogCapture capture;
    QLKRSAKeyPair pair("d.none");
    // A pair that was never generated has no public key, so no request is made and the reason is
    // logged instead.
    EXPECT_FALSE(QLKCertificateSigningRequest::csrWithKeyPair(&pair));
    EXPECT_TRUE(capture.logged("Error generating CSR: No public key data"));
}

TEST_F(Certificates, ThePKCS12BundleOpensWithTheCallersPassword) {
    QLKRSAKeyPair pair("d.p12");
    pair.generate();
    // Until a certificate for the pair is in the keychain there is no identity to export.
    EXPECT_FALSE(pair.identityRef());
    // Serial 0x0a1b is given as the text 0a1b; the last argument is the expiry.
    QLKCertificateObject entity(certificateFor(pair, 0x0a1b), "0a1b", 1e9);
    ASSERT_TRUE(entity.saveToKeychain());
    const auto identity = pair.identityRef();
    ASSERT_TRUE(identity);

    testsupport::ScopedLogCapture capture;
    // A missing identity or password gives nothing and logs nothing.
    EXPECT_FALSE(QLKPKCS12Exporter::pkcs12WithIdentity(std::nullopt, "pw"));
    EXPECT_FALSE(QLKPKCS12Exporter::pkcs12WithIdentity(identity, std::nullopt));
    EXPECT_TRUE(capture.sink().records().empty());

    const auto bundle = QLKPKCS12Exporter::pkcs12WithIdentity(identity, "caller-chosen");
    ASSERT_TRUE(bundle);
    const unsigned char* p = bundle->data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(bundle->size()));
    ASSERT_NE(p12, nullptr);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    // A wrong password fails to parse, so the bundle is protected by the caller's password and not
    // by a fixed one.
    EXPECT_EQ(PKCS12_parse(p12, "wrong", &key, &cert, &ca), 0);
    ASSERT_EQ(PKCS12_parse(p12, "caller-chosen", &key, &cert, &ca), 1);
    EXPECT_NE(key, nullptr);
    ASSERT_NE(cert, nullptr);
    EXPECT_TRUE(ca == nullptr || sk_X509_num(ca) == 0);
    int length = 0;
    // The certificate's friendly name in the bundle is the fixed alias name.
    const unsigned char* alias = X509_alias_get0(cert, &length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(alias), static_cast<std::size_t>(length)),
              "name");
    // The key and the certificate in the bundle belong together.
    EXPECT_EQ(X509_check_private_key(cert, key), 1);
    sk_X509_pop_free(ca, X509_free);
    X509_free(cert);
    EVP_PKEY_free(key);
    PKCS12_free(p12);
    // The bundle's bytes never reach a log.
    for (const auto& record : capture.sink().records()) {
        EXPECT_EQ(record.message.find("caller-chosen"), std::string::npos);
    }
}

TEST_F(Certificates, SavingStoresTheSerialBytesAndAPemFileNamedByTheNormalisedSerial) {
    QLKRSAKeyPair pair("d.save");
    pair.generate();
    const Data der = certificateFor(pair, 0xabcd);
    const std::string folder = qlkUserAppSupportPath();
    struct Row {
        std::string serial;
        std::optional<std::string> file;
    };
    // Serials are accepted only as an even number of hex digits, with upper case lowered for the
    // file name, as ABCD gives abcd.pem; odd-length, empty, path-like or non-hex serials make save
    // return false and write no file.
    for (const Row& row : {Row{"0a1b", "0a1b.pem"}, Row{"ABCD", "abcd.pem"}, Row{"abc", {}},
                           Row{"", {}}, Row{"../x", {}}, Row{"0a/b", {}}, Row{"zz", {}}}) {
        const QLKCertificateObject object(der, row.serial, 1e9);
        EXPECT_EQ(object.save(), row.file.has_value()) << row.serial;
        EXPECT_EQ(object.pemFileName(), row.file) << row.serial;
    }
    std::vector<std::string> files;
    // Only the two accepted serials left files, and the check on home / x shows that ../x wrote
    // nothing outside the folder.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_directory()) {
            files.push_back(entry.path().filename());
        }
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"0a1b.pem", "abcd.pem"}));
    EXPECT_FALSE(std::filesystem::exists(home / "x"));

    // The keychain item is labelled Velt and found by the serial's bytes: the text 0a1b becomes
    // the two bytes 0x0a and 0x1b.
    plat::keychain::Attributes query;
    query.itemClass = plat::keychain::ItemClass::Certificate;
    query.label = "Velt";
    query.serialNumber = Data{0x0a, 0x1b};
    std::vector<plat::keychain::Item> items;
    ASSERT_EQ(QLKKeychainWrapper::keychain()->copyMatching(query, &items, 0),
              plat::keychain::errSecSuccess);
    EXPECT_EQ(items.size(), 1u);

    // The file's layout: CRLF between Base64 lines, no final line end; readable as PEM.
    std::ifstream in(folder + "/0a1b.pem", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string pem = text.str();
    // The header ends with LF while the Base64 lines are joined by CRLF, and the footer follows an
    // LF with nothing after it; the PEM reader accepts this mix and returns the same DER.
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_NE(pem.find("\r\n"), std::string::npos);
    EXPECT_EQ(pem.substr(pem.size() - 26), "\n-----END CERTIFICATE-----");
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* read = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    ASSERT_NE(read, nullptr);
    unsigned char* out = nullptr;
    const int n = i2d_X509(read, &out);
    EXPECT_EQ(Data(out, out + n), der);
    OPENSSL_free(out);
    X509_free(read);
    BIO_free(bio);
}

TEST_F(Certificates, DataThatIsNotCanonicalBase64GivesNoCertificateAndNoFile) {
    QLKRSAKeyPair pair("d.b64");
    pair.generate();
    const std::string base64 = plat::base64Encode(certificateFor(pair, 7));
    // Builds an object from a service-style dictionary with the given text as its data and fixed
    // serial and expiry.
    const auto object = [&](std::string text) {
        return QLKCertificateObject::objectFromDictionary(
            {{"data", text}, {"serial", "07"}, {"expires_at", 1.5e9}});
    };
    EXPECT_TRUE(object(base64).data());
    EXPECT_EQ(object(base64).expiresAt(), 1.5e9);
    // A line break after 64 characters makes the text non-canonical, so it is refused rather than
    // decoded leniently, and save writes no file.
    const auto broken = object(base64.substr(0, 64) + "\n" + base64.substr(64));
    EXPECT_FALSE(broken.data());
    EXPECT_FALSE(broken.save());
    EXPECT_FALSE(std::filesystem::exists(qlkUserAppSupportPath() + "/07.pem"));
    EXPECT_FALSE(object("!!!!").data());
    // Members of the wrong type read as missing.
    const auto wrong = QLKCertificateObject::objectFromDictionary(
        {{"data", 5}, {"serial", plat::Value::Array{}}, {"expires_at", "soon"}});
    EXPECT_FALSE(wrong.data());
    EXPECT_FALSE(wrong.serial());
    EXPECT_FALSE(wrong.expiresAt());
    // The array reader keeps the dictionary and drops the number 3, so one object results.
    EXPECT_EQ(
        QLKCertificateObject::objectsFromArray({plat::Value::Dict{{"serial", "01"}}, 3}).size(),
        1u);
}

TEST_F(Certificates, ChainCertificatesAreGenericPasswordsUnderTheirSerial) {
    QLKRSAKeyPair pair("d.chain");
    pair.generate();
    const Data der = certificateFor(pair, 9);
    // Chain certificates are stored under their serial in lower case: 0F is loaded back as 0f, and
    // a serial that is not hex is refused.
    EXPECT_TRUE(QLKCertificateObject(der, "0F", 1).saveToSimpleKeychain());
    EXPECT_EQ(QLKKeychainWrapper::loadData("0f", false), der);
    EXPECT_FALSE(QLKCertificateObject(der, "Quillon Token", 1).saveToSimpleKeychain());
}

// The exporter logs through QLKOSXLogger: the program's own Logger, one instance in the process,
// so its line lands in the file the program's logger writes, between the program's own lines.
TEST_F(Certificates, AFailedExportLogsThroughTheProgramsOwnLogger) {
    // The certificate is for the other pair's key, so the identity joins a certificate to a
    // private key that doesn't match it, and the export fails.
    QLKRSAKeyPair pair("d.mismatch");
    pair.generate();
    QLKRSAKeyPair other("d.other");
    other.generate();
    const auto certificate = plat::keychain::Certificate::createWithData(certificateFor(other, 5));
    ASSERT_TRUE(certificate);
    // The lines logged before and after bracket the failure, so its place in the shared log file
    // can be checked.
    Logger::shared().error("before");
    EXPECT_FALSE(QLKPKCS12Exporter::pkcs12WithIdentity(
        plat::keychain::Identity{*certificate, *pair.privateKeyRef()}, "pw"));
    Logger::shared().error("after");
    // Reads the whole file the shared logger writes; the searches include the space before each
    // message so that only whole messages match.
    std::ifstream in(*Logger::shared().logsURL());
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    const auto before = log.find(" before\n");
    const auto failure =
        log.find(" Error generating PKCS#12 data: Failed to create PKCS#12 bundle.");
    const auto after = log.find(" after\n");
    ASSERT_NE(before, std::string::npos) << log;
    ASSERT_NE(failure, std::string::npos) << log;
    ASSERT_NE(after, std::string::npos) << log;
    EXPECT_LT(before, failure);
    EXPECT_LT(failure, after);
}

}  // namespace
}  // namespace velt
