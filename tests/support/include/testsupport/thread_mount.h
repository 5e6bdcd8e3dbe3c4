#pragma once
// A mount over a folder that only the calling thread sees, for faults of a folder's file system
// (read-only, full) without touching the host: a small tmpfs, or the folder bound over itself.
//
// The calling thread leaves the process's mount namespace for a copy of its own
// (unshare(CLONE_NEWNS)), makes every mount there private, so that nothing reaches the host,
// mounts, and goes back to the process's namespace when the object goes away (the mount is detached
// first). Only the calling thread moves:
// - threads that exist already stay in the process's namespace and never see the mount, so the
//   work under test must open its files on the calling thread;
// - a thread the calling thread starts meanwhile shares its file-system state, and then the kernel
//   refuses the way back (setns fails while another thread shares that state): the calling thread
//   stays in its copy, with the mount detached. The host is unchanged either way, but that thread
//   (and every process it starts later, which inherits its namespace) no longer sees mounts made
//   on the host afterwards: tests that rely on later host mounts (network namespaces added by
//   `ip`) do not belong in the same program.
// Needs root (CAP_SYS_ADMIN); mounted() says whether the mount is in place. One thread, one
// object at a time.

#include <string>

namespace testsupport {

class ThreadMount {
  public:
    enum class Kind {
        // A tmpfs with mount(8) `options` ("size=512k,mode=0755") over `path`; what was in the
        // folder is hidden until the object goes away.
        Tmpfs,
        // `path` bound over itself: the same files, on a mount of its own that can be made
        // read-only (`options` unused).
        Bind,
    };
    ThreadMount(const std::string& path, Kind kind, const std::string& options = "");
    ~ThreadMount();
    ThreadMount(const ThreadMount&) = delete;
    ThreadMount& operator=(const ThreadMount&) = delete;

    bool mounted() const { return mounted_; }
    // Makes this mount (never the file system under it) read-only or writable again; false when
    // the kernel refuses (a file opened for writing through this mount keeps it writable). Files
    // opened for writing before the mount was made, through the host's mount, stay writable.
    bool setReadOnly(bool readOnly);

  private:
    ThreadMount(const std::string& path, const char* source, const char* type, unsigned long flags,
                const std::string& options);

    std::string path_;
    int original_ = -1;
    bool unshared_ = false;
    bool mounted_ = false;
};

}  // namespace testsupport
