// Configures and builds a small project that includes cmake/QuillonSigning.cmake, then checks the
// identities it generated and the signatures quillon_sign() wrote.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "codesign_test/signing_fixture.h"
#include "plat/code_signing.h"
#include "plat/task.h"

namespace {

using codesign_test::TempDir;
using plat::CodeSignature;
using plat::CodeSignStatus;

// Searches the CMakeCache text for the first `NAME:TYPE=value` entry and returns the value up to
// the end of its line, or an empty string when there is none. For example,
// `QUILLON_CERTIFICATE_HASH:STRING=3fa0…` gives `3fa0…`. `name` becomes part of the pattern
// unescaped, so it must contain no regex metacharacters.
std::string cacheValue(const std::string& cache, const std::string& name) {
    std::smatch m;
    std::regex re(name + ":[A-Z]+=([^\n]*)");
    return std::regex_search(cache, m, re) ? m[1].str() : std::string();
}

// The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits. A stat failure returns 0xffff, which lies outside that range, so a missing path never
// matches an expected mode such as 0700.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffff;
}

// Runs the whole flow in order: configure with Ninja, build, check the generated key files and the
// pinned hash, verify both signed outputs, then configure again. Later steps depend on the build
// directory that the earlier ones fill.
TEST(QuillonSigningCMake, GeneratesIdentitiesOnceAndSignsTargetsAndFiles) {
    TempDir dir;
    const std::string src = dir / "src", build = dir / "build";
    ::mkdir(src.c_str(), 0755);
    codesign_test::writeFile(src + "/main.c", "int main(void) { return 0; }\n");
    // The literal strings are joined with the path macros at compile time. The project signs one
    // real target and one custom-command output marked VENDOR, which covers both kinds of
    // quillon_sign() input.
    codesign_test::writeFile(
        src + "/CMakeLists.txt",
        "cmake_minimum_required(VERSION 3.25)\n"
        "project(SigningProbe C)\n"
        "set(QUILLON_CODESIGN_TOOL \"" VELT_CODESIGN_PATH
        "\")\n"
        "include(\"" QUILLON_SOURCE_DIR
        "/cmake/QuillonSigning.cmake\")\n"
        "add_executable(probe main.c)\n"
        "quillon_sign(probe IDENTIFIER com.orvale.velt.probe)\n"
        "set(tool ${CMAKE_BINARY_DIR}/bundle/dscl)\n"
        "add_custom_command(OUTPUT ${tool} COMMAND ${CMAKE_COMMAND} -E copy\n"
        "                   ${CMAKE_SOURCE_DIR}/main.c ${tool} DEPENDS main.c)\n"
        "quillon_sign(${tool} IDENTIFIER com.apple.dscl VENDOR)\n");

    // An empty result means the process could not be started. A non-zero status prints its output,
    // so a configure error shows up in the test log.
    auto configure = plat::Task::run(CMAKE_COMMAND_PATH, {"-S", src, "-B", build, "-G", "Ninja"});
    ASSERT_TRUE(configure.has_value());
    ASSERT_EQ(configure->status, 0) << configure->out << configure->err;
    auto built = plat::Task::run(CMAKE_COMMAND_PATH, {"--build", build});
    ASSERT_TRUE(built.has_value());
    ASSERT_EQ(built->status, 0) << built->out << built->err;

    // The signing folder must be owner-only and every private key owner read/write only; a failed
    // stat would show as 0xffff here.
    const std::string signing = build + "/signing";
    EXPECT_EQ(modeOf(signing), 0700u);
    for (const char* key :
         {"maker-ca.key", "maker-leaf.key", "vendor-root.key", "vendor-leaf.key"}) {
        EXPECT_EQ(modeOf(signing + "/" + key), 0600u) << key;
    }

    const std::string cache = codesign_test::readFile(build + "/CMakeCache.txt");
    const std::string hash = cacheValue(cache, "QUILLON_CERTIFICATE_HASH");
    // The cached hash must equal the hash of the maker leaf on disk. The regex check below also
    // requires the SHA-1 hex form, so a malformed or empty value is reported on its own.
    EXPECT_EQ(hash,
              CodeSignature::certificateHash(codesign_test::readFile(signing + "/maker-leaf.pem")));
    EXPECT_TRUE(std::regex_match(hash, std::regex("[0-9a-f]{40}"))) << hash;

    // Starting from IOError means the later Ok expectations pass only if verifyAndOpen really
    // wrote the status.
    CodeSignStatus status = CodeSignStatus::IOError;
    EXPECT_NE(CodeSignature::verifyAndOpen(
                  build + "/probe",
                  "identifier \"com.orvale.velt.probe\" and cert leaf = H\"" + hash + "\"",
                  plat::TrustSettings{}, &status),
              nullptr);
    EXPECT_EQ(status, CodeSignStatus::Ok);
    // Only the generated vendor root is trusted here, so the VENDOR-signed copy must chain to it.
    plat::TrustSettings vendorTrust{signing + "/vendor-root.pem"};
    EXPECT_NE(CodeSignature::verifyAndOpen(build + "/bundle/dscl",
                                           "identifier \"com.apple.dscl\" and anchor apple",
                                           vendorTrust, &status),
              nullptr);
    EXPECT_EQ(status, CodeSignStatus::Ok);
    // The maker's certificate does not chain to the vendor root.
    EXPECT_EQ(CodeSignature::verifyAndOpen(build + "/probe",
                                           "identifier \"com.orvale.velt.probe\" and anchor apple",
                                           vendorTrust, &status),
              nullptr);

    // Configuring again keeps the identities (and so the pinned hash).
    auto again = plat::Task::run(CMAKE_COMMAND_PATH, {"-S", src, "-B", build});
    // The generator is omitted because it is already recorded in the cache. This run must also
    // succeed and must not regenerate the identities.
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(again->status, 0) << again->err;
    EXPECT_EQ(
        cacheValue(codesign_test::readFile(build + "/CMakeCache.txt"), "QUILLON_CERTIFICATE_HASH"),
        hash);
}

// An identifier with a space must be rejected while configuring, before anything is built or
// signed, and the error text must say why.
TEST(QuillonSigningCMake, RefusesAnIdentifierThatARequirementCannotName) {
    TempDir dir;
    const std::string src = dir / "src", build = dir / "build";
    ::mkdir(src.c_str(), 0755);
    codesign_test::writeFile(src + "/main.c", "int main(void) { return 0; }\n");
    codesign_test::writeFile(src + "/CMakeLists.txt",
                             "cmake_minimum_required(VERSION 3.25)\n"
                             "project(SigningProbe C)\n"
                             "set(QUILLON_CODESIGN_TOOL \"" VELT_CODESIGN_PATH
                             "\")\n"
                             "include(\"" QUILLON_SOURCE_DIR
                             "/cmake/QuillonSigning.cmake\")\n"
                             "add_executable(probe main.c)\n"
                             "quillon_sign(probe IDENTIFIER \"a b\")\n");
    auto configure = plat::Task::run(CMAKE_COMMAND_PATH, {"-S", src, "-B", build, "-G", "Ninja"});
    ASSERT_TRUE(configure.has_value());
    // Only a failing status plus the specific message counts; some unrelated configure error would
    // not match the find below.
    EXPECT_NE(configure->status, 0);
    EXPECT_NE(configure->err.find("IDENTIFIER must match"), std::string::npos) << configure->err;
}

}  // namespace
