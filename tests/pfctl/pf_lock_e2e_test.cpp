// The interface lock for real: PfManagerImpl drives velt-pfctl inside a client network namespace
// joined by a veth pair to a peer namespace that serves TCP 80, 443, 53, 8080 and UDP 53. Needs
// root; the namespaces, the nftables state (inside the namespace), the temporary root and a
// "veltproxy" user created here are all removed at the end.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "plat/paths.h"
#include "plat/task.h"
#include "testsupport/machine_lock.h"
#include "testsupport/port_probe.h"
#include "testsupport/wait.h"
#include "velt/Logger.h"
#include "veltd/PfManagerImpl.h"

namespace {

const std::string kPython = "/usr/bin/python3";

// Runs the first element as the program and the rest as its arguments, giving its exit status, or
// -1 when the task did not start, so an ASSERT_EQ against 0 fails in both cases.
int sh(const std::vector<std::string>& args) {
    const auto r = plat::Task::run(args.front(), {args.begin() + 1, args.end()});
    return r ? r->status : -1;
}

// Runs the tool inside the namespace; "ip netns exec" execs the tool in place, so the process id
// the runner reports is the tool's own (the enable token is looked up by it).
class NamespaceRunner : public velt::PfctlRunner {
  public:
    // Wraps the runner from makePfctlTaskRunner; every call is forwarded to it with only the
    // program and arguments rewritten.
    explicit NamespaceRunner(std::string ns)
        : ns_(std::move(ns)), real_(velt::makePfctlTaskRunner()) {}
    // The tool path the manager passes is ignored: /usr/sbin/ip is run instead with the namespace
    // prefix, and the input is handed on unchanged.
    Outcome run(const std::string&, const std::vector<std::string>& arguments,
                const std::optional<std::string>& input) override {
        return real_->run("/usr/sbin/ip", inNamespace(arguments), input);
    }
    // The same rewriting for calls the manager starts and keeps running rather than waiting on.
    std::unique_ptr<Running> start(const std::string&, const std::vector<std::string>& arguments,
                                   const std::optional<std::string>& input) override {
        return real_->start("/usr/sbin/ip", inNamespace(arguments), input);
    }

  private:
    // For example, arguments {"-E"} with ns_ "veltpfc1234" become {"netns", "exec", "veltpfc1234",
    // VELT_PFCTL_BINARY, "-E"}.
    std::vector<std::string> inNamespace(const std::vector<std::string>& arguments) const {
        std::vector<std::string> args{"netns", "exec", ns_, VELT_PFCTL_BINARY};
        args.insert(args.end(), arguments.begin(), arguments.end());
        return args;
    }

    std::string ns_;
    std::shared_ptr<velt::PfctlRunner> real_;
};

class PfLockE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both skips happen before any name is set, so TearDown finds client_ and root_ empty and
        // removes nothing but the environment setting.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for network namespaces and nftables";
        }
        if (!std::filesystem::exists(kPython) || !std::filesystem::exists("/usr/sbin/nft")) {
            GTEST_SKIP() << "needs python3 and nft";
        }
        // Names derive from the process id, so two processes running the suite at once get
        // distinct namespaces and roots; pid 1234 gives veltpfc1234, veltpfp1234 and
        // pf_lock_e2e.1234.
        const std::string id = std::to_string(::getpid());
        client_ = "veltpfc" + id;
        peer_ = "veltpfp" + id;
        root_ = std::filesystem::temp_directory_path() / ("pf_lock_e2e." + id);
        std::filesystem::create_directories(root_ / "etc");
        ::setenv("VELT_ROOT", root_.c_str(), 1);
        // The environment variable covers processes started from here, and Paths covers this
        // process, so both look under the temporary root.
        plat::Paths::setRoot(root_.string());
        userLock_.emplace(testsupport::kProxyUserLock);
        // The user is only made when missing, and createdUser_ records it so that TearDown deletes
        // only a user this run added.
        if (::getpwnam("veltproxy") == nullptr) {
            ASSERT_EQ(sh({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                          "/usr/sbin/nologin", "veltproxy"}),
                      0);
            createdUser_ = true;
        }
        ASSERT_EQ(sh({"/usr/sbin/ip", "netns", "add", client_}), 0);
        ASSERT_EQ(sh({"/usr/sbin/ip", "netns", "add", peer_}), 0);
        // The veth pair is made in the client namespace and its vpf1 end is moved into the peer,
        // so the two namespaces can reach only each other.
        ASSERT_EQ(sh({"/usr/sbin/ip", "-n", client_, "link", "add", "vpf0", "type", "veth", "peer",
                      "name", "vpf1", "netns", peer_}),
                  0);
        for (const auto& [ns, dev, addr] :
             {std::tuple{client_, "vpf0", "10.231.0.1/24"}, {peer_, "vpf1", "10.231.0.2/24"}}) {
            ASSERT_EQ(sh({"/usr/sbin/ip", "-n", ns, "addr", "add", addr, "dev", dev}), 0);
            ASSERT_EQ(sh({"/usr/sbin/ip", "-n", ns, "link", "set", dev, "up"}), 0);
            ASSERT_EQ(sh({"/usr/sbin/ip", "-n", ns, "link", "set", "lo", "up"}), 0);
        }
        // The port server runs inside the peer namespace with standard input closed, and keeps
        // running until TearDown kills it.
        server_ = std::make_unique<plat::Task>(
            "/usr/sbin/ip", std::vector<std::string>{"netns", "exec", peer_, kPython, "-c",
                                                     testsupport::kPortPeerScript});
        server_->setStandardInput(plat::Task::Stream::Null);
        ASSERT_TRUE(server_->launch());
        // Wait (bounded) until the server answers.
        testsupport::waitFor([&] { return probe("tcp", 8080) == "pass"; }, std::chrono::seconds(10),
                             std::chrono::milliseconds(50));
        // waitFor's outcome is not checked, so this assert is what stops the run when the server
        // never answered within ten seconds.
        ASSERT_EQ(probe("tcp", 8080), "pass");
        // Written last, after the network is up, so the manager finds etc/pf.conf under the
        // temporary root with only the com.apple anchor lines.
        std::ofstream(root_ / "etc/pf.conf")
            << "scrub-anchor \"com.apple/*\"\nanchor \"com.apple/*\"\n";
    }
    // Each step is guarded because SetUp may have skipped or stopped part way; deleting the
    // namespaces also takes the veth pair and the nftables state kept inside the client.
    void TearDown() override {
        if (server_) {
            ::kill(server_->processIdentifier(), SIGKILL);
            server_->waitUntilExit();
        }
        if (!client_.empty()) {
            sh({"/usr/sbin/ip", "netns", "del", client_});
            sh({"/usr/sbin/ip", "netns", "del", peer_});
        }
        if (createdUser_) {
            sh({"/usr/sbin/userdel", "veltproxy"});
        }
        ::unsetenv("VELT_ROOT");
        plat::Paths::setRoot(std::nullopt);
        if (!root_.empty()) {
            std::filesystem::remove_all(root_);
        }
    }
    // Runs the probe script inside the client namespace as the given user, with group root for
    // root and nogroup otherwise; the result is the script's output with trailing newlines
    // stripped, so "pass\n" becomes "pass", or "no run" when the task did not start.
    std::string probe(const std::string& proto, int port, const std::string& user = "root") {
        std::vector<std::string> args{"netns",
                                      "exec",
                                      client_,
                                      "/usr/bin/setpriv",
                                      "--reuid",
                                      user,
                                      "--regid",
                                      user == "root" ? "root" : "nogroup",
                                      "--clear-groups",
                                      kPython,
                                      "-c",
                                      testsupport::kPortProbeScript,
                                      proto,
                                      "10.231.0.2",
                                      std::to_string(port)};
        const auto r = plat::Task::run("/usr/sbin/ip", args);
        if (!r) {
            return "no run";
        }
        std::string out = r->out;
        while (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }
    // Gives an empty string when nft could not be run, which the later find for "velt_pf_" would
    // read as no table left.
    std::string nftRuleset() {
        const auto r = plat::Task::run(
            "/usr/sbin/ip", {"netns", "exec", client_, "/usr/sbin/nft", "list", "ruleset"});
        return r ? r->out : "";
    }

    std::string client_, peer_;
    std::filesystem::path root_;
    // Held from before the user is looked for until after it is removed: other suites on the
    // machine create and remove the same user.
    std::optional<testsupport::MachineLock> userLock_;
    bool createdUser_ = false;
    std::unique_ptr<plat::Task> server_;
};

// The log file lives in the temporary root, so TearDown's remove_all takes it away.
TEST_F(PfLockE2ETest, TheLockRefusesAllButLookupsHttpsPermittedHostsAndTheProxyUser) {
    velt::Logger logger("com.orvale.velt.veltd.test", (root_ / "veltd.log").string());
    velt::PfManagerImpl manager(std::make_shared<NamespaceRunner>(client_), logger);
    // Before any lock the filter is set up but lets port 80 through.
    ASSERT_EQ(manager.initPacketFilter(), std::nullopt);
    EXPECT_EQ(probe("tcp", 80), "pass");

    // Locking vpf0 refuses 80 and 8080 while 443, TCP and UDP 53, and any port for the veltproxy
    // user still pass.
    ASSERT_EQ(manager.setLockedInterface("vpf0"), std::nullopt);
    ASSERT_TRUE(manager.enabled());
    EXPECT_EQ(probe("tcp", 80), "refused");
    EXPECT_EQ(probe("tcp", 8080), "refused");
    EXPECT_EQ(probe("tcp", 443), "pass");
    EXPECT_EQ(probe("tcp", 53), "pass");
    EXPECT_EQ(probe("udp", 53), "pass");
    EXPECT_EQ(probe("tcp", 80, "veltproxy"), "pass");

    // Adding the peer's address to the table opens port 80 to it; removing it closes port 80 again
    // while the lock holds.
    ASSERT_EQ(manager.table().addHosts({"10.231.0.2"}), std::nullopt);
    EXPECT_EQ(probe("tcp", 80), "pass");
    ASSERT_EQ(manager.table().removeHosts({"10.231.0.2"}), std::nullopt);
    EXPECT_EQ(probe("tcp", 80), "refused");

    // Unlocking restores plain passing but leaves the filter enabled.
    ASSERT_EQ(manager.setLockedInterface(std::nullopt), std::nullopt);
    EXPECT_EQ(probe("tcp", 80), "pass");
    EXPECT_EQ(probe("tcp", 8080), "pass");
    EXPECT_TRUE(manager.enabled());

    // The release at exit: rules emptied, reference given back, table flushed; nothing remains.
    ASSERT_EQ(manager.table().addHosts({"10.231.0.9"}), std::nullopt);
    // Order matters: the filter is disabled before the table is flushed, and afterwards no
    // velt_pf_ table may remain in the client's ruleset.
    ASSERT_EQ(manager.setEnabled(false), std::nullopt);
    ASSERT_EQ(manager.table().flush(), std::nullopt);
    EXPECT_FALSE(manager.enabled());
    EXPECT_EQ(nftRuleset().find("velt_pf_"), std::string::npos) << nftRuleset();
    // The reference list must hold no line naming velt-pfctl once the enable token was given back.
    const auto refs = plat::Task::run(
        "/usr/sbin/ip", {"netns", "exec", client_, VELT_PFCTL_BINARY, "-s", "References"});
    ASSERT_TRUE(refs);
    EXPECT_EQ(refs->out.find("velt-pfctl "), std::string::npos) << refs->out;
}

}  // namespace
