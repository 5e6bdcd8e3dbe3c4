/*
 * Builds OpenVPN directives from checked strings and writes them as one configuration file. The
 * parameter factories refuse keys and one-line values that hold a line feed, and inline blocks
 * that hold angle brackets. configText renders the list in order, and writeToDisk replaces the
 * file through a private temporary file and a rename. The constructor fixes a timestamped path and
 * writes at once; addParam and removeParamWithKey each rewrite the whole file and record the
 * outcome in lastWriteOK_.
 */
#include "velt/OpenVPNConfiguration.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "plat/paths.h"
#include "plat/unique_fd.h"
#include "velt/Logger.h"

namespace velt {

namespace {

bool hasLineFeed(const std::string& text) {
    return text.find('\n') != std::string::npos;
}

std::string lowercase(std::string text) {
    // The cast to unsigned char keeps tolower defined for bytes above 127; the folding is byte by
    // byte, ASCII letters only in the C locale.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// write may store fewer bytes than asked, so the loop resumes where it stopped; EINTR retries, and
// any other error fails the whole write.
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<std::string> OpenVPNParameter::basicStringCheck(const std::string& text) {
    if (hasLineFeed(text))
        return std::nullopt;
    return text;
}

// Each backslash and double quote gets a backslash before it, so a"b\c becomes "a\"b\\c",
// surrounding quotes included.
std::string OpenVPNParameter::quotedArgument(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            quoted.push_back('\\');
        }
        quoted.push_back(c);
    }
    return quoted + "\"";
}

std::optional<OpenVPNParameter> OpenVPNParameter::initWithKey(const std::string& key) {
    if (!basicStringCheck(key))
        return std::nullopt;
    return OpenVPNParameter(key, std::nullopt, false);
}

std::optional<OpenVPNParameter> OpenVPNParameter::param(const std::string& value,
                                                        const std::string& key) {
    if (!basicStringCheck(key) || !basicStringCheck(value))
        return std::nullopt;
    return OpenVPNParameter(key, value, false);
}

// An absent or null value gives a bare directive, and a non-string value is refused; a string goes
// through the same line-feed checks as the string overload.
std::optional<OpenVPNParameter> OpenVPNParameter::param(const std::optional<plat::Value>& value,
                                                        const std::string& key) {
    if (!value || value->isNull())
        return initWithKey(key);
    const std::string* text = value->asString();
    if (!text)
        return std::nullopt;
    return param(*text, key);
}

// A bare directive shows "(null)", and an inline block shows only a marker in place of its
// content.
std::string OpenVPNParameter::description() const {
    std::string shown = "(null)";
    if (param_)
        shown = embedded_ ? "<inline block>" : *param_;
    return std::string(embedded_ ? "EmbeddedOpenVPNParameter" : "OpenVPNParameter") +
           " - Key:" + key_ + ", Param:" + shown;
}

// The key is checked first. Lines are joined with "\n" between them and none at the end, so
// {"A","B"} gives "A\nB" and an empty list gives an empty block. Line feeds inside one line pass;
// only < and > are refused.
std::optional<OpenVPNParameter> EmbeddedOpenVPNParameter::embeddedParam(
    const std::vector<std::string>& lines, const std::string& key) {
    if (!basicStringCheck(key))
        return std::nullopt;
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i)
            joined += '\n';
        joined += lines[i];
    }
    if (joined.find_first_of("<>") != std::string::npos)
        return std::nullopt;
    return EmbeddedOpenVPNParameter(key, std::move(joined));
}

// One non-string element rejects the whole array, not just that line.
std::optional<OpenVPNParameter> EmbeddedOpenVPNParameter::embeddedParam(const plat::Value& lines,
                                                                        const std::string& key) {
    const plat::Value::Array* array = lines.asArray();
    if (!array)
        return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(array->size());
    for (const plat::Value& line : *array) {
        const std::string* text = line.asString();
        if (!text)
            return std::nullopt;
        texts.push_back(*text);
    }
    return embeddedParam(texts, key);
}

EmbeddedOpenVPNParameter::EmbeddedOpenVPNParameter(std::string key, std::string param)
    : OpenVPNParameter(std::move(key), std::move(param), true) {}

// folder_ must stay declared before path_, because path_'s initializer reads it; the result of the
// write made here is kept only in lastWriteOK_.
OpenVPNConfiguration::OpenVPNConfiguration(std::vector<OpenVPNParameter> params,
                                           std::optional<std::string> folder)
    : folder_(folder ? *folder : plat::Paths::daemonTemporary()),
      path_(initPath(folder_)),
      params_(std::move(params)) {
    writeToDisk();
}

std::string OpenVPNConfiguration::initPath(const std::string& folder) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    // The fourteen-digit stamp fits the 32-byte buffer with room to spare.
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    return folder + "/velt." + stamp + ".conf";
}

bool OpenVPNConfiguration::addParam(OpenVPNParameter param) {
    params_.push_back(std::move(param));
    return writeToDisk();
}

// Only the first match is removed, and the file is rewritten even when nothing matched; the
// pointer from paramWithKey is turned back into an index into params_.
bool OpenVPNConfiguration::removeParamWithKey(const std::string& text) {
    const OpenVPNParameter* found = paramWithKey(text);
    if (found)
        params_.erase(params_.begin() + (found - params_.data()));
    return writeToDisk();
}

// Matches a substring while ignoring case: "ca" finds a key "ca" but also any key that merely
// contains it, and the first one in list order wins.
const OpenVPNParameter* OpenVPNConfiguration::paramWithKey(const std::string& text) const {
    const std::string needle = lowercase(text);
    for (const OpenVPNParameter& p : params_) {
        if (lowercase(p.key()).find(needle) != std::string::npos)
            return &p;
    }
    return nullptr;
}

// Bare client, dev with "tun" and embedded ca with "A\nB" give "client\ndev
// tun\n<ca>\nA\nB\n</ca>\n".
std::optional<std::string> OpenVPNConfiguration::configText() const {
    if (params_.empty())
        return std::nullopt;
    std::string text;
    for (const OpenVPNParameter& p : params_) {
        // An inline block stays a block whatever it holds: written as a line, one line of a
        // certificate or key would be read as the path of a file to load.
        if (p.param() && (p.isEmbedded() || hasLineFeed(*p.param()))) {
            text += "<" + p.key() + ">\n" + *p.param() + "\n</" + p.key() + ">\n";
        } else {
            text += p.key();
            if (p.param())
                text += " " + *p.param();
            text += "\n";
        }
    }
    return text;
}

namespace {

// True when `fd` lies on a file system held only in memory (tmpfs, ramfs), as veltd's folder on
// /run does. There fsync flushes nothing, and nothing would survive a restart anyway: the
// exclusive create and the rename already keep a half-written file from being read. Elsewhere
// the file is synced before the rename.
bool inMemory(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0)
        return false;
    return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

}  // namespace

// Unlinking first means a failed write leaves no stale configuration at the path; an empty list
// counts as success and leaves no file.
bool OpenVPNConfiguration::writeToDisk() {
    ::unlink(path_.c_str());
    lastWriteOK_ = false;
    const std::optional<std::string> text = configText();
    if (!text) {
        lastWriteOK_ = true;
        return true;
    }
    // Creates the folder with mode 0700 only when it is missing; an existing folder keeps its
    // mode.
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
        Logger::shared().error("Cannot create {}: {}", folder_, std::strerror(errno));
        return false;
    }
    // Exclusive create of a private temporary name, then rename: the key never sits in a file
    // anyone else could open, and OpenVPN never reads a half-written configuration.
    std::string temporary = path_ + ".XXXXXX";
    // The temporary file sits in the same folder as path_, so the rename stays on one file system;
    // O_CLOEXEC keeps the descriptor out of any program started later.
    plat::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) {
        Logger::shared().error("Cannot create {}: {}", temporary, std::strerror(errno));
        return false;
    }
    // fchmod sets 0600 regardless of what mkostemp and the umask chose; the chain stops at its
    // first failing step.
    bool ok = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), *text) &&
              (inMemory(fd.get()) || ::fsync(fd.get()) == 0);
    // errno is saved before close, which may overwrite it, so the log shows the write chain's
    // error rather than close's.
    int savedErrno = errno;
    // A failed close also fails the write, since close can report a write error.
    ok = fd.close() && ok;
    if (ok && ::rename(temporary.c_str(), path_.c_str()) != 0) {
        savedErrno = errno;
        ok = false;
    }
    // Any failure removes the temporary file, so no partial file stays behind.
    if (!ok) {
        ::unlink(temporary.c_str());
        Logger::shared().error("Cannot write {}: {}", path_, std::strerror(savedErrno));
        return false;
    }
    lastWriteOK_ = true;
    return true;
}

}  // namespace velt
