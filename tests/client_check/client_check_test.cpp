// veltd's client check with the real verifier program: who is admitted, what is refused (and
// logged), and that the caller's loop is never held while an executable is checked.
#include "veltd/ClientCheck.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "codesign_test/signing_fixture.h"
#include "plat/active_sessions.h"
#include "plat/task.h"
#include "plat/unique_fd.h"
#include "testsupport/process_maps.h"
#include "testsupport/test_name.h"
#include "testsupport/wait.h"
#include "velt/Logger.h"

namespace {

using codesign_test::identities;
using codesign_test::TempDir;
using namespace std::chrono_literals;

constexpr uid_t kSessionUser = 1002;
constexpr uid_t kOtherUser = 1001;
constexpr uid_t kNobody = 65534;
constexpr const char* kAgent = "com.orvale.velt.agent";

std::string makerRequirement() {
    return "identifier \"" + std::string(kAgent) + "\" and cert leaf = H\"" +
           identities().maker.hash() + "\"";
}

// A copy of a small program at `path`, signed as `identifier` when one is given.
void installProgram(const std::string& path, const char* identifier) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    codesign_test::copyFile("/bin/sleep", path);
    if (identifier != nullptr) {
        std::string error;
        ASSERT_TRUE(
            plat::CodeSignature::sign(path, identifier, identities().maker.signing(), &error))
            << error;
    }
}

class ClientCheckTest : public testing::Test {
  public:
    void SetUp() override {
        logger_ = std::make_unique<velt::Logger>("com.orvale.velt.veltd", dir_ / "veltd.log");
        sessions_ = std::make_shared<plat::FixedActiveSessions>(std::set<uid_t>{kSessionUser});
    }
    void TearDown() override {
        check_.reset();
        for (auto& peer : peers_) {
            peer->kill();
        }
    }

    std::shared_ptr<velt::ClientCheck> makeCheck(std::string verifier = CLIENTCHECK_PATH,
                                                 std::string requirement = makerRequirement(),
                                                 plat::Duration limit = 10s,
                                                 std::string cachePath = {}) {
        velt::ClientCheck::Options options;
        options.sessions = sessions_;
        options.verifierPath = std::move(verifier);
        options.requirement = std::move(requirement);
        options.logger = logger_.get();
        options.loop = &loop_;
        options.verifierTimeLimit = limit;
        options.clock = clock_;
        options.verifiedCachePath = std::move(cachePath);
        check_ = velt::ClientCheck::create(std::move(options));
        return check_;
    }

    // Starts `path` ("sleep 30") as a peer process.
    pid_t launch(const std::string& path) {
        peers_.push_back(std::make_unique<plat::Task>(path, std::vector<std::string>{"30"}));
        EXPECT_TRUE(peers_.back()->launch());
        return peers_.back()->processIdentifier();
    }

    struct Outcome {
        std::optional<bool> admitted;
        bool decidedAtOnce = false;
    };
    // Checks a peer and serves the loop until the verdict.
    Outcome check(pid_t pid, uid_t uid, int pidfd = -1) {
        Outcome outcome;
        check_->check({pid, uid, uid}, pidfd, [&](bool admitted) { outcome.admitted = admitted; });
        outcome.decidedAtOnce = outcome.admitted.has_value();
        testsupport::runUntil(
            loop_, [&] { return outcome.admitted.has_value(); }, 20s);
        return outcome;
    }

    std::string log() const { return codesign_test::readFile(dir_ / "veltd.log"); }

    // Open to other users: peers run as the session's user from here.
    TempDir dir_{"client-check", 0755};
    plat::RunLoop& loop_ = plat::RunLoop::current();
    std::shared_ptr<plat::ManualClock> clock_ = std::make_shared<plat::ManualClock>();
    std::unique_ptr<velt::Logger> logger_;
    std::shared_ptr<plat::FixedActiveSessions> sessions_;
    std::shared_ptr<velt::ClientCheck> check_;
    std::vector<std::unique_ptr<plat::Task>> peers_;
};

struct PeerCase {
    const char* name;
    uid_t uid;
    // Makes the peer process in `dir`; answers its pid.
    std::function<pid_t(ClientCheckTest&, const std::string& dir)> peer;
    bool admitted;
    const char* logged;  // the reason in the refusal line; null when admitted
};

void PrintTo(const PeerCase& c, std::ostream* os) {
    *os << c.name;
}

class ClientCheckTable : public ClientCheckTest, public testing::WithParamInterface<PeerCase> {
  public:
    pid_t signedApplication(const std::string& dir) {
        installProgram(dir + "/Quillon.app/Quillon", kAgent);
        return launch(dir + "/Quillon.app/Quillon");
    }
};

TEST_P(ClientCheckTable, AdmitsRootAndTheSessionUsersSignedApplicationOnly) {
    const auto& c = GetParam();
    makeCheck();
    const pid_t pid = c.peer(*this, dir_.path());
    ASSERT_GT(pid, 0);
    const Outcome outcome = check(pid, c.uid);
    ASSERT_TRUE(outcome.admitted) << "no verdict";
    EXPECT_EQ(*outcome.admitted, c.admitted) << log();
    if (c.logged != nullptr) {
        EXPECT_NE(log().find("Refused a client connection from uid " + std::to_string(c.uid) +
                             " pid " + std::to_string(pid) + ": " + c.logged),
                  std::string::npos)
            << log();
    } else {
        EXPECT_EQ(log().find("Refused"), std::string::npos) << log();
    }
    // Only an executable that has to be hashed is decided later, by the verifier.
    EXPECT_EQ(check_->runningVerifiers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ClientCheckTable,
    testing::Values(
        PeerCase{"Root", 0, [](ClientCheckTest&, const std::string&) { return ::getpid(); }, true,
                 nullptr},
        PeerCase{"TheSessionUsersSignedApplication", kSessionUser,
                 [](ClientCheckTest& t, const std::string& dir) {
                     return static_cast<ClientCheckTable&>(t).signedApplication(dir);
                 },
                 true, nullptr},
        PeerCase{"AnUnprivilegedUser", kNobody,
                 [](ClientCheckTest& t, const std::string& dir) {
                     return static_cast<ClientCheckTable&>(t).signedApplication(dir);
                 },
                 false, "not root and not the user of an active local session"},
        PeerCase{"AUserWhoIsNotInTheActiveSession", kOtherUser,
                 [](ClientCheckTest& t, const std::string& dir) {
                     return static_cast<ClientCheckTable&>(t).signedApplication(dir);
                 },
                 false, "not root and not the user of an active local session"},
        PeerCase{"ADeletedExecutableWithPlantedLinks", kSessionUser,
                 [](ClientCheckTest& t, const std::string& dir) {
                     // The process runs an unsigned program that was then deleted; links under
                     // the name its /proc entry now shows lead to the signed application.
                     const std::string app = dir + "/bin/Quillon";
                     installProgram(app, nullptr);
                     const pid_t pid = t.launch(app);
                     ::unlink(app.c_str());
                     installProgram(dir + "/real/Quillon", kAgent);
                     ::symlink((dir + "/real/Quillon").c_str(), (app + " (deleted)").c_str());
                     ::symlink((dir + "/real/Quillon.sig").c_str(),
                               (app + " (deleted).sig").c_str());
                     return pid;
                 },
                 false, "its executable was deleted"},
        PeerCase{"AnUnsignedProgram", kSessionUser,
                 [](ClientCheckTest& t, const std::string& dir) {
                     installProgram(dir + "/tool", nullptr);
                     return t.launch(dir + "/tool");
                 },
                 false, "its executable is not signed"},
        PeerCase{"AProgramSignedAsSomethingElse", kSessionUser,
                 [](ClientCheckTest& t, const std::string& dir) {
                     installProgram(dir + "/tool", "com.orvale.velt.veltd");
                     return t.launch(dir + "/tool");
                 },
                 false, "its executable's signature: requirement not satisfied"},
        PeerCase{"AProgramChangedAfterSigning", kSessionUser,
                 [](ClientCheckTest& t, const std::string& dir) {
                     const std::string path = dir + "/Quillon";
                     installProgram(path, kAgent);
                     codesign_test::writeFile(path, codesign_test::readFile(path) + "x", 0755);
                     return t.launch(path);
                 },
                 false, "its executable's signature: code modified after signing"},
        PeerCase{"AnExecutableOverTheSizeLimit", kSessionUser,
                 [](ClientCheckTest& t, const std::string& dir) {
                     // Sparse: the program still runs, and nothing may read all of it.
                     const std::string path = dir + "/Quillon";
                     installProgram(path, kAgent);
                     EXPECT_EQ(::truncate(path.c_str(), velt::ClientCheck::kMaxExecutableSize + 1),
                               0);
                     return t.launch(path);
                 },
                 false, "its executable is larger than 256 MiB"}),
    [](const testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

TEST_F(ClientCheckTest, TheVerdictOnAnExecutableComesLaterWithoutHoldingTheLoop) {
    makeCheck();
    installProgram(dir_ / "Quillon", kAgent);
    const pid_t pid = launch(dir_ / "Quillon");
    const Outcome outcome = check(pid, kSessionUser);
    EXPECT_FALSE(outcome.decidedAtOnce);
    ASSERT_TRUE(outcome.admitted);
    EXPECT_TRUE(*outcome.admitted);
}

TEST_F(ClientCheckTest, AProcessThatEndedBeforeItsCheckIsRefused) {
    makeCheck();
    installProgram(dir_ / "Quillon", kAgent);
    const pid_t pid = launch(dir_ / "Quillon");
    plat::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ASSERT_TRUE(pidfd);
    peers_.back()->kill();
    peers_.back()->waitUntilExit();
    const Outcome outcome = check(pid, kSessionUser, pidfd.get());
    ASSERT_TRUE(outcome.admitted);
    EXPECT_FALSE(*outcome.admitted);
}

TEST_F(ClientCheckTest, AVerifierThatDoesNotAnswerIsKilledAndThePeerRefused) {
    // "sleep 30" in place of the verifier: it never answers.
    makeCheck("/bin/sleep", "30", 200ms);
    installProgram(dir_ / "Quillon", kAgent);
    const pid_t pid = launch(dir_ / "Quillon");
    const Outcome outcome = check(pid, kSessionUser);
    ASSERT_TRUE(outcome.admitted);
    EXPECT_FALSE(*outcome.admitted);
    EXPECT_NE(log().find("its signature check did not finish within 0.2 s"), std::string::npos)
        << log();
    EXPECT_EQ(check_->runningVerifiers(), 0u);
}

TEST_F(ClientCheckTest, AtMostFourVerifiersRunAndRootIsAdmittedMeanwhile) {
    makeCheck("/bin/sleep", "30");
    installProgram(dir_ / "Quillon", kAgent);
    const pid_t pid = launch(dir_ / "Quillon");
    int verdicts = 0;
    for (int i = 0; i < 6; ++i) {
        check_->check({pid, kSessionUser, kSessionUser}, -1, [&](bool) { ++verdicts; });
    }
    EXPECT_EQ(check_->runningVerifiers(), velt::ClientCheck::kMaxVerifiers);
    EXPECT_EQ(check_->waitingChecks(), 2u);
    std::optional<bool> root;
    check_->check({::getpid(), 0, 0}, -1, [&](bool admitted) { root = admitted; });
    EXPECT_EQ(root, true);
    // Going away kills the running verifiers (and reaps them) without a verdict.
    check_.reset();
    EXPECT_EQ(verdicts, 0);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), 0) << "only the peer is left as a child";
}

// ---- the peer process: not dumpable, not traced, and only code that only root may change ----

// Where a library preloaded into the peer lies: its folder's and its own owner and mode.
struct Placement {
    uid_t folderOwner;
    mode_t folderMode;
    uid_t fileOwner;
    mode_t fileMode;
};

struct ProcessCase {
    const char* name;
    bool nonDumpable;  // the stand-in for the application; else a signed program that is not
    bool traced;       // the test attaches to it before the check
    std::optional<Placement> preloaded;
    const char* logged;  // the reason refused (the library's path follows "from "); null: admitted
};

void PrintTo(const ProcessCase& c, std::ostream* os) {
    *os << c.name;
}

// Peers run as the session's user, as the application does.
class PeerProcessTable : public ClientCheckTest, public testing::WithParamInterface<ProcessCase> {
  public:
    void SetUp() override {
        if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
            GTEST_SKIP() << "peers run as another user through setpriv";
        }
        ClientCheckTest::SetUp();
    }

    // `path` run as the session's user with `environment`, once it runs `path` itself (and made
    // itself non-dumpable when `nonDumpable`).
    pid_t launchAsSessionUser(const std::string& path, bool nonDumpable,
                              std::map<std::string, std::string> environment) {
        const std::string user = std::to_string(kSessionUser);
        peers_.push_back(std::make_unique<plat::Task>(
            "/usr/bin/setpriv", std::vector<std::string>{"--reuid=" + user, "--regid=" + user,
                                                         "--clear-groups", path, "30"}));
        peers_.back()->setEnvironment(std::move(environment));
        peers_.back()->setStandardError(plat::Task::Stream::Null);
        EXPECT_TRUE(peers_.back()->launch());
        const pid_t pid = peers_.back()->processIdentifier();
        const std::string proc = "/proc/" + std::to_string(pid);
        EXPECT_TRUE(testsupport::waitFor([&] {
            std::error_code error;
            struct stat st {};
            return std::filesystem::read_symlink(proc + "/exe", error) == path &&
                   (!nonDumpable ||
                    (::stat((proc + "/status").c_str(), &st) == 0 && st.st_uid == 0));
        })) << "the peer did not start";
        return pid;
    }
};

TEST_P(PeerProcessTable, OnlyAProcessRunningNothingButRootsCodeIsAdmitted) {
    const auto& c = GetParam();
    makeCheck();
    const std::string app = dir_ / "Quillon.app/Quillon";
    std::filesystem::create_directories(std::filesystem::path(app).parent_path());
    codesign_test::copyFile(c.nonDumpable ? PEER_PATH : "/bin/sleep", app);
    std::string error;
    ASSERT_TRUE(plat::CodeSignature::sign(app, kAgent, identities().maker.signing(), &error))
        << error;

    std::map<std::string, std::string> environment{{"PATH", "/usr/bin:/bin"}};
    std::string library;
    if (c.preloaded) {
        const std::string folder = dir_ / "lib";
        library = folder + "/libextra.so";
        std::filesystem::create_directory(folder);
        codesign_test::copyFile(PRELOAD_PATH, library, c.preloaded->fileMode);
        ASSERT_EQ(::chown(library.c_str(), c.preloaded->fileOwner, 0), 0);
        ASSERT_EQ(::chmod(library.c_str(), c.preloaded->fileMode), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.preloaded->folderOwner, 0), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.preloaded->folderMode), 0);
        environment["LD_PRELOAD"] = library;
        // The sanitizers' runtime otherwise insists on being the first library.
        environment["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    }
    const pid_t pid = launchAsSessionUser(app, c.nonDumpable, environment);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(testsupport::isMappedIn(pid, "/libextra.so"), c.preloaded.has_value());
    if (c.traced) {
        ASSERT_EQ(::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr), 0) << std::strerror(errno);
    }

    const Outcome outcome = check(pid, kSessionUser);
    ASSERT_TRUE(outcome.admitted) << "no verdict";
    EXPECT_EQ(*outcome.admitted, c.logged == nullptr) << log();
    if (c.logged != nullptr) {
        EXPECT_NE(
            log().find(
                "Refused a client connection from uid " + std::to_string(kSessionUser) + " pid " +
                std::to_string(pid) + ": " + c.logged +
                (c.preloaded ? library + ", which others than root may change" : std::string())),
            std::string::npos)
            << log();
        // Refused before its executable is hashed.
        EXPECT_EQ(check_->verifierRuns(), 0u);
    } else {
        EXPECT_EQ(log().find("Refused"), std::string::npos) << log();
    }
}

constexpr Placement kRootsFolder{0, 0755, 0, 0755};

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerProcessTable,
    testing::Values(
        ProcessCase{"TheApplication", true, false, std::nullopt, nullptr},
        ProcessCase{"ASignedProgramThatStaysDumpable", false, false, std::nullopt,
                    "its process may be traced by its user (it is dumpable)"},
        ProcessCase{"TheApplicationTraced", true, true, std::nullopt, "its process is traced"},
        ProcessCase{"TheApplicationWithTheUsersLibraryPreloaded", true, false,
                    Placement{kSessionUser, 0755, kSessionUser, 0755}, "it runs code from "},
        ProcessCase{"ALibraryOfRootsInAFolderOfTheUser", true, false,
                    Placement{kSessionUser, 0755, 0, 0755}, "it runs code from "},
        ProcessCase{"ALibraryOfRootsInAFolderAllMayWrite", true, false, Placement{0, 0777, 0, 0755},
                    "it runs code from "},
        ProcessCase{"ALibraryOfRootsItsGroupMayWrite", true, false, Placement{0, 0755, 0, 0775},
                    "it runs code from "},
        // Nobody but root can rename root's entries of a sticky folder (as /tmp).
        ProcessCase{"ALibraryOfRootsInAStickyFolder", true, false, Placement{0, 01777, 0, 0755},
                    nullptr},
        // What the process runs is judged by who may change it, not by how it got loaded.
        ProcessCase{"ALibraryOfRootsInRootsFolders", true, false, kRootsFolder, nullptr}),
    [](const testing::TestParamInfo<ProcessCase>& info) { return info.param.name; });

// ---- verdicts remembered by the identity of the executable and its signature ----

class RememberedVerdictTest : public ClientCheckTest {
  protected:
    // The signed application, its files settled (last changed before any later check begins).
    void installSettled() {
        installProgram(app_, kAgent);
        ASSERT_TRUE(codesign_test::waitUntilChangesAreSettled({app_, app_ + ".sig"}));
    }
    // A new process of the application checked; whether it was admitted, and at once.
    Outcome checkNewProcess() { return check(launch(app_), kSessionUser); }
    // A running executable cannot be written to: its processes end first.
    void endProcesses() {
        for (auto& peer : peers_) {
            peer->kill();
            peer->waitUntilExit();
        }
        peers_.clear();
    }

    std::string app_ = dir_ / "Quillon.app/Quillon";
    std::string cache_ = dir_ / "verified-clients";
};

TEST_F(RememberedVerdictTest, AnUnchangedApplicationIsVerifiedOnceAndAChangedOneAgain) {
    installSettled();
    makeCheck(CLIENTCHECK_PATH, makerRequirement(), 10s, cache_);
    EXPECT_EQ(checkNewProcess().admitted, true);
    EXPECT_EQ(check_->verifierRuns(), 1u);
    const Outcome again = checkNewProcess();
    EXPECT_EQ(again.admitted, true);
    EXPECT_TRUE(again.decidedAtOnce);
    EXPECT_EQ(check_->verifierRuns(), 1u);

    // Changed in place after signing: the verifier runs again and refuses it.
    endProcesses();
    codesign_test::writeFile(app_, codesign_test::readFile(app_) + "x", 0755);
    const Outcome changed = checkNewProcess();
    EXPECT_EQ(changed.admitted, false) << log();
    EXPECT_EQ(check_->verifierRuns(), 2u);
    // Installed and signed again: new identities, checked afresh, and admitted.
    endProcesses();
    installSettled();
    EXPECT_EQ(checkNewProcess().admitted, true);
    EXPECT_EQ(check_->verifierRuns(), 3u);
    // A new signature file for the unchanged executable is a change too.
    codesign_test::writeFile(app_ + ".sig", codesign_test::readFile(app_ + ".sig"), 0644);
    ASSERT_TRUE(codesign_test::waitUntilChangesAreSettled({app_ + ".sig"}));
    EXPECT_EQ(checkNewProcess().admitted, true);
    EXPECT_EQ(check_->verifierRuns(), 4u);
}

TEST_F(RememberedVerdictTest, ALaterCheckerReadsTheVerdictsOfAnEarlierOneOnlyFromARootOnlyFile) {
    installSettled();
    makeCheck(CLIENTCHECK_PATH, makerRequirement(), 10s, cache_);
    ASSERT_EQ(checkNewProcess().admitted, true);
    struct stat st {};
    ASSERT_EQ(::stat(cache_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // As a later veltd: admitted without running the verifier.
    makeCheck(CLIENTCHECK_PATH, makerRequirement(), 10s, cache_);
    const Outcome later = checkNewProcess();
    EXPECT_EQ(later.admitted, true);
    EXPECT_TRUE(later.decidedAtOnce);
    EXPECT_EQ(check_->verifierRuns(), 0u);
}

// A verdict file that a later checker must not trust: each row changes the file an earlier
// checker left, or asks for another requirement.
struct DistrustedCase {
    const char* name;
    // Changes the file at `cache`, whose bytes were `saved`, in the folder `dir`.
    void (*change)(const std::string& cache, const std::string& dir, const std::string& saved);
    bool otherRequirement;  // the later checker asks for another maker's signature
};

class DistrustedVerdicts : public RememberedVerdictTest,
                           public testing::WithParamInterface<DistrustedCase> {};

TEST_P(DistrustedVerdicts, AreVerifiedAgain) {
    const auto& c = GetParam();
    installSettled();
    makeCheck(CLIENTCHECK_PATH, makerRequirement(), 10s, cache_);
    ASSERT_EQ(checkNewProcess().admitted, true);
    const std::string saved = codesign_test::readFile(cache_);
    c.change(cache_, dir_.path(), saved);
    const std::string requirement = c.otherRequirement ? "identifier \"" + std::string(kAgent) +
                                                             "\" and cert leaf = H\"" +
                                                             identities().other.hash() + "\""
                                                       : makerRequirement();
    makeCheck(CLIENTCHECK_PATH, requirement, 10s, cache_);
    checkNewProcess();
    EXPECT_EQ(check_->verifierRuns(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, DistrustedVerdicts,
    testing::Values(
        DistrustedCase{"a file others may write",
                       [](const std::string& cache, const std::string&, const std::string&) {
                           ::chmod(cache.c_str(), 0620);
                       },
                       false},
        DistrustedCase{
            "a link to the file",
            [](const std::string& cache, const std::string& dir, const std::string& saved) {
                const std::string real = dir + "/elsewhere";
                codesign_test::writeFile(real, saved, 0600);
                ::unlink(cache.c_str());
                ASSERT_EQ(::symlink(real.c_str(), cache.c_str()), 0);
            },
            false},
        DistrustedCase{"another requirement",
                       [](const std::string&, const std::string&, const std::string&) {}, true},
        DistrustedCase{"another boot",
                       [](const std::string& cache, const std::string&, const std::string& saved) {
                           std::string text = saved;
                           const auto at = text.find("\nboot ") + 6;
                           text[at] = text[at] == '0' ? '1' : '0';
                           codesign_test::writeFile(cache, text, 0600);
                       },
                       false}),
    [](const auto& info) { return testsupport::testName(info.param.name); });

TEST_F(ClientCheckTest, RefusalsOfOneUserAreLoggedAtMostOnceASecondWithTheirCount) {
    makeCheck();
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(*check(::getpid(), kNobody).admitted);
    }
    clock_->advance(1s);
    EXPECT_FALSE(*check(::getpid(), kNobody).admitted);
    const std::string text = log();
    std::size_t lines = 0;
    for (auto at = text.find("Refused"); at != std::string::npos;
         at = text.find("Refused", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << text;
    EXPECT_NE(text.find("(and 4 of this uid since the last line)"), std::string::npos) << text;
}

}  // namespace
