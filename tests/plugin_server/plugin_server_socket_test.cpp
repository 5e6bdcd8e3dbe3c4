// The server on a real Unix datagram socket. Needs root: reports are read only from uid 0.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "plat/run_loop.h"
#include "plat/system_log.h"
#include "plugin_server_test_support.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"
#include "velt/Logger.h"
#include "veltd/DatagramPluginServer.h"

namespace {

using testsupport::runUntil;

using namespace std::chrono_literals;

// Sent as the uid reports are refused from; every report root sends must still arrive.
constexpr uid_t kNobody = 65534;

// These tests skip unless run as root, since the server reads reports only from uid 0 and
// sendAsUser must switch users.
class PluginServerSocketTest : public testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root";
        }
        logger_ = std::make_unique<velt::Logger>("com.orvale.velt.test", (dir_ / "t.log").string());
        delegate_ = std::make_shared<RecordingPluginDelegate>();
    }
    void TearDown() override {
        server_.reset();
        logger_.reset();
    }

    // The new server is built before server_ lets go of the old one, so a test that needs the old
    // socket released first resets server_ itself.
    velt::DatagramPluginServer& make(const std::filesystem::path& folder) {
        velt::DatagramPluginServer::Options options;
        options.folder = folder.string();
        options.logger = logger_.get();
        server_ = std::make_unique<velt::DatagramPluginServer>(options);
        server_->setDelegate(delegate_);
        return *server_;
    }

    // path, with its NUL, must fit in sun_path.
    static sockaddr_un address(const std::string& path) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        return a;
    }
    // Sends one datagram as this process (root).
    static bool send(const std::string& path, const std::string& bytes) {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int size = 65536;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        auto a = address(path);
        const bool ok =
            ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a),
                     sizeof a) == static_cast<ssize_t>(bytes.size());
        ::close(fd);
        return ok;
    }
    // Sends one datagram from a child that connects as root and then becomes `uid`, so the
    // credentials the datagram carries are that user's.
    static bool sendAsUser(const std::string& path, const std::string& bytes, uid_t uid) {
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
            auto a = address(path);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
                ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
                ::send(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }
    bool logged(const std::string& text) const { return log_.logged(text); }

    testsupport::TempDir tmp_{"q-pss", 0755};
    std::filesystem::path dir_ = tmp_.path();
    testsupport::ScopedLogCapture log_{/*debugEnabled=*/true};
    std::shared_ptr<plat::CaptureSink> capture_ = log_.shared();
    std::unique_ptr<velt::Logger> logger_;
    std::shared_ptr<RecordingPluginDelegate> delegate_;
    std::unique_ptr<velt::DatagramPluginServer> server_;
};

// The socket sits directly in the folder and is named with the fixed prefix plus six characters;
// folder and socket are both 0700.
TEST_F(PluginServerSocketTest, BindsAPrivateSocketInAPrivateFolderAndDeliversRootReports) {
    const auto folder = dir_ / "veltd";
    auto& server = make(folder);
    ASSERT_TRUE(server.socketPath());
    const std::string path = *server.socketPath();
    EXPECT_EQ(std::filesystem::path(path).parent_path(), folder);
    const std::string name = std::filesystem::path(path).filename();
    EXPECT_EQ(name.rfind("veltd.pluginserver.", 0), 0u);
    EXPECT_EQ(name.size(), std::string("veltd.pluginserver.").size() + 6);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(logged("PluginServer: Listening at " + path));

    // The two reports are expected in the order sent: an up, then a down.
    ASSERT_TRUE(send(path, R"({"type":0,"argv":["a"],"envp":{"route_net_gateway":"10.0.0.1"}})"));
    ASSERT_TRUE(send(path, R"({"type":1,"argv":[],"envp":{}})"));
    ASSERT_TRUE(runUntil([&] { return delegate_->calls.size() == 2; }));
    EXPECT_TRUE(delegate_->calls[0].up);
    EXPECT_EQ(delegate_->calls[0].environment.at("route_net_gateway"), "10.0.0.1");
    EXPECT_FALSE(delegate_->calls[1].up);

    // The next veltd binds the same name, so an OpenVPN that outlived the first reports to it;
    // socket files of earlier runs are gone.
    const auto stale = folder / "veltd.pluginserver.Ab3xYz";
    {
        // Binding and closing leaves a socket file on disk with nobody reading it, like one from
        // an earlier run.
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    // Releasing the first server before making the next lets the next one bind the same name.
    server_.reset();
    auto& next = make(folder);
    ASSERT_TRUE(next.socketPath());
    EXPECT_EQ(*next.socketPath(), path);
    EXPECT_FALSE(std::filesystem::exists(stale));
    ASSERT_TRUE(send(path, R"({"type":1,"argv":[],"envp":{}})"));
    ASSERT_TRUE(runUntil([&] { return delegate_->calls.size() == 3; }));
}

// With the folder at 0755 and the socket at 0777, the file system does not stop the sender, so
// only the uid check can refuse the report.
TEST_F(PluginServerSocketTest, AReportFromAnotherUserIsRefused) {
    // The folder must be enterable for the sender's connect; the uid check alone must refuse it.
    auto& server = make(dir_ / "open");
    ASSERT_TRUE(server.socketPath());
    ::chmod((dir_ / "open").c_str(), 0755);
    ::chmod(server.socketPath()->c_str(), 0777);
    ASSERT_TRUE(sendAsUser(*server.socketPath(), R"({"type":0,"argv":[],"envp":{}})", kNobody));
    // A refused report raises droppedCount and does not reach the delegate.
    ASSERT_TRUE(runUntil([&] { return server.droppedCount() == 1; }));
    EXPECT_TRUE(logged("PluginServer: dropping a report from uid 65534"));
    // The report from root behind it still arrives.
    ASSERT_TRUE(send(*server.socketPath(), R"({"type":1})"));
    ASSERT_TRUE(runUntil([&] { return delegate_->calls.size() == 1; }));
    EXPECT_FALSE(delegate_->calls[0].up);
    EXPECT_EQ(server.droppedCount(), 1u);
}

// The padding alone is kMaxDatagramSize bytes, so the report exceeds the limit by its JSON
// framing; the log line expected below puts that limit at 8192 bytes.
TEST_F(PluginServerSocketTest, AnOversizedReportIsDroppedAndTheNextOneRead) {
    auto& server = make(dir_ / "veltd");
    ASSERT_TRUE(server.socketPath());
    // A valid report, padded past the limit.
    std::string big = R"({"type":0,"argv":[],"envp":{"pad":")";
    big += std::string(velt::DatagramPluginServer::kMaxDatagramSize, 'x');
    big += "\"}}";
    ASSERT_TRUE(send(*server.socketPath(), big));
    ASSERT_TRUE(send(*server.socketPath(), R"({"type":1})"));
    ASSERT_TRUE(runUntil([&] { return delegate_->calls.size() == 1; }));
    EXPECT_FALSE(delegate_->calls[0].up);
    // Only the oversized report is dropped; the down after it is read and delivered.
    EXPECT_EQ(server.droppedCount(), 1u);
    EXPECT_TRUE(logged("PluginServer: dropping a report larger than 8192 bytes"));
}

// When the folder belongs to another user, the server publishes no socket path, logs the error and
// creates nothing in it.
TEST_F(PluginServerSocketTest, AFolderOwnedBySomeoneElseIsRefused) {
    const auto folder = dir_ / "foreign";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    auto& server = make(folder);
    EXPECT_FALSE(server.socketPath());
    EXPECT_TRUE(logged("PluginServer: Error creating socket"));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

}  // namespace
