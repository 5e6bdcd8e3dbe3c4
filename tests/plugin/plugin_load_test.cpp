// Loads the built veltvpn.so into an unsanitized driver inside a network namespace of the test's
// own, drives up and down through the exported entry points, and checks the real interface and
// routes, the configuration store and the report datagrams. Needs root; skipped otherwise.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "plat/dynamic_store.h"
#include "plat/value.h"

namespace {

using plat::Value;
using namespace std::chrono_literals;

// Runs a program (no shell) and answers its exit status and standard output.
std::pair<int, std::string> run(const std::vector<std::string>& argv) {
    // O_CLOEXEC keeps the pipe's original ends out of the exec'd program; dup2 onto fd 1 clears
    // that flag on the copy, so only standard output survives exec.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {-1, ""};
    const pid_t pid = ::fork();
    // In the child, a failed execvp ends with status 127, which the caller sees as a failed run.
    if (pid == 0) {
        ::dup2(out[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // Closing the parent's write end beforehand is what lets this read loop see end of file once
    // the child and anything holding its stdout have exited.
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal reports -1 rather than an exit code.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// The driver process with a pipe to its standard input and one from its standard output.
class Driver {
  public:
    // If either pipe cannot be made, the object is left with pid_ and both descriptors at -1, so
    // send fails its assertion and readLine returns nothing.
    Driver(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            // putenv stores pointers into env's strings; this is only done in the child right
            // before exec, where env is still alive.
            for (const auto& e : env)
                ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toDriver_ = in[1];
        fromDriver_ = out[0];
    }
    // Closing the driver's stdin first gives it end of input, which makes it close the module and
    // exit; only if that takes over 5 s is it killed.
    ~Driver() {
        if (toDriver_ >= 0)
            ::close(toDriver_);
        if (pid_ > 0 && !waitExit(5s)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // The read end is closed after the wait so the driver's last writes do not meet a closed
        // pipe.
        if (fromDriver_ >= 0)
            ::close(fromDriver_);
    }
    void send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(toDriver_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The next line the driver prints, waiting at most 10 s.
    std::optional<std::string> readLine() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (true) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fromDriver_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
                return std::nullopt;
            char chunk[1024];
            const ssize_t got = ::read(fromDriver_, chunk, sizeof chunk);
            if (got <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }
    // Checks the child with WNOHANG every 20 ms until the limit; on success it records the status
    // and clears pid_, so the destructor does not wait a second time.
    bool waitExit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                pid_ = -1;
                return true;
            }
            // poll with no descriptors serves only as a 20 ms sleep.
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 20);  // bounded back-off between checks of the child
        }
        return false;
    }
    int exitStatus() const { return exitStatus_; }

  private:
    pid_t pid_ = -1;
    int toDriver_ = -1;
    int fromDriver_ = -1;
    int exitStatus_ = -1;
    std::string buffer_;
};

// Each test gets a fresh temp folder, a network namespace with a veth pair and a tun device, a
// store seeded with a primary service on eth7, and a datagram socket that collects the module's
// reports.
class PluginLoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace";
        if (run({"ip", "-V"}).first != 0)
            GTEST_SKIP() << "needs iproute2";
        // mkdtemp creates the folder with mode 0700; the chmod below widens it to 0755.
        char pattern[] = "/tmp/veltvpn-load-XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::chmod(root_.c_str(), 0755);
        // The process id in the name keeps namespaces of concurrent runs apart.
        ns_ = "veltvpn-test-" + std::to_string(::getpid());
        ASSERT_EQ(run({"ip", "netns", "add", ns_}).first, 0);
        // Set only after the namespace exists, so TearDown deletes only a namespace this test
        // made.
        nsMade_ = true;
        for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
                 {"link", "set", "lo", "up"},
                 {"link", "add", "eth7", "type", "veth", "peer", "name", "eth7p"},
                 {"link", "set", "eth7p", "up"},
                 {"addr", "add", "192.168.77.2/24", "dev", "eth7"},
                 {"link", "set", "eth7", "up"},
                 {"tuntap", "add", "dev", "tunv0", "mode", "tun"},
                 {"addr", "add", "10.99.0.1/32", "dev", "tunv0"}}) {
            std::vector<std::string> command{"ip", "-n", ns_};
            command.insert(command.end(), step.begin(), step.end());
            ASSERT_EQ(run(command).first, 0) << step[0] << " " << step[1];
        }

        // The store lives under root_, the same root passed to the driver as VELT_ROOT.
        plat::DynamicStoreOptions options;
        options.directory = root_ + "/run/velt/scstore";
        store_ = std::make_unique<plat::DynamicStore>("plugin-load-test",
                                                      plat::DynamicStore::Callout{}, options);
        store_->setValue("State:/Network/Global/IPv4",
                         Value(Value::Dict{{"PrimaryService", Value("S1")},
                                           {"PrimaryInterface", Value("eth7")},
                                           {"Router", Value("192.168.77.1")}}));
        store_->setValue("Setup:/Network/Global/IPv4",
                         Value(Value::Dict{{"ServiceOrder", Value(Value::Array{Value("S1")})}}));
        // IPv6 starts as Automatic; the test expects up to switch it to LinkLocal and down to
        // restore it.
        store_->setValue("Setup:/Network/Service/S1/IPv6",
                         Value(Value::Dict{{"ConfigMethod", Value("Automatic")}}));

        socketPath_ = root_ + "/veltd.pluginserver.test";
        reportFd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // address was zero-filled and at most sun_path size minus one bytes are copied, so the
        // path stays NUL-terminated.
        socketPath_.copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(reportFd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }

    // Teardown undoes SetUp in reverse; deleting the namespace also removes its veth pair and tun
    // device.
    void TearDown() override {
        if (reportFd_ >= 0)
            ::close(reportFd_);
        store_.reset();
        if (nsMade_)
            run({"ip", "netns", "del", ns_});
        if (!root_.empty())
            std::filesystem::remove_all(root_);
    }

    void writeLines(const std::string& path, const std::vector<std::string>& lines) {
        std::ofstream out(path);
        for (const auto& line : lines)
            out << line << "\n";
    }

    // Waits up to 5 s for one datagram; the 64 KiB buffer lets a whole report be read before it is
    // parsed as JSON. A timeout or a receive error gives nullopt.
    std::optional<Value> report() {
        pollfd p{reportFd_, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            return std::nullopt;
        std::string buffer(65536, '\0');
        const ssize_t got = ::recv(reportFd_, buffer.data(), buffer.size(), 0);
        if (got < 0)
            return std::nullopt;
        buffer.resize(static_cast<std::size_t>(got));
        return plat::fromJson(buffer);
    }

    // Runs ip inside the test's namespace and returns only its output, ignoring the exit status.
    std::string ip(std::vector<std::string> args) {
        std::vector<std::string> command{"ip", "-n", ns_};
        command.insert(command.end(), args.begin(), args.end());
        return run(command).second;
    }

    std::string root_;
    std::string ns_;
    bool nsMade_ = false;
    std::unique_ptr<plat::DynamicStore> store_;
    std::string socketPath_;
    int reportFd_ = -1;
};

TEST_F(PluginLoadTest, UpConfiguresTheInterfaceRoutesAndStoreAndDownUndoesThem) {
    const std::string argvFile = root_ + "/argv", envFile = root_ + "/envp";
    // Seven lines, the first being the module path, so the report's argv is expected to hold 7
    // strings; 1400 is the MTU the link must show after up.
    writeLines(argvFile, {VELTVPN_MODULE, "tunv0", "1400", "1452", "10.8.0.6", "10.8.0.5", "init"});
    // no_equals_sign has no '=' and is expected to be missing from the report's environment.
    writeLines(envFile, {"velt_plugin_server=" + socketPath_, "ifconfig_local=10.8.0.6",
                         "trusted_ip=203.0.113.7", "route_vpn_gateway=10.8.0.5",
                         "route_net_gateway=192.168.77.1", "route_network_1=172.30.0.0",
                         "route_netmask_1=255.255.0.0", "route_gateway_1=10.8.0.5",
                         "foreign_option_1=dhcp-option DNS 10.8.0.1", "no_equals_sign"});
    // ip netns exec keeps the environment, so the driver and the module it loads inherit VELT_ROOT
    // and VELT_TOOL_IPCONFIG.
    Driver driver({"ip", "netns", "exec", ns_, VELTVPN_DRIVER, VELTVPN_MODULE, argvFile, envFile},
                  {"VELT_ROOT=" + root_, "VELT_TOOL_IPCONFIG=/nonexistent/ipconfig"});
    // The mask is a bit per event type (1 << type): 19 = 1 + 2 + 16, the bits for UP (0), DOWN (1)
    // and TLS_VERIFY (4).
    EXPECT_EQ(driver.readLine(), "open 19");

    driver.send("up");
    ASSERT_EQ(driver.readLine(), "up 0");
    const std::string addresses = ip({"-4", "addr", "show", "dev", "tunv0"});
    EXPECT_NE(addresses.find("inet 10.8.0.6 peer 10.8.0.5/32"), std::string::npos) << addresses;
    EXPECT_EQ(addresses.find("10.99.0.1"), std::string::npos) << "old address not deleted";
    const std::string link = ip({"link", "show", "dev", "tunv0"});
    EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
    EXPECT_NE(link.find(",UP"), std::string::npos) << link;
    const std::string routes = ip({"-4", "route", "show"});
    for (const char* expected :
         {"0.0.0.0/1 via 10.8.0.5", "128.0.0.0/1 via 10.8.0.5", "203.0.113.7 via 192.168.77.1",
          "172.30.0.0/16 via 10.8.0.5", "10.8.0.1 via 10.8.0.5"})
        EXPECT_NE(routes.find(expected), std::string::npos) << expected << "\n" << routes;
    // S1 is the primary service seeded in SetUp, so DNS is written under that service.
    EXPECT_EQ(store_->copyValue("Setup:/Network/Service/S1/DNS"),
              Value(Value::Dict{{"ServerAddresses", Value(Value::Array{Value("10.8.0.1")})}}));
    EXPECT_EQ(store_->copyValue("Setup:/Network/Service/S1/IPv6"),
              Value(Value::Dict{{"ConfigMethod", Value("LinkLocal")}}));
    const auto up = report();
    ASSERT_TRUE(up);
    EXPECT_EQ(up->find("type")->intValue(), 0);
    ASSERT_TRUE(up->find("argv") && up->find("argv")->asArray());
    EXPECT_EQ(up->find("argv")->asArray()->size(), 7u);
    EXPECT_EQ(*up->find("envp")->find("route_net_gateway"), Value("192.168.77.1"));
    EXPECT_EQ(up->find("envp")->find("no_equals_sign"), nullptr);

    // A TLS verify event changes nothing here but still sends a report, with type 4.
    driver.send("tls");
    EXPECT_EQ(driver.readLine(), "tls 0");
    const auto tls = report();
    ASSERT_TRUE(tls);
    EXPECT_EQ(tls->find("type")->intValue(), 4);

    driver.send("down");
    ASSERT_EQ(driver.readLine(), "down 0");
    const std::string after = ip({"-4", "route", "show"});
    for (const char* gone :
         {"0.0.0.0/1", "128.0.0.0/1", "203.0.113.7", "172.30.0.0/16", "10.8.0.1 via"})
        EXPECT_EQ(after.find(gone), std::string::npos) << gone << "\n" << after;
    EXPECT_FALSE(store_->copyValue("Setup:/Network/Service/S1/DNS"));
    EXPECT_EQ(store_->copyValue("Setup:/Network/Service/S1/IPv6"),
              Value(Value::Dict{{"ConfigMethod", Value("Automatic")}}));
    const auto down = report();
    ASSERT_TRUE(down);
    EXPECT_EQ(down->find("type")->intValue(), 1);

    // Event 2 is not in the mask, and the module answers it with 1.
    driver.send("event 2");
    EXPECT_EQ(driver.readLine(), "event 2 1");
    driver.send("close");
    EXPECT_EQ(driver.readLine(), "closed");
    EXPECT_TRUE(driver.waitExit(5s));
    EXPECT_EQ(driver.exitStatus(), 0);
}

}  // namespace
