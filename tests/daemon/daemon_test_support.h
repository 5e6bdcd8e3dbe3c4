/*
 * Gives the daemon's tests fakes of veltd's collaborators, plus helpers for reading files and
 * running a call off the loop's thread. The packet filter and proxy fakes record each call as a
 * string in a shared Calls log, and every call they make succeeds unless a test sets failLock.
 * FakeAnchorService answers downloads by posting to a run loop, so a test must keep turning that
 * loop before a completion arrives. RecordingAgent keeps the agent's callbacks for later checks.
 */
#pragma once
// Fakes of veltd's collaborators and a signed application bundle in a temporary tree, for the
// daemon's tests.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "codesign_test/signing_fixture.h"
#include "plat/run_loop.h"
#include "testsupport/wait.h"
#include "velt/VeltDaemonProtocol.h"
#include "veltd/Collaborators.h"

namespace daemon_test {

using testsupport::runUntil;

// Makes `call` on another thread while this thread serves `loop` (both ends of a link), and
// answers its result.
template <typename Call>
auto onAnotherThread(plat::RunLoop& loop, Call&& call) {
    // std::launch::async forces a new thread, so `call` can block on a reply that only this
    // thread's loop delivers.
    auto result = std::async(std::launch::async, std::forward<Call>(call));
    // Readiness is polled with a zero wait, so the future never blocks the loop between turns.
    runUntil(loop,
             [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    // get returns the call's value or rethrows whatever `call` threw.
    return result.get();
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty
    // string.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow a final symlink, so a dangling link still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

// Every fake built on one Calls appends to the same log, so a test can check the order of calls
// across collaborators.
struct Calls {
    std::vector<std::string> log;
    bool contains(const std::string& call) const {
        for (const auto& c : log) {
            if (c == call)
                return true;
        }
        return false;
    }
};

// Items are joined with single spaces: {"a","b"} gives "a b", and an empty list gives "".
inline std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items)
        out += (out.empty() ? "" : " ") + i;
    return out;
}

class FakePfTable final : public velt::PfTable {
  public:
    explicit FakePfTable(Calls& calls) : calls_(calls) {}
    std::optional<plat::Error> addHosts(const std::vector<std::string>& h) override {
        calls_.log.push_back("add " + join(h));
        return std::nullopt;
    }
    std::optional<plat::Error> removeHosts(const std::vector<std::string>& h) override {
        calls_.log.push_back("delete " + join(h));
        return std::nullopt;
    }
    std::optional<plat::Error> flush() override {
        calls_.log.push_back("flush");
        return std::nullopt;
    }

  private:
    Calls& calls_;
};

class FakePfManager final : public velt::PfManager {
  public:
    // The table shares the manager's log, so table edits interleave with the manager's own calls.
    explicit FakePfManager(Calls& calls) : calls_(calls), table_(calls) {}
    void beginPacketFilterSetUp() override { calls_.log.push_back("beginPacketFilterSetUp"); }
    std::optional<plat::Error> setLockedInterface(const std::optional<std::string>& i) override {
        calls_.log.push_back("lock " + i.value_or("(none)"));
        // The call is logged even when it then fails.
        if (failLock)
            return plat::Error("test", 1);
        return std::nullopt;
    }
    std::optional<plat::Error> setEnabled(bool e) override {
        calls_.log.push_back(e ? "enable" : "disable");
        return std::nullopt;
    }
    std::optional<plat::Error> releaseReference(const std::string& token) override {
        calls_.log.push_back("release " + token);
        return std::nullopt;
    }
    velt::PfTable& table() override { return table_; }
    bool failLock = false;

  private:
    Calls& calls_;
    FakePfTable table_;
};

class FakeProxyManager final : public velt::ProxyManager {
  public:
    explicit FakeProxyManager(Calls& calls) : calls_(calls) {}
    std::optional<plat::Error> cleanUpAtStart() override {
        calls_.log.push_back("proxy cleanUpAtStart");
        return std::nullopt;
    }
    // port is public so a test can choose the port the daemon is given.
    std::uint16_t localProxyPort() const override { return port; }
    void setLocalProxyEnabled(bool e) override {
        calls_.log.push_back(std::string("proxy local ") + (e ? "on" : "off"));
    }
    void addProxyExceptions(const std::vector<std::string>& h) override {
        calls_.log.push_back("proxy except " + join(h));
    }
    void removeProxyExceptions(const std::vector<std::string>& h) override {
        calls_.log.push_back("proxy unexcept " + join(h));
    }
    void setTunnelProxies(const plat::Value::Dict&) override {
        calls_.log.push_back("proxy tunnel");
    }
    void clearProxies() override { calls_.log.push_back("proxy clear"); }
    void resetAll() override { calls_.log.push_back("proxy resetAll"); }
    std::optional<plat::Error> flush() override {
        calls_.log.push_back("proxy flush");
        return std::nullopt;
    }
    std::uint16_t port = 63074;

  private:
    Calls& calls_;
};

// nullopt: a server whose socket could not be made.
class FakePluginServer final : public velt::PluginServer {
  public:
    // A nullopt path stands for a server whose socket could not be made.
    explicit FakePluginServer(std::optional<std::string> path) : path_(std::move(path)) {}
    std::optional<std::string> socketPath() const override { return path_; }
    void setDelegate(std::weak_ptr<velt::PluginServerDelegate>) override {}
    std::optional<int> reportingProcess() const override { return std::nullopt; }

  private:
    std::optional<std::string> path_;
};

class FakeDiagnostics final : public velt::PrivilegedDiagnostics {
  public:
    // Diagnostics always succeed with a fixed value.
    plat::Result<plat::Value> systemDiagnostics() override { return plat::Value("report"); }
};

// Answers each download with `status` and `body` from the loop, as the real download does.
class FakeAnchorService final : public velt::AnchorService {
  public:
    explicit FakeAnchorService(plat::RunLoop& loop) : loop_(loop) {}
    void fetchAnchor(const std::string& id, Completion completion) override {
        requests.push_back(id);
        // The completion runs on a later loop turn, never inside fetchAnchor. It reads status and
        // body when it runs, so changes made before the loop turns are what it delivers. The fake
        // must outlive the posted task, since the task captures `this`.
        loop_.post([this, completion = std::move(completion)] { completion(status, body); });
    }
    std::int64_t status = 404;
    std::vector<std::uint8_t> body;
    // Holds each requested id in order, duplicates included.
    std::vector<std::string> requests;

  private:
    plat::RunLoop& loop_;
};

class RecordingAgent final : public velt::VeltAgent {
  public:
    void startVpnFailedWithError(const std::optional<plat::Error>& error) override {
        failures.push_back(error);
    }
    void invalidAnchorProvided(const plat::Error& error) override {
        invalidAnchors.push_back(error);
    }
    // Tunnel ends are counted apart from failures, which callbacks() leaves out.
    void tunnelUndone() override { ++undone; }
    // The failures reported (a tunnel's end is not one).
    std::size_t callbacks() const { return failures.size() + invalidAnchors.size(); }
    std::vector<std::optional<plat::Error>> failures;
    std::vector<plat::Error> invalidAnchors;
    std::size_t undone = 0;
};

}  // namespace daemon_test
