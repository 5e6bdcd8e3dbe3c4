/*
 * Tests two pieces of user setup. The first is DSCL's creation of a group and then a user through
 * a runner that is handed each argument list. The second is dropRootIDs' switch to that user's IDs
 * through a credentials interface. Most tests use an in-memory directory, a recording runner and a
 * capture sink on the system log, so they can check both the exact commands and what was logged.
 * The tool tests point VELT_TOOL_DSCL and a temporary root with an anchor file at real binaries.
 * They check that only the verified velt-dscl starts and which argument forms it refuses.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plat/paths.h"
#include "plat/system_log.h"
#include "plat/task.h"
#include "velt/DSCL.h"
#include "velt/Logger.h"
#include "velt/user_directory.h"

namespace velt {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Answers lookups from two public name-to-ID maps: an unknown name gives nullopt. The knows
// methods scan the values, so an ID counts as taken if any name maps to it.
class FakeDirectory : public UserDirectory {
  public:
    std::optional<std::uint32_t> userID(const std::string& n) const override {
        auto it = users.find(n);
        return it == users.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
    }
    std::optional<std::uint32_t> groupID(const std::string& n) const override {
        auto it = groups.find(n);
        return it == groups.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
    }
    bool knowsUserID(std::uint32_t id) const override {
        for (const auto& [n, u] : users)
            if (u == id)
                return true;
        return false;
    }
    bool knowsGroupID(std::uint32_t id) const override {
        for (const auto& [n, g] : groups)
            if (g == id)
                return true;
        return false;
    }
    // Tests fill these directly, before constructing DSCL or between calls on the same DSCL
    // object.
    std::map<std::string, std::uint32_t> users, groups;
};

class DSCLTest : public ::testing::Test {
  protected:
    // Routes the process-wide system log into capture_ so that logged() can see DSCL's messages,
    // keeping the old sink for TearDown. The pid in the file name keeps test processes running at
    // the same time from sharing a log file.
    void SetUp() override {
        previous_ = plat::SystemLog::setSink(capture_);
        path_ = fs::temp_directory_path() / ("dscl-test-" + std::to_string(::getpid()) + ".log");
        log_ = std::make_unique<Logger>("com.orvale.velt.veltproxyd", path_.string());
    }
    // Undoes SetUp in reverse: the logger is destroyed before its file is removed and before the
    // previous sink comes back.
    void TearDown() override {
        log_.reset();
        fs::remove(path_);
        plat::SystemLog::setSink(previous_);
    }
    // The runner starts nothing: it appends each argument list to runs and returns the fixed
    // status. It captures this, so the fixture must outlive any DSCL holding it.
    DSCL::Runner recorder(int status = 0) {
        return [this, status](const Args& a) {
            runs.push_back(a);
            return status;
        };
    }
    // Substring match against the message of every captured record.
    bool logged(const std::string& text) const {
        for (const auto& r : capture_->records())
            if (r.message.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::shared_ptr<plat::CaptureSink> capture_ = std::make_shared<plat::CaptureSink>(true);
    std::shared_ptr<plat::SystemLogSink> previous_;
    fs::path path_;
    std::unique_ptr<Logger> log_;
    FakeDirectory directory;
    std::vector<Args> runs;
};

// Worked example: the groups hold 0 and 500, so the first free group ID from 500 up is 501. The
// users hold 0, 500 and 501, so the user gets 502. The group search ignores user IDs, since 501 is
// taken by user b yet goes to the group. The group is created first so the user's PrimaryGroupID
// can name it. The four deletes always follow the creates.
TEST_F(DSCLTest, FirstStartCreatesGroupThenUserWithTheFirstFreeIDs) {
    directory.users = {{"root", 0}, {"a", 500}, {"b", 501}};
    directory.groups = {{"root", 0}, {"g", 500}};
    DSCL dscl(directory, recorder(), *log_);
    dscl.ensureUser("veltproxy", "veltproxy");
    std::vector<Args> expected = {
        {".", "-create", "/Groups/veltproxy", "PrimaryGroupID", "501"},
        {".", "-create", "/Groups/veltproxy", "RealName", "veltproxy"},
        {".", "-create", "/Groups/veltproxy", "Password", "!"},
        {".", "-create", "/Users/veltproxy", "UniqueID", "502"},
        {".", "-create", "/Users/veltproxy", "PrimaryGroupID", "501"},
        {".", "-create", "/Users/veltproxy", "RealName", "veltproxy"},
        {".", "-create", "/Users/veltproxy", "Password", "*"},
        {".", "-create", "/Users/veltproxy", "UserShell", "/sbin/nologin"},
        {".", "-delete", "/Users/veltproxy", "AuthenticationAuthority"},
        {".", "-delete", "/Users/veltproxy", "PasswordPolicyOptions"},
        {".", "-delete", "/Users/veltproxy", "dsAttrTypeNative:KerberosKeys"},
        {".", "-delete", "/Users/veltproxy", "dsAttrTypeNative:ShadowHashData"},
    };
    EXPECT_EQ(runs, expected);
}

// ensureUser decides from the user lookup alone: a known name means nothing runs, even when the
// directory has no group of that name.
TEST_F(DSCLTest, ExistingUserMeansNoRunEvenWithoutTheGroup) {
    directory.users = {{"veltproxy", 600}};
    DSCL dscl(directory, recorder(), *log_);
    dscl.ensureUser("veltproxy", "veltproxy");
    EXPECT_TRUE(runs.empty());
}

// A group found under the name is reused, so the group creates are skipped: 5 user creates and 4
// deletes make 9 runs. The user gets 500 because the directory has no users. On the second call a
// group with ID 0 is treated as unusable, so nothing at all is run.
TEST_F(DSCLTest, ExistingGroupIsReusedAndGroupZeroPreventsTheUser) {
    directory.groups = {{"veltproxy", 777}};
    DSCL dscl(directory, recorder(), *log_);
    dscl.ensureUser("veltproxy", "veltproxy");
    ASSERT_EQ(runs.size(), 9u);
    EXPECT_EQ(runs[0], (Args{".", "-create", "/Users/veltproxy", "UniqueID", "500"}));
    EXPECT_EQ(runs[1], (Args{".", "-create", "/Users/veltproxy", "PrimaryGroupID", "777"}));

    runs.clear();
    directory.groups = {{"veltproxy", 0}};
    dscl.ensureUser("veltproxy", "veltproxy");
    EXPECT_TRUE(runs.empty());
}

// Each run reports status 9, yet all 12 runs still happen. Each failure is logged with the full
// command line under /usr/bin/dscl and its status.
TEST_F(DSCLTest, FailedRunsAreLoggedAndTheSequenceGoesOn) {
    DSCL dscl(directory, recorder(9), *log_);
    dscl.ensureUser("veltproxy", "veltproxy");
    EXPECT_EQ(runs.size(), 12u);
    EXPECT_TRUE(
        logged("/usr/bin/dscl . -create /Groups/veltproxy PrimaryGroupID 500 exited with "
               "status 9"));
}

// The real runner: only a tool that verifies against the vendor anchor as "com.apple.dscl" runs.
class DSCLToolTest : public DSCLTest {
  protected:
    // Builds a temporary root holding the vendor anchor at etc/velt/platform-anchor.pem and makes
    // it the root for plat::Paths. overwrite_existing covers a directory left from an earlier run
    // with the same pid.
    void SetUp() override {
        DSCLTest::SetUp();
        root_ = fs::temp_directory_path() / ("dscl-root-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "etc/velt");
        fs::copy_file(QUILLON_BINARY_DIR "/signing/vendor-root.pem",
                      root_ / "etc/velt/platform-anchor.pem", fs::copy_options::overwrite_existing);
        plat::Paths::setRoot(root_.string());
        // The tool's signature is checked by the verifier program, which is not beside this test.
        ::setenv("VELT_TOOL_CLIENTCHECK", VELT_CLIENTCHECK_PATH, 1);
    }
    // The environment variables and the root are cleared before the directory is removed, so later
    // tests neither verify against it nor run a tool from it.
    void TearDown() override {
        ::unsetenv("VELT_TOOL_CLIENTCHECK");
        ::unsetenv("VELT_TOOL_DSCL");
        plat::Paths::setRoot(std::nullopt);
        fs::remove_all(root_);
        DSCLTest::TearDown();
    }
    fs::path root_;
};

// The velt-dscl binary from the build tree, used both through the verified runner and directly
// through plat::Task.
constexpr const char* kTool = QUILLON_BINARY_DIR "/platform/tools/dscl/velt-dscl";

// toolPath returns the VELT_TOOL_DSCL value. The argument list is one the tool refuses with status
// 64. Getting that status back, with no task-creation error logged, shows that the verified
// process did start.
TEST_F(DSCLToolTest, VerifiedToolRuns) {
    ::setenv("VELT_TOOL_DSCL", kTool, 1);
    EXPECT_EQ(DSCL::toolPath(), kTool);
    auto run = DSCL::systemRunner(*log_);
    // Arguments outside the accepted forms: the tool ran and refused them (no user touched).
    EXPECT_EQ(run({".", "-create", "/Users/x;rm", "UniqueID", "500"}), 64);
    EXPECT_FALSE(logged("Failed to create task for /usr/bin/dscl"));
}

// A copy of the tool without its signature, and a file signed for another identifier.
enum class UntrustedTool { UnsignedCopy, OtherIdentifier };

class UntrustedDSCLTool : public DSCLToolTest,
                          public ::testing::WithParamInterface<UntrustedTool> {};

// OtherIdentifier keeps /bin/true, while UnsignedCopy copies the tool under root_ and makes it
// executable by its owner. In both cases dsclWithArgs returns -1 and logs the task failure, which
// names /usr/bin/dscl and not the path that was set.
TEST_P(UntrustedDSCLTool, DoesNotRun) {
    std::string path = "/bin/true";
    if (GetParam() == UntrustedTool::UnsignedCopy) {
        const fs::path copy = root_ / "velt-dscl";
        fs::copy_file(kTool, copy);
        fs::permissions(copy, fs::perms::owner_all);
        path = copy.string();
    }
    ::setenv("VELT_TOOL_DSCL", path.c_str(), 1);
    DSCL dscl(directory, DSCL::systemRunner(*log_), *log_);
    EXPECT_EQ(dscl.dsclWithArgs({".", "-delete", "/Users/veltproxy", "PasswordPolicyOptions"}), -1);
    EXPECT_TRUE(logged("Failed to create task for /usr/bin/dscl"));
}

// Turns each parameter into a readable test name suffix.
INSTANTIATE_TEST_SUITE_P(Tools, UntrustedDSCLTool,
                         ::testing::Values(UntrustedTool::UnsignedCopy,
                                           UntrustedTool::OtherIdentifier),
                         [](const auto& info) {
                             return info.param == UntrustedTool::UnsignedCopy ? "UnsignedCopy"
                                                                              : "OtherIdentifier";
                         });

// One argument list velt-dscl must refuse, with name giving the test name suffix.
struct RefusedForm {
    const char* name;
    Args args;
};

class VeltDsclToolRefusal : public ::testing::TestWithParam<RefusedForm> {};

// Runs the tool directly, with no runner and no signature check. An empty result would mean the
// process could not start. Every form here must end with status 64.
TEST_P(VeltDsclToolRefusal, RefusesAFormItDoesNotKnow) {
    auto result = plat::Task::run(kTool, GetParam().args);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 64);
}

// Refused here: a node other than ".", a missing value, a name with a blank or a leading dash,
// UniqueID 0 or not a number, any user password other than "*", a RealName with a colon, a shell
// with arguments or dots, a HomeDirectory, any group password (the group's "!" goes through
// PrimaryGroupID's record only in the create sequence above), deletes of attributes outside the
// four used above, and -read.
INSTANTIATE_TEST_SUITE_P(
    Forms, VeltDsclToolRefusal,
    ::testing::Values(
        RefusedForm{"NoArguments", Args{}},
        RefusedForm{"CreateWithoutAttribute", Args{".", "-create", "/Users/veltproxy"}},
        RefusedForm{"OtherNode",
                    Args{"/Local/Default", "-create", "/Users/veltproxy", "UniqueID", "500"}},
        RefusedForm{"NameWithABlank", Args{".", "-create", "/Users/Velt Proxy", "UniqueID", "500"}},
        RefusedForm{"NameLikeAnOption", Args{".", "-create", "/Users/-o", "UniqueID", "500"}},
        RefusedForm{"RootUniqueID", Args{".", "-create", "/Users/veltproxy", "UniqueID", "0"}},
        RefusedForm{"UniqueIDNotANumber",
                    Args{".", "-create", "/Users/veltproxy", "UniqueID", "5x"}},
        RefusedForm{"UserPassword", Args{".", "-create", "/Users/veltproxy", "Password", "secret"}},
        RefusedForm{"RealNameWithAColon",
                    Args{".", "-create", "/Users/veltproxy", "RealName", "a:b"}},
        RefusedForm{"ShellWithArguments",
                    Args{".", "-create", "/Users/veltproxy", "UserShell", "/bin/sh -c id"}},
        RefusedForm{"ShellPathWithDots",
                    Args{".", "-create", "/Users/veltproxy", "UserShell", "/../bin/sh"}},
        RefusedForm{"OtherHomeDirectory",
                    Args{".", "-create", "/Users/veltproxy", "HomeDirectory", "/root"}},
        RefusedForm{"GroupPassword", Args{".", "-create", "/Groups/veltproxy", "Password", "*"}},
        RefusedForm{"DeleteUniqueID", Args{".", "-delete", "/Users/veltproxy", "UniqueID"}},
        RefusedForm{"DeleteGroupAuthenticationAuthority",
                    Args{".", "-delete", "/Groups/veltproxy", "AuthenticationAuthority"}},
        RefusedForm{"Read", Args{".", "-read", "/Users/veltproxy", "UniqueID"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A well-formed delete on a record that does not exist gets past the argument check and ends with
// status 67, not the refusal status 64.
TEST(VeltDsclTool, EditsOfAMissingRecordFail) {
    auto result = plat::Task::run(
        kTool, {".", "-delete", "/Users/velt-no-such-user", "AuthenticationAuthority"});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 67);
}

// Records each call as "<call> <id>" and returns EPERM only for the call named by failing. The
// enum's order matches the order of the calls, and DropRootIDsFailing relies on that.
class FakeCredentials : public ProcessCredentials {
  public:
    // The calls in the order dropRootIDs makes them.
    enum class Call { SetGroups, SetAllGroupIDs, SetAllUserIDs };
    int setGroups(gid_t g) override { return record("setgroups", g, Call::SetGroups); }
    int setAllGroupIDs(gid_t g) override { return record("setresgid", g, Call::SetAllGroupIDs); }
    int setAllUserIDs(uid_t u) override { return record("setresuid", u, Call::SetAllUserIDs); }
    int record(const std::string& what, std::uint32_t id, Call call) {
        calls.push_back(what + " " + std::to_string(id));
        return failing == call ? EPERM : 0;
    }
    std::optional<Call> failing;
    std::vector<std::string> calls;
};

// An empty result means success. Supplementary groups are set first, then all group IDs, then all
// user IDs. Once the user IDs are no longer root, the process could no longer change its groups.
TEST(DropRootIDs, ClearsGroupsThenSetsAllGroupIDsThenAllUserIDs) {
    FakeDirectory directory;
    directory.users = {{"veltproxy", 501}};
    directory.groups = {{"veltproxy", 502}};
    FakeCredentials credentials;
    EXPECT_FALSE(dropRootIDs("veltproxy", "veltproxy", directory, credentials));
    EXPECT_EQ(credentials.calls,
              (std::vector<std::string>{"setgroups 502", "setresgid 502", "setresuid 501"}));
}

// Both IDs are looked up before any call is made. A missing group is an error, and so is group ID
// 0. In neither case is a credentials call made.
TEST(DropRootIDs, AnyMissingPieceIsAnError) {
    FakeDirectory directory;
    FakeCredentials credentials;
    directory.users = {{"veltproxy", 501}};
    EXPECT_TRUE(dropRootIDs("veltproxy", "veltproxy", directory, credentials));
    directory.groups = {{"veltproxy", 0}};
    EXPECT_TRUE(dropRootIDs("veltproxy", "veltproxy", directory, credentials));
    EXPECT_TRUE(credentials.calls.empty());
}

class DropRootIDsFailing : public ::testing::TestWithParam<FakeCredentials::Call> {};

// Call k (0, 1 or 2) fails, so k+1 calls are recorded. For example, SetAllGroupIDs (1) failing
// leaves "setgroups" and "setresgid" recorded and setresuid never made. The returned error carries
// the EPERM code.
TEST_P(DropRootIDsFailing, AFailedCallIsAnErrorAndTheLaterOnesAreNotMade) {
    FakeDirectory directory;
    FakeCredentials credentials;
    directory.users = {{"veltproxy", 501}};
    directory.groups = {{"veltproxy", 502}};
    credentials.failing = GetParam();
    auto error = dropRootIDs("veltproxy", "veltproxy", directory, credentials);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), EPERM);
    EXPECT_EQ(credentials.calls.size(), static_cast<std::size_t>(GetParam()) + 1);
}

INSTANTIATE_TEST_SUITE_P(Calls, DropRootIDsFailing,
                         ::testing::Values(FakeCredentials::Call::SetGroups,
                                           FakeCredentials::Call::SetAllGroupIDs,
                                           FakeCredentials::Call::SetAllUserIDs),
                         [](const auto& info) {
                             // Names for the three parameter values. The default branch covers
                             // SetAllUserIDs.
                             switch (info.param) {
                                 case FakeCredentials::Call::SetGroups:
                                     return "SetGroups";
                                 case FakeCredentials::Call::SetAllGroupIDs:
                                     return "SetAllGroupIDs";
                                 default:
                                     return "SetAllUserIDs";
                             }
                         });

}  // namespace
}  // namespace velt
