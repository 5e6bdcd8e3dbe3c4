#include "veltd/ClientCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "plat/active_sessions.h"
#include "plat/task.h"
#include "plat/unique_fd.h"
#include "velt/BundleSecurity.h"
#include "velt/Logger.h"
#include "velt/Theme.h"

namespace velt {

namespace {

constexpr auto kRefusalLogInterval = std::chrono::seconds(1);
// What a verifier may say about its verdict (one short line).
constexpr std::size_t kMaxVerifierOutput = 256;

struct PeerFiles {
    plat::UniqueFd executable;
    plat::UniqueFd signature;
};

// The peer's executable as its process runs it, and the signature file beside it; nullopt with
// `why` set when the peer cannot be the signed application. `pidfd` (when there is one) tells
// whether the pid still names the peer after everything was opened.
std::optional<PeerFiles> openPeerFiles(pid_t pid, int pidfd, std::string& why) {
    if (pid <= 0) {
        why = "its process is unknown";
        return std::nullopt;
    }
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    PeerFiles files;
    files.executable.reset(::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0) {
        why = "its process has ended";
        return std::nullopt;
    }
    struct stat file {};
    if (!files.executable || length <= 0 || ::fstat(files.executable.get(), &file) != 0 ||
        !S_ISREG(file.st_mode)) {
        why = "its executable cannot be opened";
        return std::nullopt;
    }
    if (file.st_nlink == 0) {
        why = "its executable was deleted";
        return std::nullopt;
    }
    if (file.st_size > ClientCheck::kMaxExecutableSize) {
        why = "its executable is larger than " +
              std::to_string(ClientCheck::kMaxExecutableSize / (1024 * 1024)) + " MiB";
        return std::nullopt;
    }
    // The path only locates the signature, and only when it names the very file the process runs.
    const std::string path(target, static_cast<std::size_t>(length));
    const auto slash = path.rfind('/');
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    plat::UniqueFd directory(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat named {};
    if (slash == std::string::npos || !directory ||
        ::fstatat(directory.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != file.st_dev || named.st_ino != file.st_ino) {
        why = "its executable is not at the path its process shows";
        return std::nullopt;
    }
    files.signature.reset(::openat(directory.get(), (name + ".sig").c_str(),
                                   O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    struct stat signature {};
    if (!files.signature || ::fstat(files.signature.get(), &signature) != 0 ||
        !S_ISREG(signature.st_mode)) {
        why = "its executable is not signed";
        return std::nullopt;
    }
    return files;
}

}  // namespace

struct ClientCheck::Opened {
    plat::rpc::PeerCredentials peer;
    PeerFiles files;
    plat::rpc::Listener::Verdict verdict;
};

struct ClientCheck::Running {
    plat::rpc::PeerCredentials peer;
    plat::rpc::Listener::Verdict verdict;
    std::unique_ptr<plat::Task> task;
    std::unique_ptr<plat::FdSource> output;
    std::unique_ptr<plat::Timer> limit;
    std::string said;
};

std::string ClientCheck::standardVerifierPath() {
    if (const char* path = std::getenv("VELT_TOOL_CLIENTCHECK"); path != nullptr && *path != '\0') {
        return path;
    }
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string folder = length > 0 ? std::string(self, static_cast<std::size_t>(length)) : "";
    folder.erase(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/'));
    return folder + "/velt-clientcheck";
}

std::string ClientCheck::agentRequirement() {
    return BundleSecurity::requirementForVeltFile(Theme::agentBundleID());
}

std::shared_ptr<ClientCheck> ClientCheck::create(Options options) {
    return std::shared_ptr<ClientCheck>(new ClientCheck(std::move(options)));
}

ClientCheck::ClientCheck(Options options)
    : options_(std::move(options)),
      log_(options_.logger ? *options_.logger : Logger::veltD()),
      loop_(options_.loop ? *options_.loop : plat::RunLoop::current()) {}

ClientCheck::~ClientCheck() {
    for (auto& [id, running] : running_) {
        running->output.reset();
        running->limit.reset();
        running->task->kill();  // reaped by the task's destructor
    }
}

plat::rpc::Listener::Gate ClientCheck::gate() {
    auto self = shared_from_this();
    return [self](const plat::rpc::PeerCredentials& peer, int pidfd,
                  plat::rpc::Listener::Verdict verdict) {
        self->check(peer, pidfd, std::move(verdict));
    };
}

void ClientCheck::check(const plat::rpc::PeerCredentials& peer, int pidfd,
                        plat::rpc::Listener::Verdict verdict) {
    if (peer.uid == 0) {
        verdict(true);
        return;
    }
    if (!options_.sessions || options_.sessions->activeUsers().count(peer.uid) == 0) {
        refuse(peer, "not root and not the user of an active local session", verdict);
        return;
    }
    std::string why;
    auto files = openPeerFiles(peer.pid, pidfd, why);
    if (!files) {
        refuse(peer, why, verdict);
        return;
    }
    waiting_.push_back(
        std::make_unique<Opened>(Opened{peer, std::move(*files), std::move(verdict)}));
    startNext();
}

void ClientCheck::refuse(const plat::rpc::PeerCredentials& peer, const std::string& why,
                         const plat::rpc::Listener::Verdict& verdict) {
    Refusals& refusals = refusals_[peer.uid];
    const plat::TimePoint now = (options_.clock ? options_.clock : loop_.clock())->now();
    if (refusals.lastLogged == plat::TimePoint{} ||
        now - refusals.lastLogged >= kRefusalLogInterval) {
        const std::string since = refusals.unlogged == 0
                                      ? std::string()
                                      : " (and " + std::to_string(refusals.unlogged) +
                                            " of this uid since the last line)";
        log_.error("Refused a client connection from uid {} pid {}: {}{}", peer.uid, peer.pid, why,
                   since);
        refusals.lastLogged = now;
        refusals.unlogged = 0;
    } else {
        ++refusals.unlogged;
    }
    verdict(false);
}

void ClientCheck::startNext() {
    while (running_.size() < kMaxVerifiers && !waiting_.empty()) {
        std::unique_ptr<Opened> opened = std::move(waiting_.front());
        waiting_.pop_front();
        auto task = std::make_unique<plat::Task>(options_.verifierPath,
                                                 std::vector<std::string>{options_.requirement});
        task->passDescriptor(opened->files.executable.get());
        task->passDescriptor(opened->files.signature.get());
        task->setStandardInput(plat::Task::Stream::Null);
        task->setStandardOutput(plat::Task::Stream::Pipe);
        task->setStandardError(plat::Task::Stream::Null);
        std::string error;
        if (!task->launch(&error)) {
            refuse(opened->peer, "the signature checker cannot be started: " + error,
                   opened->verdict);
            continue;
        }
        const int output = task->standardOutputDescriptor();
        ::fcntl(output, F_SETFL, ::fcntl(output, F_GETFL) | O_NONBLOCK);
        const std::uint64_t id = nextId_++;
        auto running = std::make_unique<Running>();
        running->peer = opened->peer;
        running->verdict = std::move(opened->verdict);
        running->task = std::move(task);
        std::weak_ptr<ClientCheck> weak = weak_from_this();
        running->output = loop_.addFd(
            output, plat::kReadable | plat::kHangUp,
            [weak, id](std::uint32_t) {
                if (auto self = weak.lock()) {
                    self->onVerifierOutput(id);
                }
            },
            plat::kCommonRunLoopModes);
        running->limit = loop_.addTimer(
            options_.verifierTimeLimit, std::nullopt,
            [weak, id](plat::Timer&) {
                if (auto self = weak.lock()) {
                    self->finish(id, true);
                }
            },
            plat::kCommonRunLoopModes);
        running_.emplace(id, std::move(running));
    }
}

void ClientCheck::onVerifierOutput(std::uint64_t id) {
    auto it = running_.find(id);
    if (it == running_.end()) {
        return;
    }
    Running& running = *it->second;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(running.task->standardOutputDescriptor(), buffer, sizeof buffer);
        if (n > 0) {
            running.said.append(buffer, static_cast<std::size_t>(n));
            if (running.said.size() > kMaxVerifierOutput) {
                running.said.resize(kMaxVerifierOutput);
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            return;
        }
        // The end of the output: the verifier is exiting.
        finish(id, false);
        return;
    }
}

void ClientCheck::finish(std::uint64_t id, bool timedOut) {
    auto it = running_.find(id);
    if (it == running_.end()) {
        return;
    }
    std::unique_ptr<Running> running = std::move(it->second);
    running_.erase(it);
    // Unwatched before the task (and its pipe) goes; a source may go from inside its handler.
    running->output.reset();
    running->limit.reset();
    if (timedOut) {
        running->task->kill();
    }
    const int status = running->task->waitUntilExit();
    while (!running->said.empty() &&
           (running->said.back() == '\n' || running->said.back() == ' ')) {
        running->said.pop_back();
    }
    if (timedOut) {
        refuse(running->peer,
               fmt::format("its signature check did not finish within {:.1f} s",
                           std::chrono::duration<double>(options_.verifierTimeLimit).count()),
               running->verdict);
    } else if (status != 0) {
        refuse(running->peer,
               "its executable's signature: " +
                   (running->said.empty() ? "checker exit status " + std::to_string(status)
                                          : running->said),
               running->verdict);
    } else {
        running->verdict(true);
    }
    startNext();
}

}  // namespace velt
