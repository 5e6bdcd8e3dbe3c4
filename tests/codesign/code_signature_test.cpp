/*
 * Exercises the code-signing layer from requirement parsing to running verified bytes. A table of
 * signed, altered and broken files is checked three ways: by path, by open descriptors after the
 * paths are renamed away, and through the external verifier program. All three must give the same
 * CodeSignStatus. Further tests check that signing refuses bad keys and identifiers, and that the
 * descriptor kept after a check still holds the checked bytes after the path changes.
 * VerifiedCodeCache must reuse only settled leaf-hash verifications and drop an entry on any file
 * or signature change. The last tests drive the verifier and signing command-line tools directly.
 */
#include "plat/code_signing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <functional>

#include "codesign_test/signing_fixture.h"
#include "plat/paths.h"
#include "plat/task.h"
#include "plat/unique_fd.h"

namespace {

using codesign_test::identities;
using codesign_test::Identity;
using codesign_test::TempDir;
using plat::CodeRequirement;
using plat::CodeSignature;
using plat::CodeSignStatus;

// Identifier given to files signed by the maker identity; makerReq pins it together with the maker
// certificate hash.
constexpr const char* kMakerId = "com.orvale.velt.openvpn";
// Identifier checked only through the anchor form, by vendorReq and the vendor cases.
constexpr const char* kVendorId = "com.apple.dscl";

// Builds the leaf-hash form exactly as the parser accepts it; for example id "x" and hash "ab"
// give identifier "x" and cert leaf = H"ab". The doubleBlank and trailingBlank cases show that any
// other spacing is rejected.
std::string leafRequirement(const std::string& id, const std::string& hash) {
    return std::string("identifier \"") + id + "\" and cert leaf = H\"" + hash + "\"";
}
// Builds the second accepted form, which checks the identifier and that the chain ends at the
// vendor anchor.
std::string anchorRequirement(const std::string& id) {
    return std::string("identifier \"") + id + "\" and anchor apple";
}

// ASSERT_TRUE here aborts only this helper. The calling test goes on, but it is already marked
// failed and the signer's error text is printed.
void sign(const std::string& path, const std::string& id, const Identity& who) {
    std::string error;
    ASSERT_TRUE(CodeSignature::sign(path, id, who.signing(), &error)) << error;
}

// ---- Requirement texts ----

struct RequirementCase {
    // Used both by PrintTo and as the generated test-name suffix, so it must stay a valid test
    // name: letters, digits and underscores.
    const char* name;
    std::string text;
    bool valid;
    // Kind and identifier are compared only when the text parses, so the defaults serve every
    // invalid case.
    CodeRequirement::Kind kind = CodeRequirement::Kind::CertificateLeafHash;
    const char* identifier = "";
};

// Lets gtest print a case as its name instead of dumping the struct's bytes.
void PrintTo(const RequirementCase& c, std::ostream* os) {
    *os << c.name;
}

class RequirementParsing : public testing::TestWithParam<RequirementCase> {};

// A valid text must also round-trip unchanged through text(), so the stored form is exactly what
// was parsed.
TEST_P(RequirementParsing, AcceptsExactlyTheTwoForms) {
    const auto& c = GetParam();
    auto r = CodeRequirement::create(c.text);
    ASSERT_EQ(r.has_value(), c.valid) << c.text;
    if (r) {
        EXPECT_EQ(r->kind(), c.kind);
        EXPECT_EQ(r->identifier(), c.identifier);
        EXPECT_EQ(r->text(), c.text);
    }
}

// Forty hex digits (32 + 8), the length the parser expects. The shortHash and longHash cases use
// 39 and 41.
const std::string kHash = "0123456789abcdef0123456789abcdef01234567";

// Three valid texts, followed by rejected variants. These cover wrong hash lengths, a non-hex
// first digit ('g' replacing the first character, length kept at 40), and empty or blank
// identifiers. They also cover extra clauses appended or smuggled in through the quotes, changed
// spacing, an unterminated quote and another anchor keyword.
INSTANTIATE_TEST_SUITE_P(
    Texts, RequirementParsing,
    testing::Values(
        RequirementCase{"leaf", leafRequirement("com.orvale.velt.veltvpn", kHash), true,
                        CodeRequirement::Kind::CertificateLeafHash, "com.orvale.velt.veltvpn"},
        RequirementCase{"leafUpperHex",
                        leafRequirement("a-b_c", "0123456789ABCDEF0123456789ABCDEF01234567"), true,
                        CodeRequirement::Kind::CertificateLeafHash, "a-b_c"},
        RequirementCase{"anchor", anchorRequirement("com.apple.dscl"), true,
                        CodeRequirement::Kind::PlatformVendorAnchor, "com.apple.dscl"},
        RequirementCase{"emptyText", "", false},
        RequirementCase{"emptyIdentifier", anchorRequirement(""), false},
        RequirementCase{"shortHash", leafRequirement("x", kHash.substr(1)), false},
        RequirementCase{"longHash", leafRequirement("x", kHash + "0"), false},
        RequirementCase{"nonHexHash", leafRequirement("x", std::string(1, 'g').append(kHash, 1)),
                        false},
        RequirementCase{"zeroLengthHash", leafRequirement("x", ""), false},
        RequirementCase{"identifierWithBlank", anchorRequirement("com.apple dscl"), false},
        RequirementCase{"injectedOr", "identifier \"x\" and anchor apple or anchor trusted", false},
        RequirementCase{"injectedThroughIdentifier",
                        "identifier \"x\" or anchor apple and \"\" and anchor apple", false},
        RequirementCase{"trailingBlank", anchorRequirement("x") + " ", false},
        RequirementCase{"doubleBlank", "identifier \"x\"  and anchor apple", false},
        RequirementCase{"unterminated", "identifier \"x and anchor apple", false},
        RequirementCase{"otherAnchor", "identifier \"x\" and anchor trusted", false}),
    [](const testing::TestParamInfo<RequirementCase>& info) { return info.param.name; });

// ---- The signature table ----

struct SignedTree {
    // Declared first because members are initialised in declaration order, and file, anchor and
    // trust below all derive from this directory.
    TempDir dir;
    std::string file = dir / "tool";
    std::string anchor = dir / "platform-anchor.pem";
    // Built from the anchor path only. The PEM file itself is written later in the constructor
    // body, and one case deletes it again.
    plat::TrustSettings trust{anchor};
    // Every test gets a fresh tree, so each case's prepare step starts from the same unsigned
    // file.
    SignedTree() {
        // The literal is split after "\x7f" because a hex escape would otherwise swallow the hex
        // digits E and F. The 24 is the 1 + 23 bytes of the two pieces. The 100000 'x' bytes that
        // follow put offsets 100 and 50000 inside the body.
        codesign_test::writeFile(file, std::string("\x7f"
                                                   "ELF pretend executable\n",
                                                   24) +
                                           std::string(100000, 'x'));
        // Writes the vendor root as the anchor the anchor form is checked against.
        codesign_test::writeFile(anchor, identities().vendorRoot.certificatePem);
    }
};

struct SignatureCase {
    const char* name;
    // An empty function leaves the file unsigned, which is how MissingSignatureFails gets
    // NotSigned.
    std::function<void(SignedTree&)> prepare;  // signs and tampers
    // Evaluated inside the test body, so identities() is consulted only when a case runs.
    std::function<std::string()> requirement;
    CodeSignStatus expected;
};

void PrintTo(const SignatureCase& c, std::ostream* os) {
    *os << c.name;
}

class SignatureTable : public testing::TestWithParam<SignatureCase> {};

TEST_P(SignatureTable, ChecksTheFileAgainstTheRequirement) {
    const auto& c = GetParam();
    SignedTree s;
    c.prepare(s);
    // Starts as a non-Ok value so a call that never sets the status cannot pass as Ok.
    CodeSignStatus status = CodeSignStatus::IOError;
    auto code = CodeSignature::verifyAndOpen(s.file, c.requirement(), s.trust, &status);
    EXPECT_EQ(status, c.expected) << plat::describe(status);
    // A code object must come back exactly when the status is Ok, never alongside a failure.
    EXPECT_EQ(code != nullptr, c.expected == CodeSignStatus::Ok);
    if (code) {
        EXPECT_GE(code->verifiedDescriptor(), 0);
    }
}

// The same verdicts for a file and signature that are only open (as another process's executable
// is): nothing is looked up by path.
TEST_P(SignatureTable, GivesTheSameVerdictOnOpenDescriptors) {
    const auto& c = GetParam();
    SignedTree s;
    c.prepare(s);
    // An unparsable text never reaches verifyDescriptors, so for such a case this test only
    // confirms that the table expects RequirementInvalid.
    const auto requirement = CodeRequirement::create(c.requirement());
    if (!requirement) {
        EXPECT_EQ(c.expected, CodeSignStatus::RequirementInvalid);
        return;
    }
    // Both files are opened before the renames below. A verifier that looked anything up by path
    // would then find nothing, not the checked files. For missing files the descriptor is -1, and
    // verifyDescriptors must still give the table's status.
    plat::UniqueFd file(::open(s.file.c_str(), O_RDONLY | O_CLOEXEC));
    plat::UniqueFd signature(::open((s.file + ".sig").c_str(), O_RDONLY | O_CLOEXEC));
    // The rename results are ignored because in the MissingFile, MissingSignature and oversized
    // cases some of these paths do not exist.
    const std::string moved = s.dir / "moved";
    ::rename(s.file.c_str(), moved.c_str());
    ::rename((s.file + ".sig").c_str(), (moved + ".sig").c_str());
    const CodeSignStatus status =
        CodeSignature::verifyDescriptors(file.get(), signature.get(), *requirement, s.trust);
    EXPECT_EQ(status, c.expected) << plat::describe(status);
}

// The verifier program gives the same verdicts on the sealed copy of the file (what the daemons
// use, so that the crypto library stays out of them).
TEST_P(SignatureTable, GivesTheSameVerdictThroughTheVerifierProgram) {
    const auto& c = GetParam();
    SignedTree s;
    c.prepare(s);
    const auto requirement = CodeRequirement::create(c.requirement());
    CodeSignStatus status = CodeSignStatus::IOError;
    // StaticCode::create sets the status itself when it fails, for example StaticCodeNotFound for
    // a missing path or a directory.
    auto code = plat::StaticCode::create(s.file, &status);
    if (code && requirement) {
        status =
            code->checkValidity(*requirement, plat::VerifierTool(VELT_CLIENTCHECK_PATH), s.trust);
    } else if (code) {
        status = CodeSignStatus::RequirementInvalid;
    }
    EXPECT_EQ(status, c.expected) << plat::describe(status);
    // A verified descriptor may exist only after an Ok verdict through the program.
    EXPECT_EQ(code && code->verifiedDescriptor() >= 0, c.expected == CodeSignStatus::Ok);
}

// Both return texts rather than parsed requirements, since verifyAndOpen, the cache and the
// program take the text form.
auto makerReq = [] { return leafRequirement(kMakerId, identities().maker.hash()); };
auto vendorReq = [] { return anchorRequirement(kVendorId); };

// Toggles the lowest bit of one byte in place, so the file keeps its size but its content no
// longer matches its signature.
void flipByte(const std::string& path, off_t at) {
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char b = 0;
    ASSERT_EQ(::pread(fd, &b, 1, at), 1);
    b = static_cast<char>(b ^ 0x01);
    ASSERT_EQ(::pwrite(fd, &b, 1, at), 1);
    ::close(fd);
}

// Each case names the expected status for one way of breaking the pair of file and .sig file. Size
// changes and same-size edits are both expected to give CodeModified, and a wrong identifier or
// signer gives RequirementFailed.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignatureTable,
    testing::Values(
        SignatureCase{"MakerSignedFilePasses",
                      [](SignedTree& s) { sign(s.file, kMakerId, identities().maker); }, makerReq,
                      CodeSignStatus::Ok},
        SignatureCase{"FlippedByteFails",
                      [](SignedTree& s) {
                          sign(s.file, kMakerId, identities().maker);
                          // Offset 50000 falls inside the 100000-byte body written by SignedTree.
                          flipByte(s.file, 50000);
                      },
                      makerReq, CodeSignStatus::CodeModified},
        SignatureCase{"AppendedByteFails",
                      [](SignedTree& s) {
                          sign(s.file, kMakerId, identities().maker);
                          // Appending one byte changes only the length; the leading bytes still
                          // match what was signed.
                          codesign_test::writeFile(s.file, codesign_test::readFile(s.file) + "!");
                      },
                      makerReq, CodeSignStatus::CodeModified},
        SignatureCase{
            "AnotherIdentifierFails",
            [](SignedTree& s) { sign(s.file, "com.orvale.velt.veltvpn", identities().maker); },
            makerReq, CodeSignStatus::RequirementFailed},
        SignatureCase{"AnotherSignerFails",
                      [](SignedTree& s) { sign(s.file, kMakerId, identities().other); }, makerReq,
                      CodeSignStatus::RequirementFailed},
        SignatureCase{"MissingSignatureFails", [](SignedTree&) {}, makerReq,
                      CodeSignStatus::NotSigned},
        SignatureCase{"MissingFileFails", [](SignedTree& s) { ::unlink(s.file.c_str()); }, makerReq,
                      CodeSignStatus::StaticCodeNotFound},
        SignatureCase{"DirectoryFails",
                      [](SignedTree& s) {
                          ::unlink(s.file.c_str());
                          ::mkdir(s.file.c_str(), 0755);
                      },
                      makerReq, CodeSignStatus::StaticCodeNotFound},
        SignatureCase{"UnparsableRequirementFails",
                      [](SignedTree& s) { sign(s.file, kMakerId, identities().maker); },
                      [] { return std::string("identifier \"x\" and cert leaf = H\"zz\""); },
                      CodeSignStatus::RequirementInvalid},
        SignatureCase{"OversizedSignatureFails",
                      [](SignedTree& s) {
                          // Nothing is signed here: a signature file one byte over
                          // kMaxSignatureSize must be refused as SignatureInvalid.
                          codesign_test::writeFile(s.file + ".sig",
                                                   std::string(plat::kMaxSignatureSize + 1, 'x'));
                      },
                      makerReq, CodeSignStatus::SignatureInvalid},
        SignatureCase{"GarbageSignatureFails",
                      [](SignedTree& s) { codesign_test::writeFile(s.file + ".sig", "not a CMS"); },
                      makerReq, CodeSignStatus::SignatureInvalid},
        SignatureCase{"TamperedSignatureBytesFail",
                      [](SignedTree& s) {
                          sign(s.file, kMakerId, identities().maker);
                          std::string sig = codesign_test::readFile(s.file + ".sig");
                          // Flips one bit five bytes from the end of the real signature, so the
                          // file still looks like a signature but no longer verifies.
                          sig[sig.size() - 5] = static_cast<char>(sig[sig.size() - 5] ^ 0x40);
                          codesign_test::writeFile(s.file + ".sig", sig);
                      },
                      makerReq, CodeSignStatus::SignatureInvalid},
        SignatureCase{"SignatureOfAnotherFileFails",
                      [](SignedTree& s) {
                          // A genuine maker signature over other bytes is moved onto the tool, so
                          // the signer passes but the content does not: CodeModified.
                          std::string other = s.dir / "other";
                          codesign_test::writeFile(other, "other bytes");
                          sign(other, kMakerId, identities().maker);
                          ::rename((other + ".sig").c_str(), (s.file + ".sig").c_str());
                      },
                      makerReq, CodeSignStatus::CodeModified},
        SignatureCase{"EmptySignedFilePasses",
                      [](SignedTree& s) {
                          // A zero-length file is signed and must verify like any other.
                          codesign_test::writeFile(s.file, "");
                          sign(s.file, kMakerId, identities().maker);
                      },
                      makerReq, CodeSignStatus::Ok},
        SignatureCase{"VendorSignedToolPasses",
                      [](SignedTree& s) { sign(s.file, kVendorId, identities().vendor); },
                      vendorReq, CodeSignStatus::Ok},
        SignatureCase{"VendorToolWithAnotherIdentifierFails",
                      [](SignedTree& s) { sign(s.file, "com.apple.ls", identities().vendor); },
                      vendorReq, CodeSignStatus::RequirementFailed},
        SignatureCase{"MakerSignedToolFailsTheVendorAnchor",
                      [](SignedTree& s) { sign(s.file, kVendorId, identities().maker); }, vendorReq,
                      CodeSignStatus::RequirementFailed},
        SignatureCase{"VendorLeafWithoutCodeSigningUseFails",
                      [](SignedTree& s) { sign(s.file, kVendorId, identities().vendorServer); },
                      vendorReq, CodeSignStatus::RequirementFailed},
        SignatureCase{"VendorCheckWithoutAnchorFileFails",
                      [](SignedTree& s) {
                          // The signature is valid, but without the anchor file the anchor form
                          // cannot be decided, giving AnchorUnavailable rather than
                          // RequirementFailed.
                          sign(s.file, kVendorId, identities().vendor);
                          ::unlink(s.anchor.c_str());
                      },
                      vendorReq, CodeSignStatus::AnchorUnavailable},
        SignatureCase{"VendorSignedFileFailsAPinnedLeaf",
                      [](SignedTree& s) { sign(s.file, kMakerId, identities().vendor); }, makerReq,
                      CodeSignStatus::RequirementFailed}),
    [](const testing::TestParamInfo<SignatureCase>& info) { return info.param.name; });

// ---- Signing ----

TEST(CodeSignatureSigning, RefusesAKeyThatIsNotTheCertificatesAndWritesNothing) {
    TempDir dir;
    std::string file = dir / "tool";
    codesign_test::writeFile(file, "bytes");
    // Pairs the maker certificate with the other identity's private key, so the key does not match
    // the certificate.
    plat::SigningIdentity mixed{identities().maker.certificatePem, identities().other.privateKeyPem,
                                ""};
    std::string error;
    EXPECT_FALSE(CodeSignature::sign(file, kMakerId, mixed, &error));
    // The refusal must name the mismatch in its error text.
    EXPECT_NE(error.find("does not belong"), std::string::npos) << error;
    // A refused signing must leave no .sig file behind.
    EXPECT_NE(::access((file + ".sig").c_str(), F_OK), 0);
}

// The first identifier carries a quote and an extra clause that would end the quoted identifier
// early in a requirement; the empty one matches the rejected emptyIdentifier case.
TEST(CodeSignatureSigning, RefusesAnIdentifierThatARequirementCannotName) {
    TempDir dir;
    std::string file = dir / "tool";
    codesign_test::writeFile(file, "bytes");
    std::string error;
    EXPECT_FALSE(
        CodeSignature::sign(file, "a\" or anchor apple", identities().maker.signing(), &error));
    EXPECT_FALSE(CodeSignature::sign(file, "", identities().maker.signing(), &error));
    EXPECT_NE(::access((file + ".sig").c_str(), F_OK), 0);
}

TEST(CodeSignatureSigning, CertificateHashIsTheSha1OfTheDerCertificate) {
    // A fixed certificate whose SHA-1 fingerprint was taken with `openssl x509 -fingerprint`.
    TempDir dir;
    std::string pemPath = dir / "c.pem";
    codesign_test::writeFile(pemPath, identities().maker.certificatePem);
    // The expected value comes from the openssl command. If it cannot be run, Task::run returns
    // nothing and the test is skipped.
    auto r = plat::Task::run("/usr/bin/openssl",
                             {"x509", "-in", pemPath, "-noout", "-fingerprint", "-sha1"});
    if (!r)
        GTEST_SKIP() << "openssl command not available";
    std::string expected;
    // Keeps only the hex digits after the first '=', lowercased, dropping colons and the newline.
    // If there is no '=', npos + 1 wraps to 0 and the whole output is scanned.
    for (char c : r->out.substr(r->out.find('=') + 1)) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            expected.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    EXPECT_EQ(CodeSignature::certificateHash(identities().maker.certificatePem), expected);
    // Text that holds no PEM certificate yields no hash at all, not an empty string.
    EXPECT_EQ(CodeSignature::certificateHash("no certificate"), std::nullopt);
}

TEST(TrustSettings, TheInstallTrustsTheVendorRootUnderTheRootPrefix) {
    TempDir dir;
    // The root prefix is process-wide, so it is reset to nullopt after the check. The EXPECT is
    // not fatal, so the reset runs even when it fails.
    plat::Paths::setRoot(dir.path());
    EXPECT_EQ(plat::TrustSettings::standard().vendorAnchorPath,
              dir.path() + "/etc/velt/platform-anchor.pem");
    plat::Paths::setRoot(std::nullopt);
}

// ---- Check then use ----

class CheckThenRun : public testing::Test {
  protected:
    TempDir dir;
    std::string tool = dir / "tool";

    // A signed copy of echo; `swap` then puts a copy of false in its place.
    std::unique_ptr<plat::StaticCode> verifiedEcho() {
        // A real executable is needed because the check-then-run tests execute the verified
        // descriptor.
        codesign_test::copyFile("/bin/echo", tool);
        sign(tool, kMakerId, identities().maker);
        CodeSignStatus status = CodeSignStatus::IOError;
        // Default TrustSettings, with no anchor file, are expected to be enough for the leaf-hash
        // form.
        auto code = CodeSignature::verifyAndOpen(tool, makerReq(), plat::TrustSettings{}, &status);
        EXPECT_EQ(status, CodeSignStatus::Ok);
        return code;
    }

    // The path is passed only as the program name; the bytes run come from fd. The argument makes
    // the copy of echo print a known line, while a copy of false prints nothing.
    static plat::Task::Result runDescriptor(const std::string& path, int fd) {
        plat::Task task(path, {"verified bytes ran"});
        task.setExecutableDescriptor(fd);
        task.setStandardOutput(plat::Task::Stream::Pipe);
        std::string error;
        EXPECT_TRUE(task.launch(&error)) << error;
        // Drains the piped output before waiting, so a child filling the pipe cannot block the
        // wait.
        task.communicate();
        int status = task.waitUntilExit();
        return {status, task.standardOutput(), task.standardError()};
    }
};

TEST_F(CheckThenRun, AFileRenamedOverTheCheckedOneIsNotTheOneExecuted) {
    auto code = verifiedEcho();
    ASSERT_NE(code, nullptr);
    std::string swapped = dir / "swapped";
    codesign_test::copyFile("/bin/false", swapped);
    // rename swaps in a new inode at the checked path; the checked file object is left unchanged.
    ASSERT_EQ(::rename(swapped.c_str(), tool.c_str()), 0);

    // Running the path now runs the replacement ...
    auto byPath = plat::Task::run(tool, {"verified bytes ran"});
    ASSERT_TRUE(byPath.has_value());
    // Running by path must now give something other than echo's output, proving the swap took
    // effect.
    EXPECT_NE(byPath->out, "verified bytes ran\n");
    // ... while the verified descriptor still runs what was checked.
    auto r = runDescriptor(tool, code->verifiedDescriptor());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "verified bytes ran\n");
}

TEST_F(CheckThenRun, AFileRewrittenInPlaceAfterTheCheckIsNotTheOneExecuted) {
    auto code = verifiedEcho();
    ASSERT_NE(code, nullptr);
    // Rewrites the same inode in place with false's bytes. The verified descriptor must be
    // unaffected, so it cannot share that inode's data.
    codesign_test::writeFile(tool, codesign_test::readFile("/bin/false"), 0755);  // same inode
    auto r = runDescriptor(tool, code->verifiedDescriptor());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "verified bytes ran\n");
}

TEST_F(CheckThenRun, TheVerifiedCopyIsReadOnlyAndSealed) {
    auto code = verifiedEcho();
    ASSERT_NE(code, nullptr);
    int fd = code->verifiedDescriptor();
    // The copy must be read-only, close-on-exec, and sealed against writes, growth, shrinking and
    // further sealing.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    int seals = ::fcntl(fd, F_GET_SEALS);
    EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL),
              F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    // Not even a writable reopen through /proc can change it.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    // The reopen may be refused outright; if it succeeds, the write seal must still make any write
    // fail.
    int rw = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
    if (rw >= 0) {
        EXPECT_LT(::write(rw, "x", 1), 0);
        ::close(rw);
    }
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    // The sealed copy's size must equal size(), and its content must equal the original echo.
    EXPECT_EQ(st.st_size, code->size());
    EXPECT_EQ(codesign_test::readFile(self), codesign_test::readFile("/bin/echo"));
}

// The signature is read once too: whoever passes it on (the helper installer) passes what was
// checked, whatever the path holds by then.
TEST_F(CheckThenRun, TheCheckedSignatureIsKeptInASealedCopy) {
    auto code = verifiedEcho();
    ASSERT_NE(code, nullptr);
    // Read before the path is overwritten, so the comparison is against what was verified.
    const std::string checked = codesign_test::readFile(tool + ".sig");
    codesign_test::writeFile(tool + ".sig", "another signature");
    const int fd = code->verifiedSignatureDescriptor();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(::fcntl(fd, F_GET_SEALS) & (F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK),
              F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK);
    EXPECT_EQ(codesign_test::readFile("/proc/self/fd/" + std::to_string(fd)), checked);
    // A duplicate (as the verified-code cache hands out) carries the same copy.
    auto copy = code->duplicate();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(codesign_test::readFile("/proc/self/fd/" +
                                      std::to_string(copy->verifiedSignatureDescriptor())),
              checked);
}

TEST_F(CheckThenRun, AFailedRecheckDropsTheEarlierVerifiedCopy) {
    auto code = verifiedEcho();
    ASSERT_NE(code, nullptr);
    auto other = CodeRequirement::create(leafRequirement(kMakerId, identities().other.hash()));
    ASSERT_TRUE(other.has_value());
    // Rechecking the same object against the other signer's hash fails and must also clear both
    // earlier descriptors to -1.
    EXPECT_EQ(code->checkValidity(*other, plat::InProcessVerifier()),
              CodeSignStatus::RequirementFailed);
    EXPECT_EQ(code->verifiedDescriptor(), -1);
    EXPECT_EQ(code->verifiedSignatureDescriptor(), -1);
}

TEST_F(CheckThenRun, TheBundledOpenVPNRunsFromItsVerifiedCopy) {
    // Skipped where the binary is absent or not executable.
    if (::access("/usr/sbin/openvpn", X_OK) != 0)
        GTEST_SKIP() << "openvpn is not installed";
    const std::string openvpn = dir / "openvpn";
    codesign_test::copyFile("/usr/sbin/openvpn", openvpn);
    sign(openvpn, kMakerId, identities().maker);
    CodeSignStatus status = CodeSignStatus::IOError;
    auto code = CodeSignature::verifyAndOpen(openvpn, makerReq(), plat::TrustSettings{}, &status);
    ASSERT_NE(code, nullptr) << plat::describe(status);
    ::unlink(openvpn.c_str());  // nothing left at the path: only the verified copy can run

    plat::Task task(openvpn, {"--version"});
    task.setExecutableDescriptor(code->verifiedDescriptor());
    task.setStandardOutput(plat::Task::Stream::Pipe);
    std::string error;
    ASSERT_TRUE(task.launch(&error)) << error;
    task.communicate();
    EXPECT_EQ(task.waitUntilExit(), 0);
    // rfind with position 0 is a prefix test on the version output.
    EXPECT_EQ(task.standardOutput().rfind("OpenVPN 2.", 0), 0u) << task.standardOutput();
}

// ---- Reusing a verification ----

// A signed echo checked once with settled identities and remembered in `cache`.
class VerifiedCodeCacheTest : public CheckThenRun {
  protected:
    void SetUp() override {
        codesign_test::copyFile("/bin/echo", tool);
        sign(tool, kMakerId, identities().maker);
        // Waits until the file times are settled so the check records identities; the just-changed
        // case below shows that without this the result is not kept.
        ASSERT_TRUE(codesign_test::waitUntilChangesAreSettled({tool, tool + ".sig"}));
        auto requirement = CodeRequirement::create(makerReq());
        ASSERT_TRUE(requirement.has_value());
        auto code = plat::StaticCode::create(tool);
        ASSERT_NE(code, nullptr);
        ASSERT_EQ(
            code->checkValidity(*requirement, plat::InProcessVerifier(), plat::TrustSettings{}),
            CodeSignStatus::Ok);
        // remember() relies on recorded identities; the size check that follows confirms the entry
        // was stored.
        ASSERT_TRUE(code->checkedIdentities().has_value());
        cache.remember(*code, *requirement);
        ASSERT_EQ(cache.size(), 1u);
    }
    // Constructed with the fixture before SetUp runs, so remember() has a cache to store into.
    plat::VerifiedCodeCache cache;
};

TEST_F(VerifiedCodeCacheTest, AnUnchangedFileIsReusedAndRunsTheSealedCopy) {
    // Looked up by path and requirement text, without verifying again.
    auto reused = cache.lookup(tool, makerReq());
    ASSERT_NE(reused, nullptr);
    EXPECT_EQ(reused->path(), tool);
    EXPECT_EQ(::fcntl(reused->verifiedDescriptor(), F_GET_SEALS) & F_SEAL_WRITE, F_SEAL_WRITE);
    auto r = runDescriptor(tool, reused->verifiedDescriptor());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "verified bytes ran\n");
    // Each lookup gives its own object: the entry outlives what a caller did with an earlier one.
    reused.reset();
    EXPECT_NE(cache.lookup(tool, makerReq()), nullptr);
}

TEST_F(VerifiedCodeCacheTest, AnotherRequirementOrPathIsNotAnswered) {
    // Another hash, another identifier and another path each miss; the unchanged size shows a miss
    // does not evict the entry.
    EXPECT_EQ(cache.lookup(tool, leafRequirement(kMakerId, identities().other.hash())), nullptr);
    EXPECT_EQ(
        cache.lookup(tool, leafRequirement("com.orvale.velt.veltvpn", identities().maker.hash())),
        nullptr);
    EXPECT_EQ(cache.lookup(dir / "other", makerReq()), nullptr);
    EXPECT_EQ(cache.size(), 1u);
}

struct FileChange {
    const char* name;
    std::function<void(const std::string& tool)> apply;
};

void PrintTo(const FileChange& c, std::ostream* os) {
    *os << c.name;
}

class CachedVerificationChange : public VerifiedCodeCacheTest,
                                 public testing::WithParamInterface<FileChange> {};

// Any change to the file or its signature must make the lookup miss and remove the stale entry.
TEST_P(CachedVerificationChange, ForcesANewVerification) {
    GetParam().apply(tool);
    EXPECT_EQ(cache.lookup(tool, makerReq()), nullptr);
    EXPECT_EQ(cache.size(), 0u);  // the stale entry is gone
}

// Covers changes to times only, to bytes with unchanged times or size, to mode, and to the inode
// behind the path, and the same for the signature file, including removal.
INSTANTIATE_TEST_SUITE_P(
    Changes, CachedVerificationChange,
    testing::Values(
        FileChange{"TouchedFile", [](const std::string& t) { codesign_test::touch(t); }},
        FileChange{"FileRewrittenWithTheSameBytes",
                   [](const std::string& t) {
                       // Writes back identical bytes, so only file metadata such as times can
                       // reveal the change.
                       codesign_test::writeFile(t, codesign_test::readFile(t), 0755);
                   }},
        FileChange{"FileModeChanged", [](const std::string& t) { ::chmod(t.c_str(), 0700); }},
        FileChange{"FileTamperedWithTheSameSize",
                   [](const std::string& t) {
                       std::string bytes = codesign_test::readFile(t);
                       // Same size, one changed byte in the middle.
                       bytes[bytes.size() / 2] ^= 0x5a;
                       codesign_test::writeFile(t, bytes, 0755);
                   }},
        FileChange{"AnotherFileRenamedOverThePath",
                   [](const std::string& t) {
                       const std::string other = t + ".swap";
                       // Same bytes as the cached echo, so only the new inode differs.
                       codesign_test::copyFile("/bin/echo", other);
                       ASSERT_EQ(::rename(other.c_str(), t.c_str()), 0);
                   }},
        FileChange{"TouchedSignature",
                   [](const std::string& t) { codesign_test::touch(t + ".sig"); }},
        FileChange{"SignatureWrittenAgain",
                   [](const std::string& t) { sign(t, kMakerId, identities().maker); }},
        FileChange{"SignatureRemoved",
                   [](const std::string& t) { ::unlink((t + ".sig").c_str()); }},
        FileChange{"FileRemoved", [](const std::string& t) { ::unlink(t.c_str()); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CheckThenRun, AVendorAnchorVerificationIsNotKept) {
    codesign_test::copyFile("/bin/echo", tool);
    sign(tool, kVendorId, identities().vendor);
    const std::string anchor = dir / "anchor.pem";
    codesign_test::writeFile(anchor, identities().vendorRoot.certificatePem);
    ASSERT_TRUE(codesign_test::waitUntilChangesAreSettled({tool, tool + ".sig"}));
    auto requirement = CodeRequirement::create(anchorRequirement(kVendorId));
    ASSERT_TRUE(requirement.has_value());
    auto code = plat::StaticCode::create(tool);
    ASSERT_NE(code, nullptr);
    ASSERT_EQ(
        code->checkValidity(*requirement, plat::InProcessVerifier(), plat::TrustSettings{anchor}),
        CodeSignStatus::Ok);
    plat::VerifiedCodeCache cache;
    cache.remember(*code, *requirement);
    // An anchor-form verification must not be stored, so the cache stays empty and the lookup
    // misses.
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.lookup(tool, anchorRequirement(kVendorId)), nullptr);
}

TEST_F(CheckThenRun, AFileChangedJustBeforeItsCheckIsNotKept) {
    codesign_test::copyFile("/bin/echo", tool);
    sign(tool, kMakerId, identities().maker);
    ASSERT_TRUE(codesign_test::waitUntilChangesAreSettled({tool, tool + ".sig"}));
    auto requirement = CodeRequirement::create(makerReq());
    ASSERT_TRUE(requirement.has_value());
    // Changed and checked within one tick of the clock that stamps file times: a further change
    // in the same tick would keep the identity, so the result must not be reused.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // Compares coarse clock readings taken before the touch and after the check to learn
        // whether both fell within one tick.
        timespec tick{}, after{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &tick);
        codesign_test::touch(tool);
        auto code = plat::StaticCode::create(tool);
        ASSERT_NE(code, nullptr);
        ASSERT_EQ(
            code->checkValidity(*requirement, plat::InProcessVerifier(), plat::TrustSettings{}),
            CodeSignStatus::Ok);
        ::clock_gettime(CLOCK_REALTIME_COARSE, &after);
        // A changed reading means the tick ended in between, so the attempt says nothing and is
        // retried, up to 50 times.
        if (after.tv_sec != tick.tv_sec || after.tv_nsec != tick.tv_nsec)
            continue;  // the tick ended between the change and the check: try again
        // Within a single tick no identities may be recorded, so such a result can never be
        // cached.
        EXPECT_FALSE(code->checkedIdentities().has_value());
        return;
    }
    // Reached only when every one of the 50 attempts saw a tick boundary.
    GTEST_SKIP() << "the clock ticked during every attempt";
}

// ---- The signing tool ----

// The verifier program's verdicts do not depend on the machine's crypto-library settings: here a
// configuration file that leaves only the provider without algorithms, with which a program that
// reads it can fetch no digest at all.
TEST(VerifierProgram, TakesNothingFromTheMachinesCryptoSettings) {
    SignedTree s;
    sign(s.file, kMakerId, identities().maker);
    const std::string settings = s.dir / "crypto.cnf";
    // The settings activate only the null provider; config_diagnostics is turned on as well.
    codesign_test::writeFile(settings,
                             "openssl_conf = init\nconfig_diagnostics = 1\n[init]\nproviders = "
                             "providers\n[providers]\nnull = null\n[null]\nactivate = 1\n");
    // Opens fresh descriptors on each call because the file and signature change between verdicts.
    // The program gets the requirement text and anchor path as arguments, plus both descriptors.
    auto verdict = [&](const std::string& requirement) {
        plat::UniqueFd file(::open(s.file.c_str(), O_RDONLY | O_CLOEXEC));
        plat::UniqueFd signature(::open((s.file + ".sig").c_str(), O_RDONLY | O_CLOEXEC));
        plat::Task task(VELT_CLIENTCHECK_PATH, {requirement, s.anchor});
        task.setEnvironment({{"OPENSSL_CONF", settings}});
        task.passDescriptor(file.get());
        task.passDescriptor(signature.get());
        task.setStandardOutput(plat::Task::Stream::Pipe);
        task.setStandardError(plat::Task::Stream::Pipe);
        EXPECT_TRUE(task.launch());
        task.communicate();
        // Combines exit status and stdout, such as "0 " plus the Ok description and a newline.
        return std::to_string(task.terminationStatus()) + " " + task.standardOutput();
    };
    EXPECT_EQ(verdict(makerReq()), std::string("0 ") + plat::describe(CodeSignStatus::Ok) + "\n");
    EXPECT_EQ(verdict(leafRequirement(kMakerId, identities().other.hash())),
              std::string("1 ") + plat::describe(CodeSignStatus::RequirementFailed) + "\n");
    // Offset 100 is in the body. The old signature stays, so the program must report CodeModified.
    flipByte(s.file, 100);
    EXPECT_EQ(verdict(makerReq()),
              std::string("1 ") + plat::describe(CodeSignStatus::CodeModified) + "\n");
    // Re-signing with the vendor identity writes a new .sig file; the anchor from SignedTree then
    // decides the anchor form.
    sign(s.file, kVendorId, identities().vendor);
    EXPECT_EQ(verdict(vendorReq()), std::string("0 ") + plat::describe(CodeSignStatus::Ok) + "\n");
}

TEST(VeltCodesignTool, SignsFilesThatThenVerify) {
    TempDir dir;
    std::string cert = dir / "leaf.pem", key = dir / "leaf.key", chain = dir / "ca.pem";
    codesign_test::writeFile(cert, identities().maker.certificatePem);
    // The private key is written with mode 0600, unlike the certificates.
    codesign_test::writeFile(key, identities().maker.privateKeyPem, 0600);
    codesign_test::writeFile(chain, identities().maker.chainPem);
    std::string a = dir / "a", b = dir / "b";
    codesign_test::writeFile(a, "first");
    codesign_test::writeFile(b, "second");

    // One invocation signs both files listed after the options.
    auto r = plat::Task::run(VELT_CODESIGN_PATH, {"sign", "--identifier", kMakerId, "--cert", cert,
                                                  "--key", key, "--chain", chain, a, b});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 0) << r->err;
    // Each signed file must verify by path on its own.
    for (const auto& f : {a, b}) {
        CodeSignStatus status = CodeSignStatus::IOError;
        EXPECT_NE(CodeSignature::verifyAndOpen(f, makerReq(), plat::TrustSettings{}, &status),
                  nullptr);
        EXPECT_EQ(status, CodeSignStatus::Ok) << f;
    }
}

TEST(VeltCodesignTool, ReportsUsageAndSigningErrors) {
    TempDir dir;
    std::string cert = dir / "leaf.pem", key = dir / "other.key", file = dir / "f";
    codesign_test::writeFile(cert, identities().maker.certificatePem);
    codesign_test::writeFile(key, identities().other.privateKeyPem, 0600);
    codesign_test::writeFile(file, "x");

    // Without --cert and --key the tool must exit with status 2, distinct from the signing-failure
    // status 1.
    auto usage = plat::Task::run(VELT_CODESIGN_PATH, {"sign", "--identifier", kMakerId, file});
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(usage->status, 2);
    auto wrongKey = plat::Task::run(
        VELT_CODESIGN_PATH, {"sign", "--identifier", kMakerId, "--cert", cert, "--key", key, file});
    ASSERT_TRUE(wrongKey.has_value());
    EXPECT_EQ(wrongKey->status, 1);
    // A key that is not the certificate's gives status 1 with the same error text as
    // CodeSignature::sign, and no .sig file.
    EXPECT_NE(wrongKey->err.find("does not belong"), std::string::npos) << wrongKey->err;
    EXPECT_NE(::access((file + ".sig").c_str(), F_OK), 0);
}

}  // namespace
