#include "veltd/ClientCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "plat/active_sessions.h"
#include "plat/code_signature.h"
#include "plat/paths.h"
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

// The executable and its signature as identified by what was opened.
struct Identities {
    plat::FileIdentity executable;
    plat::FileIdentity signature;
    bool operator==(const Identities& other) const {
        return executable == other.executable && signature == other.signature;
    }
};

std::optional<Identities> identitiesOf(const PeerFiles& files) {
    struct stat executable {};
    struct stat signature {};
    if (::fstat(files.executable.get(), &executable) != 0 ||
        ::fstat(files.signature.get(), &signature) != 0) {
        return std::nullopt;
    }
    return Identities{plat::FileIdentity::of(executable), plat::FileIdentity::of(signature)};
}

bool earlier(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

constexpr std::string_view kCacheMagic = "velt-verified-clients 1";
constexpr off_t kMaxCacheFileSize = 64 * 1024;

std::string bootIdentifier() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

void writeIdentity(std::ostream& out, const plat::FileIdentity& id) {
    out << static_cast<unsigned long long>(id.device) << ' '
        << static_cast<unsigned long long>(id.inode) << ' ' << static_cast<long long>(id.size)
        << ' ' << id.mtime.tv_sec << ' ' << id.mtime.tv_nsec << ' ' << id.ctime.tv_sec << ' '
        << id.ctime.tv_nsec;
}

bool readIdentity(std::istream& in, plat::FileIdentity& id) {
    unsigned long long device = 0, inode = 0;
    long long size = 0;
    if (!(in >> device >> inode >> size >> id.mtime.tv_sec >> id.mtime.tv_nsec >> id.ctime.tv_sec >>
          id.ctime.tv_nsec)) {
        return false;
    }
    id.device = static_cast<dev_t>(device);
    id.inode = static_cast<ino_t>(inode);
    id.size = static_cast<off_t>(size);
    return true;
}

}  // namespace

// The verdicts kept: identities of executables that passed, most recently admitted last, for
// one requirement and one boot.
class ClientCheck::Remembered {
  public:
    Remembered(std::string path, std::string requirement, Logger& log)
        : path_(std::move(path)),
          requirement_(std::move(requirement)),
          boot_(bootIdentifier()),
          log_(log) {
        load();
    }

    bool contains(const Identities& identities) const {
        return std::find(entries_.begin(), entries_.end(), identities) != entries_.end();
    }

    void remember(const Identities& identities) {
        entries_.erase(std::remove(entries_.begin(), entries_.end(), identities), entries_.end());
        entries_.push_back(identities);
        while (entries_.size() > kMaxRemembered) {
            entries_.pop_front();
        }
        save();
    }

  private:
    bool persistent() const { return !path_.empty() && !boot_.empty(); }

    // Only a file that nobody but this process's user can have written is believed.
    void load() {
        if (!persistent()) {
            return;
        }
        plat::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
            st.st_size > kMaxCacheFileSize) {
            return;
        }
        std::string text(static_cast<std::size_t>(st.st_size), '\0');
        if (::pread(fd.get(), text.data(), text.size(), 0) != st.st_size) {
            return;
        }
        std::istringstream in(text);
        std::string magic, boot, requirement;
        if (!std::getline(in, magic) || magic != kCacheMagic || !std::getline(in, boot) ||
            boot != "boot " + boot_ || !std::getline(in, requirement) ||
            requirement != "requirement " + requirement_) {
            return;
        }
        for (std::string line; std::getline(in, line) && entries_.size() < kMaxRemembered;) {
            std::istringstream fields(line);
            Identities identities;
            std::string rest;
            if (readIdentity(fields, identities.executable) &&
                readIdentity(fields, identities.signature) && !(fields >> rest)) {
                entries_.push_back(identities);
            }
        }
    }

    // Written whole to a new file that then replaces the old one: a reader never sees half.
    void save() const {
        if (!persistent()) {
            return;
        }
        std::ostringstream out;
        out << kCacheMagic << "\nboot " << boot_ << "\nrequirement " << requirement_ << '\n';
        for (const auto& entry : entries_) {
            writeIdentity(out, entry.executable);
            out << ' ';
            writeIdentity(out, entry.signature);
            out << '\n';
        }
        const std::string text = out.str();
        const std::string temporary = path_ + ".new";
        ::unlink(temporary.c_str());
        plat::UniqueFd fd(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        const bool written =
            fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
        fd.reset();
        if (!written || ::rename(temporary.c_str(), path_.c_str()) != 0) {
            log_.warning("Cannot keep the verified clients in {}: {}", path_, std::strerror(errno));
            ::unlink(temporary.c_str());
        }
    }

    std::string path_;
    std::string requirement_;
    std::string boot_;
    Logger& log_;
    std::deque<Identities> entries_;
};

struct ClientCheck::Opened {
    plat::rpc::PeerCredentials peer;
    PeerFiles files;
    plat::rpc::Listener::Verdict verdict;
    Identities identities;
    timespec began{};
};

struct ClientCheck::Running {
    plat::rpc::PeerCredentials peer;
    plat::rpc::Listener::Verdict verdict;
    PeerFiles files;  // kept open to tell whether they changed while the verifier read them
    Identities identities;
    timespec began{};
    std::unique_ptr<plat::Task> task;
    std::unique_ptr<plat::FdSource> output;
    std::unique_ptr<plat::Timer> limit;
    std::string said;
};

std::string ClientCheck::standardVerifierPath() {
    return plat::VerifierTool::standardPath();
}

std::string ClientCheck::standardVerifiedCachePath() {
    return plat::Paths::daemonTemporary() + "/verified-clients";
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
      loop_(options_.loop ? *options_.loop : plat::RunLoop::current()),
      remembered_(
          std::make_unique<Remembered>(options_.verifiedCachePath, options_.requirement, log_)) {}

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
    // Taken before the files are looked at: see Remembered.
    timespec began{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &began);
    auto files = openPeerFiles(peer.pid, pidfd, why);
    const auto identities = files ? identitiesOf(*files) : std::nullopt;
    if (!files || !identities) {
        refuse(peer, files ? "its executable cannot be opened" : why, verdict);
        return;
    }
    if (remembered_->contains(*identities)) {
        verdict(true);
        return;
    }
    waiting_.push_back(std::make_unique<Opened>(
        Opened{peer, std::move(*files), std::move(verdict), *identities, began}));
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
        ++verifierRuns_;
        const int output = task->standardOutputDescriptor();
        ::fcntl(output, F_SETFL, ::fcntl(output, F_GETFL) | O_NONBLOCK);
        const std::uint64_t id = nextId_++;
        auto running = std::make_unique<Running>();
        running->peer = opened->peer;
        running->verdict = std::move(opened->verdict);
        running->files = std::move(opened->files);
        running->identities = opened->identities;
        running->began = opened->began;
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
        const auto after = identitiesOf(running->files);
        const Identities& before = running->identities;
        if (after && *after == before && earlier(before.executable.ctime, running->began) &&
            earlier(before.signature.ctime, running->began)) {
            remembered_->remember(before);
        }
        running->verdict(true);
    }
    startNext();
}

}  // namespace velt
