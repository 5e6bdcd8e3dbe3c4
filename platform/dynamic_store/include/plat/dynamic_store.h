#pragma once
// DynamicStore: named sessions on the system's configuration and state store, shared by every
// process on the machine.
//
// The store maps keys ("State:/Network/Global/IPv4", "Setup:/Network/Service/<id>/DNS", ...) to
// Values. Writes replace a whole entity. A session can watch exact keys and POSIX extended regular
// expressions (unanchored, as regexec() matches); every change of a watched key is reported to
// every watching session, the writer's own included, once per change (changes that land between
// two reads of the session's queue are reported together, each key once).
//
// Backing: one file per key in a flat folder (default <root>/run/velt/scstore, root 0755, files
// 0644), written by atomic rename, watched with inotify. Only root can write; anyone can read and
// watch. See README.md beside this header for the file name encoding and the file format.
//
// Temporary values (addTemporaryValue) record their owner (pid, process start time, session
// token). The session removes them when it is destroyed in the process that made it; a value
// whose owner process is gone reads as absent everywhere, and reapStaleTemporaryValues() (run by
// the state daemon) deletes such files so that watchers hear of it.
//
// Threading: a session belongs to the thread that uses it; it takes no locks and starts no threads,
// so it may be used synchronously inside a host process that forks (a child that keeps using the
// session gets a fresh inotify descriptor; only the process that made the session removes its
// temporary values). A Source delivers change reports on the thread of the loop it is scheduled
// on; schedule, unschedule and destroy it on that thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/run_loop.h"
#include "plat/value.h"

namespace plat {

struct ConsoleUser {
    std::string name;
    std::int64_t uid = 0;
    std::int64_t gid = 0;
};

struct DynamicStoreOptions {
    // The store folder; default defaultDirectory().
    std::optional<std::string> directory;
    // Where malformed files, refused keys and failed writes are reported; default: the system
    // log (subsystem "com.orvale.velt.scstore", category "velt", type error).
    std::function<void(const std::string& message)> reportProblem;
};

class DynamicStore {
  public:
    // Called with the watched keys that changed, on the thread that serves the session's source
    // (or not at all when changes are only polled with copyNotifiedKeys()).
    using Callout = std::function<void(DynamicStore& store, const std::vector<std::string>& keys)>;

    // "<root>/run/velt/scstore".
    static std::string defaultDirectory();
    // A key is "<Domain>:/<segment>[/<segment>...]": the domain is letters and digits and begins
    // with a letter; segments are non-empty and hold no control characters. The encoded file name
    // must fit in 240 bytes. Anything else is refused by every operation.
    static bool isValidKey(std::string_view key);
    // The file name of a key (percent-encoding, see README.md); nullopt for an invalid key.
    static std::optional<std::string> fileNameForKey(std::string_view key);
    // The key of a file name; nullopt when the name is not an encoded valid key (temporary files
    // of writers begin with "." and never decode).
    static std::optional<std::string> keyForFileName(std::string_view fileName);

    // Opens a session. The folder is created when missing and the caller may create it.
    explicit DynamicStore(std::string name, Callout callout = {}, DynamicStoreOptions options = {});
    // Invalidates the session's sources and removes its temporary values.
    ~DynamicStore();
    DynamicStore(const DynamicStore&) = delete;
    DynamicStore& operator=(const DynamicStore&) = delete;

    const std::string& name() const;
    const std::string& directory() const;

    // The value at `key`; nullopt when absent, when the key is invalid, or when the file is
    // malformed (reported).
    std::optional<Value> copyValue(std::string_view key) const;
    // Valid keys present in the store whose key matches the extended regular expression
    // (unanchored), sorted. Empty on a bad pattern (reported).
    std::vector<std::string> copyKeyList(std::string_view pattern) const;

    // Replaces the entity at `key`. Writing the same value (same types) again changes nothing and
    // notifies nobody. False on an invalid key or a failed write (reported; lastError() says why).
    bool setValue(std::string_view key, const Value& value);
    // Like setValue, but fails when the key already has a value.
    bool addValue(std::string_view key, const Value& value);
    // Like addValue; the value goes away with this session (see above).
    bool addTemporaryValue(std::string_view key, const Value& value);
    // False when the key is invalid, absent or cannot be removed.
    bool removeValue(std::string_view key);

    // Replaces the watched keys and patterns. False, with nothing changed, when a key is invalid, a
    // pattern does not compile, or the folder cannot be watched.
    bool setNotificationKeys(std::vector<std::string> keys, std::vector<std::string> patterns);

    // Synchronous use without a run loop: the descriptor that becomes readable when a change is
    // queued (-1 when nothing is watched), and the watched keys changed since the last call
    // (without blocking). Sources call this too; a session is served by one or the other.
    int notificationDescriptor();
    std::vector<std::string> copyNotifiedKeys();

    // Run-loop source of the session. It reads the change queue and calls the callout with the
    // changed watched keys (never with an empty list). It keeps the session alive only weakly:
    // after the session is gone it does nothing.
    class Source {
      public:
        ~Source();
        Source(const Source&) = delete;
        Source& operator=(const Source&) = delete;
        // Adds the source to `loop` in `mode`; adding it twice to the same loop and mode does
        // nothing. False when invalid or when the session watches nothing it can read.
        bool schedule(RunLoop& loop, const Mode& mode = kDefaultRunLoopMode);
        void unschedule(RunLoop& loop, const Mode& mode = kDefaultRunLoopMode);
        // Unschedules everywhere; the source never fires again.
        void invalidate();
        bool isValid() const;

      private:
        friend class DynamicStore;
        struct State;
        explicit Source(std::shared_ptr<State> state);
        std::shared_ptr<State> state_;
    };
    std::shared_ptr<Source> createRunLoopSource();

    // The computer name: "ComputerName" of "Setup:/System" when set (tests), else the host name.
    std::optional<std::string> copyComputerName() const;
    // The console user: "State:/Users/ConsoleUser" ("Name", "UID", "GID") when set (tests), else
    // the active user of seat0 as logind publishes it, else the calling process's real user.
    std::optional<ConsoleUser> copyConsoleUser() const;

    // Deletes temporary values whose owner process has ended; answers their keys. Needs write
    // access (root).
    std::vector<std::string> reapStaleTemporaryValues();

    // errno of the last failed operation of this session (EINVAL for a refused key or pattern,
    // EEXIST for add on a present key, ENOENT for removing an absent one, EACCES without root).
    int lastError() const;

    class Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace plat
