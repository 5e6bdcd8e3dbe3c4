/*
 * Two ResolverBackend implementations point the system resolver at a set of DNS servers and later
 * put the earlier configuration back, and a factory picks one of them. ResolvConfBackend rewrites
 * a resolv.conf-style file. On its first apply it records whether the path was absent, a symlink
 * or a regular file, and it later restores that same form unless another writer has changed the
 * file since. ResolvedBackend drives systemd-resolved through busctl, saving the link's DNS and
 * Domains properties before its first change and reverting the link on restore. Each backend
 * exposes its saved data through state/loadState, so a restarted process can still restore.
 */
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "plat/file_io.h"
#include "plat/paths.h"
#include "plat/plain_json.h"
#include "plat/setup_applier.h"

namespace plat {

namespace {

constexpr const char* kHeader =
    "# Written by velt-scstored for the VPN tunnel's DNS servers; the earlier file comes back\n"
    "# when the tunnel ends.\n";

std::string resolvConfText(const ResolverSettings& settings) {
    std::string text = kHeader;
    for (const auto& server : settings.servers) {
        text += "nameserver " + server + "\n";
    }
    if (!settings.searchDomains.empty()) {
        text += "search";
        for (const auto& domain : settings.searchDomains) {
            text += " " + domain;
        }
        text += "\n";
    }
    return text;
}

class ResolvConfBackend final : public ResolverBackend {
  public:
    explicit ResolvConfBackend(std::string path) : path_(std::move(path)) {}

    std::string name() const override { return path_; }

    // The capture happens once; later applies keep the first capture, so restore returns to the
    // file from before any apply. If the capture fails, nothing is written.
    std::optional<std::string> apply(const ResolverSettings& settings) override {
        if (!original_) {
            original_ = capture();
            if (!original_) {
                return "cannot read " + path_ + ": " + std::strerror(errno);
            }
        }
        const std::string text = resolvConfText(settings);
        // The error text takes errno as writeFileAtomically left it.
        if (!writeFileAtomically(path_, text, 0644)) {
            return "cannot write " + path_ + ": " + std::strerror(errno);
        }
        // Kept so that restore can tell whether anyone has changed the file since this write.
        written_ = text;
        return std::nullopt;
    }

    std::optional<std::string> restore() override {
        if (!original_) {
            return std::nullopt;
        }
        // Someone else (a DHCP client, a network manager) wrote the file after us: theirs is newer
        // than what we kept.
        if (written_ && readFile(path_) != written_) {
            // An unreadable file also differs from written_ and is handled the same way: the saved
            // data is dropped and the file is left as it is.
            original_.reset();
            written_.reset();
            return std::nullopt;
        }
        // original_ holds "kind" ("absent", "link" or "file") plus "target" for a link, or "text"
        // and "mode" for a file.
        const Value* kind = original_->find("kind");
        const Value* text = original_->find("text");
        const Value* target = original_->find("target");
        bool done;
        if (kind && *kind == Value("link") && target && target->asString()) {
            // The link is made under a temporary name beside the file and renamed over it, so the
            // path never goes missing. A leftover temporary name is removed first, because symlink
            // fails if the name exists.
            const std::string temporary = path_ + ".velt-link";
            ::unlink(temporary.c_str());
            done = ::symlink(target->asString()->c_str(), temporary.c_str()) == 0 &&
                   ::rename(temporary.c_str(), path_.c_str()) == 0;
        } else if (kind && *kind == Value("file") && text && text->asString()) {
            // Falls back to 0644 when no mode was recorded.
            const Value* mode = original_->find("mode");
            done = writeFileAtomically(
                path_, *text->asString(),
                mode && mode->intValue() ? static_cast<mode_t>(*mode->intValue()) : 0644);
        } else {
            // For "absent" or an unrecognised kind, the written file is removed; a file that is
            // already missing counts as done.
            done = ::unlink(path_.c_str()) == 0 || errno == ENOENT;
        }
        // On failure the saved data stays, so a later restore can try again.
        if (!done) {
            return "cannot put back " + path_ + ": " + std::strerror(errno);
        }
        original_.reset();
        written_.reset();
        return std::nullopt;
    }

    // Only the fields that are present are included; it gives an empty dict when nothing was
    // captured.
    Value state() const override {
        Value::Dict state;
        if (original_) {
            state["original"] = *original_;
        }
        if (written_) {
            state["written"] = Value(*written_);
        }
        return Value(std::move(state));
    }

    // Each field is taken only if it has the right type; otherwise the current value is kept.
    void loadState(const Value& state) override {
        if (const Value* original = state.find("original"); original && original->asDict()) {
            original_ = *original;
        }
        if (const Value* written = state.find("written"); written && written->asString()) {
            written_ = *written->asString();
        }
    }

  private:
    // lstat is used so that a symlink itself is recorded, not its target. A missing path is
    // recorded as "absent", while any other lstat error gives nullopt.
    std::optional<Value> capture() const {
        struct stat st {};
        if (::lstat(path_.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                return std::nullopt;
            }
            return Value(Value::Dict{{"kind", Value("absent")}});
        }
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            // readlink does not add a terminator, so the string is built from exactly n bytes.
            const ssize_t n = ::readlink(path_.c_str(), target, sizeof target - 1);
            if (n < 0) {
                return std::nullopt;
            }
            return Value(
                Value::Dict{{"kind", Value("link")},
                            {"target", Value(std::string(target, static_cast<std::size_t>(n)))}});
        }
        auto text = readFile(path_);
        if (!text) {
            return std::nullopt;
        }
        // The mode keeps the setuid, setgid and sticky bits as well as the permission bits
        // (07777), so restore recreates the file's mode.
        return Value(Value::Dict{{"kind", Value("file")},
                                 {"text", Value(std::move(*text))},
                                 {"mode", Value(static_cast<std::int64_t>(st.st_mode & 07777))}});
    }

    std::string path_;
    // The state of the path before the first apply, kept until a restore succeeds or finds the
    // file changed by another writer.
    std::optional<Value> original_;
    std::optional<std::string> written_;
};

// systemd-resolved through busctl.
class ResolvedBackend final : public ResolverBackend {
  public:
    explicit ResolvedBackend(ToolRunner runner) : runner_(std::move(runner)) {}

    std::string name() const override { return "systemd-resolved"; }

    // A positive interface index is required. If another link's settings are saved, that link is
    // restored first, and a failure there stops the apply.
    std::optional<std::string> apply(const ResolverSettings& settings) override {
        if (settings.interfaceIndex <= 0) {
            return "no interface index for " + settings.interfaceName;
        }
        if (saved_ && savedIndex() != settings.interfaceIndex) {
            if (auto error = restore()) {
                return error;
            }
        }
        if (!saved_) {
            // Read only when nothing is saved, so the saved values are the link's properties from
            // before any change.
            const auto dns = linkProperty(settings.interfaceIndex, "DNS");
            const auto domains = linkProperty(settings.interfaceIndex, "Domains");
            if (!dns || !domains) {
                return "cannot read the link's DNS settings from systemd-resolved";
            }
            saved_ = Value(Value::Dict{
                {"index", Value(settings.interfaceIndex)}, {"dns", *dns}, {"domains", *domains}});
        }
        // Converted to the (family, bytes) form that setLinkDNS flattens.
        Value::Array servers;
        for (const auto& server : settings.servers) {
            servers.push_back(serverValue(server));
        }
        Value::Array domains;
        for (const auto& domain : settings.searchDomains) {
            // Search domains are marked as not routing-only (false).
            domains.push_back(Value(Value::Array{Value(domain), Value(false)}));
        }
        // A routing domain for every name: lookups go to this link only, not to the others.
        domains.push_back(Value(Value::Array{Value("~."), Value(true)}));
        // DNS is set before the domains, and a failure skips the domains. saved_ is already set at
        // this point, so a restore can still undo a partial change.
        if (auto error = setLinkDNS(settings.interfaceIndex, servers)) {
            return error;
        }
        return setLinkDomains(settings.interfaceIndex, domains);
    }

    std::optional<std::string> restore() override {
        if (!saved_) {
            return std::nullopt;
        }
        // Gives 0 when no index is saved.
        const int index = savedIndex();
        // Back to what the link's manager gives it; settings that were made over the bus (and so
        // are not given again by a manager) are written back after.
        if (auto error = call("RevertLink", "i", {std::to_string(index)})) {
            return error;
        }
        const Value* dns = saved_->find("dns");
        const Value* domains = saved_->find("domains");
        // An empty saved list needs no call after the revert.
        if (dns && dns->asArray() && !dns->asArray()->empty()) {
            if (auto error = setLinkDNS(index, *dns->asArray())) {
                return error;
            }
        }
        if (domains && domains->asArray() && !domains->asArray()->empty()) {
            if (auto error = setLinkDomains(index, *domains->asArray())) {
                return error;
            }
        }
        // Cleared only after every call has succeeded; a failure keeps it so that a later restore
        // can try again.
        saved_.reset();
        return std::nullopt;
    }

    Value state() const override { return saved_ ? *saved_ : Value(Value::Dict{}); }

    // Only "index" is required; the dns and domains lists are checked when restore uses them.
    void loadState(const Value& state) override {
        if (state.find("index")) {
            saved_ = state;
        }
    }

  private:
    int savedIndex() const {
        const Value* index = saved_ ? saved_->find("index") : nullptr;
        return index && index->intValue() ? static_cast<int>(*index->intValue()) : 0;
    }

    // ["family", [bytes...]] as resolved's "(iay)".
    static Value serverValue(const std::string& server) {
        unsigned char bytes[16];
        const bool v4 = inet_pton(AF_INET, server.c_str(), bytes) == 1;
        if (!v4) {
            inet_pton(AF_INET6, server.c_str(), bytes);
        }
        Value::Array address;
        for (int i = 0; i < (v4 ? 4 : 16); ++i) {
            address.push_back(Value(static_cast<int>(bytes[i])));
        }
        Value::Array pair;
        pair.emplace_back(v4 ? AF_INET : AF_INET6);
        pair.emplace_back(std::move(address));
        return Value(std::move(pair));
    }

    // Flattens the servers into busctl text arguments: the index, the count, then each server's
    // family, byte count and bytes. Example: one IPv4 server on link 3 gives "3 1 <AF_INET> 4 10 0
    // 0 1". It checks the shape because it also receives saved property data.
    std::optional<std::string> setLinkDNS(int index, const Value::Array& servers) {
        std::vector<std::string> args{std::to_string(index), std::to_string(servers.size())};
        for (const auto& server : servers) {
            const auto* pair = server.asArray();
            if (!pair || pair->size() != 2 || !(*pair)[1].asArray()) {
                return "a DNS server that is not (family, address)";
            }
            args.push_back(std::to_string((*pair)[0].intValue().value_or(0)));
            args.push_back(std::to_string((*pair)[1].asArray()->size()));
            for (const auto& byte : *(*pair)[1].asArray()) {
                args.push_back(std::to_string(byte.intValue().value_or(0)));
            }
        }
        return call("SetLinkDNS", "ia(iay)", args);
    }

    // Flattens the domains as the index and the count, then each name followed by "true" or
    // "false"; any value other than true is sent as "false".
    std::optional<std::string> setLinkDomains(int index, const Value::Array& domains) {
        std::vector<std::string> args{std::to_string(index), std::to_string(domains.size())};
        for (const auto& domain : domains) {
            const auto* pair = domain.asArray();
            if (!pair || pair->size() != 2 || !(*pair)[0].asString()) {
                return "a domain that is not (name, routing only)";
            }
            args.push_back(*(*pair)[0].asString());
            args.push_back((*pair)[1] == Value(true) ? "true" : "false");
        }
        return call("SetLinkDomains", "ia(sb)", args);
    }

    // Runs busctl with an empty environment and no input. It gives nullopt on success, or an error
    // text otherwise.
    std::optional<std::string> call(const std::string& method, const std::string& signature,
                                    const std::vector<std::string>& args) {
        std::vector<std::string> argv{"busctl",
                                      "call",
                                      "org.freedesktop.resolve1",
                                      "/org/freedesktop/resolve1",
                                      "org.freedesktop.resolve1.Manager",
                                      method,
                                      signature};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto run = runner_(argv, {}, {});
        if (!run) {
            return "cannot run busctl";
        }
        if (run->status != 0) {
            return method + " failed: " + run->error;
        }
        return std::nullopt;
    }

    // A property of the link's object ("/org/freedesktop/resolve1/link/_3<index digits>": the
    // bus path escape of the index's first digit).
    std::optional<Value> linkProperty(int index, const std::string& property) {
        const std::string digits = std::to_string(index);
        const std::string path = "/org/freedesktop/resolve1/link/_3" + digits;
        // "--json=short" prints an object whose "data" holds the value. Only an array is kept,
        // since restore passes it back to setLinkDNS or setLinkDomains.
        const auto run =
            runner_({"busctl", "--json=short", "get-property", "org.freedesktop.resolve1", path,
                     "org.freedesktop.resolve1.Link", property},
                    {}, {});
        if (!run || run->status != 0) {
            return std::nullopt;
        }
        const auto answer = parsePlainJson(run->output);
        const Value* data = answer ? answer->find("data") : nullptr;
        if (!data || !data->asArray()) {
            return std::nullopt;
        }
        return *data;
    }

    ToolRunner runner_;
    std::optional<Value> saved_;
};

}  // namespace

std::unique_ptr<ResolverBackend> makeResolvConfBackend(std::string path) {
    return std::make_unique<ResolvConfBackend>(std::move(path));
}

std::unique_ptr<ResolverBackend> makeResolvedBackend(ToolRunner runner) {
    return std::make_unique<ResolvedBackend>(std::move(runner));
}

// Picks systemd-resolved when that path exists (stat follows links); otherwise it uses
// /etc/resolv.conf.
std::unique_ptr<ResolverBackend> makeSystemResolverBackend(ToolRunner runner) {
    struct stat st {};
    if (::stat(Paths::system("/run/systemd/resolve/io.systemd.Resolve").c_str(), &st) == 0) {
        return makeResolvedBackend(std::move(runner));
    }
    return makeResolvConfBackend(Paths::system("/etc/resolv.conf"));
}

}  // namespace plat
