/*
 * Tests the platform helpers used by the security checks: lazily mapped files and their SHA-256
 * digests, paths next to the running executable, OS version predicates, and install IDs built from
 * a token and a key derivation. The MappedFile tests show that mapping happens on first use
 * through sha256Hash or mapFile, is attempted once, and keeps its bytes after the path is
 * replaced. The version tests set an override before each case and clear it in TearDown, so later
 * tests see the real system version. uniqueID is tested with injected address and console-user
 * providers and against the live system.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "codesign_test/signing_fixture.h"
#include "plat/system_info.h"
#include "velt/MappedFile.h"
#include "velt/PathUtils.h"
#include "velt/SystemInformation.h"
#include "velt/VeltInstallID.h"
#include "velt/hex.h"

namespace {

using codesign_test::TempDir;
using velt::MappedFile;
using velt::SystemInformation;
using velt::VeltInstallID;

// Converts a string into its raw bytes, with no terminator, which is the token form that
// v3InstallIdWithToken takes.
std::vector<std::uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// ---- MappedFile ----

TEST(MappedFile, DigestOfAbcIsThePublishedSha256) {
    // TempDir provides a scratch directory, and `dir / name` forms a path inside it.
    TempDir dir;
    codesign_test::writeFile(dir / "abc", "abc");
    auto file = MappedFile::mappedFileWithPath(dir / "abc");
    // Construction alone does not map the file, so initialized stays false until something asks
    // for the contents.
    EXPECT_FALSE(file->initialized());
    // Asking for the digest maps the file as a side effect, and the initialized check after it
    // relies on that.
    auto digest = file->sha256Hash();
    ASSERT_TRUE(digest.has_value());
    // The expected value is the published SHA-256 test vector for the three bytes "abc".
    EXPECT_EQ(velt::hexString(*digest),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(file->initialized());
    EXPECT_EQ(file->length(), 3u);
    ASSERT_NE(file->data(), nullptr);
    // data() points at exactly length() bytes with no terminator, so the string is built with an
    // explicit length of 3.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file->data()), 3), "abc");
}

// A zero-byte file, a path that does not exist and a directory all give the same result, so an
// empty file is reported the same way as one that could not be mapped.
TEST(MappedFile, EmptyAndMissingFilesMapNothingAndHaveNoDigest) {
    TempDir dir;
    codesign_test::writeFile(dir / "empty", "");
    for (const std::string& path : {dir / "empty", dir / "missing", dir.path()}) {
        MappedFile file(path);
        EXPECT_EQ(file.sha256Hash(), std::nullopt) << path;
        EXPECT_EQ(file.data(), nullptr) << path;
        EXPECT_EQ(file.length(), 0u) << path;
        // initialized means a mapping was attempted, not that it succeeded.
        EXPECT_TRUE(file.initialized()) << path;
    }
}

// mapFile records its outcome once, so a file created after a failed attempt stays invisible to
// this object and a new MappedFile is needed to see it.
TEST(MappedFile, AFailedMappingIsNotRetried) {
    TempDir dir;
    MappedFile file(dir / "late");
    file.mapFile();
    codesign_test::writeFile(dir / "late", "now it exists");
    EXPECT_EQ(file.data(), nullptr);
    EXPECT_EQ(file.sha256Hash(), std::nullopt);
}

TEST(MappedFile, KeepsTheBytesItMappedWhenThePathIsReplaced) {
    TempDir dir;
    codesign_test::writeFile(dir / "helper", "installed");
    MappedFile file(dir / "helper");
    // This first hash maps the contents "installed" before anything is written to the path.
    auto before = file.sha256Hash();
    codesign_test::writeFile(dir / "other", "something else");
    ASSERT_EQ(::rename((dir / "other").c_str(), (dir / "helper").c_str()), 0);
    // rename swaps the directory entry but the object keeps hashing the bytes it first mapped, so
    // a digest checked earlier stays tied to those contents.
    EXPECT_EQ(file.sha256Hash(), before);
}

// ---- PathUtils ----

TEST(PathUtils, NamesTheRunningExecutableAndPathsBesideIt) {
    char real[PATH_MAX];
    // realpath resolves the /proc/self/exe link into the canonical path that the helper must
    // return.
    ASSERT_NE(::realpath("/proc/self/exe", real), nullptr);
    auto path = velt::PathUtils::executablePath();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, real);
    // The directory is everything before the last slash, so "/opt/app/bin/tool" gives
    // "/opt/app/bin".
    const std::string dir = path->substr(0, path->find_last_of('/'));
    EXPECT_EQ(velt::PathUtils::executableDir(), dir);
    // The relative part is appended after a slash exactly as written, and ".." is not resolved.
    EXPECT_EQ(velt::PathUtils::pathFromExecutableDir("../Resources/x.txt"),
              dir + "/../Resources/x.txt");
}

// ---- SystemInformation ----

struct VersionCase {
    const char* name;
    plat::OSVersion version;
    // These are the expected answers of the named predicates, and the feature checks in the test
    // reuse three of these columns.
    bool snowLeopard, lion, lionOrLater, mountainLionOrLater, mavericksOrLater, yosemiteOrLater;
};

// Lets gtest show a failing case by its name instead of dumping raw bytes.
void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.name;
}

class VersionPredicates : public testing::TestWithParam<VersionCase> {
  protected:
    // Clears the version override so that later tests fall back to the system's real version.
    void TearDown() override { plat::SystemInfo::setVersion(std::nullopt); }
};

// The predicates compare major and minor together: 11.2 counts as at least 10.9 even though its
// minor 2 is below 9, and 9.9 is older than every threshold.
TEST_P(VersionPredicates, CompareTheVersionAsAWhole) {
    const auto& c = GetParam();
    plat::SystemInfo::setVersion(c.version);
    EXPECT_EQ(SystemInformation::majorVersion(), c.version.major);
    EXPECT_EQ(SystemInformation::minorVersion(), c.version.minor);
    EXPECT_EQ(SystemInformation::isSnowLeopard(), c.snowLeopard);
    EXPECT_EQ(SystemInformation::isLion(), c.lion);
    EXPECT_EQ(SystemInformation::isLionOrLater(), c.lionOrLater);
    EXPECT_EQ(SystemInformation::isMountainLionOrLater(), c.mountainLionOrLater);
    EXPECT_EQ(SystemInformation::isMavericksOrLater(), c.mavericksOrLater);
    EXPECT_EQ(SystemInformation::isYosemiteOrLater(), c.yosemiteOrLater);
    // Each feature check follows one threshold: two follow 10.7 or later, two follow 10.8 or
    // later, and one follows 10.9 or later.
    EXPECT_EQ(SystemInformation::supportsCaptivePortalDetection(), c.lionOrLater);
    EXPECT_EQ(SystemInformation::hasBundleSecurityBugInPluginContext(), c.lionOrLater);
    EXPECT_EQ(SystemInformation::hasWorkingPacketFilter(), c.mountainLionOrLater);
    EXPECT_EQ(SystemInformation::hasNotificationCenter(), c.mountainLionOrLater);
    EXPECT_EQ(SystemInformation::supportsAccessibilityNotifications(), c.mavericksOrLater);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, VersionPredicates,
    testing::Values(VersionCase{"V10_5", {10, 5, 8}, false, false, false, false, false, false},
                    VersionCase{"V10_6", {10, 6, 8}, true, false, false, false, false, false},
                    VersionCase{"V10_7", {10, 7, 0}, false, true, true, false, false, false},
                    VersionCase{"V10_8", {10, 8, 5}, false, false, true, true, false, false},
                    VersionCase{"V10_9", {10, 9, 0}, false, false, true, true, true, false},
                    VersionCase{"V10_10", {10, 10, 0}, false, false, true, true, true, true},
                    VersionCase{"V10_15_7", {10, 15, 7}, false, false, true, true, true, true},
                    // A later major version with a small minor number is still later.
                    VersionCase{"V11_2", {11, 2, 0}, false, false, true, true, true, true},
                    VersionCase{"V12_0", {12, 0, 0}, false, false, true, true, true, true},
                    VersionCase{"V9_9", {9, 9, 0}, false, false, false, false, false, false}),
    [](const testing::TestParamInfo<VersionCase>& info) { return info.param.name; });

TEST(SystemInformation, SharedInstanceIsOne) {
    // sharedSystemInformation returns the same object every time, so both calls yield one address.
    EXPECT_EQ(&SystemInformation::sharedSystemInformation(),
              &SystemInformation::sharedSystemInformation());
}

TEST(SystemInformation, UniqueIDIsTheInstallIdOfAddressAndConsoleUser) {
    auto id =
        SystemInformation::uniqueID([] { return std::optional<std::string>("a4:83:e7:01:02:03"); },
                                    [] { return std::optional<long>(501); });
    // The token is the address string followed directly by the user number in decimal, with no
    // separator, so "a4:83:e7:01:02:03" and 501 give "a4:83:e7:01:02:03501".
    EXPECT_EQ(id, VeltInstallID::v3InstallIdWithToken(bytes("a4:83:e7:01:02:03501")));

    // Nobody at the console: the process's own user stands in.
    auto noConsole =
        SystemInformation::uniqueID([] { return std::optional<std::string>("a4:83:e7:01:02:03"); },
                                    [] { return std::optional<long>(); });
    EXPECT_EQ(noConsole, VeltInstallID::v3InstallIdWithToken(
                             bytes("a4:83:e7:01:02:03" + std::to_string(::getuid()))));

    // No primary link: the token is empty.
    auto noLink = SystemInformation::uniqueID([] { return std::optional<std::string>(); },
                                              [] { return std::optional<long>(501); });
    // With no address the whole token is empty even though a user number is present, so the ID
    // depends only on the key.
    EXPECT_EQ(noLink, VeltInstallID::v3InstallIdWithToken(std::vector<std::uint8_t>{}));
}

TEST(SystemInformation, UniqueIDFromTheSystemIsAnInstallId) {
    auto id = SystemInformation::uniqueID();
    ASSERT_TRUE(id.has_value());
    // The length is 66 hex digits, which is one prefix byte plus two 16-byte MD5-sized digests, or
    // 33 bytes in all.
    EXPECT_EQ(id->size(), 66u);
    // A second call must return the same ID, so the live result is stable within a run.
    EXPECT_EQ(SystemInformation::uniqueID(), id);
}

// ---- VeltInstallID ----

const VeltInstallID::KeyDerivation kTestKey{"0123456789abcdefghijklmnopqrstuv", "Salty", 1000};

TEST(VeltInstallID, MatchesTheLayoutByteForByte) {
    // 03 | MD5(token) | HMAC-MD5(PBKDF2-SHA1(pass phrase, salt, 1000, 32), MD5(token)), computed
    // independently.
    EXPECT_EQ(VeltInstallID::v3InstallIdWithToken(bytes("a4:83:e7:01:02:03501"), kTestKey),
              "03f600c4339249693c9264ac9563ddca0fbba2bd6c11479883151f67459dd19451");
    // The empty token still produces a full ID, because the MD5 of no bytes is well defined.
    EXPECT_EQ(VeltInstallID::v3InstallIdWithToken(std::vector<std::uint8_t>{}, kTestKey),
              "03d41d8cd98f00b204e9800998ecf8427e5b5841fefe3d1b14d64934c55dbae81b");
}

TEST(VeltInstallID, IsStableSixtySixLowerCaseDigitsAndNilForNil) {
    for (const std::string& token :
         std::vector<std::string>{"", "x", "a4:83:e7:01:02:03501", std::string(1000, 'z')}) {
        auto a = VeltInstallID::v3InstallIdWithToken(bytes(token));
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->size(), 66u);
        EXPECT_EQ(a->substr(0, 2), "03");
        EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(VeltInstallID::v3InstallIdWithToken(bytes(token)), a);
    }
    // A missing token yields no ID at all, which is different from the ID of an empty token.
    EXPECT_EQ(VeltInstallID::v3InstallIdWithToken(std::nullopt), std::nullopt);
}

TEST(VeltInstallID, KeyDerivationValuesComeFromTheConfiguration) {
    // configured() is the key derivation actually built in, and only its shape is checked here,
    // never its values.
    const auto& configured = VeltInstallID::KeyDerivation::configured();
    EXPECT_EQ(configured.passPhrase.size(), 32u);
    EXPECT_EQ(configured.salt.size(), 5u);
    EXPECT_GT(configured.iterations, 0);
    auto token = bytes("same token");
    // The configured key differs from the test key, so the same token must produce different IDs.
    EXPECT_NE(VeltInstallID::v3InstallIdWithToken(token),
              VeltInstallID::v3InstallIdWithToken(token, kTestKey));
    VeltInstallID::KeyDerivation broken = kTestKey;
    broken.iterations = 0;
    // With zero iterations the derivation fails, and the failure shows up as no ID rather than as
    // an exception or a default.
    EXPECT_EQ(VeltInstallID::v3InstallIdWithToken(token, broken), std::nullopt);
}

}  // namespace
