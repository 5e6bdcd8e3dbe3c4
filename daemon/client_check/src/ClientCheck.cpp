#include "veltd/ClientCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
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

// The peer's /proc folder, opened while `pidfd` (when there is one) shows that the pid still
// names the peer: everything read through it afterwards is the peer's, even once the pid is
// reused (reads then fail). Invalid with `why` set otherwise.
plat::UniqueFd openPeerProcess(pid_t pid, int pidfd, std::string& why) {
    if (pid <= 0) {
        why = "its process is unknown";
        return {};
    }
    plat::UniqueFd process(
        ::open(("/proc/" + std::to_string(pid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0) {
        why = "its process has ended";
        return {};
    }
    if (!process) {
        why = "its process is unknown";
    }
    return process;
}

// The peer's executable as its process runs it, and the signature file beside it; nullopt with
// `why` set when the peer cannot be the signed application.
std::optional<PeerFiles> openPeerFiles(int process, std::string& why) {
    PeerFiles files;
    files.executable.reset(::openat(process, "exe", O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(process, "exe", target, sizeof target - 1);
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

// Whether a folder or file may be changed by nobody but root: owned by root, no group or other
// write bit. A folder others may write is enough when it is sticky (as /tmp): an entry in it then
// can be renamed or removed only by the entry's owner, and every entry on the way is root's.
bool onlyRootWrites(const struct stat& st) {
    if (st.st_uid != 0) {
        return false;
    }
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 ||
           (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX));
}

// Whether `path` leads, through folders only root may change (see onlyRootWrites), without a
// symbolic link, to the file `mapped` (device and inode). `folders` keeps the folders found sound
// during one check.
bool reachedSafely(const std::string& path, const struct stat& mapped,
                   std::set<std::string>& folders) {
    if (path.empty() || path.front() != '/') {
        return false;
    }
    plat::UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!folder || ::fstat(folder.get(), &st) != 0 || !onlyRootWrites(st)) {
        return false;
    }
    std::string walked;
    std::size_t start = 1;
    for (std::size_t end = path.find('/', start); end != std::string::npos;
         start = end + 1, end = path.find('/', start)) {
        const std::string name = path.substr(start, end - start);
        walked += "/" + name;
        plat::UniqueFd next(
            ::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            return false;
        }
        if (folders.count(walked) == 0) {
            if (::fstat(next.get(), &st) != 0 || !onlyRootWrites(st)) {
                return false;
            }
            folders.insert(walked);
        }
        folder = std::move(next);
    }
    const std::string name = path.substr(start);
    return !name.empty() && ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode) && st.st_dev == mapped.st_dev && st.st_ino == mapped.st_ino;
}

// What an open /proc file says (at most `limit` bytes); nullopt when it cannot be read.
std::optional<std::string> readProcessFile(const plat::UniqueFd& fd, std::size_t limit) {
    if (!fd) {
        return std::nullopt;
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > limit) {
            return std::nullopt;
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

constexpr std::size_t kMaxMapsSize = 8 * 1024 * 1024;
// Executable file mappings remembered as sound for one peer; beyond this, each is looked at again.
constexpr std::size_t kMaxSoundMappings = 4096;

// The fields of one line of /proc/<pid>/maps: "start-end perms offset dev inode [path]".
struct MapsLine {
    std::string_view range;
    std::string_view perms;
    std::string_view inode;
    std::string_view path;
};

std::optional<MapsLine> parseMapsLine(std::string_view line) {
    MapsLine fields;
    std::string_view* next[] = {&fields.range, &fields.perms, nullptr, nullptr, &fields.inode};
    std::size_t at = 0;
    for (std::string_view* field : next) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos) {
            return std::nullopt;
        }
        const std::size_t end = std::min(line.find(' ', at), line.size());
        if (field != nullptr) {
            *field = line.substr(at, end - at);
        }
        at = end;
    }
    if (fields.perms.size() < 3 || fields.inode.empty()) {
        return std::nullopt;
    }
    at = line.find_first_not_of(' ', at);
    fields.path = at == std::string_view::npos ? std::string_view() : line.substr(at);
    return fields;
}

}  // namespace

// What the peer process may run, looked at through its /proc folder (opened while the peer was
// known to be the process that connected, so every read is of that process or fails). Checked at
// connect and again before each of its calls: code made executable after admission is seen at
// the next call. The executable file mappings found sound are remembered by their whole line
// (range, offset, device, inode and path): the same line names the same root-owned file, since
// only root can put another file at that path; so a call costs one read of the status and of the
// memory map and a scan.
class ClientCheck::ProcessCode {
  public:
    explicit ProcessCode(plat::UniqueFd process) : process_(std::move(process)) {}

    // Why the process cannot be trusted to run only the code that was checked; nullopt when it
    // can. In this order, so that nothing can change in between: it is not dumpable (its user
    // can no longer attach to it; its /proc files are then root's), it is not traced (a tracer
    // attached before cannot stay unseen), it has no executable memory but files' (code copied
    // into anonymous memory was never checked; the kernel's [vdso] and [vsyscall] excepted), and
    // every file it has mapped executable is one only root may change (see reachedSafely). Its
    // files' owner shows whether it is dumpable as they are opened (the folder itself keeps the
    // process's user either way).
    std::optional<std::string> refusal() {
        const int process = process_.get();
        const plat::UniqueFd statusFile(::openat(process, "status", O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!statusFile || ::fstat(statusFile.get(), &st) != 0) {
            return "its process has ended";
        }
        if (st.st_uid != 0) {
            return "its process may be traced by its user (it is dumpable)";
        }
        const auto status = readProcessFile(statusFile, 64 * 1024);
        const auto tracer = status ? status->find("\nTracerPid:") : std::string::npos;
        if (tracer == std::string::npos) {
            return "its process status cannot be read";
        }
        const auto value = status->find_first_not_of(" \t", tracer + 11);
        if (value == std::string::npos || (*status)[value] != '0' ||
            std::isdigit(static_cast<unsigned char>(status->c_str()[value + 1]))) {
            return "its process is traced";
        }
        const auto maps = readProcessFile(
            plat::UniqueFd(::openat(process, "maps", O_RDONLY | O_CLOEXEC)), kMaxMapsSize);
        if (!maps) {
            return "its memory map cannot be read";
        }
        std::set<std::string> folders;
        const std::string_view text(*maps);
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            const std::string_view line = text.substr(at, end - at);
            at = end + 1;
            const auto fields = parseMapsLine(line);
            if (!fields) {
                return "its memory map cannot be read";
            }
            if (fields->perms[2] != 'x') {
                continue;
            }
            if (fields->inode == "0") {
                if (fields->path == "[vdso]" || fields->path == "[vsyscall]") {
                    continue;
                }
                return "it runs code from anonymous memory at " + std::string(fields->range);
            }
            if (sound_.count(line) != 0) {
                continue;
            }
            if (auto why = fileRefusal(std::string(fields->range), folders)) {
                return why;
            }
            if (sound_.size() < kMaxSoundMappings) {
                sound_.emplace(line);
            }
        }
        return std::nullopt;
    }

  private:
    // Why the file mapped at `range` is not one only root may change; nullopt when it is.
    std::optional<std::string> fileRefusal(const std::string& range,
                                           std::set<std::string>& folders) const {
        // The file really mapped there, not what a path names now.
        const std::string entry = "map_files/" + range;
        plat::UniqueFd mapped(::openat(process_.get(), entry.c_str(), O_PATH | O_CLOEXEC));
        char target[PATH_MAX];
        const ssize_t length =
            ::readlinkat(process_.get(), entry.c_str(), target, sizeof target - 1);
        struct stat st {};
        if (!mapped || length <= 0 || ::fstat(mapped.get(), &st) != 0) {
            return "its mapping " + range + " cannot be looked at";
        }
        const std::string path(target, static_cast<std::size_t>(length));
        if (!S_ISREG(st.st_mode) || !onlyRootWrites(st) || !reachedSafely(path, st, folders)) {
            return "it runs code from " + path + ", which others than root may change";
        }
        return std::nullopt;
    }

    plat::UniqueFd process_;
    std::set<std::string, std::less<>> sound_;
};

namespace {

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
    std::shared_ptr<ProcessCode> code;
    PeerFiles files;
    plat::rpc::Listener::Verdict verdict;
    Identities identities;
    timespec began{};
};

struct ClientCheck::Running {
    plat::rpc::PeerCredentials peer;
    std::shared_ptr<ProcessCode> code;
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
    plat::UniqueFd process = openPeerProcess(peer.pid, pidfd, why);
    auto files = process ? openPeerFiles(process.get(), why) : std::nullopt;
    const auto identities = files ? identitiesOf(*files) : std::nullopt;
    if (!files || !identities) {
        refuse(peer, files ? "its executable cannot be opened" : why, verdict);
        return;
    }
    auto code = std::make_shared<ProcessCode>(std::move(process));
    if (const auto refusal = code->refusal()) {
        refuse(peer, *refusal, verdict);
        return;
    }
    if (remembered_->contains(*identities)) {
        admit(peer, code, verdict);
        return;
    }
    waiting_.push_back(std::make_unique<Opened>(
        Opened{peer, std::move(code), std::move(*files), std::move(verdict), *identities, began}));
    startNext();
}

void ClientCheck::admit(const plat::rpc::PeerCredentials& peer, std::shared_ptr<ProcessCode> code,
                        const plat::rpc::Listener::Verdict& verdict) {
    std::weak_ptr<ClientCheck> weak = weak_from_this();
    verdict.admit([weak, peer, code = std::move(code)]() -> std::optional<std::string> {
        auto refusal = code->refusal();
        if (refusal) {
            if (auto self = weak.lock()) {
                self->logRefusal(peer, "a call", *refusal);
            }
        }
        return refusal;
    });
}

void ClientCheck::refuse(const plat::rpc::PeerCredentials& peer, const std::string& why,
                         const plat::rpc::Listener::Verdict& verdict) {
    logRefusal(peer, "a client connection", why);
    verdict(false);
}

void ClientCheck::logRefusal(const plat::rpc::PeerCredentials& peer, const std::string& what,
                             const std::string& why) {
    Refusals& refusals = refusals_[peer.uid];
    const plat::TimePoint now = (options_.clock ? options_.clock : loop_.clock())->now();
    if (refusals.lastLogged == plat::TimePoint{} ||
        now - refusals.lastLogged >= kRefusalLogInterval) {
        const std::string since = refusals.unlogged == 0
                                      ? std::string()
                                      : " (and " + std::to_string(refusals.unlogged) +
                                            " of this uid since the last line)";
        log_.error("Refused {} from uid {} pid {}: {}{}", what, peer.uid, peer.pid, why, since);
        refusals.lastLogged = now;
        refusals.unlogged = 0;
    } else {
        ++refusals.unlogged;
    }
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
        running->code = std::move(opened->code);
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
        admit(running->peer, std::move(running->code), running->verdict);
    }
    startNext();
}

}  // namespace velt
