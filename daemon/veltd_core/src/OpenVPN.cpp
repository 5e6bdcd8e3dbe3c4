/*
 * Starts OpenVPN for a config file after verifying the signatures of the bundle's openvpn binary
 * and veltvpn.so plug-in. connectUsingConfig first ends any earlier OpenVPN named in the pid file,
 * but only when that process runs the same bytes as the bundle's openvpn. openvpnTaskOrError then
 * verifies the plug-in and copies the verified bytes to settings_.verifiedPluginPath, unless an
 * identical copy is already installed. After that it builds a verified task that runs "openvpn
 * --config <path>". The launched process's standard error is logged, and a nonzero exit status
 * becomes a POSIX error. settings_.installedPlugin remembers an installed file already found
 * identical, so later starts can skip comparing the bytes.
 */
#include "veltd/OpenVPN.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "plat/unique_fd.h"
#include "velt/Logger.h"
#include "velt/OpenVPNConfiguration.h"
#include "velt/Theme.h"
#include "velt/VeltErrors.h"

namespace velt {

namespace {

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The description is optional; an empty one leaves the info dictionary empty, so the error carries
// only its domain and code.
plat::Error posixError(int code, const std::string& description = {}) {
    plat::Value::Dict info;
    if (!description.empty()) {
        info[plat::kLocalizedDescriptionKey] = plat::Value(description);
    }
    return plat::Error(plat::kPOSIXErrorDomain, code, std::move(info));
}

// Reads the whole file; nullopt when it cannot be read.
std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // bad() separates a real read error from simply reaching the end of the file.
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

// The leading integer of a text as property-list readers take it: blanks, a sign, digits; 0 when
// there is none.
long long leadingInteger(const std::string& text) {
    // For example, "  1234\n" gives 1234, "-5" gives -5, and "abc" or "" gives 0. Once the digits
    // exceed INT32_MAX, the result is capped at INT32_MAX for a positive number and at -1 for a
    // negative one.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 0x7fffffff) {
            return negative ? -1 : 0x7fffffff;
        }
    }
    return negative ? -value : value;
}

// The bytes as the platform's data description prints them: "<0a1b2c3d 4e...>".
std::string dataDescription(const std::string& bytes) {
    // A space goes before every fourth byte after the first. For example, the bytes 0a 1b 2c 3d 4e
    // print as "<0a1b2c3d 4e>", and empty input prints "<>".
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "<";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % 4 == 0) {
            out.push_back(' ');
        }
        const auto b = static_cast<unsigned char>(bytes[i]);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xf]);
    }
    out.push_back('>');
    return out;
}

// A pidfd becomes readable when its process exits. Each pass recomputes the time left, so a poll
// interrupted by EINTR resumes with only the remaining time. The function returns false when the
// deadline passes or poll fails for any other reason.
bool waitForExit(int pidfd, plat::Duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) {
            return false;
        }
        pollfd p{pidfd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc > 0) {
            return true;
        }
        if (rc < 0 && errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

// Accepts either the bundle root or its Contents directory, and only as an absolute path. Trailing
// slashes are stripped first. For example, "/X.app/" becomes root "/X.app" with executables in
// "/X.app/Contents/MacOS". "/X.app/Contents" resolves to the same root when
// "/X.app/Contents/MacOS" exists.
std::optional<AgentBundle> AgentBundle::bundleWithPath(const std::string& path) {
    if (path.empty() || path.front() != '/') {
        return std::nullopt;
    }
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    if (isDirectory(trimmed + "/Contents/MacOS")) {
        return AgentBundle(trimmed, trimmed + "/Contents/MacOS");
    }
    constexpr std::string_view kContents = "/Contents";
    if (trimmed.size() > kContents.size() &&
        trimmed.compare(trimmed.size() - kContents.size(), kContents.size(), kContents) == 0 &&
        isDirectory(trimmed + "/MacOS")) {
        return AgentBundle(trimmed.substr(0, trimmed.size() - kContents.size()),
                           trimmed + "/MacOS");
    }
    return std::nullopt;
}

// The name is appended as given, without any check.
std::string AgentBundle::pathForAuxiliaryExecutable(const std::string& name) const {
    return executablesPath_ + "/" + name;
}

OpenVPN::OpenVPN(AgentBundle veltBundle, Settings settings)
    : veltBundle_(std::move(veltBundle)), settings_(std::move(settings)) {}

Logger& OpenVPN::logger() const {
    return settings_.logger != nullptr ? *settings_.logger : Logger::veltD();
}

plat::Result<std::optional<pid_t>> OpenVPN::connectUsingConfig(const OpenVPNConfiguration& config) {
    // A missing config file is not reported as an error: the result holds no pid and nothing is
    // launched.
    if (!fileExists(config.path())) {
        logger().error("[OpenVPN connectUsingConfig:error:] Could not find config file at {}",
                       config.path());
        return std::optional<pid_t>();
    }
    // This runs before the task is built, so an earlier OpenVPN from the pid file has been asked
    // to end before the new one starts.
    killExistingOpenVPN();

    std::optional<plat::Error> error;
    auto task = openvpnTaskOrError(config.path(), error);
    if (error) {
        logger().error("[OpenVPN connectUsingConfig:error:] taskOrError {}",
                       error->localizedDescription());
    }
    // An error may be set and logged even when a task exists. Without a task, the caller receives
    // that error, or a generic ENOEXEC when none was set.
    if (!task) {
        return error.value_or(posixError(ENOEXEC, "OpenVPN could not be started"));
    }
    logger().debug("[OpenVPN connectUsingConfig:error:] Connecting using config at path {}",
                   config.path());
    (*task)->setStandardError(plat::Task::Stream::Pipe);
    std::string launchError;
    if (!(*task)->launch(&launchError)) {
        auto failed = posixError(ENOEXEC, "OpenVPN could not be started: " + launchError);
        logger().error("[OpenVPN connectUsingConfig:error:] Error: {}",
                       failed.localizedDescription());
        return failed;
    }
    // communicate() reads the standard error to its end (the starter, or the daemon it leaves
    // behind, closing it) and waits for the starter to exit.
    (*task)->communicate();
    // The captured standard error is logged twice, once as a hex dump and once as raw text, so
    // unprintable bytes are still visible.
    const std::string& chunk = (*task)->standardError();
    if (!chunk.empty()) {
        logger().error("[OpenVPN connectUsingConfig:error:] Pipe: {} {}", dataDescription(chunk),
                       chunk);
    }
    const int status = (*task)->waitUntilExit();
    if (status != 0) {
        auto failed = posixError(status);
        logger().error("[OpenVPN connectUsingConfig:error:] Error: {}",
                       failed.localizedDescription());
        return failed;
    }
    // The task has already exited at this point, since waitUntilExit has returned.
    return std::optional<pid_t>((*task)->processIdentifier());
}

void OpenVPN::killExistingOpenVPN() {
    const auto text = [&]() -> std::optional<std::string> {
        // O_NOFOLLOW refuses a symbolic link at the pid-file path. Only the first 64 bytes are
        // read, which is enough for a decimal pid.
        plat::UniqueFd fd(::open(settings_.pidFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            return std::nullopt;
        }
        char buffer[64];
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n <= 0) {
            return std::nullopt;
        }
        return std::string(buffer, static_cast<std::size_t>(n));
    }();
    if (!text) {
        return;
    }
    const long long pid = leadingInteger(*text);
    // No digits, zero, a negative value or the capped -1 all mean there is no process to end.
    if (pid <= 0) {
        return;
    }
    // Pin the process first, so the checks and the signals all reach the same one.
    plat::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (pidfd.get() < 0) {
        return;
    }
    // The whole executable of the running process, read through /proc, must be byte-for-byte equal
    // to the bundle's openvpn. If either file cannot be read, the process is left alone.
    const auto running = readWholeFile("/proc/" + std::to_string(pid) + "/exe");
    const auto ours = readWholeFile(veltBundle_.pathForAuxiliaryExecutable("openvpn"));
    if (!running || !ours || *running != *ours) {
        logger().warning("Not ending process {} named in {}: it is not our OpenVPN", pid,
                         settings_.pidFile);
        return;
    }
    logger().info("Ending the earlier OpenVPN, process {}", pid);
    // When SIGTERM cannot be delivered, for example because the process has already gone, there is
    // nothing to wait for.
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0) != 0) {
        return;
    }
    // Each wait gets the full terminateGrace, so this step can take up to twice that long before
    // returning.
    if (!waitForExit(pidfd.get(), settings_.terminateGrace)) {
        logger().warning("OpenVPN process {} did not exit after SIGTERM; sending SIGKILL", pid);
        ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
        waitForExit(pidfd.get(), settings_.terminateGrace);
    }
}

// Skips all writing when the installed file already matches. Otherwise the bytes are written to
// "<target>.new" and renamed over the target, so the target path never holds a partly written
// plug-in. Any leftover temporary file is removed first, because O_EXCL would fail on it.
std::optional<plat::Error> OpenVPN::installVerifiedPlugin(const plat::StaticCode& plugin) {
    const std::string& target = settings_.verifiedPluginPath;
    if (installedPluginMatches(plugin)) {
        return std::nullopt;
    }
    const std::string temporary = target + ".new";
    ::unlink(temporary.c_str());
    plat::UniqueFd out(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) {
        return posixError(errno, "The verified plug-in could not be written to " + target);
    }
    // Copied inside the kernel: the bytes never pass through a buffer of ours.
    off_t offset = 0;
    // sendfile advances offset itself. A return of 0 before every byte is copied is treated as
    // EIO, so the loop cannot spin without end.
    while (offset < plugin.size()) {
        const ssize_t n = ::sendfile(out.get(), plugin.verifiedDescriptor(), &offset,
                                     static_cast<std::size_t>(plugin.size() - offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::unlink(temporary.c_str());
            return posixError(err, "The verified plug-in could not be written to " + target);
        }
    }
    // fchmod sets the mode regardless of the umask, and fsync runs before the rename so the
    // renamed file's contents are on disk. On any failure the temporary file is removed.
    if (::fchmod(out.get(), 0644) != 0 || ::fsync(out.get()) != 0 ||
        ::rename(temporary.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        return posixError(err, "The verified plug-in could not be written to " + target);
    }
    return std::nullopt;
}

bool OpenVPN::installedPluginMatches(const plat::StaticCode& plugin) const {
    // The clock is read before opening the file. The record below is only updated when
    // FileIdentity::settledBefore judges the file against this reading.
    const timespec began = plat::FileIdentity::clock();
    plat::UniqueFd installed(::open(settings_.verifiedPluginPath.c_str(),
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    struct stat sealed {};
    // Only a file that nobody but root can have changed may stand for the verified bytes.
    if (installed.get() < 0 || ::fstat(installed.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        st.st_size != plugin.size() || st.st_size == 0 ||
        ::fstat(plugin.verifiedDescriptor(), &sealed) != 0) {
        return false;
    }
    // Reading both (over a megabyte) is most of veltd's own work in a start; the record spares it.
    const plat::FileIdentity identity = plat::FileIdentity::of(st);
    InstalledPlugin* record = settings_.installedPlugin.get();
    // Fast path: the file's identity matches the record, and the record's saved descriptor refers
    // to the same inode as the current verified descriptor.
    if (record != nullptr && record->sealedCopy && record->file == identity) {
        struct stat known {};
        if (::fstat(record->sealedCopy.get(), &known) == 0 && known.st_dev == sealed.st_dev &&
            known.st_ino == sealed.st_ino) {
            return true;
        }
    }
    // Both files are mapped read-only and compared with memcmp. If the verified copy cannot be
    // mapped, the files count as different.
    const auto size = static_cast<std::size_t>(st.st_size);
    void* mine = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, installed.get(), 0);
    if (mine == MAP_FAILED) {
        return false;
    }
    void* verified = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, plugin.verifiedDescriptor(), 0);
    const bool same = verified != MAP_FAILED && std::memcmp(mine, verified, size) == 0;
    if (verified != MAP_FAILED) {
        ::munmap(verified, size);
    }
    ::munmap(mine, size);
    if (same && record != nullptr && identity.settledBefore(began)) {
        // The duplicated descriptor keeps the verified copy's inode open for the inode comparison
        // in the fast path on the next call.
        record->sealedCopy.reset(::fcntl(plugin.verifiedDescriptor(), F_DUPFD_CLOEXEC, 0));
        record->file = identity;
    }
    return same;
}

// Verifies both bundle files without launching anything; the results are not used here. When no
// verifiedCodes are set, it does nothing.
void OpenVPN::checkAhead(const AgentBundle& bundle, const Settings& settings) {
    if (!settings.signatures.verifiedCodes) {
        return;
    }
    // The signature settings are copied, so a logger can be filled in without changing the
    // caller's settings.
    auto env = settings.signatures;
    if (env.logger == nullptr) {
        env.logger = settings.logger != nullptr ? settings.logger : &Logger::veltD();
    }
    BundleSecurity::verifyVeltFile(bundle.pathForAuxiliaryExecutable("veltvpn.so"),
                                   Theme::veltvpnBundleID(), env);
    BundleSecurity::verifyVeltFile(bundle.pathForAuxiliaryExecutable("openvpn"),
                                   Theme::openvpnBundleID(), env);
}

// Works in a fixed order: the plug-in is verified and installed before the openvpn task is built.
// Each failure sets error, logs it and returns nullptr.
std::unique_ptr<VerifiedTask> OpenVPN::openvpnTaskOrError(const std::string& configPath,
                                                          std::optional<plat::Error>& error) {
    auto env = settings_.signatures;
    if (env.logger == nullptr) {
        env.logger = &logger();
    }
    const std::string pluginPath = veltBundle_.pathForAuxiliaryExecutable("veltvpn.so");
    auto plugin = BundleSecurity::verifiedVeltFile(pluginPath, Theme::veltvpnBundleID(), env);
    if (!plugin) {
        error = invalidExecutableErrorForPath(pluginPath);
        logger().error("[OpenVPN openvpnTaskOrError:] verifyVeltFile: {}", pluginPath);
        return nullptr;
    }
    if (auto installError = installVerifiedPlugin(*plugin)) {
        error = std::move(installError);
        logger().error("[OpenVPN openvpnTaskOrError:] {}", error->localizedDescription());
        return nullptr;
    }
    const std::string openvpnPath = veltBundle_.pathForAuxiliaryExecutable("openvpn");
    auto task = BundleSecurity::taskWithVeltTool(openvpnPath, Theme::openvpnBundleID(),
                                                 {"--config", configPath}, env);
    if (!task) {
        error = invalidExecutableErrorForPath(openvpnPath);
        logger().error("[OpenVPN openvpnTaskOrError:] task==nil {}", error->localizedDescription());
        return nullptr;
    }
    return task;
}

}  // namespace velt
