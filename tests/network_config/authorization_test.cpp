// The administrator right asked of a real polkitd through pkcheck. polkitd runs on a private bus,
// in a mount namespace of its own where the host's action folder is replaced by one holding only
// our packaged action, so the host's polkit is neither used nor changed. Root only (the mount).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "plat/authorization.h"
#include "plat/paths.h"
#include "plat/task.h"
#include "testsupport/private_bus.h"
#include "testsupport/scoped_env.h"
#include "testsupport/store_folder.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"
#include "velt/SCNetworkInterface.h"
#include "velt/SCNetworkService.h"
#include "velt/SCPreferences.h"

namespace {

using namespace std::chrono_literals;

// The polkit action id, whose .policy file is copied from the source tree's packaging folder into
// the private action folder.
const std::string kAction = "com.orvale.velt.system-privilege-admin";

// A child process that ends with the object.
struct Child {
    pid_t pid = -1;
    Child() = default;
    // Moving takes the pid and leaves -1 behind, so only the new owner kills and reaps the
    // process, and each child has one owner.
    Child(Child&& other) noexcept : pid(std::exchange(other.pid, -1)) {}
    Child& operator=(Child&&) = delete;
    // Sends SIGKILL, then waits with a blocking waitpid, so the child is gone and reaped before
    // the object is; a pid of -1 or 0 (never spawned, or moved away) is left alone.
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

class AuthorizationTest : public ::testing::Test {
  protected:
    // Runs once for the whole suite: without root it sets nothing up, ready_ stays false, and
    // SetUp then skips each test.
    static void SetUpTestSuite() {
        if (::geteuid() != 0)
            return;
        bus_ = std::make_unique<testsupport::PrivateBus>(true);
        actions_ = std::make_unique<testsupport::TempDir>("polkit-actions", 0755);
        std::ifstream policy(std::string(QUILLON_SOURCE_DIR) + "/packaging/polkit/" + kAction +
                             ".policy");
        // The ofstream is a temporary, so the copied policy is written and closed at the end of
        // this statement, before polkitd starts.
        std::ofstream(*actions_ / (kAction + ".policy")) << policy.rdbuf();
        polkitd_ = std::make_unique<Child>();
        // setpriv's death signal kills polkitd if the test process dies, and unshare gives it a
        // private mount namespace, so the bind mount of our folder over the host's action folder
        // is seen only there; "$1" is the folder path, with "sh" as $0, and each step execs the
        // next, which leaves the pid as polkitd's.
        polkitd_->pid = testsupport::spawnQuiet(
            {"/usr/bin/setpriv", "--pdeathsig", "KILL", "/usr/bin/unshare", "--mount",
             "--propagation", "private", "--", "/bin/sh", "-c",
             "mount --bind \"$1\" /usr/share/polkit-1/actions && "
             "exec /usr/lib/polkit-1/polkitd --no-debug",
             "sh", actions_->path()},
            {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
        // Ready only when the bus came up, the spawn gave a pid, and within waitFor's limit the
        // bus reports the PolicyKit1 name as owned, that is, once polkitd has registered.
        ready_ =
            bus_->ready() && polkitd_->pid > 0 && testsupport::waitFor([] {
                auto answer = plat::Task::run(
                    "/usr/bin/dbus-send",
                    {"--bus=" + bus_->address(), "--print-reply", "--dest=org.freedesktop.DBus",
                     "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                     "string:org.freedesktop.PolicyKit1"});
                // dbus-send --print-reply prints "boolean true" for an owned name; an empty result
                // from Task::run counts as not yet.
                return answer && answer->out.find("boolean true") != std::string::npos;
            });
    }
    static void TearDownTestSuite() {
        // polkitd is killed first, while its bus and action folder still exist.
        polkitd_.reset();
        actions_.reset();
        bus_.reset();
    }
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to give polkitd a mount of its own";
        // A polkitd that never registered fails each test at once here.
        ASSERT_TRUE(ready_) << "polkitd did not come up on the private bus";
    }

    // A subject of 0 asks about the calling process itself, and the first test checks that
    // subject() equals getpid().
    static plat::Authorization::Options options(pid_t subject = 0) {
        plat::Authorization::Options options;
        options.subject = subject;
        options.limit = 20s;
        // Makes the check reach polkitd on the private bus instead of the host's.
        options.environment = {{"DBUS_SYSTEM_BUS_ADDRESS", bus_->address()},
                               {"PATH", "/usr/bin:/bin"}};
        return options;
    }
    // A process of the unprivileged user nobody, to ask the right for.
    static Child nobody() {
        Child child;
        // Runs sleep 60 as uid and gid 65534 with supplementary groups cleared; the Child kills it
        // early when it goes out of scope.
        child.pid = testsupport::spawnQuiet({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups", "/bin/sleep", "60"},
                                            {"PATH=/usr/bin:/bin"});
        // Asked for once it runs as nobody (setpriv has changed its ids and run sleep).
        testsupport::waitFor([&] {
            // comm reads "sleep" only after setpriv has dropped its ids and exec'd, so before that
            // point the subject would still be a root process.
            std::ifstream comm("/proc/" + std::to_string(child.pid) + "/comm");
            std::string name;
            return std::getline(comm, name) && name == "sleep";
        });
        return child;
    }

    // Suite-wide state shared by every test, built in SetUpTestSuite and destroyed in reverse
    // order.
    static inline std::unique_ptr<testsupport::PrivateBus> bus_;
    static inline std::unique_ptr<testsupport::TempDir> actions_;
    static inline std::unique_ptr<Child> polkitd_;
    static inline bool ready_ = false;
};

TEST_F(AuthorizationTest, RootIsGrantedTheAdministratorRightAndAnotherUserIsNot) {
    auto granted = plat::Authorization::copyRights("system.privilege.admin", options());
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->right(), "system.privilege.admin");
    // options() gave subject 0, and the granted rights name this very process.
    EXPECT_EQ(granted->subject(), ::getpid());

    // With nobody to answer an administrator's password prompt, polkit refuses the other user.
    Child other = nobody();
    ASSERT_GT(other.pid, 0);
    EXPECT_FALSE(plat::Authorization::copyRights("system.privilege.admin", options(other.pid)));

    // adminPreferencesWithName asks for the same right: root gets a handle that carries an
    // authorization, and the other user gets nothing.
    auto admin = velt::SCPreferences::adminPreferencesWithName("admin", std::nullopt, options());
    ASSERT_TRUE(admin);
    EXPECT_TRUE(admin->preferencesRef()->authorization());
    EXPECT_FALSE(
        velt::SCPreferences::adminPreferencesWithName("admin", std::nullopt, options(other.pid)));
}

TEST_F(AuthorizationTest, ANewServiceWithoutPreferencesOpensAnAdministratorHandle) {
    // The preferences path is placed under this folder, so the new service cannot open any
    // preferences of the host.
    testsupport::StoreFolder root("netprefs-auth");
    plat::Paths::setRoot(root.root());
    velt::SCNetworkInterface v0(
        std::make_shared<const plat::NetworkInterface>(plat::NetworkInterface{"v0", 0, 0}));
    {
        // The host's system bus has no polkitd here, or one that does not know our action.
        testsupport::ScopedEnv noBus("DBUS_SYSTEM_BUS_ADDRESS",
                                     "unix:path=" + root.root() + "/none");
        // With the system bus address aimed at a socket that does not exist, no right can be
        // obtained, and createWithInterface without preferences gives nothing.
        EXPECT_FALSE(velt::SCNetworkService::createWithInterface(v0, std::nullopt));
    }
    // With no preferences given, createWithInterface opens its own handle, which is named
    // SCNetworkService and carries an authorization once polkitd grants root.
    testsupport::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", bus_->address());
    auto service = velt::SCNetworkService::createWithInterface(v0, std::nullopt);
    // The root is cleared before any ASSERT can return early, so later tests do not keep this
    // folder as their root.
    plat::Paths::setRoot(std::nullopt);
    ASSERT_TRUE(service);
    EXPECT_EQ(service->serviceRef().preferences->name(), "SCNetworkService");
    EXPECT_TRUE(service->serviceRef().preferences->authorization());
}

TEST_F(AuthorizationTest, RightsWithoutAnActionOrWithoutPkcheckGiveNone) {
    // A right other than system.privilege.admin yields nothing.
    EXPECT_FALSE(plat::Authorization::copyRights("system.privilege.other", options()));
    auto missing = options();
    missing.pkcheck = "/nonexistent/pkcheck";
    EXPECT_FALSE(plat::Authorization::copyRights("system.privilege.admin", missing));
    // 999999999 is above any pid Linux hands out, so the subject cannot exist.
    EXPECT_FALSE(plat::Authorization::copyRights("system.privilege.admin", options(999'999'999)))
        << "a subject that does not exist";
}

}  // namespace
