// veltd's anchor download against a loopback HTTPS service, through the build's velt-anchorfetch.
// The service stand-in runs in a process of its own, so that this process shows whether the HTTP
// library was ever loaded here.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_test_support.h"
#include "fixture/service_server.h"
#include "plat/run_loop.h"
#include "testsupport/process_maps.h"
#include "testsupport/test_name.h"
#include "veltd/StandardCollaborators.h"

namespace {

using daemon_test::runUntil;
using namespace std::chrono_literals;

const std::string kAnchor = "anchor-bytes\x01\x02";
// ANCHORFETCH_PATH is set by the build and names the tool that the real service runs for each
// download.
const std::string kTool = ANCHORFETCH_PATH;

// The service stand-in in a forked process: answers the anchor of "net-1" with 200 and kAnchor,
// anything else with 404. It ends (cleaning up its files) when this object is destroyed.
class ServiceProcess {
  public:
    // Two pipes are made. `up` carries the server's root URL and CA file path from child to
    // parent, each ended by a newline. `control` is held open by the parent, and its closing tells
    // the child to end. If fork fails, pid_ stays -1, the read below sees end of file at once and
    // rootURL_ stays empty, which SetUp then reports.
    ServiceProcess() {
        int up[2];
        int control[2];
        if (::pipe(up) != 0 || ::pipe(control) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(control[1]);
            {
                // The server lives in this inner scope so it is destroyed, and its files removed,
                // before _exit. _exit skips the atexit handlers and stdio buffers copied from the
                // parent by fork.
                fixture::ServiceServer server;
                server.respond("GET", "/api/client/networks/net-1/anchor.cer", 200, kAnchor,
                               "application/pkix-cert");
                const std::string hello = server.rootURL() + "\n" + server.caFile() + "\n";
                (void)!::write(up[1], hello.data(), hello.size());
                ::close(up[1]);
                char byte;
                // This blocks until the parent closes control_ in the destructor, when read
                // returns 0.
                while (::read(control[0], &byte, 1) > 0) {
                }
            }
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(control[0]);
        control_ = control[1];
        std::string text;
        char buffer[512];
        ssize_t n;
        // Reading runs to end of file, which comes once the child closes its end after writing.
        // The parent closed its own copy of up[1] above, or read would never see end of file.
        while ((n = ::read(up[0], buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
        ::close(up[0]);
        const auto newline = text.find('\n');
        if (newline != std::string::npos && text.size() > newline + 1) {
            rootURL_ = text.substr(0, newline);
            // This drops the trailing newline. For "r\nc\n", newline is 1 and the length is 4 - 1
            // - 2 = 1, giving "c".
            caFile_ = text.substr(newline + 1, text.size() - newline - 2);
        }
    }
    // Closing control_ first lets the child leave its read loop. waitpid then reaps it, so the
    // next test's children() does not see it as a zombie.
    ~ServiceProcess() {
        if (control_ >= 0) {
            ::close(control_);
        }
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    const std::string& rootURL() const { return rootURL_; }
    const std::string& caFile() const { return caFile_; }

  private:
    pid_t pid_ = -1;
    int control_ = -1;
    std::string rootURL_;
    std::string caFile_;
};

// Child processes of this process, zombies included.
std::set<pid_t> children() {
    std::set<pid_t> result;
    // Each thread has its own children file here, listing the processes it forked. Reading every
    // thread's file gathers children forked from any thread, and a process stays listed until it
    // is reaped.
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return result;
    }
    while (dirent* entry = ::readdir(tasks)) {
        // This skips "." and "..".
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/children");
        pid_t pid;
        while (in >> pid) {
            result.insert(pid);
        }
    }
    ::closedir(tasks);
    return result;
}

// The completion fills this in. It is held by shared_ptr so the completion can still write to it
// after fetch has returned.
struct Answer {
    bool done = false;
    bool onMainThread = false;
    std::int64_t status = -1;
    std::vector<std::uint8_t> body;
};

class AnchorServiceTest : public testing::Test {
  protected:
    void SetUp() override {
        // An empty root URL means the forked server never reported in, and every test needs it.
        ASSERT_FALSE(service_.rootURL().empty()) << "the service stand-in did not start";
        ::setenv("VELT_SERVICE_ROOT", service_.rootURL().c_str(), 1);
        ::setenv("VELT_CA_FILE", service_.caFile().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("VELT_SERVICE_ROOT");
        ::unsetenv("VELT_CA_FILE");
    }

    // This records that the completion ran and whether it ran on the main loop's thread. The
    // caller must keep turning loop_ until done is set.
    std::shared_ptr<Answer> fetch(velt::AnchorService& anchors, const std::string& networkID) {
        auto answer = std::make_shared<Answer>();
        anchors.fetchAnchor(networkID, [answer](std::int64_t status, std::vector<std::uint8_t> b) {
            answer->done = true;
            answer->onMainThread = plat::RunLoop::main().isCurrent();
            answer->status = status;
            answer->body = std::move(b);
        });
        return answer;
    }

    ServiceProcess service_;
    plat::RunLoop& loop_ = plat::RunLoop::main();
};

TEST_F(AnchorServiceTest, TheAnchorIsDownloadedByTheToolThatIsReapedAndTheLibraryNeverLoadsHere) {
    auto anchors = velt::makeServiceAnchorService(kTool);
    auto answer = fetch(*anchors, "net-1");
    // The tool runs while this loop goes on serving.
    EXPECT_EQ(children().size(), 2u);
    // The completion is not called synchronously; it only arrives while the loop is served.
    EXPECT_FALSE(answer->done);
    ASSERT_TRUE(runUntil(
        loop_, [&] { return answer->done; }, 30s));
    EXPECT_TRUE(answer->onMainThread);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(std::string(answer->body.begin(), answer->body.end()), kAnchor);
    // The download went through the tool, so the HTTP library is not mapped into this process.
    EXPECT_FALSE(testsupport::isMapped("/libcurl.so"));
    // Only the service stand-in is left: the download's child was reaped.
    EXPECT_EQ(children(), std::set<pid_t>{service_.pid()});
}

TEST_F(AnchorServiceTest, AnotherStatusArrivesWithItsBody) {
    auto anchors = velt::makeServiceAnchorService(kTool);
    auto answer = fetch(*anchors, "net-2");
    ASSERT_TRUE(runUntil(
        loop_, [&] { return answer->done; }, 30s));
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(children(), std::set<pid_t>{service_.pid()});
}

TEST_F(AnchorServiceTest, AnUnreachableServiceCompletesWithStatusZeroAndNoBody) {
    ::setenv("VELT_SERVICE_ROOT", "https://127.0.0.1:1/", 1);
    auto anchors = velt::makeServiceAnchorService(kTool);
    auto answer = fetch(*anchors, "net-1");
    ASSERT_TRUE(runUntil(
        loop_, [&] { return answer->done; }, 30s));
    EXPECT_EQ(answer->status, 0);
    EXPECT_TRUE(answer->body.empty());
    EXPECT_EQ(children(), std::set<pid_t>{service_.pid()});
}

TEST_F(AnchorServiceTest, DestroyingTheServiceEndsARunningDownloadWithoutItsCompletion) {
    // A server that accepts connections (in the kernel) and never answers: the download hangs.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // Value-initialization leaves the port at zero, so bind picks a free port, and getsockname
    // reads the chosen one back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    // The kernel completes connections into the backlog without accept, so the tool connects but
    // its TLS handshake never gets a reply.
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::setenv("VELT_SERVICE_ROOT",
             ("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/").c_str(), 1);

    auto anchors = velt::makeServiceAnchorService(kTool);
    auto answer = fetch(*anchors, "net-1");
    ASSERT_EQ(children().size(), 2u);
    // Served for a moment: the hanging download does not complete.
    runUntil(
        loop_, [&] { return answer->done; }, 300ms);
    EXPECT_FALSE(answer->done);
    // Destroying the service must end and reap the tool at once, with no further loop turns.
    anchors.reset();
    EXPECT_EQ(children(), std::set<pid_t>{service_.pid()});
    // A second spell of serving shows that no completion was posted late.
    runUntil(
        loop_, [&] { return answer->done; }, 300ms);
    EXPECT_FALSE(answer->done);
    ::close(listener);
}

// Whatever the number of threads, the download has the one path through the tool.
TEST_F(AnchorServiceTest, WithAnotherThreadRunningTheDownloadStillRunsInTheTool) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    // This thread stays parked until released, so the process has more than one thread while the
    // download runs.
    std::thread other([&] {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
    });
    auto anchors = velt::makeServiceAnchorService(kTool);
    auto answer = fetch(*anchors, "net-1");
    const auto childrenWhileRunning = children();
    const bool done = runUntil(
        loop_, [&] { return answer->done; }, 30s);
    {
        // The thread is released before the ASSERT below, so it is joined even when the download
        // timed out. A joinable std::thread destroyed on an early return would call
        // std::terminate.
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    other.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(std::string(answer->body.begin(), answer->body.end()), kAnchor);
    EXPECT_EQ(childrenWhileRunning.size(), 2u);
    EXPECT_FALSE(testsupport::isMapped("/libcurl.so"));
}

// The tool's answer is its status line and then the body as it came (newlines included); a tool
// that gives no proper answer fails the download (status 0, no body) within the time limit. Every
// tool is reaped.
struct ToolCase {
    const char* name;
    std::string script;  // the tool's shell script; empty: no tool at all
    // This is the status the completion must report.
    std::int64_t status;
    std::string body;
};

class AnchorTool : public AnchorServiceTest, public testing::WithParamInterface<ToolCase> {};

TEST_P(AnchorTool, OnlyAProperAnswerCounts) {
    const auto& c = GetParam();
    // This removes the temporary folder on any exit from the test, a failed ASSERT included.
    struct Folder {
        std::string path;
        ~Folder() { std::filesystem::remove_all(path); }
    };
    // mkdtemp replaces the X's in place, so pattern then holds the new folder's path.
    char pattern[] = "/tmp/quillon-anchorfetch-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const Folder folder{pattern};
    const std::string tool = folder.path + "/tool";
    // With an empty script the tool file is never made, so the service is given a path to nothing.
    if (!c.script.empty()) {
        std::ofstream(tool) << "#!/bin/sh\n" << c.script << "\n";
        // owner_all replaces the file's permissions with read, write and execute for its owner.
        std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    }
    // The limit is 500 ms. The "never finishes" case sleeps 30 s, so only this limit can end it
    // within the 10 s wait.
    auto anchors = velt::makeServiceAnchorService(tool, 500ms);
    auto answer = fetch(*anchors, "net-1");
    ASSERT_TRUE(runUntil(
        loop_, [&] { return answer->done; }, 10s));
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(std::string(answer->body.begin(), answer->body.end()), c.body);
    // Every case, the one ended by the limit included, must leave the tool reaped.
    EXPECT_EQ(children(), std::set<pid_t>{service_.pid()});
}

// printf expands the escaped \n, so the first case gives status 200 and the body "anc\nhor" with
// its inner newline kept. The name generator turns each case's description into a test name.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnchorTool,
    testing::Values(
        ToolCase{"a proper answer", "printf '200\\nanc\\nhor'", 200, "anc\nhor"},
        ToolCase{"missing", "", 0, ""},
        ToolCase{"exits with an error after an answer", "printf '200\\nanchor'; exit 1", 0, ""},
        ToolCase{"killed by a signal", "printf '200\\nanchor'; kill -9 $$", 0, ""},
        ToolCase{"no status line", "printf 'anchor'", 0, ""},
        ToolCase{"a status that is not one", "printf '2x0\\nanchor'", 0, ""},
        ToolCase{"says nothing", "exit 0", 0, ""},
        ToolCase{"too long an answer", "printf '200\\n'; head -c 5000000 /dev/zero", 0, ""},
        ToolCase{"never finishes", "exec sleep 30", 0, ""}),
    [](const auto& info) { return testsupport::testName(info.param.name); });

}  // namespace
