/*
 * Wraps POSIX descriptors for whole-buffer writes, reads to end of file, exclusive creation and
 * whole-file replacement. writeFileAtomically writes a fresh sibling file, sets its mode,
 * optionally syncs it, and renames it over the target. When durable, it also syncs the folder. If
 * rename reports EBUSY, it truncates and rewrites the target in place.
 */
#include "plat/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "plat/unique_fd.h"

namespace plat {

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Short writes just advance. A zero return counts as failure, so the loop cannot spin.
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> readDescriptor(int fd) {
    std::string text;
    char buffer[4096];
    while (true) {
        // Reads in 4096-byte chunks until end of file; on a read error, the bytes gathered so far
        // are dropped.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

UniqueFd createNewFile(const std::string& path, mode_t mode) {
    // O_EXCL fails if the name exists, and O_NOFOLLOW refuses a symlink as the last component, so
    // nothing existing is written through.
    return UniqueFd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

std::optional<std::string> readFile(const std::string& path, int extraFlags) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | extraFlags));
    if (!fd) {
        return std::nullopt;
    }
    return readDescriptor(fd.get());
}

bool writeFileAtomically(const std::string& path, const std::string& text, mode_t mode,
                         bool durable) {
    const auto slash = path.rfind('/');
    // One name per write: threads of one process writing into the same folder must never
    // remove or rename each other's half-written file. A leftover of a process that died with
    // the same numbers is stale and goes.
    static std::atomic<std::uint64_t> writes{0};
    // The temporary sits in the target's own folder, so the rename stays on one file system.
    const std::string temporary =
        (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".velt-tmp." +
        std::to_string(::getpid()) + "." + std::to_string(::gettid()) + "." +
        std::to_string(writes.fetch_add(1, std::memory_order_relaxed));
    ::unlink(temporary.c_str());
    UniqueFd fd = createNewFile(temporary, mode);
    if (!fd) {
        return false;
    }
    // fchmod sets the exact mode, since the mode given to open is reduced by the umask.
    const bool written = writeAll(fd.get(), text) && ::fchmod(fd.get(), mode) == 0 &&
                         (!durable || ::fsync(fd.get()) == 0);
    if (!fd.close() || !written) {
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) == 0) {
        if (!durable) {
            return true;
        }
        // Syncing the folder makes the rename itself durable, not only the file's data.
        UniqueFd folder(::open(slash == std::string::npos ? "." : path.substr(0, slash + 1).c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return folder && ::fsync(folder.get()) == 0;
    }
    // Saved because unlink may change errno, and callers see the rename's error.
    const int renameError = errno;
    ::unlink(temporary.c_str());
    if (renameError != EBUSY) {
        errno = renameError;
        return false;
    }
    // This path is not atomic: a reader can see the file empty or partly written.
    UniqueFd inPlace(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!inPlace) {
        return false;
    }
    const bool ok = writeAll(inPlace.get(), text) && (!durable || ::fsync(inPlace.get()) == 0);
    return inPlace.close() && ok;
}

}  // namespace plat
