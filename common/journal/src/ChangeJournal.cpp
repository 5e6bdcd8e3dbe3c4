/*
 * Keeps a write-ahead record of system changes, such as routes and dynamic-store values, so that
 * another process can undo them if the writer dies. A writer calls begin() before making a change
 * and end() once that change no longer needs undoing. The file is created on the first append and
 * opens with an owner line giving the process id and start time; after that comes one JSON line
 * per begin or end. When nothing is pending the file is removed. Recovery locks a journal, checks
 * whether its owner is still alive, and undoes the changes the journal still holds, newest first.
 */
#include "velt/ChangeJournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "plat/dynamic_store.h"
#include "plat/file_io.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "velt/Logger.h"
#include "velt/RouteMsg.h"
#include "velt/RoutingSocket.h"

namespace velt {

namespace {

// Every journal file name ends with this, and recoverDeadJournals selects files by it together
// with a name prefix.
constexpr std::string_view kSuffix = ".journal";
// A journal is a few dozen short lines; anything far larger is not one of ours.
constexpr off_t kMaxJournalSize = 4 * 1024 * 1024;

// Checks the descriptor that is about to be read, not the path, so the file that passed the
// regular-file and size checks is the one that is read.
std::optional<std::string> readJournal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxJournalSize) {
        return std::nullopt;
    }
    return plat::readDescriptor(fd);
}

// Lines that are not JSON dicts are skipped, so the first dict line is taken as the owner line.
// Begin lines are recorded and end lines cancel them. For example, begin 1, begin 2, end 1 leaves
// pending as [2].
std::optional<ChangeJournal::Contents> parse(const std::string& text) {
    ChangeJournal::Contents contents;
    std::map<ChangeJournal::Id, plat::Value> begun;
    std::vector<ChangeJournal::Id> order;
    bool first = true;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t newline = text.find('\n', start);
        if (newline == std::string::npos) {
            break;  // a torn last line: its change was never made
        }
        const auto line = plat::fromJson(std::string_view(text).substr(start, newline - start));
        start = newline + 1;
        if (!line || !line->asDict()) {
            continue;
        }
        if (first) {
            first = false;
            const plat::Value* owner = line->find("owner");
            const plat::Value* ownerStart = line->find("start");
            // An owner line without a positive process id rejects the whole file, and
            // recoverIfDead then removes it as not a journal.
            if (!owner || !owner->intValue() || *owner->intValue() <= 0) {
                return std::nullopt;
            }
            contents.owner = static_cast<pid_t>(*owner->intValue());
            // A missing start time reads as 0.
            contents.ownerStart = ownerStart && ownerStart->intValue()
                                      ? static_cast<std::uint64_t>(*ownerStart->intValue())
                                      : 0;
            continue;
        }
        if (const plat::Value* id = line->find("begin"); id && id->intValue()) {
            const plat::Value* change = line->find("change");
            if (change && change->asDict()) {
                const auto key = static_cast<ChangeJournal::Id>(*id->intValue());
                begun[key] = *change;
                order.push_back(key);
            }
        } else if (const plat::Value* ended = line->find("end"); ended && ended->intValue()) {
            begun.erase(static_cast<ChangeJournal::Id>(*ended->intValue()));
        }
    }
    // There is no owner line at all, for example in an empty file or one whose only line is torn.
    if (first) {
        return std::nullopt;
    }
    // The vector is walked rather than the map so that pending keeps begin order, which undo then
    // reverses.
    for (const auto id : order) {
        if (auto it = begun.find(id); it != begun.end()) {
            contents.pending.emplace_back(id, it->second);
        }
    }
    return contents;
}

const std::string* stringAt(const plat::Value& change, std::string_view key) {
    const plat::Value* value = change.find(key);
    return value ? value->asString() : nullptr;
}

// Rebuilds the recorded route-add message, derives its deletion, and sends that on the routing
// socket. The errno in the echoed reply decides success.
bool undoRoute(const plat::Value& change, const ChangeJournal::UndoTools& tools, Logger& log) {
    const plat::Value* bytes = change.find("message");
    if (!bytes || !bytes->asData()) {
        log.error("Journal: a route change without its message");
        return false;
    }
    const RouteMsg added(*bytes->asData());
    const auto deletion = added.deleteMsg();
    if (!deletion || !tools.routingSocket) {
        log.error("Journal: cannot undo {}", added.description());
        return false;
    }
    const auto echo = tools.routingSocket->sendMessageAndWait(*deletion);
    if (!echo) {
        log.error("Journal: could not send {}", deletion->description());
        return false;
    }
    const int error = RouteMsg(*echo).rtm_errno();
    // Gone already: the kernel drops a tunnel's routes with its interface.
    if (error != 0 && error != ESRCH) {
        log.error("Journal: the kernel refused {}: {}", deletion->description(),
                  std::strerror(error));
        return false;
    }
    log.notice("Journal: removed the left-over route {}", added.description());
    return true;
}

// Restores only when the store still holds the recorded after value; a different value means a
// newer change, which is left in place and counted as done. A recorded before value is put back;
// without one the key is removed.
bool undoStore(const plat::Value& change, const ChangeJournal::UndoTools& tools, Logger& log) {
    const std::string* key = stringAt(change, "key");
    const plat::Value* after = change.find("after");
    if (!key || !after || !tools.store) {
        log.error("Journal: cannot undo a store change without its key, value or store");
        return false;
    }
    if (tools.store->copyValue(*key) != std::optional<plat::Value>(*after)) {
        log.notice("Journal: {} was changed by someone else since; left as it is", *key);
        return true;
    }
    const plat::Value* before = change.find("before");
    const bool done =
        before ? tools.store->setValue(*key, *before) : tools.store->removeValue(*key);
    if (!done) {
        log.error("Journal: could not put back {} (error {})", *key, tools.store->lastError());
        return false;
    }
    log.notice("Journal: put back {}", *key);
    return true;
}

}  // namespace

std::string ChangeJournal::defaultFolder() {
    return plat::Paths::daemonTemporary() + "/journal";
}

// For example, folder "/x" and name "tun" give the path "/x/tun.journal".
ChangeJournal::ChangeJournal(std::string folder, std::string name, Logger& logger)
    : folder_(std::move(folder)),
      path_(folder_ + "/" + name + std::string(kSuffix)),
      logger_(logger) {}

ChangeJournal::~ChangeJournal() = default;

// On the first call it creates the folder, truncates the file and writes the owner line through a
// recursive call; fd_ is already set by then, so the recursion goes straight to the write. If the
// owner line fails, fd_ is reset so the next call starts over.
bool ChangeJournal::append(const plat::Value& line) {
    if (!fd_) {
        if (!plat::Paths::createPrivateDirectory(folder_)) {
            logger_.error("Journal: cannot make the folder {}: {}", folder_, std::strerror(errno));
            return false;
        }
        // A journal left at this path by a dead process of the same name has been recovered by
        // now; what is there is stale.
        fd_.reset(::open(path_.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd_) {
            logger_.error("Journal: cannot open {}: {}", path_, std::strerror(errno));
            return false;
        }
        const pid_t self = ::getpid();
        plat::Value owner(plat::Value::Dict{
            {"owner", plat::Value(static_cast<std::int64_t>(self))},
            {"start",
             plat::Value(static_cast<std::int64_t>(plat::processStartTime(self).value_or(0)))}});
        if (!append(owner)) {
            fd_.reset();
            return false;
        }
    }
    // Each record is one JSON line written with a single write on an O_APPEND descriptor. A short
    // write returns false and leaves a torn line, which parse drops.
    const std::string text = plat::toJson(line) + "\n";
    const ssize_t written = ::write(fd_.get(), text.data(), text.size());
    if (written != static_cast<ssize_t>(text.size())) {
        logger_.error("Journal: cannot write {}: {}", path_,
                      written < 0 ? std::strerror(errno) : "short write");
        return false;
    }
    return true;
}

ChangeJournal::Id ChangeJournal::begin(const plat::Value& change) {
    // The id is used up even when the append fails, and 0 then signals the failure; end(0) ignores
    // it.
    const Id id = nextId_++;
    if (!append(plat::Value(plat::Value::Dict{{"begin", plat::Value(static_cast<std::int64_t>(id))},
                                              {"change", change}}))) {
        return 0;
    }
    pending_.push_back(id);
    return id;
}

// Ids that are 0, unknown or already ended are ignored. A failed end line is not reported, but the
// change still leaves pending_.
void ChangeJournal::end(Id id) {
    auto it = std::find(pending_.begin(), pending_.end(), id);
    if (id == 0 || it == pending_.end()) {
        return;
    }
    pending_.erase(it);
    append(plat::Value(plat::Value::Dict{{"end", plat::Value(static_cast<std::int64_t>(id))}}));
    // Nothing left to undo: the file goes, so a long-lived writer's journal never grows.
    removeIfEmpty();
}

// The file is unlinked before the descriptor is closed. The next begin reopens it with a fresh
// owner line.
void ChangeJournal::removeIfEmpty() {
    if (!fd_ || !pending_.empty()) {
        return;
    }
    ::unlink(path_.c_str());
    fd_.reset();
}

plat::Value ChangeJournal::routeChange(const RouteMsg& addMessage) {
    return plat::Value(plat::Value::Dict{{"kind", plat::Value("route")},
                                         {"message", plat::Value(addMessage.message())}});
}

// With no before value the key did not exist, so undoStore removes it instead of restoring it.
plat::Value ChangeJournal::storeChange(const std::string& key,
                                       const std::optional<plat::Value>& before,
                                       const plat::Value& after) {
    plat::Value::Dict change{
        {"kind", plat::Value("store")}, {"key", plat::Value(key)}, {"after", after}};
    if (before) {
        change.emplace("before", *before);
    }
    return plat::Value(std::move(change));
}

// Reads without taking the lock, so the result shows the file as it was at that moment.
std::optional<ChangeJournal::Contents> ChangeJournal::read(const std::string& path) {
    const plat::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    const auto text = readJournal(fd.get());
    return text ? parse(*text) : std::nullopt;
}

// Walks from the newest change to the oldest so later changes are undone before the ones they
// followed. It goes on after a failure and returns true only if every undo succeeded. Kinds other
// than route and store go to tools.other.
bool ChangeJournal::undo(const std::vector<std::pair<Id, plat::Value>>& pending,
                         const UndoTools& tools) {
    Logger& log = tools.logger ? *tools.logger : Logger::shared();
    bool all = true;
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
        const plat::Value& change = it->second;
        const std::string* kind = stringAt(change, "kind");
        bool done;
        if (kind && *kind == "route") {
            done = undoRoute(change, tools, log);
        } else if (kind && *kind == "store") {
            done = undoStore(change, tools, log);
        } else if (tools.other) {
            done = tools.other(change);
        } else {
            log.error("Journal: no way to undo a change of kind {}", kind ? *kind : "(none)");
            done = false;
        }
        all = all && done;
    }
    return all;
}

bool ChangeJournal::recoverIfDead(const std::string& path, const UndoTools& tools) {
    Logger& log = tools.logger ? *tools.logger : Logger::shared();
    const plat::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    bool recovered = false;
    struct stat st {};
    // Another recoverer may hold it; once it lets go, a file it removed has no links left.
    if (::flock(fd.get(), LOCK_EX) == 0 && ::fstat(fd.get(), &st) == 0 && st.st_nlink > 0 &&
        st.st_uid == ::geteuid()) {
        const auto text = readJournal(fd.get());
        const auto contents = text ? parse(*text) : std::nullopt;
        if (!contents) {
            log.warning("Journal: {} is not a journal; removed", path);
            ::unlink(path.c_str());
        } else if (!plat::processAlive(contents->owner, contents->ownerStart)) {
            if (!contents->pending.empty()) {
                log.notice("Journal: undoing {} change(s) left by process {}",
                           contents->pending.size(), contents->owner);
            }
            // The undo result is ignored and the file is removed anyway, so a failed undo is not
            // tried again.
            undo(contents->pending, tools);
            ::unlink(path.c_str());
            // True only when the owner was dead. A file that is not a journal is removed but still
            // gives false, and a live owner's journal is left as it is.
            recovered = true;
        }
    }
    return recovered;
}

// Collects the matching names and closes the directory before recovering, because recovery unlinks
// entries. The names are sorted so files are handled in a fixed order. A name must be longer than
// the suffix, so ".journal" on its own is skipped.
std::vector<std::string> ChangeJournal::recoverDeadJournals(const std::string& folder,
                                                            const std::string& prefix,
                                                            const UndoTools& tools) {
    std::vector<std::string> recovered;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        return recovered;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > kSuffix.size() && name.rfind(prefix, 0) == 0 &&
            name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string path = folder + "/" + name;
        if (recoverIfDead(path, tools)) {
            recovered.push_back(path);
        }
    }
    return recovered;
}

}  // namespace velt
