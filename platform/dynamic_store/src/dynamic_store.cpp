/*
 * Keeps a key-value store as one file per key in a shared folder, so separate processes see each
 * other's values through the file system. Each key is checked against a domain:/path grammar and
 * percent-encoded into one canonical file name. Each file holds a JSON envelope with the value
 * and, for temporary values, the writer's pid, start time and random token, so a value whose owner
 * has exited reads as absent and can be reaped. Writes go to a file in the .tmp subfolder first
 * and are then renamed (set) or hard-linked (add) into place. Change reports come from one inotify
 * watch on the folder, which drain turns into watched keys; a Source puts that descriptor on run
 * loops and calls the callout with them.
 */
#include "plat/dynamic_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <regex.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "plat/paths.h"
#include "plat/process.h"
#include "plat/system_log.h"
#include "plat/unique_fd.h"

namespace plat {

namespace {

// Counted after encoding, where each unsafe byte takes three characters, so a key made up mostly
// of slashes reaches the limit at about 80 bytes.
constexpr std::size_t kMaxFileNameLength = 240;
// 1 << 20 is 1,048,576 bytes; readEntry treats any larger file as Malformed before allocating a
// buffer for it.
constexpr off_t kMaxEntrySize = 1 << 20;
constexpr const char* kStoreFolder = "/run/velt/scstore";
// Writers make their files in this subfolder and only rename or link them into the store, so a
// change is one event in the store folder (a set is IN_MOVED_TO, an add IN_CREATE, a removal
// IN_DELETE) and each watcher wakes once per change. inotify does not report what happens inside
// subfolders.
constexpr const char* kWriterFolder = ".tmp";
// IN_MOVED_FROM reports a name renamed away, and IN_DELETE_SELF lets drain notice that the folder
// itself is gone; updateWatch adds IN_ONLYDIR when it installs the watch.
constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF;

// A '.' is only copied unencoded past position 0, so no encoded key starts with '.', and its name
// can never be ".", ".." or the .tmp writer folder.
bool isSafeFileByte(unsigned char c, std::size_t position) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    if (c == '_' || c == '-')
        return true;
    return c == '.' && position > 0;
}

// Accepts only the uppercase digits that encodeKey emits, so keyForFileName rejects a lowercase
// escape such as "%3a".
int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Each byte outside isSafeFileByte becomes '%' and two uppercase hex digits: "State:/X" becomes
// "State%3A%2FX", since ':' is 0x3A and '/' is 0x2F.
std::string encodeKey(std::string_view key) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(key.size() * 2);
    for (std::size_t i = 0; i < key.size(); ++i) {
        auto c = static_cast<unsigned char>(key[i]);
        if (isSafeFileByte(c, i)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

bool keyGrammarHolds(std::string_view key) {
    auto colon = key.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    if (!isLetter(key[0]))
        return false;
    for (std::size_t i = 1; i < colon; ++i) {
        if (!isLetter(key[i]) && !isDigit(key[i]))
            return false;
    }
    std::string_view path = key.substr(colon + 1);
    if (path.size() < 2 || path[0] != '/')
        return false;
    path.remove_prefix(1);
    std::size_t segmentLength = 0;
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F)
            return false;
        if (c == '/') {
            if (segmentLength == 0)
                return false;
            segmentLength = 0;
        } else {
            ++segmentLength;
        }
    }
    return segmentLength > 0;
}

// Two 64-bit draws printed as 32 lowercase hex digits; the 40-byte buffer holds them and the
// terminating NUL. The token marks this session's temporary entries, and its first 8 characters go
// into writer file names.
std::string randomToken() {
    std::random_device device;
    std::uniform_int_distribution<std::uint64_t> dist;
    char buffer[40];
    snprintf(buffer, sizeof buffer, "%016llx%016llx", static_cast<unsigned long long>(dist(device)),
             static_cast<unsigned long long>(dist(device)));
    return buffer;
}

// Owns a compiled POSIX pattern and is not copyable, since regex_t holds state that regfree must
// release exactly once. REG_NOSUB is set because callers only need match or no match.
struct Regex {
    regex_t re{};
    bool compiled = false;
    Regex() = default;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    ~Regex() {
        if (compiled)
            regfree(&re);
    }
    // Empty string on success, else the compiler's message.
    std::string compile(const std::string& pattern) {
        int rc = regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
        if (rc == 0) {
            compiled = true;
            return {};
        }
        char message[256];
        regerror(rc, &re, message, sizeof message);
        // Falls back to fixed text when regerror leaves the buffer empty, so callers always get a
        // non-empty string on failure.
        return message[0] ? message : "invalid pattern";
    }
    bool matches(const std::string& text) const {
        // regexec is unanchored, so a pattern matches when it occurs anywhere in the key unless it
        // uses ^ and $.
        return regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    }
};

// One decoded entry file; the owner fields are meaningful only when temporary is true.
struct Entry {
    Value value;
    bool temporary = false;
    pid_t ownerPid = 0;
    std::uint64_t ownerStart = 0;
    std::string ownerToken;
};

// Absent means the open failed with ENOENT. Malformed covers every other open error, a non-regular
// or oversized file, bad JSON, a missing "value", or a bad owner record.
enum class ReadStatus { Absent, Present, Malformed };

}  // namespace

// Held by shared_ptr so Source states can keep weak pointers and stop cleanly once the store is
// gone.
class DynamicStore::Impl {
  public:
    DynamicStore* owner = nullptr;
    std::string name;
    std::string directory;
    Callout callout;
    std::function<void(const std::string&)> report;

    // Captured when the session is made; the destructor compares it with getpid() so a forked
    // child does not remove the parent's temporary values.
    pid_t creatorPid = getpid();
    std::uint64_t creatorStart = 0;
    std::string token = randomToken();
    // Keys this session last wrote as temporary. A permanent write or a removal erases them, and
    // the destructor deletes those whose file still carries this token.
    std::set<std::string> temporaryKeys;
    // Incremented for every writer file, so names from one process never repeat within a session.
    std::uint64_t tempCounter = 0;

    std::set<std::string> watchedKeys;
    std::vector<std::unique_ptr<Regex>> patterns;
    UniqueFd inotifyFd;
    // Stays -1 while no watch is installed, and drain sets it back to -1 when the folder
    // disappears.
    int watchDescriptor = -1;
    // Only failures set it, so a later success leaves the previous code in place.
    int lastError = 0;
    std::vector<std::weak_ptr<Source::State>> sources;

    void problem(const std::string& message) const {
        if (report)
            report("DynamicStore \"" + name + "\": " + message);
    }

    // Always returns false, so callers can write "return fail(...)". An empty message records the
    // code without a report, as for EEXIST on add and ENOENT on remove.
    bool fail(int error, const std::string& message) {
        lastError = error;
        if (!message.empty())
            problem(message);
        return false;
    }

    std::string pathOf(const std::string& fileName) const { return directory + "/" + fileName; }

    // Reads and decodes one entry file. A stale temporary value reads as absent.
    ReadStatus readEntry(const std::string& key, const std::string& fileName, Entry& entry,
                         std::string* raw = nullptr) const {
        // O_NOFOLLOW makes a symbolic link in the folder fail to open, giving Malformed.
        // O_NONBLOCK keeps a FIFO from blocking the open, and fstat then rejects it as not a
        // regular file.
        UniqueFd fd(open(pathOf(fileName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!fd) {
            if (errno == ENOENT)
                return ReadStatus::Absent;
            problem("cannot read \"" + key + "\": " + std::strerror(errno));
            return ReadStatus::Malformed;
        }
        struct stat st {};
        std::string text;
        bool ok = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxEntrySize;
        if (ok) {
            text.resize(static_cast<std::size_t>(st.st_size));
            std::size_t done = 0;
            while (done < text.size()) {
                ssize_t n = read(fd.get(), text.data() + done, text.size() - done);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
            // A file that shrank during the read keeps only the bytes actually read, and the parse
            // below then judges that text.
            text.resize(done);
        }
        fd.reset();
        if (!ok) {
            problem("entry of \"" + key + "\" is not a regular file of at most 1 MiB; skipped");
            return ReadStatus::Malformed;
        }
        // The raw text lets write compare the existing file byte for byte with a new envelope.
        if (raw)
            *raw = text;
        std::string error;
        auto parsed = fromJson(text, &error);
        const Value::Dict* dict = parsed ? parsed->asDict() : nullptr;
        const Value* value = dict ? parsed->find("value") : nullptr;
        if (!value) {
            problem("malformed entry of \"" + key + "\" skipped" +
                    (error.empty() ? std::string() : ": " + error));
            return ReadStatus::Malformed;
        }
        entry.value = *value;
        entry.temporary = false;
        // The owner needs a positive integer pid, an integer start and a string token; the
        // "session" member that envelope writes is not read back.
        if (const Value* temporary = parsed->find("temporary")) {
            const Value* pidValue = temporary->find("pid");
            const Value* startValue = temporary->find("start");
            const Value* tokenValue = temporary->find("token");
            const std::int64_t* pid = pidValue ? pidValue->asInt() : nullptr;
            const std::int64_t* start = startValue ? startValue->asInt() : nullptr;
            const std::string* tokenText = tokenValue ? tokenValue->asString() : nullptr;
            if (!pid || !start || !tokenText || *pid <= 0) {
                problem("malformed owner in entry of \"" + key + "\" skipped");
                return ReadStatus::Malformed;
            }
            entry.temporary = true;
            entry.ownerPid = static_cast<pid_t>(*pid);
            entry.ownerStart = static_cast<std::uint64_t>(*start);
            entry.ownerToken = *tokenText;
        }
        return ReadStatus::Present;
    }

    // Permanent entries always count as alive; for temporary ones, processAlive is given both the
    // recorded pid and the recorded start time.
    static bool ownerAlive(const Entry& entry) {
        if (!entry.temporary)
            return true;
        return processAlive(entry.ownerPid, entry.ownerStart);
    }

    // write compares this text with the file's raw bytes, so a set skips the write only when the
    // two are identical. Temporary values record the current getpid() and this session's token.
    std::string envelope(const Value& value, bool temporary) {
        Value::Dict dict;
        dict["value"] = value;
        if (temporary) {
            Value::Dict owner;
            owner["pid"] = Value(static_cast<long long>(getpid()));
            owner["start"] = Value(static_cast<long long>(creatorStart));
            owner["token"] = Value(token);
            owner["session"] = Value(name);
            dict["temporary"] = Value(std::move(owner));
        }
        return toJson(Value(std::move(dict))) + "\n";
    }

    // Writes `contents` to a new file in the writers' subfolder (made when missing); answers its
    // path or nullopt (errno set).
    std::optional<std::string> writeTemporaryFile(const std::string& contents) {
        const std::string folder = pathOf(kWriterFolder);
        std::string path = folder + "/" + std::to_string(getpid()) + "." +
                           std::to_string(++tempCounter) + "." + token.substr(0, 8);
        // O_EXCL makes open fail rather than reuse an existing name, and O_NOFOLLOW refuses a link
        // planted at that path.
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
        UniqueFd fd(open(path.c_str(), flags, 0644));
        // Makes the writer folder on first use; EEXIST means another writer made it first, which
        // is fine.
        if (!fd && errno == ENOENT && (mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST))
            fd.reset(open(path.c_str(), flags, 0644));
        if (!fd)
            return std::nullopt;
        // open's mode is reduced by the umask, so fchmod sets 0644 explicitly and readers in other
        // processes can open the entry.
        bool ok = fchmod(fd.get(), 0644) == 0;
        std::size_t done = 0;
        while (ok && done < contents.size()) {
            ssize_t n = ::write(fd.get(), contents.data() + done, contents.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        // Saved before close and unlink can overwrite errno, so the caller reports the error that
        // stopped the write, or EIO when there was none.
        int savedErrno = errno;
        if (!fd.close())
            ok = false;
        if (!ok) {
            unlink(path.c_str());
            errno = savedErrno ? savedErrno : EIO;
            return std::nullopt;
        }
        return path;
    }

    bool write(std::string_view keyView, const Value& value, bool exclusive, bool temporary) {
        std::string key(keyView);
        auto fileName = fileNameForKey(key);
        if (!fileName)
            return fail(EINVAL, "refused key \"" + key + "\"");
        std::string contents = envelope(value, temporary);
        std::string finalPath = pathOf(*fileName);
        // Only set skips unchanged content; add must still fail when the key exists, whatever it
        // holds.
        if (!exclusive) {
            Entry current;
            std::string raw;
            if (readEntry(key, *fileName, current, &raw) == ReadStatus::Present &&
                raw == contents) {
                return true;  // unchanged: no write, no notification
            }
        }
        auto tmp = writeTemporaryFile(contents);
        if (!tmp)
            return fail(errno, "cannot write \"" + key + "\": " + std::strerror(errno));
        bool ok = false;
        if (exclusive) {
            // link() fails when the name exists, which makes "add" atomic across processes.
            for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
                if (link(tmp->c_str(), finalPath.c_str()) == 0) {
                    ok = true;
                    break;
                }
                if (errno != EEXIST)
                    break;
                Entry existing;
                auto status = readEntry(key, *fileName, existing);
                if (status == ReadStatus::Present && !ownerAlive(existing)) {
                    unlink(finalPath.c_str());  // a dead session's temporary value
                    continue;
                }
                errno = EEXIST;
                break;
            }
            int savedErrno = errno;
            // The store name is a hard link to the writer file's data, so removing the writer name
            // after a successful link leaves the entry in place.
            unlink(tmp->c_str());
            if (!ok) {
                std::string message;
                // EEXIST is an expected result of add, so it sets lastError without a report.
                if (savedErrno != EEXIST) {
                    message = "cannot add \"" + key + "\": " + std::strerror(savedErrno);
                }
                return fail(savedErrno, message);
            }
        } else {
            // rename replaces the name atomically, so readers see either the old file or the new
            // one, never a partly written one.
            if (rename(tmp->c_str(), finalPath.c_str()) != 0) {
                int savedErrno = errno;
                unlink(tmp->c_str());
                return fail(savedErrno,
                            "cannot replace \"" + key + "\": " + std::strerror(savedErrno));
            }
            ok = true;
        }
        // Runs only after a write succeeded; an unchanged set returns earlier and leaves this
        // record as it was.
        if (temporary) {
            temporaryKeys.insert(key);
        } else {
            temporaryKeys.erase(key);
        }
        return ok;
    }

    // Made once and kept for the session's lifetime, even after the watch is removed, so the
    // descriptor handed to callers and run loops does not change.
    bool ensureInotify() {
        if (inotifyFd)
            return true;
        inotifyFd.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!inotifyFd)
            return fail(errno, std::string("inotify: ") + std::strerror(errno));
        return true;
    }

    bool updateWatch() {
        // A watch exists only while at least one key or pattern is wanted; an empty list of both
        // removes it.
        bool wanted = !watchedKeys.empty() || !patterns.empty();
        if (wanted && watchDescriptor < 0) {
            if (!ensureInotify())
                return false;
            watchDescriptor =
                inotify_add_watch(inotifyFd.get(), directory.c_str(), kWatchMask | IN_ONLYDIR);
            if (watchDescriptor < 0) {
                return fail(errno, "cannot watch " + directory + ": " + std::strerror(errno));
            }
        } else if (!wanted && watchDescriptor >= 0) {
            inotify_rm_watch(inotifyFd.get(), watchDescriptor);
            watchDescriptor = -1;
        }
        return true;
    }

    bool isWatched(const std::string& key) const {
        if (watchedKeys.count(key))
            return true;
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const auto& re) { return re->matches(key); });
    }

    // Lists only names that decode to valid keys, skipping ".", "..", ".tmp" and any foreign file;
    // a folder that cannot be opened gives an empty list. Results are sorted.
    std::vector<std::string> allKeys() const {
        std::vector<std::string> keys;
        DIR* dir = opendir(directory.c_str());
        if (!dir)
            return keys;
        while (dirent* entry = readdir(dir)) {
            if (auto key = keyForFileName(entry->d_name))
                keys.push_back(std::move(*key));
        }
        closedir(dir);
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    // Reads the non-blocking descriptor until it is empty and returns each watched key once, in
    // first-seen order.
    std::vector<std::string> drain() {
        std::vector<std::string> changed;
        std::set<std::string> seen;
        auto note = [&](const std::string& key) {
            if (isWatched(key) && seen.insert(key).second)
                changed.push_back(key);
        };
        if (!inotifyFd)
            return changed;
        alignas(inotify_event) char buffer[16384];
        bool overflow = false;
        // Caps one call at 64 reads of 16 KiB; events still queued after that stay for the next
        // call.
        for (int round = 0; round < 64; ++round) {
            ssize_t n = read(inotifyFd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                // Each record is a header followed by len bytes of padded name, so this steps to
                // the next event.
                p += sizeof(inotify_event) + event->len;
                if (event->mask & IN_Q_OVERFLOW) {
                    overflow = true;
                    continue;
                }
                // Skips events for any other watch. updateWatch sets watchDescriptor to -1 when it
                // removes the watch, so that removal's IN_IGNORED is skipped here and reports no
                // problem.
                if (event->wd != watchDescriptor)
                    continue;
                if (event->mask & (IN_DELETE_SELF | IN_IGNORED)) {
                    problem("store folder " + directory + " went away; no more change reports");
                    watchDescriptor = -1;
                    continue;
                }
                if (event->len == 0)
                    continue;
                if (auto key = keyForFileName(event->name))
                    note(*key);
            }
        }
        if (overflow) {
            // The kernel dropped events: report every watched key that might have changed.
            for (const auto& key : watchedKeys)
                note(key);
            for (const auto& key : allKeys())
                note(key);
        }
        return changed;
    }
};

// Shared by a Source and, through a weak pointer, by the store's sources list. valid becomes false
// on invalidate or when the store is destroyed; clearing scheduled drops the FdSource objects made
// by addFd.
struct DynamicStore::Source::State {
    std::weak_ptr<DynamicStore::Impl> impl;
    bool valid = true;
    struct Scheduled {
        RunLoop* loop;
        Mode mode;
        std::unique_ptr<FdSource> source;
    };
    std::vector<Scheduled> scheduled;
};

std::string DynamicStore::defaultDirectory() {
    return Paths::system(kStoreFolder);
}

// Applies the same checks as fileNameForKey without building a result the caller would discard.
bool DynamicStore::isValidKey(std::string_view key) {
    return keyGrammarHolds(key) && encodeKey(key).size() <= kMaxFileNameLength;
}

std::optional<std::string> DynamicStore::fileNameForKey(std::string_view key) {
    if (!keyGrammarHolds(key))
        return std::nullopt;
    std::string name = encodeKey(key);
    if (name.size() > kMaxFileNameLength)
        return std::nullopt;
    return name;
}

// Rejects names that are empty, too long or start with '.', escapes that are cut short or not
// uppercase hex, and bytes outside the safe set. "State%3A%2FX" decodes to "State:/X" and
// re-encodes to the same name, so it is accepted. "%41x%3A%2FX" decodes to "Ax:/X" but re-encodes
// as "Ax%3A%2FX", so it is refused.
std::optional<std::string> DynamicStore::keyForFileName(std::string_view fileName) {
    if (fileName.empty() || fileName.size() > kMaxFileNameLength || fileName[0] == '.') {
        return std::nullopt;
    }
    std::string key;
    for (std::size_t i = 0; i < fileName.size(); ++i) {
        char c = fileName[i];
        if (c == '%') {
            // A '%' needs two more characters; "%4" at the end of a name fails here.
            if (i + 2 >= fileName.size())
                return std::nullopt;
            int high = hexDigit(fileName[i + 1]);
            int low = hexDigit(fileName[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            key += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (isSafeFileByte(static_cast<unsigned char>(c), i)) {
            key += c;
        } else {
            return std::nullopt;
        }
    }
    // Only the canonical spelling of a valid key decodes, so a key has exactly one file.
    if (!keyGrammarHolds(key) || encodeKey(key) != fileName)
        return std::nullopt;
    return key;
}

DynamicStore::DynamicStore(std::string name, Callout callout, DynamicStoreOptions options)
    : impl_(std::make_shared<Impl>()) {
    impl_->owner = this;
    impl_->name = std::move(name);
    impl_->callout = std::move(callout);
    impl_->directory = options.directory ? *options.directory : defaultDirectory();
    // Dropping trailing slashes keeps pathOf from doubling them, while a lone "/" is kept.
    while (impl_->directory.size() > 1 && impl_->directory.back() == '/') {
        impl_->directory.pop_back();
    }
    if (options.reportProblem) {
        impl_->report = std::move(options.reportProblem);
    } else {
        impl_->report = [](const std::string& message) {
            SystemLog::Handle("com.orvale.velt.scstore", "velt").log(LogType::Error, message);
        };
    }
    // Left at 0 when processStartTime cannot tell; temporary envelopes then record a start of 0.
    impl_->creatorStart = processStartTime(impl_->creatorPid).value_or(0);
    struct stat st {};
    if (stat(impl_->directory.c_str(), &st) != 0) {
        // Create the missing folders, 0755; only root manages this in a real deployment.
        std::string partial;
        std::istringstream parts(impl_->directory);
        std::string part;
        while (std::getline(parts, part, '/')) {
            if (part.empty())
                continue;
            partial += "/" + part;
            if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
                break;
        }
    }
}

DynamicStore::~DynamicStore() {
    // Sources are invalidated first so a handler that runs later finds valid false. owner is
    // cleared at the end, so a handler that still holds Impl never calls back into this object.
    for (auto& weak : impl_->sources) {
        if (auto state = weak.lock()) {
            state->valid = false;
            state->scheduled.clear();
        }
    }
    // Only the process that made the session owns its temporary values (a forked child that
    // destroys its copy must not take them away from the parent).
    if (getpid() == impl_->creatorPid) {
        for (const auto& key : impl_->temporaryKeys) {
            auto fileName = fileNameForKey(key);
            Entry entry;
            if (fileName && impl_->readEntry(key, *fileName, entry) == ReadStatus::Present &&
                entry.temporary && entry.ownerToken == impl_->token) {
                unlink(impl_->pathOf(*fileName).c_str());
            }
        }
    }
    impl_->owner = nullptr;
}

const std::string& DynamicStore::name() const {
    return impl_->name;
}
const std::string& DynamicStore::directory() const {
    return impl_->directory;
}

// A refused key sets EINVAL and is reported. An absent or malformed entry, or one whose owner is
// dead, gives nullopt without changing lastError and without deleting the file.
std::optional<Value> DynamicStore::copyValue(std::string_view keyView) const {
    std::string key(keyView);
    auto fileName = fileNameForKey(key);
    if (!fileName) {
        impl_->lastError = EINVAL;
        impl_->problem("refused key \"" + key + "\"");
        return std::nullopt;
    }
    Entry entry;
    if (impl_->readEntry(key, *fileName, entry) != ReadStatus::Present)
        return std::nullopt;
    if (!Impl::ownerAlive(entry))
        return std::nullopt;
    return entry.value;
}

// Pattern "Network" matches both "State:/Network/Global/IPv4" and "Setup:/Network/Service/x"
// because the match is unanchored. A bad pattern gives an empty list, which only lastError tells
// apart from no matches.
std::vector<std::string> DynamicStore::copyKeyList(std::string_view pattern) const {
    Regex re;
    std::string error = re.compile(std::string(pattern));
    if (!error.empty()) {
        impl_->lastError = EINVAL;
        impl_->problem("bad key pattern \"" + std::string(pattern) + "\": " + error);
        return {};
    }
    std::vector<std::string> keys;
    for (auto& key : impl_->allKeys()) {
        if (re.matches(key))
            keys.push_back(std::move(key));
    }
    return keys;
}

bool DynamicStore::setValue(std::string_view key, const Value& value) {
    return impl_->write(key, value, false, false);
}

// Fails with EEXIST and no report when a live value is already stored, unless it is a temporary
// value whose owner has died.
bool DynamicStore::addValue(std::string_view key, const Value& value) {
    return impl_->write(key, value, true, false);
}

// Records this session as owner, so the value reads as absent once that owner is no longer alive
// and is removed when the creating process destroys the session.
bool DynamicStore::addTemporaryValue(std::string_view key, const Value& value) {
    return impl_->write(key, value, true, true);
}

bool DynamicStore::removeValue(std::string_view keyView) {
    std::string key(keyView);
    auto fileName = fileNameForKey(key);
    if (!fileName)
        return impl_->fail(EINVAL, "refused key \"" + key + "\"");
    // Forgets the key before anything else, so the destructor does not later touch a file under
    // this name.
    impl_->temporaryKeys.erase(key);
    Entry entry;
    // A temporary value whose owner is dead is deleted, and the call still reports ENOENT as if
    // nothing had been stored.
    if (impl_->readEntry(key, *fileName, entry) == ReadStatus::Present &&
        !Impl::ownerAlive(entry)) {
        unlink(impl_->pathOf(*fileName).c_str());
        return impl_->fail(ENOENT, "");
    }
    if (unlink(impl_->pathOf(*fileName).c_str()) != 0) {
        int error = errno;
        // A missing file fails silently with ENOENT; any other unlink error is reported.
        return impl_->fail(error, error == ENOENT
                                      ? std::string()
                                      : "cannot remove \"" + key + "\": " + std::strerror(error));
    }
    return true;
}

// Checks every key and pattern before changing anything, then replaces both lists whole; duplicate
// keys collapse in the set. If the watch cannot be installed, the previous lists are restored.
bool DynamicStore::setNotificationKeys(std::vector<std::string> keys,
                                       std::vector<std::string> patterns) {
    std::set<std::string> keySet;
    for (auto& key : keys) {
        if (!isValidKey(key))
            return impl_->fail(EINVAL, "refused watched key \"" + key + "\"");
        keySet.insert(std::move(key));
    }
    std::vector<std::unique_ptr<Regex>> compiled;
    for (const auto& pattern : patterns) {
        auto re = std::make_unique<Regex>();
        std::string error = re->compile(pattern);
        if (!error.empty()) {
            return impl_->fail(EINVAL, "bad watched pattern \"" + pattern + "\": " + error);
        }
        compiled.push_back(std::move(re));
    }
    auto oldKeys = std::move(impl_->watchedKeys);
    auto oldPatterns = std::move(impl_->patterns);
    impl_->watchedKeys = std::move(keySet);
    impl_->patterns = std::move(compiled);
    if (!impl_->updateWatch()) {
        impl_->watchedKeys = std::move(oldKeys);
        impl_->patterns = std::move(oldPatterns);
        return false;
    }
    return true;
}

// Gives -1 when nothing is watched or inotify cannot be made. A caller polls this descriptor and
// then calls copyNotifiedKeys.
int DynamicStore::notificationDescriptor() {
    if (impl_->watchedKeys.empty() && impl_->patterns.empty())
        return -1;
    return impl_->ensureInotify() ? impl_->inotifyFd.get() : -1;
}

// Does not block; an empty list means no watched key changed since the last drain.
std::vector<std::string> DynamicStore::copyNotifiedKeys() {
    return impl_->drain();
}

DynamicStore::Source::Source(std::shared_ptr<State> state) : state_(std::move(state)) {}

DynamicStore::Source::~Source() {
    invalidate();
}

bool DynamicStore::Source::schedule(RunLoop& loop, const Mode& mode) {
    if (!state_->valid)
        return false;
    auto impl = state_->impl.lock();
    if (!impl || !impl->ensureInotify())
        return false;
    // One registration per loop and mode pair; asking again returns true without adding a second.
    for (const auto& entry : state_->scheduled) {
        if (entry.loop == &loop && entry.mode == mode)
            return true;
    }
    std::weak_ptr<State> weakState = state_;
    auto handler = [weakState](std::uint32_t) {
        auto state = weakState.lock();
        if (!state || !state->valid)
            return;
        auto impl = state->impl.lock();
        if (!impl)
            return;
        // Drains even when there is no callout or owner, so the events are consumed and the
        // descriptor stops reporting them.
        auto keys = impl->drain();
        DynamicStore* owner = impl->owner;
        auto callout = impl->callout;
        if (!keys.empty() && owner && callout)
            callout(*owner, keys);
    };
    state_->scheduled.push_back(
        {&loop, mode, loop.addFd(impl->inotifyFd.get(), kReadable, handler, mode)});
    return true;
}

// Removes only the registration for this loop and mode; it does nothing when none matches.
void DynamicStore::Source::unschedule(RunLoop& loop, const Mode& mode) {
    auto& list = state_->scheduled;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const State::Scheduled& entry) {
                                  return entry.loop == &loop && entry.mode == mode;
                              }),
               list.end());
}

// Cannot be undone: schedule refuses afterwards. The destructor calls it too.
void DynamicStore::Source::invalidate() {
    state_->valid = false;
    state_->scheduled.clear();
}

bool DynamicStore::Source::isValid() const {
    return state_->valid;
}

// Expired weak entries are pruned on each call so the list does not grow. The result of
// ensureInotify is not checked here; schedule tries again and refuses if it fails.
std::shared_ptr<DynamicStore::Source> DynamicStore::createRunLoopSource() {
    auto state = std::make_shared<Source::State>();
    state->impl = impl_;
    impl_->ensureInotify();
    auto& sources = impl_->sources;
    sources.erase(std::remove_if(sources.begin(), sources.end(),
                                 [](const auto& weak) { return weak.expired(); }),
                  sources.end());
    sources.push_back(state);
    return std::shared_ptr<Source>(new Source(std::move(state)));
}

// Prefers a string ComputerName in Setup:/System and otherwise falls back to gethostname. Reading
// at most 255 bytes into a zeroed 256-byte buffer keeps the name NUL-terminated even when
// truncated.
std::optional<std::string> DynamicStore::copyComputerName() const {
    if (auto system = copyValue("Setup:/System")) {
        if (const Value* name = system->find("ComputerName"); name && name->asString()) {
            return *name->asString();
        }
    }
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        return std::nullopt;
    return std::string(host);
}

// A stored value needs a string Name and an integer UID; a missing GID becomes 0, and a malformed
// value is reported before falling back.
std::optional<ConsoleUser> DynamicStore::copyConsoleUser() const {
    if (auto seeded = copyValue("State:/Users/ConsoleUser")) {
        const Value* name = seeded->find("Name");
        const Value* uid = seeded->find("UID");
        const Value* gid = seeded->find("GID");
        if (name && name->asString() && uid && uid->intValue()) {
            return ConsoleUser{*name->asString(), *uid->intValue(),
                               gid && gid->intValue() ? *gid->intValue() : 0};
        }
        impl_->problem("malformed State:/Users/ConsoleUser skipped");
    }
    std::optional<uid_t> uid;
    std::ifstream seat(Paths::system("/run/systemd/seats/seat0"));
    for (std::string line; std::getline(seat, line);) {
        // "ACTIVE_UID=" is 11 characters, so "ACTIVE_UID=1000" parses to 1000. A later matching
        // line overwrites an earlier one, and a line that fails to parse leaves the previous
        // result.
        if (line.rfind("ACTIVE_UID=", 0) == 0) {
            try {
                uid = static_cast<uid_t>(std::stoul(line.substr(11)));
            } catch (...) {
            }
        }
    }
    if (!uid)
        uid = getuid();
    ConsoleUser user;
    user.uid = *uid;
    passwd pw{};
    passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    // Name and gid are filled only when the password database knows the uid; otherwise only uid is
    // set.
    if (getpwuid_r(*uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
        user.name = found->pw_name;
        user.gid = found->pw_gid;
    }
    return user;
}

// Removes temporary values of any session whose owner is dead, and returns the keys actually
// unlinked. Permanent and malformed entries are left alone.
std::vector<std::string> DynamicStore::reapStaleTemporaryValues() {
    std::vector<std::string> reaped;
    for (const auto& key : impl_->allKeys()) {
        auto fileName = fileNameForKey(key);
        Entry entry;
        if (!fileName || impl_->readEntry(key, *fileName, entry) != ReadStatus::Present)
            continue;
        if (entry.temporary && !Impl::ownerAlive(entry) &&
            unlink(impl_->pathOf(*fileName).c_str()) == 0) {
            reaped.push_back(key);
        }
    }
    return reaped;
}

int DynamicStore::lastError() const {
    return impl_->lastError;
}

}  // namespace plat
