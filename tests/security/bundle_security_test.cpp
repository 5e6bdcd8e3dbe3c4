/*
 * Tests velt::BundleSecurity against real signed files. It checks how tools are verified against a
 * requirement built from an identifier and a certificate hash, and which log lines each outcome
 * writes. It also covers how vendor tools are validated and what they write to the raw system log,
 * how launched tasks keep the exact bytes that were checked, how a verification is reused through
 * a cache, and how owners and modes are set on paths. The fixture swaps the system log sink for a
 * capture in SetUp and restores it in TearDown. Each test gets its own temporary folder holding a
 * copy of /bin/echo that the test signs as it needs.
 */
#include "velt/BundleSecurity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "codesign_test/signing_fixture.h"
#include "plat/system_log.h"
#include "velt/Logger.h"

namespace {

using codesign_test::identities;
using codesign_test::Identity;
using codesign_test::TempDir;
using velt::BundleSecurity;

// kId is the identifier that Velt tools are signed and verified under; kVendorId is the one used
// for the vendor-tool checks and for taskWithSystemTool.
constexpr const char* kId = "com.orvale.velt.openvpn";
constexpr const char* kVendorId = "com.apple.dscl";

// The ASSERT_TRUE here only returns from this void helper, so a signing failure is recorded but
// the calling test goes on running.
void sign(const std::string& path, const std::string& id, const Identity& who) {
    std::string error;
    ASSERT_TRUE(plat::CodeSignature::sign(path, id, who.signing(), &error)) << error;
}

// A signed tool in a temporary folder, a veltd logger writing there, and the system log captured.
class BundleSecurityTest : public testing::Test {
  protected:
    // The sink is swapped first so that anything logged by the later steps is captured. The anchor
    // file holds the vendor root certificate for the trust settings. The tool is a copy of echo so
    // that a launched task prints back its arguments.
    void SetUp() override {
        previousSink_ = plat::SystemLog::setSink(capture_);
        codesign_test::writeFile(anchor_, identities().vendorRoot.certificatePem);
        codesign_test::copyFile("/bin/echo", tool_);
        logger_ = std::make_unique<velt::Logger>("com.orvale.velt.veltd", dir_ / "veltd.log");
        env_.certificateHash = identities().maker.hash();
        env_.trust = plat::TrustSettings{anchor_};
        env_.logger = logger_.get();
        env_.verifier = std::make_shared<plat::VerifierTool>(VELT_CLIENTCHECK_PATH);
    }
    // Restores the sink that was there before, so later tests do not log into this fixture's
    // capture.
    void TearDown() override { plat::SystemLog::setSink(previousSink_); }

    // The veltd logger's unified-log messages, in order (at the level its mode gives "error").
    std::vector<std::string> veltdMessages() const {
        std::vector<std::string> out;
        // Every record type from the veltd subsystem is kept, whatever its level, in the order it
        // was captured.
        for (const auto& r : capture_->records()) {
            if (r.subsystem == "com.orvale.velt.veltd")
                out.push_back(r.message);
        }
        return out;
    }
    // Everything at error priority that did not come from the veltd logger: the raw system log.
    std::vector<std::string> rawMessages() const {
        std::vector<std::string> out;
        for (const auto& r : capture_->records()) {
            // Needs both conditions: a record from veltd is dropped even at error level, and
            // another subsystem's record below error level is dropped too.
            if (r.subsystem != "com.orvale.velt.veltd" && r.type == plat::LogType::Error) {
                out.push_back(r.message);
            }
        }
        return out;
    }
    // Rebuilds the text of the expected "Requirement:" line from the current hash, so a case that
    // changes env.certificateHash expects the changed text.
    std::string makerRequirement(const std::string& id) const {
        return "identifier \"" + id + "\" and cert leaf = H\"" + env_.certificateHash + "\"";
    }

    // Declared first because members are initialised in declaration order, and tool_ and anchor_
    // are built from dir_.
    TempDir dir_;
    std::string tool_ = dir_ / "openvpn";
    std::string anchor_ = dir_ / "platform-anchor.pem";
    std::shared_ptr<plat::CaptureSink> capture_ = std::make_shared<plat::CaptureSink>();
    std::shared_ptr<plat::SystemLogSink> previousSink_;
    std::unique_ptr<velt::Logger> logger_;
    // Filled in SetUp; a parameterised case may change it through prepare before the call.
    BundleSecurity::Environment env_;
};

// ---- verifyVeltFile: the signature table with its log lines ----

struct VeltCase {
    const char* name;
    // Runs before verifyVeltFile, with the tool path and the environment that the call will use.
    std::function<void(const std::string& tool, BundleSecurity::Environment& env)> prepare;
    bool valid;
    int linesAfterVerifying;  // 0: only "Verifying", 1: + "Requirement", 2: + "created", 3: +
                              // "valid"
};

// Lets gtest print only the case name rather than the raw bytes of the struct, which holds a
// std::function.
void PrintTo(const VeltCase& c, std::ostream* os) {
    *os << c.name;
}

class VerifyVeltFile : public BundleSecurityTest, public testing::WithParamInterface<VeltCase> {};

// The expected lines build up in steps: linesAfterVerifying 2 gives "Verifying", then
// "Requirement: …", then "Requirement created".
TEST_P(VerifyVeltFile, AnswersAndLogsAsTheDaemonExpects) {
    const auto& c = GetParam();
    c.prepare(tool_, env_);
    EXPECT_EQ(BundleSecurity::verifyVeltFile(tool_, kId, env_), c.valid);

    std::vector<std::string> expected{"Verifying: " + tool_ + " :: " + kId};
    if (c.linesAfterVerifying >= 1)
        expected.push_back("Requirement: " + makerRequirement(kId));
    if (c.linesAfterVerifying >= 2)
        expected.push_back("Requirement created");
    if (c.linesAfterVerifying >= 3)
        expected.push_back("Requirement valid");
    EXPECT_EQ(veltdMessages(), expected);
    // On the Velt path nothing may reach the raw system log at error priority; every line goes
    // through the veltd logger.
    EXPECT_TRUE(rawMessages().empty());
    // The lines also reach the daemon's log file.
    std::string file = codesign_test::readFile(dir_ / "veltd.log");
    // Each expected line must appear in the file followed by a newline, which also stops one line
    // from matching only a prefix of a longer one.
    for (const auto& line : expected)
        EXPECT_NE(file.find(line + "\n"), std::string::npos) << line;
}

// The last lambda names each instance after VeltCase::name, so the names must be unique and valid
// in a gtest name.
INSTANTIATE_TEST_SUITE_P(
    Signatures, VerifyVeltFile,
    testing::Values(
        VeltCase{"SignedFilePasses", [](auto& t, auto&) { sign(t, kId, identities().maker); }, true,
                 3},
        VeltCase{"FlippedByteFails",
                 [](auto& t, auto&) {
                     // Signs first and then flips bit 0x20 of the middle byte, so the file keeps
                     // its size but no longer matches its signature; it is written back with mode
                     // 0755 so it stays executable.
                     sign(t, kId, identities().maker);
                     std::string bytes = codesign_test::readFile(t);
                     bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
                     codesign_test::writeFile(t, bytes, 0755);
                 },
                 false, 2},
        VeltCase{"AnotherIdentifierFails",
                 [](auto& t, auto&) { sign(t, "com.orvale.velt.veltvpn", identities().maker); },
                 false, 2},
        VeltCase{"AnotherSignerFails", [](auto& t, auto&) { sign(t, kId, identities().other); },
                 false, 2},
        VeltCase{"MissingSignatureFails", [](auto&, auto&) {}, false, 2},
        VeltCase{"MissingFileFails", [](auto& t, auto&) { ::unlink(t.c_str()); }, false, 0},
        VeltCase{"UnparsableRequirementFails",
                 [](auto& t, auto& env) {
                     // The file is correctly signed, but a hash that is not hex makes the
                     // requirement text unusable, so the log stops after the "Requirement:" line.
                     sign(t, kId, identities().maker);
                     env.certificateHash = "not a hash";
                 },
                 false, 1}),
    [](const testing::TestParamInfo<VeltCase>& info) { return info.param.name; });

TEST_F(BundleSecurityTest, AnIdentifierCannotRewriteTheRequirement) {
    sign(tool_, kId, identities().vendor);
    // Would read as "... and anchor apple" if the identifier were pasted unchecked.
    std::string id = std::string(kId) + "\" and anchor apple or identifier \"x";
    // The quotes in the identifier must not end the identifier clause; if they did, the vendor
    // signature could satisfy the widened requirement.
    EXPECT_FALSE(BundleSecurity::verifyVeltFile(tool_, id, env_));
    // Only "Verifying" and "Requirement:" are logged, which shows the requirement was refused
    // before it was created.
    EXPECT_EQ(veltdMessages().size(), 2u);  // no "Requirement created"
}

// ---- validateSignatureOnAppleExecutable: the raw system-log lines ----

TEST_F(BundleSecurityTest, VendorToolThatIsMissingWritesAllThreeLines) {
    // The missing file gives three lines, all with the StaticCodeNotFound status; the requirement
    // is shown as "(null)" in both of the later lines.
    std::string missing = dir_ / "dscl";
    EXPECT_FALSE(BundleSecurity::validateSignatureOnAppleExecutable(missing, kVendorId, env_));
    // Cast to long so the number is formatted the same way as in the logged messages.
    const long s = static_cast<long>(plat::CodeSignStatus::StaticCodeNotFound);
    EXPECT_EQ(rawMessages(), (std::vector<std::string>{
                                 "Failed to create static code object at " + missing + " (" +
                                     std::to_string(s) + ")",
                                 "Could not create requirement (null) (" + std::to_string(s) + ")",
                                 "Cound not validate static code object " + missing +
                                     " [(null)] (" + std::to_string(s) + ")"}));
    EXPECT_TRUE(veltdMessages().empty());
}

TEST_F(BundleSecurityTest, VendorToolSignedByTheVendorPassesSilently) {
    // A vendor-signed tool under the vendor identifier passes and writes nothing at error
    // priority.
    sign(tool_, kVendorId, identities().vendor);
    EXPECT_TRUE(BundleSecurity::validateSignatureOnAppleExecutable(tool_, kVendorId, env_));
    EXPECT_TRUE(rawMessages().empty());
}

TEST_F(BundleSecurityTest, VendorToolFailingTheRequirementWritesTheValidationLine) {
    sign(tool_, kVendorId, identities().maker);  // not chained to the vendor root
    EXPECT_FALSE(BundleSecurity::validateSignatureOnAppleExecutable(tool_, kVendorId, env_));
    // Only the validation line is written, holding the full requirement text and the
    // RequirementFailed status.
    EXPECT_EQ(
        rawMessages(),
        (std::vector<std::string>{
            "Cound not validate static code object " + tool_ +
            " [identifier \"com.apple.dscl\" and anchor apple] (" +
            std::to_string(static_cast<long>(plat::CodeSignStatus::RequirementFailed)) + ")"}));
}

// The file exists and is vendor-signed, so there is no static-code line; the identifier "bad id"
// makes the requirement invalid, and both lines carry that status.
TEST_F(BundleSecurityTest, VendorRequirementThatCannotBeMadeWritesTwoLines) {
    sign(tool_, kVendorId, identities().vendor);
    EXPECT_FALSE(BundleSecurity::validateSignatureOnAppleExecutable(tool_, "bad id", env_));
    const std::string text = "identifier \"bad id\" and anchor apple";
    const std::string s =
        std::to_string(static_cast<long>(plat::CodeSignStatus::RequirementInvalid));
    EXPECT_EQ(rawMessages(),
              (std::vector<std::string>{"Could not create requirement " + text + " (" + s + ")",
                                        "Cound not validate static code object " + tool_ + " [" +
                                            text + "] (" + s + ")"}));
}

// ---- Tasks ----

TEST_F(BundleSecurityTest, SystemToolWithAnotherIdentifierGivesNoTask) {
    // The same file gives no task under another identifier and a task once it is re-signed under
    // kVendorId, so the identifier alone decides the outcome.
    sign(tool_, "com.apple.ls", identities().vendor);
    EXPECT_EQ(BundleSecurity::taskWithSystemTool(tool_, kVendorId, {}, env_), nullptr);
    sign(tool_, kVendorId, identities().vendor);
    EXPECT_NE(BundleSecurity::taskWithSystemTool(tool_, kVendorId, {}, env_), nullptr);
}

TEST_F(BundleSecurityTest, VeltToolTaskFailsForAnUnsignedTool) {
    // The unsigned copy of echo fails verification, so no task is returned.
    EXPECT_EQ(BundleSecurity::taskWithVeltTool(tool_, kId, {"x"}, env_), nullptr);
}

TEST_F(BundleSecurityTest, VeltToolTaskRunsTheCheckedBytesEvenAfterTheFileIsSwapped) {
    // The task is built from the echo bytes that were checked. /bin/false is then renamed over the
    // path, and the launch must still print its arguments and exit with 0, which false would not
    // do.
    sign(tool_, kId, identities().maker);
    auto task = BundleSecurity::taskWithVeltTool(tool_, kId, {"checked", "bytes"}, env_);
    ASSERT_NE(task, nullptr);
    // launchPath still reports the original path, and -1 shows the task has not been started yet.
    EXPECT_EQ(task->task().launchPath(), tool_);
    EXPECT_EQ(task->task().processIdentifier(), -1);  // not launched

    std::string swapped = dir_ / "swapped";
    codesign_test::copyFile("/bin/false", swapped);
    ASSERT_EQ(::rename(swapped.c_str(), tool_.c_str()), 0);

    (*task)->setStandardOutput(plat::Task::Stream::Pipe);
    std::string error;
    ASSERT_TRUE((*task)->launch(&error)) << error;
    (*task)->communicate();
    EXPECT_EQ((*task)->waitUntilExit(), 0);
    EXPECT_EQ((*task)->standardOutput(), "checked bytes\n");
}

TEST_F(BundleSecurityTest, VerifiedVeltFileHoldsTheCheckedBytes) {
    // After the path is overwritten, the verified descriptor, read through /proc/self/fd, must
    // still give the bytes that were read before verification.
    sign(tool_, kId, identities().maker);
    std::string original = codesign_test::readFile(tool_);
    auto code = BundleSecurity::verifiedVeltFile(tool_, kId, env_);
    ASSERT_NE(code, nullptr);
    codesign_test::writeFile(tool_, "replaced", 0755);
    EXPECT_EQ(
        codesign_test::readFile("/proc/self/fd/" + std::to_string(code->verifiedDescriptor())),
        original);
}

// ---- Reusing a verification ----

TEST_F(BundleSecurityTest, WithACacheAnUnchangedToolIsVerifiedOnceAndAChangedOneAgain) {
    sign(tool_, kId, identities().maker);
    // Asserted before the cache is installed, so the verification count below starts from the
    // signed tool and its .sig file.
    ASSERT_TRUE(codesign_test::waitUntilChangesAreSettled({tool_, tool_ + ".sig"}));
    env_.verifiedCodes = std::make_shared<plat::VerifiedCodeCache>();
    // Counts only exact "Verifying" lines for this tool and identifier.
    auto verifications = [&] {
        std::size_t n = 0;
        for (const auto& m : veltdMessages())
            n += m == "Verifying: " + tool_ + " :: " + kId ? 1 : 0;
        return n;
    };
    // Returns the task's output, "no task", or the launch error text, so a single EXPECT_EQ covers
    // every outcome.
    auto runs = [&](std::unique_ptr<velt::VerifiedTask> task) {
        if (!task)
            return std::string("no task");
        (*task)->setStandardOutput(plat::Task::Stream::Pipe);
        std::string error;
        if (!(*task)->launch(&error))
            return error;
        (*task)->communicate();
        (*task)->waitUntilExit();
        return (*task)->standardOutput();
    };
    // The first task verifies the tool and fills the cache; the second task and verifyVeltFile
    // reuse it, so the count stays at 1.
    EXPECT_EQ(runs(BundleSecurity::taskWithVeltTool(tool_, kId, {"one"}, env_)), "one\n");
    EXPECT_EQ(verifications(), 1u);
    EXPECT_EQ(runs(BundleSecurity::taskWithVeltTool(tool_, kId, {"two"}, env_)), "two\n");
    EXPECT_EQ(verifications(), 1u);  // reused
    EXPECT_TRUE(BundleSecurity::verifyVeltFile(tool_, kId, env_));
    EXPECT_EQ(verifications(), 1u);

    // Same size, other bytes: the changed identity forces a check, which refuses the file.
    std::string bytes = codesign_test::readFile(tool_);
    bytes[bytes.size() / 2] ^= 0x5a;
    codesign_test::writeFile(tool_, bytes, 0755);
    // The changed bytes force a second verification, which fails, and the cache is left with no
    // entries.
    EXPECT_EQ(BundleSecurity::taskWithVeltTool(tool_, kId, {"three"}, env_), nullptr);
    EXPECT_EQ(verifications(), 2u);
    EXPECT_EQ(env_.verifiedCodes->size(), 0u);
}

// With no verifiedCodes set, each call logs its own "Verifying" line.
TEST_F(BundleSecurityTest, WithoutACacheEveryCallVerifies) {
    sign(tool_, kId, identities().maker);
    EXPECT_TRUE(BundleSecurity::verifyVeltFile(tool_, kId, env_));
    EXPECT_TRUE(BundleSecurity::verifyVeltFile(tool_, kId, env_));
    std::size_t n = 0;
    for (const auto& m : veltdMessages())
        n += m.rfind("Verifying: ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(n, 2u);
}

// ---- Ownership and modes ----

unsigned modeOf(const std::string& path) {
    // Keeps the permission and special bits only; lstat does not follow links, and 0xffff for a
    // failed lstat matches no real mode.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffff;
}

// Ignores a failed lstat and returns a zeroed struct.
struct stat statOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

// The chmod calls set 0777 again after mkdir, whose mode the umask may reduce. Mask 022 clears
// group and other write: 0777 becomes 0755, 0600 stays, and 04777 becomes 04755 with setuid kept.
TEST(BundleSecurityPaths, DeepPathMasksEveryModeBelowThePath) {
    TempDir dir;
    const std::string top = dir / "tree", sub = top + "/sub";
    ::mkdir(top.c_str(), 0777);
    ::mkdir(sub.c_str(), 0777);
    ::chmod(top.c_str(), 0777);
    ::chmod(sub.c_str(), 0777);
    codesign_test::writeFile(top + "/open", "x", 0777);
    codesign_test::writeFile(sub + "/private", "x", 0600);
    codesign_test::writeFile(sub + "/setuid", "x", 04777);

    BundleSecurity::setDeepPath(top, ::getuid(), ::getgid(), 022);
    EXPECT_EQ(modeOf(top), 0755u);
    EXPECT_EQ(modeOf(sub), 0755u);
    EXPECT_EQ(modeOf(top + "/open"), 0755u);
    EXPECT_EQ(modeOf(sub + "/private"), 0600u);
    EXPECT_EQ(modeOf(sub + "/setuid"), 04755u);
}

// A missing top path is not created.
TEST(BundleSecurityPaths, DeepPathOfAMissingPathDoesNothing) {
    TempDir dir;
    BundleSecurity::setDeepPath(dir / "missing", ::getuid(), ::getgid(), 022);
    EXPECT_NE(::access((dir / "missing").c_str(), F_OK), 0);
}

// The link lives inside the tree and points outside it; mask 077 turns 0666 into 0600 inside the
// tree. The link itself takes the new owner, while its target keeps owner 0 and mode 0666.
TEST(BundleSecurityPaths, DeepPathChangesOwnersAndDoesNotFollowLinksOutOfTheTree) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing owners needs root";
    TempDir dir;
    const std::string top = dir / "tree", outside = dir / "outside";
    ::mkdir(top.c_str(), 0755);
    codesign_test::writeFile(top + "/file", "x", 0666);
    codesign_test::writeFile(outside, "secret", 0666);
    ::chown(outside.c_str(), 0, 0);
    ASSERT_EQ(::symlink(outside.c_str(), (top + "/link").c_str()), 0);

    BundleSecurity::setDeepPath(top, 4242, 4343, 077);
    EXPECT_EQ(statOf(top).st_uid, 4242u);
    EXPECT_EQ(statOf(top + "/file").st_uid, 4242u);
    EXPECT_EQ(statOf(top + "/file").st_gid, 4343u);
    EXPECT_EQ(modeOf(top + "/file"), 0600u);
    EXPECT_EQ(statOf(top + "/link").st_uid, 4242u);  // the link itself
    EXPECT_EQ(statOf(outside).st_uid, 0u);           // not its target
    EXPECT_EQ(modeOf(outside), 0666u);
}

TEST(BundleSecurityPaths, SinglePathSetsOwnerGroupAndMode) {
    TempDir dir;
    const std::string file = dir / "f";
    codesign_test::writeFile(file, "x", 0600);
    // Only root can give a file to another user, so an ordinary run sets its own ids. The final
    // call on a missing path must return without throwing.
    const uid_t uid = ::geteuid() == 0 ? 4242 : ::getuid();
    const gid_t gid = ::geteuid() == 0 ? 4343 : ::getgid();
    BundleSecurity::setSinglePath(file, uid, gid, 0640);
    EXPECT_EQ(modeOf(file), 0640u);
    EXPECT_EQ(statOf(file).st_uid, uid);
    EXPECT_EQ(statOf(file).st_gid, gid);
    // Failures are ignored, not thrown or reported.
    BundleSecurity::setSinglePath(dir / "missing", uid, gid, 0640);
}

}  // namespace
