// The management server on its real listening socket. The test plays OpenVPN: a client socket that
// writes the bytes OpenVPN would, in chunks that each arrive in a read of their own. Needs root,
// as only a root peer is served.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/OpenVPNManager.h"
#include "plat/run_loop.h"
#include "plat/unique_fd.h"
#include "testsupport/log_capture.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"
#include "velt/VeltErrors.h"

namespace {

using namespace std::chrono_literals;
using testsupport::runUntil;
using velt::OpenVPNManager;
using velt::OpenVPNStateCommand;

// Any user id other than 0 serves here: it is the effective id of forked children that must be
// turned away and the owner of folders planted by another user.
constexpr uid_t kNobody = 65534;
// The first line OpenVPN sends on a management connection; the tests expect it to be logged as an
// ignored message and to report no status.
const std::string kGreeting =
    ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n";
// The answer to "state on"; connectOpenVPN sends it in the same chunk as the greeting so that both
// arrive in a single read.
const std::string kStateOnAnswer = "SUCCESS: real-time state notification set to ON\r\n";

// Tests inspect these fields after running the loop; credential requests are only counted, while
// statuses and errors are kept in the order they arrived.
class RecordingDelegate : public velt::OpenVPNManagerDelegate {
  public:
    void vpnManagerDidChangeStatusTo(OpenVPNManager&, velt::ConnectionStatus status) override {
        statuses.push_back(status);
    }
    void vpnManagerRequiresUsernamePassword(OpenVPNManager&) override { ++credentialRequests; }
    void vpnManagerDidReceiveError(OpenVPNManager&, const plat::Error& error) override {
        errors.push_back(error);
    }
    std::vector<velt::ConnectionStatus> statuses;
    int credentialRequests = 0;
    std::vector<plat::Error> errors;
};

// An empty fd is returned when connect fails, for example when the folder denies access or nobody
// listens, and tests read that as "could not reach the socket".
plat::UniqueFd connectTo(const std::string& path) {
    plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path is cut to fit sun_path with room left for the terminating zero, which the
    // zero-initialised address supplies.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    return fd;
}

// OpenVPN's end of the management connection.
class FakeOpenVPN {
  public:
    // Connects at construction; connected() reports whether that worked, since a failed connect
    // leaves fd_ empty.
    explicit FakeOpenVPN(const std::string& path) : fd_(connectTo(path)) {}
    // The writer thread sends on fd_, so it is joined before fd_ closes; members are destroyed
    // only after this body runs.
    ~FakeOpenVPN() { finish(); }
    bool connected() const { return static_cast<bool>(fd_); }

    // MSG_NOSIGNAL makes writing to a closed peer fail instead of raising SIGPIPE; the assertion
    // also fails if not every byte went out in one call.
    void write(const std::string& bytes) const {
        ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Writes each chunk once the manager has read everything before it, so each one arrives in
    // a read of its own, from another thread (the manager may be waiting in a nested run).
    void writeChunksInTurn(std::vector<std::string> chunks) {
        // Only one writer may run at a time: assigning to a joinable std::thread terminates the
        // program, so finish must be called before the next writeChunksInTurn.
        writer_ = std::thread([this, chunks = std::move(chunks)] {
            for (const auto& chunk : chunks) {
                // The first chunk passes at once, as nothing is queued yet, so it may arrive
                // before the manager has sent its command. If the queue never drains within 5
                // seconds, or the queue size cannot be read (-1), the remaining chunks are never
                // sent.
                if (!testsupport::waitFor([&] { return unread() == 0; }, 5s, 1ms)) {
                    return;
                }
                ::send(fd_.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
            }
        });
    }
    // Safe to call repeatedly: once joined, the thread is no longer joinable.
    void finish() {
        if (writer_.joinable()) {
            writer_.join();
        }
    }
    // What the manager sent so far (waits up to `limit` for the first byte).
    std::string received(std::chrono::milliseconds limit = 2s) const {
        std::string text;
        pollfd p{fd_.get(), POLLIN, 0};
        // The full limit applies only to the first poll; after that each further poll waits 50 ms,
        // so the text is complete once the manager stays quiet for 50 ms.
        int wait = static_cast<int>(limit.count());
        char buffer[4096];
        while (::poll(&p, 1, wait) > 0) {
            const auto n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            // End of input or an error ends the collection with whatever arrived so far.
            if (n <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
            wait = 50;
        }
        return text;
    }
    // True once the manager closed its end.
    bool closedByPeer(std::chrono::milliseconds limit = 2s) const {
        // A readable socket whose non-blocking recv returns 0 was closed in order; pending data
        // makes recv return 1, so this answers false. Tests pass 0ms inside runUntil so that each
        // check does not block the loop.
        pollfd p{fd_.get(), POLLIN, 0};
        char c;
        return ::poll(&p, 1, static_cast<int>(limit.count())) > 0 &&
               ::recv(fd_.get(), &c, 1, MSG_DONTWAIT) == 0;
    }
    // Resetting closes our end, which the manager sees as end of input.
    void close() { fd_.reset(); }

  private:
    // Bytes written and not yet read by the manager.
    int unread() const {
        int pending = 0;
        // SIOCOUTQ gives the bytes still queued on this socket; -1 marks a failed ioctl, which
        // writeChunksInTurn treats as never drained.
        return ::ioctl(fd_.get(), SIOCOUTQ, &pending) == 0 ? pending : -1;
    }
    plat::UniqueFd fd_;
    std::thread writer_;
};

// Members are built in declaration order, so the temporary folder and both variables are set
// before SetUp makes the manager; in reverse order, the manager is destroyed before the variables
// are restored and the folder is removed.
class OpenVPNManagerTest : public testing::Test {
  protected:
    void SetUp() override {
        // Every fake peer runs as this process, and only a root peer is served, so without root no
        // test here could connect.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: only a root peer is served";
        }
        manager_ = std::make_unique<OpenVPNManager>(loop_);
        delegate_ = std::make_shared<RecordingDelegate>();
        manager_->setDelegate(delegate_);
        manager_->initManagementServer();
        // A missing path means the server failed to start, and every test in this fixture needs
        // the socket.
        ASSERT_TRUE(manager_->managementSocketPath());
    }

    // Connects a fake OpenVPN that greets and acknowledges "state on" in one read, then answers
    // the state query with `stateAnswer` (no state yet by default).
    std::unique_ptr<FakeOpenVPN> connectOpenVPN(const std::string& stateAnswer = "END\r\n") {
        auto peer = std::make_unique<FakeOpenVPN>(*manager_->managementSocketPath());
        EXPECT_TRUE(peer->connected());
        // The state answer is the second chunk, written only once the first chunk was read, so the
        // manager must already be waiting for it.
        peer->writeChunksInTurn({kGreeting + kStateOnAnswer, stateAnswer});
        EXPECT_TRUE(runUntil(loop_, [&] { return manager_->isConnected(); }));
        peer->finish();
        // Exactly these bytes show that the manager sent "state on" first, then one state query,
        // and nothing else.
        EXPECT_EQ(peer->received(), "state on\nstate 1\n");
        // A wait that ran out would still leave the connection installed, so this log check is
        // what shows each answer arrived in time.
        EXPECT_FALSE(log_.logged("Gave up waiting for command"));
        return peer;
    }
    // Serves the default mode until nothing is left to do.
    void settle() {
        // Tests call this before checking delegate results, which can be delivered through the
        // loop after the call that caused them.
        while (loop_.runOnce(plat::kDefaultRunLoopMode, 50ms)) {
        }
    }

    testsupport::TempDir folder_{"quillon-mgmt"};
    testsupport::ScopedEnv runtime_{"XDG_RUNTIME_DIR", folder_.path()};
    testsupport::ScopedEnv data_{"XDG_DATA_HOME", folder_ / "data"};
    testsupport::ScopedLogCapture log_{true, true};
    plat::RunLoop& loop_ = plat::RunLoop::current();
    std::shared_ptr<RecordingDelegate> delegate_;
    std::unique_ptr<OpenVPNManager> manager_;
};

TEST_F(OpenVPNManagerTest, ListensInThePrivateFolderWithMode0600AndCleansUp) {
    // The socket name is "velt.management." followed by this process's id, directly inside
    // XDG_RUNTIME_DIR.
    const std::string path = folder_ / ("velt.management." + std::to_string(::getpid()));
    EXPECT_EQ(*manager_->managementSocketPath(), path);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(log_.logged("Management server running at " + path));

    // A stale file at the path (a killed run's socket) is replaced at the next start.
    manager_->resetManagementServer();
    // The pid is unchanged, so the new server binds the very same path and the file is there
    // again.
    EXPECT_TRUE(std::filesystem::exists(path));
    manager_->termManagementServer();
    // termManagementServer both clears the path and removes the socket file.
    EXPECT_FALSE(manager_->managementSocketPath());
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(OpenVPNManagerTest, GreetingAndAnswerInOneReadConnectAndTheGreetingIsIgnored) {
    auto peer = connectOpenVPN();
    EXPECT_TRUE(log_.logged("Installing new management connection"));
    settle();
    // The greeting is logged without its leading ">".
    EXPECT_TRUE(
        log_.logged("Ignored message: INFO:OpenVPN Management Interface Version 5 -- type 'help' "
                    "for more info"));
    // The default state answer "END" carries no state, so the delegate hears nothing.
    EXPECT_TRUE(delegate_->statuses.empty());
}

// OpenVPN goes on without waiting for the manager, so it may be past some states, CONNECTED
// among them, when reports are switched on. Its current state counts, in order with the lines
// that come before and after it.
TEST_F(OpenVPNManagerTest, TheStateReachedBeforeReportsWereOnIsReportedInOrder) {
    using velt::ConnectionCodes;
    struct Case {
        const char* name;
        std::string stateAnswer;
        std::vector<velt::ConnectionStatus> statuses;
    };
    // In the second case ASSIGN_IP arrives before the answer, ADD_ROUTES is the answer line and
    // CONNECTED follows END in the same read; both earlier lines are expected to give
    // kGettingConfiguration.
    const std::vector<Case> cases = {
        {"connected before state on",
         "1700000000,CONNECTED,SUCCESS,10.8.0.2,198.18.0.1,1194,,\r\nEND\r\n",
         {ConnectionCodes::kConnected}},
        {"lines before and after the answer in one read",
         ">STATE:1700000000,ASSIGN_IP,,10.8.0.2,,,,\r\n"
         "1700000001,ADD_ROUTES,,10.8.0.2,,,,\r\nEND\r\n"
         ">STATE:1700000002,CONNECTED,SUCCESS,10.8.0.2,198.18.0.1,1194,,\r\n",
         {ConnectionCodes::kGettingConfiguration, ConnectionCodes::kGettingConfiguration,
          ConnectionCodes::kConnected}},
        {"no state yet", "END\r\n", {}},
        {"an error answer", "ERROR: no state\r\n", {}},
    };
    // Each case needs a fresh connection: the previous one is ended and settled, then the delegate
    // and log are cleared so neither its kOff nor its log lines count here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate_->statuses.clear();
        log_.sink().clear();
        auto peer = connectOpenVPN(c.stateAnswer);
        settle();
        // Even an ERROR answer to the state query leaves the connection up, unlike an ERROR answer
        // to "state on".
        EXPECT_TRUE(manager_->isConnected());
        EXPECT_EQ(delegate_->statuses, c.statuses);
        manager_->termConnection();
        settle();
    }
}

TEST_F(OpenVPNManagerTest, AnErrorAnswerToStateOnClosesTheConnection) {
    FakeOpenVPN peer(*manager_->managementSocketPath());
    peer.write(kGreeting + "ERROR: unknown command, enter 'help' for more options\r\n");
    // 0ms keeps each check from blocking, so the loop can process the error and close the
    // connection between checks.
    EXPECT_TRUE(runUntil(loop_, [&] { return peer.closedByPeer(0ms); }));
    EXPECT_FALSE(manager_->isConnected());
    EXPECT_TRUE(
        log_.logged("Command failed: state on: unknown command, enter 'help' for more options"));
    // The kOff report is delivered through the loop, so it is only checked after settling.
    settle();
    // The close comes after the greeting that arrived before it.
    EXPECT_EQ(delegate_->statuses,
              std::vector<velt::ConnectionStatus>{velt::ConnectionCodes::kOff});
}

// One stream of an answer with real-time lines inside it: CR/LF runs of every kind, a UTF-8
// character in an answer line and one in a real-time line. Each chunking must give the same result.
TEST_F(OpenVPNManagerTest, AnswerWithRealTimeLinesInsideInAnyChunking) {
    auto peer = connectOpenVPN();
    settle();
    // Line ends vary: CR LF, LF CR LF, a lone CR after the log line and LF LF after the last state
    // line; the answer line sits between two real-time lines.
    const std::string stream =
        ">STATE:1700000000,ASSIGN_IP,,10.8.0.2,,,,\r\n"
        "1700000001,CONNECTED,Gr\xC3\xBC\xC3\x9F"
        "e,10.8.0.2,198.18.0.1,1194,,\n\r\n"
        ">LOG:1700000001,I,Z\xC3\xBCrich \xE2\x82\xAC\r"
        ">STATE:1700000002,CONNECTED,SUCCESS,10.8.0.2,198.18.0.1,1194,,\n\n"
        "END\r\n";
    // Offsets must rise; each chunk runs from the previous cut to the next and the last takes the
    // rest, so cuts {3, 7} give the bytes [0,3), [3,7) and [7,end).
    const auto cut = [&](std::vector<std::size_t> at) {
        std::vector<std::string> chunks;
        std::size_t from = 0;
        for (auto to : at) {
            chunks.push_back(stream.substr(from, to - from));
            from = to;
        }
        chunks.push_back(stream.substr(from));
        return chunks;
    };
    // Offset into the first occurrence of text, so a cut can fall one byte into the two-byte
    // sequences or two bytes into the three-byte one.
    const auto inside = [&](const std::string& text, std::size_t offset) {
        return stream.find(text) + offset;
    };
    // Cuts at 1 through size-1 make every byte a chunk of its own.
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < stream.size(); ++i) {
        everyByte.push_back(i);
    }
    const std::vector<std::pair<std::string, std::vector<std::string>>> chunkings = {
        {"one chunk", {stream}},
        {"inside UTF-8", cut({inside("\xC3\xBC\xC3\x9F", 1), inside("\xE2\x82\xAC", 2)})},
        {"between CR and LF", cut({inside("\r\n", 1), inside(",,\n\r\n", 3)})},
        {"every byte", cut(everyByte)},
    };
    for (const auto& [name, chunks] : chunkings) {
        SCOPED_TRACE(name);
        // The same connection serves all chunkings, so the results of the previous one are cleared
        // first.
        delegate_->statuses.clear();
        log_.sink().clear();
        // The writer has to start before sendCommand, which blocks in a nested run until the
        // answer is complete; the first chunk may arrive before "state 1" is sent.
        peer->writeChunksInTurn(chunks);
        auto command = OpenVPNStateCommand::getStateCommand(1);
        // Everything is sent only now, so the writer has finished and received() sees just this
        // one query.
        EXPECT_TRUE(manager_->sendCommand(*command));
        peer->finish();
        EXPECT_EQ(peer->received(), "state 1\n");
        // Real-time lines wait for the answer: none reached the delegate during the wait.
        EXPECT_TRUE(delegate_->statuses.empty());
        ASSERT_TRUE(command->currentState());
        // The CONNECTED line inside the answer fills only the command's state; the delegate gets
        // CONNECTED from the real-time line after END.
        EXPECT_EQ(command->currentState()->label, "CONNECTED");
        EXPECT_EQ(command->currentState()->message,
                  "Gr\xC3\xBC\xC3\x9F"
                  "e");
        settle();
        EXPECT_EQ(delegate_->statuses,
                  (std::vector<velt::ConnectionStatus>{velt::ConnectionCodes::kGettingConfiguration,
                                                       velt::ConnectionCodes::kConnected}));
        // The log line ended with a lone CR, yet it is logged whole, its multibyte characters
        // intact.
        EXPECT_TRUE(log_.logged("Ignored message: LOG:1700000001,I,Z\xC3\xBCrich \xE2\x82\xAC"));
    }
}

TEST_F(OpenVPNManagerTest, ErrorAnswerGivesNoStateAndAMissingAnswerIsGivenUpAfterOneWait) {
    auto peer = connectOpenVPN();
    auto failed = OpenVPNStateCommand::getStateCommand(1);
    // The answer is written before the command, so it is already waiting in the socket when
    // sendCommand reads.
    peer->write("ERROR: no state\r\n");
    EXPECT_TRUE(manager_->sendCommand(*failed));
    // sendCommand reports a completed exchange; success() carries whether the answer was an error.
    EXPECT_FALSE(failed->success());
    EXPECT_FALSE(failed->currentState());
    EXPECT_TRUE(log_.logged("Command failed: state 1: no state"));

    // Nothing of the default mode runs during the wait.
    bool defaultModeRan = false;
    // A task due at once in the default mode; if the wait ran that mode, it would set the flag.
    auto perform = loop_.performAfter(0s, [&] { defaultModeRan = true; });
    auto unanswered = OpenVPNStateCommand::getStateCommand(1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(manager_->sendCommand(*unanswered));
    // No answer comes, so sendCommand returns false only after its wait of about a second, which
    // the 900 ms lower bound checks.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    EXPECT_FALSE(defaultModeRan);
    EXPECT_TRUE(log_.logged("Gave up waiting for command: state 1"));
    // A missing answer is given up on without closing the connection.
    EXPECT_TRUE(manager_->isConnected());
}

TEST_F(OpenVPNManagerTest, EndOfInputReportsOffOnceAfterTheLinesBeforeIt) {
    auto peer = connectOpenVPN();
    // The state line is written before the close, so kConnected has to be reported before kOff.
    peer->write(">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.2,198.18.0.1,1194,,\r\n");
    peer->close();
    EXPECT_TRUE(runUntil(loop_, [&] { return !manager_->isConnected(); }));
    settle();
    EXPECT_EQ(delegate_->statuses,
              (std::vector<velt::ConnectionStatus>{velt::ConnectionCodes::kConnected,
                                                   velt::ConnectionCodes::kOff}));
    EXPECT_TRUE(log_.logged("Closing OpenVPN management connection"));
    // The connection is already gone, so ending it again must not add a second kOff.
    manager_->termConnection();
    settle();
    EXPECT_EQ(delegate_->statuses,
              (std::vector<velt::ConnectionStatus>{velt::ConnectionCodes::kConnected,
                                                   velt::ConnectionCodes::kOff}));
}

TEST_F(OpenVPNManagerTest, PasswordMessagesAskForCredentialsOrReportTheFailure) {
    auto peer = connectOpenVPN();
    // The three lines together are expected to give exactly one credential request, one error with
    // that code and no status change.
    peer->write(
        ">PASSWORD:Need 'Auth' username/password\r\n"
        ">PASSWORD:  verification failed: 'auth'\r\n"
        ">PASSWORD:Need 'Private Key' password\r\n");
    EXPECT_TRUE(runUntil(loop_, [&] { return !delegate_->errors.empty(); }));
    settle();
    EXPECT_EQ(delegate_->credentialRequests, 1);
    ASSERT_EQ(delegate_->errors.size(), 1u);
    EXPECT_TRUE(velt::isVeltErrorWithCode(delegate_->errors[0], 2));
    EXPECT_TRUE(delegate_->statuses.empty());
}

TEST_F(OpenVPNManagerTest, NewDelegateIsToldTheCurrentState) {
    auto peer = connectOpenVPN();
    // The answer to the state query is already in the socket when setDelegate runs.
    peer->write("1700000000,AUTH,,,,,,\r\nEND\r\n");
    auto other = std::make_shared<RecordingDelegate>();
    // setDelegate queries the state itself and hands the answer to the new delegate before it
    // returns; no loop runs before the check.
    manager_->setDelegate(other);
    EXPECT_EQ(peer->received(), "state 1\n");
    EXPECT_EQ(other->statuses,
              std::vector<velt::ConnectionStatus>{velt::ConnectionCodes::kAuthenticating});
}

TEST_F(OpenVPNManagerTest, CommandTextCannotAddACommand) {
    auto peer = connectOpenVPN();
    // The username holds a CR LF followed by a second command, which sendCommand must refuse as a
    // whole.
    auto injected = velt::OpenVPNEncodedUsernameCommand::encodedUsernameCommand(
        "ann\r\nsignal SIGTERM", "Auth");
    EXPECT_FALSE(manager_->sendCommand(*injected));
    // Nothing may reach the peer within 200 ms, not even the part before the line break.
    EXPECT_EQ(peer->received(200ms), "");
    EXPECT_TRUE(manager_->isConnected());
}

// Runs `body` in a forked child with the given effective user id; its exit status.
int inChildAs(uid_t euid, bool keepFileAccess, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    // _exit ends the child without running the test framework's exit handlers or destroying the
    // copies of the parent's objects.
    if (pid == 0) {
        // Real and saved ids stay 0 when file access is kept, so the file-system id can return to
        // 0: the child reaches the root-only folder while its effective id is another user's.
        const bool dropped =
            keepFileAccess ? ::setresuid(-1, euid, -1) == 0 : ::setresuid(euid, euid, euid) == 0;
        // 90 marks a failed id change, so it cannot be taken for a result of body.
        if (!dropped) {
            ::_exit(90);
        }
        // setfsuid succeeds here only because the real and saved ids are still 0.
        if (keepFileAccess) {
            ::setfsuid(0);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives -1; otherwise body's result comes back reduced to the 0 to
    // 255 range of an exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(OpenVPNManagerTest, WhileConnectionsAreNotAcceptedAConnectingOpenVPNIsClosed) {
    // Turned off, the listening socket still accepts, so the client connects, but the manager
    // closes the connection once it has handled it.
    manager_->setAcceptsConnections(false);
    FakeOpenVPN turnedAway(*manager_->managementSocketPath());
    ASSERT_TRUE(turnedAway.connected());
    turnedAway.write(kGreeting + kStateOnAnswer);
    EXPECT_TRUE(runUntil(loop_, [&] { return turnedAway.closedByPeer(0ms); }));
    EXPECT_FALSE(manager_->isConnected());
    EXPECT_TRUE(log_.logged("Rejected management connection: no OpenVPN run is expected"));
    settle();
    // Since no connection was installed, closing this one reports no status.
    EXPECT_TRUE(delegate_->statuses.empty()) << "no connection was installed, none closed";

    // Accepting again must work on the same server without a restart.
    manager_->setAcceptsConnections(true);
    auto peer = connectOpenVPN();
    EXPECT_TRUE(manager_->isConnected());
}

TEST_F(OpenVPNManagerTest, OnlyOneRootPeerIsServed) {
    const std::string path = *manager_->managementSocketPath();

    // A peer of another user that reaches the socket is refused.
    std::vector<int> ends(2);
    // The child reports through this pair whether it reached the socket: 'c' if it connected, 'x'
    // if not.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
    plat::UniqueFd childEnd(ends[1]), ourEnd(ends[0]);
    const pid_t child = ::fork();
    if (child == 0) {
        // Only the effective id changes, and the file-system id returns to 0, so the child passes
        // the root-only folder but presents another user's effective id.
        if (::setresuid(-1, kNobody, -1) != 0) {
            ::_exit(90);
        }
        ::setfsuid(0);
        auto fd = connectTo(path);
        char verdict = fd ? 'c' : 'x';
        ::send(childEnd.get(), &verdict, 1, MSG_NOSIGNAL);
        // Keep the socket until told to go, so the refusal is what closes it.
        pollfd p{fd.get(), POLLIN, 0};
        char c;
        // The child waits up to 5 seconds for the server to close its socket; exit 0 means it was
        // closed, 91 that it stayed open.
        const bool closed = ::poll(&p, 1, 5000) > 0 && ::recv(fd.get(), &c, 1, 0) == 0;
        ::_exit(closed ? 0 : 91);
    }
    // Without the parent's copy, the child's end closes when the child exits, so recv returns 0
    // instead of blocking if no verdict was sent.
    childEnd.reset();
    char verdict = 0;
    ASSERT_EQ(::recv(ourEnd.get(), &verdict, 1, 0), 1);
    ASSERT_EQ(verdict, 'c');
    EXPECT_TRUE(runUntil(loop_, [&] {
        return log_.logged("Rejected management connection from euid " + std::to_string(kNobody));
    }));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the refused socket stayed open";
    EXPECT_FALSE(manager_->isConnected());
    EXPECT_TRUE(delegate_->statuses.empty());

    // OpenVPN then connects; a second root peer is refused without a word.
    auto peer = connectOpenVPN();
    settle();
    // The count is taken after settling, so only records caused by the second peer could raise it.
    const auto before = log_.sink().records().size();
    FakeOpenVPN second(path);
    ASSERT_TRUE(second.connected());
    EXPECT_TRUE(runUntil(loop_, [&] { return second.closedByPeer(0ms); }));
    // The second root peer is closed without any log line.
    EXPECT_EQ(log_.sink().records().size(), before);

    // The first connection still works.
    EXPECT_TRUE(manager_->isConnected());
    // A status reaching the delegate shows the first connection still works after the refusal.
    peer->write(">STATE:1700000000,WAIT,,,,,,\r\n");
    EXPECT_TRUE(runUntil(loop_, [&] { return !delegate_->statuses.empty(); }));
    EXPECT_EQ(delegate_->statuses,
              std::vector<velt::ConnectionStatus>{velt::ConnectionCodes::kConnecting});

    // A process of another user cannot even reach the socket: the folder is closed to it.
    EXPECT_EQ(inChildAs(kNobody, false, [&] { return connectTo(path) ? 1 : 0; }), 0);
}

// This fixture starts no manager: each test first sets up the runtime folder it needs and then
// makes its own manager.
class ManagementFolderTest : public testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to give a folder to another user";
        }
    }
    testsupport::TempDir root_{"quillon-mgmt-folder"};
    testsupport::ScopedEnv data_{"XDG_DATA_HOME", root_ / "data"};
    testsupport::ScopedLogCapture log_{true, true};
};

// The runtime folder the management socket would go in.
enum class RuntimeFolder { Private, OpenToOthers, OwnedByAnother, Link, PathTooLong };

// usable says whether the manager is expected to get a socket path in that folder.
struct FolderCase {
    const char* name;
    RuntimeFolder folder;
    bool usable;
};

class RuntimeFolders : public ManagementFolderTest,
                       public ::testing::WithParamInterface<FolderCase> {
  protected:
    // Makes the folder of that kind under the test's root.
    std::string make(RuntimeFolder kind) {
        // The private folder is made for every kind, because the Link and PathTooLong folders are
        // built on it.
        const std::string privateFolder = root_ / "private";
        EXPECT_EQ(::mkdir(privateFolder.c_str(), 0700), 0);
        const std::string path = root_ / "folder";
        switch (kind) {
            case RuntimeFolder::Private:
                return privateFolder;
            case RuntimeFolder::OpenToOthers:
                EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
                // mkdir's mode is masked by the umask, so chmod is what sets the exact 0755.
                EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
                return path;
            case RuntimeFolder::OwnedByAnother:
                EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
                EXPECT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
                return path;
            case RuntimeFolder::Link:
                EXPECT_EQ(::symlink(privateFolder.c_str(), path.c_str()), 0);
                return path;
            case RuntimeFolder::PathTooLong: {
                // The 100 x's, "/velt.management." (17 characters) and the pid together pass the
                // 108 bytes of sun_path whatever the root's length.
                const std::string tooLong = privateFolder + "/" + std::string(100, 'x');
                EXPECT_EQ(::mkdir(tooLong.c_str(), 0700), 0);
                return tooLong;
            }
        }
        return path;
    }
};

TEST_P(RuntimeFolders, OnlyAPrivateOneOfAUsableLengthIsUsed) {
    const auto& c = GetParam();
    const std::string folder = make(c.folder);
    testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", folder);
    OpenVPNManager manager(plat::RunLoop::current());
    manager.initManagementServer();
    EXPECT_EQ(manager.managementSocketPath().has_value(), c.usable);
    // Every unusable kind is expected to log the failure, and the usable one not to.
    EXPECT_EQ(log_.logged("Management server FAILED"), !c.usable);
    if (!c.usable) {
        // A refused folder must not keep a socket file behind.
        EXPECT_FALSE(
            std::filesystem::exists(folder + "/velt.management." + std::to_string(::getpid())));
    }
}

INSTANTIATE_TEST_SUITE_P(
    ManagementFolder, RuntimeFolders,
    ::testing::Values(FolderCase{"Private", RuntimeFolder::Private, true},
                      FolderCase{"OpenToOthers", RuntimeFolder::OpenToOthers, false},
                      FolderCase{"OwnedByAnother", RuntimeFolder::OwnedByAnother, false},
                      FolderCase{"Link", RuntimeFolder::Link, false},
                      FolderCase{"PathTooLong", RuntimeFolder::PathTooLong, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagementFolderTest, WithoutARuntimeFolderAPrivateOneIsMadeInTheTemporaryFolder) {
    // nullopt unsets the variable, so the manager falls back to a folder under TMPDIR named
    // "velt-" plus the effective user id.
    testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    testsupport::ScopedEnv temporary("TMPDIR", root_.path());
    OpenVPNManager manager(plat::RunLoop::current());
    manager.initManagementServer();
    const std::string folder = root_ / ("velt-" + std::to_string(::geteuid()));
    ASSERT_TRUE(manager.managementSocketPath());
    EXPECT_EQ(*manager.managementSocketPath(),
              folder + "/velt.management." + std::to_string(::getpid()));
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    // The fallback folder is made private to this user at 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A socket file bound at `path` and left behind, as a killed application leaves its own.
void leaveSocketAt(const std::string& path) {
    // Binding creates the socket file; when fd closes on return, the file stays with nobody
    // listening on it.
    plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << path;
}

// The pid of a process that has ended (and been reaped).
pid_t endedProcess() {
    // The child is reaped before its pid is returned, so the pid belongs to no running process at
    // that point.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST_F(ManagementFolderTest, TheFirstServerRemovesOnlyTheSocketsOfEndedProcesses) {
    const std::string folder = root_ / "private";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", folder);
    const std::string prefix = folder + "/velt.management.";
    const std::string dead = prefix + std::to_string(endedProcess());
    const std::string deadToo = prefix + std::to_string(endedProcess());
    // The parent process is alive while the test runs, so this socket must be kept.
    const std::string living = prefix + std::to_string(::getppid());
    // Not a socket, not a process number: not the server's.
    const std::string file = prefix + std::to_string(endedProcess()) + "0";
    const std::string other = prefix + "x1";
    for (const auto& path : {dead, deadToo, living}) {
        ASSERT_NO_FATAL_FAILURE(leaveSocketAt(path));
    }
    for (const auto& path : {file, other}) {
        ASSERT_TRUE(std::ofstream(path).good()) << path;
    }

    OpenVPNManager manager(plat::RunLoop::current());
    manager.initManagementServer();
    ASSERT_TRUE(manager.managementSocketPath());
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_FALSE(std::filesystem::exists(deadToo));
    // The new server's own socket must survive the cleanup too.
    for (const auto& path : {living, file, other, *manager.managementSocketPath()}) {
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
    }
    // The application's own next servers leave what appeared since alone.
    const std::string later = prefix + std::to_string(endedProcess());
    ASSERT_NO_FATAL_FAILURE(leaveSocketAt(later));
    // Only the first server cleans up, so a dead process's socket left after it is kept.
    manager.resetManagementServer();
    EXPECT_TRUE(std::filesystem::exists(later));
}

// What another user left at the fixed fallback name before the application started.
enum class Planted { FolderOfAnother, OpenFolderOfAnother, LinkToAFolderOfAnother, File };

struct PlantedCase {
    const char* name;
    Planted planted;
};

// Test output shows the case name instead of the struct's raw bytes.
void PrintTo(const PlantedCase& c, std::ostream* out) {
    *out << c.name;
}

class PlantedFallbacks : public ManagementFolderTest,
                         public ::testing::WithParamInterface<PlantedCase> {
  protected:
    void plant(const std::string& path, Planted kind) {
        switch (kind) {
            case Planted::FolderOfAnother:
            case Planted::OpenFolderOfAnother:
                ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
                // mkdir runs as root, so ownership is handed to the other user afterwards.
                ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
                if (kind == Planted::OpenFolderOfAnother) {
                    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
                }
                return;
            case Planted::LinkToAFolderOfAnother: {
                const std::string target = root_ / "elsewhere";
                ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
                ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
                ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
                // lchown changes the link itself, so the link and the folder it points to both
                // belong to the other user.
                ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0);
                return;
            }
            case Planted::File: {
                // Made by root, then handed to the other user; the file stays empty.
                plat::UniqueFd fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
                ASSERT_TRUE(fd);
                ASSERT_EQ(::fchown(fd.get(), kNobody, kNobody), 0);
                return;
            }
        }
    }
};

// Without a runtime folder, and the fixed fallback name taken by another user, the server still
// listens: in a folder of its own under the temporary folder, made private at once and removed
// when the server ends. What was planted is neither used nor touched.
TEST_P(PlantedFallbacks, TheServerListensInAFreshPrivateFolderRemovedAtTheEnd) {
    testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    testsupport::ScopedEnv temporary("TMPDIR", root_.path());
    const std::string fixed = root_ / ("velt-" + std::to_string(::geteuid()));
    plant(fixed, GetParam().planted);
    struct stat plantedBefore {};
    // The inode, owner and mode taken here are compared after the server starts, to show the
    // planted entry was left as it was.
    ASSERT_EQ(::lstat(fixed.c_str(), &plantedBefore), 0);

    OpenVPNManager manager(plat::RunLoop::current());
    manager.initManagementServer();
    ASSERT_TRUE(manager.managementSocketPath());
    const std::filesystem::path path = *manager.managementSocketPath();
    const std::filesystem::path folder = path.parent_path();
    // The fresh folder sits directly under TMPDIR but is not the fixed name.
    EXPECT_EQ(folder.parent_path(), root_.path());
    EXPECT_NE(folder, std::filesystem::path(fixed));
    EXPECT_EQ(path.filename(), "velt.management." + std::to_string(::getpid()));
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The socket in the fresh folder accepts connections.
    EXPECT_TRUE(connectTo(path));

    struct stat plantedAfter {};
    ASSERT_EQ(::lstat(fixed.c_str(), &plantedAfter), 0);
    EXPECT_EQ(plantedAfter.st_ino, plantedBefore.st_ino);
    EXPECT_EQ(plantedAfter.st_uid, kNobody);
    EXPECT_EQ(plantedAfter.st_mode, plantedBefore.st_mode);

    // A new server of the next attempt gets a fresh folder; the former one is gone.
    manager.resetManagementServer();
    ASSERT_TRUE(manager.managementSocketPath());
    const std::filesystem::path next =
        std::filesystem::path(*manager.managementSocketPath()).parent_path();
    // resetManagementServer removes the previous fresh folder and makes a new one.
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(std::filesystem::is_directory(next));
    manager.termManagementServer();
    EXPECT_FALSE(std::filesystem::exists(next));
    // symlink_status does not follow a link, so a planted link counts as present even though it
    // points elsewhere.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(fixed)));
}

INSTANTIATE_TEST_SUITE_P(
    ManagementFolder, PlantedFallbacks,
    ::testing::Values(PlantedCase{"FolderOfAnother", Planted::FolderOfAnother},
                      PlantedCase{"OpenFolderOfAnother", Planted::OpenFolderOfAnother},
                      PlantedCase{"LinkToAFolderOfAnother", Planted::LinkToAFolderOfAnother},
                      PlantedCase{"File", Planted::File}),
    [](const auto& info) { return std::string(info.param.name); });

// The folder made for the server goes with the manager too.
TEST_F(ManagementFolderTest, TheFreshFolderGoesWithTheManager) {
    testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    testsupport::ScopedEnv temporary("TMPDIR", root_.path());
    // Another user's folder takes the fixed name, which forces the fresh-folder fallback.
    const std::string fixed = root_ / ("velt-" + std::to_string(::geteuid()));
    ASSERT_EQ(::mkdir(fixed.c_str(), 0700), 0);
    ASSERT_EQ(::chown(fixed.c_str(), kNobody, kNobody), 0);
    std::filesystem::path folder;
    {
        OpenVPNManager manager(plat::RunLoop::current());
        manager.initManagementServer();
        ASSERT_TRUE(manager.managementSocketPath());
        folder = std::filesystem::path(*manager.managementSocketPath()).parent_path();
        ASSERT_TRUE(std::filesystem::is_directory(folder));
    }
    // The manager was destroyed at the end of the block without termManagementServer, and the
    // fresh folder went with it.
    EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
