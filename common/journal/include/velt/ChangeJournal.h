#pragma once
// ChangeJournal: what a process is about to change in routes, the configuration store and the
// packet filter, written down before each change is made, so that whoever starts next can undo what
// a process that died left behind. The OpenVPN plug-in keeps one per OpenVPN process, veltd one for
// itself.
//
// File: "<folder>/<name>.journal", mode 0600 in a folder that only root may enter (by default
// <root>/run/veltd/journal). One JSON object per line, appended with one write each, so a writer
// killed mid-line leaves at most a torn last line, which readers skip:
//   {"owner": <pid>, "start": <process start time>}     first line
//   {"begin": <id>, "change": <change>}                 before a change is made
//   {"end": <id>}                                       once it is undone, or was not made after
//   all
// A change is a dictionary with "kind":
//   "route"   {"message": <bytes of the add message>}     undone with its delete message
//   "store"   {"key", "after", "before" (absent: none)}    undone by writing "before" back (or
//                                                         removing the key) while the key still
//                                                         holds "after"; a key someone changed
//                                                         since is left alone
//   anything else is the owner's own (veltd's packet-filter reference) and handed to a callback.
//
// Threading: one thread per journal object; no locks between writers (each process writes only its
// own file). Recovery takes an exclusive lock on a dead owner's file, so two processes that both
// find it (veltd and a new plug-in) undo it once.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plat/unique_fd.h"
#include "plat/value.h"

namespace plat {
class DynamicStore;
}

namespace velt {

class Logger;
class RouteMsg;
class RoutingSocket;

class ChangeJournal {
  public:
    using Id = std::uint64_t;

    // <root>/run/veltd/journal.
    static std::string defaultFolder();

    // The journal "<folder>/<name>.journal" of this process. Nothing is written before the first
    // change; the folder is made (0700) then.
    ChangeJournal(std::string folder, std::string name, Logger& logger);
    ~ChangeJournal();
    ChangeJournal(const ChangeJournal&) = delete;
    ChangeJournal& operator=(const ChangeJournal&) = delete;

    // Records `change` before it is made. 0 when it could not be written (logged at error level);
    // the caller goes on, as the change matters more than its record.
    Id begin(const plat::Value& change);
    // The change `id` is undone (or was never made). 0 is ignored. The file is removed once nothing
    // is pending; the next change starts a new one.
    void end(Id id);
    // Removes the file when nothing is pending.
    void removeIfEmpty();
    std::size_t pendingCount() const { return pending_.size(); }
    const std::string& path() const { return path_; }
    const std::string& folder() const { return folder_; }

    // Change records.
    static plat::Value routeChange(const RouteMsg& addMessage);
    static plat::Value storeChange(const std::string& key, const std::optional<plat::Value>& before,
                                   const plat::Value& after);

    // A journal as read back.
    struct Contents {
        pid_t owner = 0;
        std::uint64_t ownerStart = 0;
        std::vector<std::pair<Id, plat::Value>> pending;  // oldest first
    };
    static std::optional<Contents> read(const std::string& path);

    // What undoing needs. Null tools skip their kind (logged).
    struct UndoTools {
        RoutingSocket* routingSocket = nullptr;
        plat::DynamicStore* store = nullptr;
        // Undoes a change of another kind; false when it could not.
        std::function<bool(const plat::Value& change)> other;
        Logger* logger = nullptr;
    };
    // Undoes `pending` newest first. False when some change could not be undone (logged).
    static bool undo(const std::vector<std::pair<Id, plat::Value>>& pending,
                     const UndoTools& tools);
    // Undoes and removes every journal in `folder` whose name begins with `prefix` and whose owner
    // process has ended; answers the paths it recovered.
    static std::vector<std::string> recoverDeadJournals(const std::string& folder,
                                                        const std::string& prefix,
                                                        const UndoTools& tools);
    // The same for one journal file; false when its owner still runs or the file is gone.
    static bool recoverIfDead(const std::string& path, const UndoTools& tools);

  private:
    bool append(const plat::Value& line);

    std::string folder_;
    std::string path_;
    Logger& logger_;
    plat::UniqueFd fd_;
    Id nextId_ = 1;
    std::vector<Id> pending_;
};

}  // namespace velt
