#include "testsupport/thread_mount.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <utility>

namespace testsupport {

ThreadMount::ThreadMount(const std::string& path, Kind kind, const std::string& options)
    : path_(path) {
    original_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || ::unshare(CLONE_NEWNS) != 0) {
        return;
    }
    unshared_ = true;
    // Private first: a mount made while the copy still shares propagation with the host would
    // appear on the host too.
    mounted_ =
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        (kind == Kind::Tmpfs ? ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str())
                             : ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr)) == 0;
}

ThreadMount::~ThreadMount() {
    if (mounted_) {
        ::umount2(path_.c_str(), MNT_DETACH);
    }
    if (unshared_) {
        ::setns(original_, CLONE_NEWNS);
    }
    if (original_ >= 0) {
        ::close(original_);
    }
}

bool ThreadMount::setReadOnly(bool readOnly) {
    if (!mounted_) {
        return false;
    }
    // MS_BIND with MS_REMOUNT changes this mount's own flags only, never the file system's (which
    // the host's mounts of it share); the mount's other flags are kept as they are.
    struct statvfs now {};
    if (::statvfs(path_.c_str(), &now) != 0) {
        return false;
    }
    unsigned long flags = MS_BIND | MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
    const std::pair<unsigned long, unsigned long> kept[] = {
        {ST_NOSUID, MS_NOSUID},   {ST_NODEV, MS_NODEV},           {ST_NOEXEC, MS_NOEXEC},
        {ST_NOATIME, MS_NOATIME}, {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}};
    for (const auto& [statFlag, mountFlag] : kept) {
        if (now.f_flag & statFlag) {
            flags |= mountFlag;
        }
    }
    return ::mount(nullptr, path_.c_str(), nullptr, flags, nullptr) == 0;
}

}  // namespace testsupport
