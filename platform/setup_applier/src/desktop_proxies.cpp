/*
 * Turns a Proxies entity into a dconf key file for the /system/proxy/ directory and loads it into
 * the console user's desktop session, keeping that user's earlier settings so they can be put
 * back. apply chooses the user, checks that the user has a session bus under /run/user/<uid>,
 * dumps the directory on the first apply only, and then loads the new key file. restore resets the
 * directory and loads the kept dump again. Every dconf call runs through the injected ToolRunner
 * under setpriv as that user. The kept uid and dump are also what state() and loadState() carry
 * across restarts, so a restarted process restores to the same user.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <regex>

#include "plat/dynamic_store.h"
#include "plat/paths.h"
#include "plat/sc_schema.h"
#include "plat/setup_applier.h"

namespace plat {

namespace {

// The one dconf directory that is dumped, loaded and reset; the "[/]" and protocol groups of the
// key file are relative to it.
constexpr const char* kDir = "/system/proxy/";

// A GVariant text string: single quotes, with quotes and backslashes escaped. Control characters
// have no place in a host name and are refused by the caller.
std::string quoted(const std::string& text) {
    // Example: a\b becomes 'a\\b', and O'x becomes 'O\'x'.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out + "'";
}

// An empty string passes; any byte that iscntrl flags, read as unsigned, fails the whole string.
bool printable(const std::string& text) {
    for (char c : text) {
        if (std::iscntrl(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// "127/8" (the platform's short form) → "127.0.0.0/8", the form GNOME reads.
std::string expandedException(const std::string& entry) {
    // Matches one to three dotted groups of up to three digits and a one- or two-digit prefix. A
    // full four-part address, a host name or anything else does not match and is returned
    // unchanged.
    static const std::regex shortCIDR(R"(^(\d{1,3}(\.\d{1,3}){0,2})/(\d{1,2})$)");
    std::smatch match;
    if (!std::regex_match(entry, match, shortCIDR)) {
        return entry;
    }
    std::string address = match[1].str();
    for (auto dots = std::count(address.begin(), address.end(), '.'); dots < 3; ++dots) {
        address += ".0";
    }
    return address + "/" + match[3].str();
}

// Gives 0 for a missing key or a non-integer value, so a missing Enable reads as off and a missing
// port as 0.
std::int64_t intAt(const Value::Dict& proxies, std::string_view key) {
    auto it = proxies.find(key);
    return it == proxies.end() ? 0 : it->second.intValue().value_or(0);
}

// Gives an empty string for a missing key or a non-string value.
std::string stringAt(const Value::Dict& proxies, std::string_view key) {
    auto it = proxies.find(key);
    return it != proxies.end() && it->second.asString() ? *it->second.asString() : std::string();
}

// The dconf key file of /system/proxy/ for a Proxies entity; nullopt when a value cannot be
// written safely.
std::optional<std::string> keyFileFor(const Value::Dict& proxies) {
    // The key-file group name of each protocol and the three entity keys read for it.
    struct Protocol {
        const char* group;
        std::string_view enable, host, port;
    };
    static const std::array<Protocol, 4> protocols{{
        {"http", kSCPropNetProxiesHTTPEnable, kSCPropNetProxiesHTTPProxy,
         kSCPropNetProxiesHTTPPort},
        {"https", kSCPropNetProxiesHTTPSEnable, kSCPropNetProxiesHTTPSProxy,
         kSCPropNetProxiesHTTPSPort},
        {"ftp", kSCPropNetProxiesFTPEnable, kSCPropNetProxiesFTPProxy, kSCPropNetProxiesFTPPort},
        {"socks", kSCPropNetProxiesSOCKSEnable, kSCPropNetProxiesSOCKSProxy,
         kSCPropNetProxiesSOCKSPort},
    }};
    bool any = false;
    std::string groups;
    for (const auto& protocol : protocols) {
        const std::string host = stringAt(proxies, protocol.host);
        const std::int64_t port = intAt(proxies, protocol.port);
        // A protocol is on only when it is enabled, its host is non-empty and its port is in
        // 1..65535. For example, enabled with port 0 is written as host '' and port 0.
        const bool on =
            intAt(proxies, protocol.enable) != 0 && !host.empty() && port > 0 && port <= 65535;
        // Only a host that will actually be written is checked; an off protocol's host is replaced
        // by '', so its content does not matter.
        if (on && !printable(host)) {
            return std::nullopt;
        }
        any = any || on;
        // Every group is written even when it is off, so the load overwrites whatever host and
        // port the group held before.
        groups += std::string("\n[") + protocol.group + "]\nhost=" + quoted(on ? host : "") +
                  "\nport=" + std::to_string(on ? port : 0) + "\n";
    }
    std::string ignore;
    auto exceptions = proxies.find(kSCPropNetProxiesExceptionsList);
    // An exception list that is not an array is ignored. A single non-string entry, or one with
    // control characters, refuses the whole key file.
    if (exceptions != proxies.end() && exceptions->second.asArray()) {
        for (const auto& entry : *exceptions->second.asArray()) {
            if (!entry.asString() || !printable(*entry.asString())) {
                return std::nullopt;
            }
            ignore += (ignore.empty() ? "" : ", ") + quoted(expandedException(*entry.asString()));
        }
    }
    // The mode is 'manual' when at least one protocol is on, and 'none' otherwise. An empty
    // exception list is written as "@as []" so that the empty GVariant array still has a type.
    return std::string("[/]\nmode=") + (any ? "'manual'" : "'none'") + "\nuse-same-proxy=false\n" +
           "ignore-hosts=" + (ignore.empty() ? "@as []" : "[" + ignore + "]") + "\n" + groups;
}

class GnomeDesktopProxies final : public DesktopProxies {
  public:
    GnomeDesktopProxies(DynamicStore& store, ToolRunner runner,
                        std::function<void(const std::string&)> note)
        : store_(store), runner_(std::move(runner)), note_(std::move(note)) {}

    // A bad key file is an error. A missing user or session is only a note and returns success, so
    // the caller records the proxies as applied.
    std::optional<std::string> apply(const Value::Dict& proxies) override {
        const auto keyFile = keyFileFor(proxies);
        if (!keyFile) {
            return "a proxy host or exception holds control characters";
        }
        // Once a dump is kept, its uid is reused even if the console user has changed, so later
        // loads and the restore reach the user whose settings were saved.
        std::optional<std::int64_t> uid = saved_ ? savedUid() : consoleUser();
        if (!uid) {
            note("no console user: desktop proxy settings left alone");
            return std::nullopt;
        }
        const auto user = userSession(*uid);
        if (!user) {
            note("no desktop session of user " + std::to_string(*uid) +
                 ": desktop proxy settings left alone");
            return std::nullopt;
        }
        // The dump is taken only on the first apply, and before the load. Later applies change
        // only the live settings, so restore returns to the state from before any of them.
        if (!saved_) {
            const auto dump = dconf(*user, {"dump", kDir}, {});
            if (!dump) {
                return "cannot read the desktop proxy settings";
            }
            saved_ = Value(Value::Dict{{"uid", Value(*uid)}, {"dump", Value(*dump)}});
        }
        if (!dconf(*user, {"load", kDir}, *keyFile)) {
            return "cannot write the desktop proxy settings";
        }
        return std::nullopt;
    }

    // With nothing kept there is nothing to undo. If the session has gone, the dump is dropped
    // rather than kept for a later try.
    std::optional<std::string> restore() override {
        if (!saved_) {
            return std::nullopt;
        }
        const auto user = userSession(savedUid());
        if (!user) {
            note("the desktop session of user " + std::to_string(savedUid()) +
                 " has gone: nothing to put back");
            saved_.reset();
            return std::nullopt;
        }
        // "reset -f" first clears the whole directory, so keys the dump lacked go back to their
        // defaults. An empty dump means the reset alone restores it.
        const Value* dump = saved_->find("dump");
        if (!dconf(*user, {"reset", "-f", kDir}, {}) ||
            (dump && dump->asString() && !dump->asString()->empty() &&
             !dconf(*user, {"load", kDir}, *dump->asString()))) {
            return "cannot put back the desktop proxy settings";
        }
        saved_.reset();
        return std::nullopt;
    }

    // Gives an empty dict when nothing is kept; loadState ignores that dict because it has neither
    // key.
    Value state() const override { return saved_ ? *saved_ : Value(Value::Dict{}); }

    // A state lacking "uid" or "dump" leaves saved_ as it was.
    void loadState(const Value& state) override {
        if (state.find("uid") && state.find("dump")) {
            saved_ = state;
        }
    }

  private:
    // The uid and gid are passed to setpriv. The environment is what dconf is given to reach the
    // user's session bus.
    struct Session {
        std::int64_t uid = 0;
        std::int64_t gid = 0;
        std::map<std::string, std::string> environment;
    };

    // Gives -1 when no usable uid is kept, and userSession refuses any negative uid.
    std::int64_t savedUid() const {
        const Value* uid = saved_ ? saved_->find("uid") : nullptr;
        return uid && uid->intValue() ? *uid->intValue() : -1;
    }

    void note(const std::string& text) {
        if (note_) {
            note_(text);
        }
    }

    // The console user: a seeded one, or the active user of seat0; never the caller itself by
    // default (a root daemon has no desktop).
    std::optional<std::int64_t> consoleUser() const {
        // When a State:/Users/ConsoleUser value exists, a console user whose uid equals this
        // process's own is accepted; without that value, such a user yields nullopt.
        const bool seeded = store_.copyValue("State:/Users/ConsoleUser").has_value();
        const auto user = store_.copyConsoleUser();
        if (!user || (!seeded && user->uid == static_cast<std::int64_t>(::getuid()))) {
            return std::nullopt;
        }
        return user->uid;
    }

    // Gives a session only for a uid that has a passwd entry and a socket at <runtime>/bus.
    // getpwuid_r fails, and so gives nullopt, for an entry that does not fit the 4096-byte buffer.
    std::optional<Session> userSession(std::int64_t uid) const {
        if (uid < 0) {
            return std::nullopt;
        }
        passwd pw{};
        passwd* found = nullptr;
        std::array<char, 4096> buffer{};
        if (getpwuid_r(static_cast<uid_t>(uid), &pw, buffer.data(), buffer.size(), &found) != 0 ||
            !found) {
            return std::nullopt;
        }
        const std::string runtime = Paths::system("/run/user/" + std::to_string(uid));
        struct stat st {};
        if (::stat((runtime + "/bus").c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
            return std::nullopt;
        }
        Session session;
        session.uid = uid;
        session.gid = found->pw_gid;
        // A fixed, minimal environment: HOME, USER, the runtime directory, a bus address pointing
        // at the socket just checked, and a plain PATH.
        session.environment = {{"HOME", Paths::system(found->pw_dir)},
                               {"USER", found->pw_name},
                               {"XDG_RUNTIME_DIR", runtime},
                               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/bus"},
                               {"PATH", "/usr/bin:/bin"}};
        return session;
    }

    // dconf run as the user; its output, or nullopt when it failed.
    std::optional<std::string> dconf(const Session& session, std::vector<std::string> args,
                                     const std::string& input) {
        // setpriv sets the real and effective uid and gid and drops the supplementary groups, then
        // runs dconf with the given subcommand appended.
        std::vector<std::string> argv{"/usr/bin/setpriv",
                                      "--reuid=" + std::to_string(session.uid),
                                      "--regid=" + std::to_string(session.gid),
                                      "--clear-groups",
                                      "--",
                                      "/usr/bin/dconf"};
        argv.insert(argv.end(), args.begin(), args.end());
        // The input goes to standard input: the key file or dump for "load", and empty for "dump"
        // and "reset".
        const auto run = runner_(argv, session.environment, input);
        if (!run || run->status != 0) {
            // args.front() is the dconf subcommand; "not started" means the runner could not
            // launch it.
            note("dconf " + args.front() + " failed: " + (run ? run->error : "not started"));
            return std::nullopt;
        }
        // For "dump" this is the key-file text that is kept. For "load" and "reset" only the
        // success matters.
        return run->output;
    }

    DynamicStore& store_;
    ToolRunner runner_;
    std::function<void(const std::string&)> note_;
    // A dict with "uid" and "dump", present from the first successful dump until a restore
    // succeeds or the session is found gone.
    std::optional<Value> saved_;
};

}  // namespace

// The returned object holds a reference to store, which must outlive it; note may be empty.
std::unique_ptr<DesktopProxies> makeGnomeDesktopProxies(
    DynamicStore& store, ToolRunner runner, std::function<void(const std::string&)> note) {
    return std::make_unique<GnomeDesktopProxies>(store, std::move(runner), std::move(note));
}

}  // namespace plat
