// velt-dscl: stand-in for the directory-service tool. It accepts only the record edits the proxy
// daemon makes for its system user and group, and maps them onto the shadow utilities (run from
// argv, never through a shell):
//
//   . -create /Groups/<g> PrimaryGroupID <gid>   groupadd -g <gid> <g>   (groupmod -g when present)
//   . -create /Groups/<g> RealName <text>        (groups carry no real name; the group must exist)
//   . -create /Groups/<g> Password !             groupmod -p ! <g>
//   . -create /Users/<u> UniqueID <uid>          useradd -M -N -u <uid> -d /nonexistent
//                                                  -s /usr/sbin/nologin <u>  (usermod -u when
//                                                  present)
//   . -create /Users/<u> PrimaryGroupID <gid>    usermod -g <gid> <u>
//   . -create /Users/<u> RealName <text>         usermod -c <text> <u>
//   . -create /Users/<u> Password *              usermod -p * <u>
//   . -create /Users/<u> UserShell <path>        usermod -s <path> <u>
//   . -delete /Users/<u> AuthenticationAuthority | PasswordPolicyOptions |
//             dsAttrTypeNative:KerberosKeys | dsAttrTypeNative:ShadowHashData
//                                                (no such data on Linux; the user must exist)
//
// Every value is checked before anything runs. Exit status: the utility's, 0 for the edits that
// need none, 64 for arguments outside these forms, 67 for a record that does not exist, 69 when a
// utility cannot be started.

#include <grp.h>
#include <pwd.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plat/task.h"

namespace {

constexpr int kUsage = 64;
constexpr int kNoRecord = 67;
constexpr int kUnavailable = 69;

bool validName(std::string_view name) {
    if (name.empty() || name.size() > 32)
        return false;
    if (!(name[0] == '_' || (name[0] >= 'a' && name[0] <= 'z')))
        return false;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    }
    return true;
}

bool validID(std::string_view text) {
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0'))
        return false;
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value > 0 && value < 4294967295ULL;
}

// A comment field: printable ASCII without the record separators ':' and ','.
bool validRealName(std::string_view text) {
    if (text.empty() || text.size() > 64)
        return false;
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7e || c == ':' || c == ',')
            return false;
    }
    return true;
}

bool validShell(std::string_view path) {
    if (path.size() < 2 || path[0] != '/' || path.find("..") != std::string_view::npos)
        return false;
    for (char c : path) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '.' || c == '_' || c == '-'))
            return false;
    }
    return true;
}

bool groupExists(const std::string& name) {
    return ::getgrnam(name.c_str()) != nullptr;
}
bool userExists(const std::string& name) {
    return ::getpwnam(name.c_str()) != nullptr;
}

int run(const std::string& tool, std::vector<std::string> args) {
    plat::Task task(tool, std::move(args));
    std::string error;
    if (!task.launch(&error)) {
        std::fprintf(stderr, "velt-dscl: cannot run %s: %s\n", tool.c_str(), error.c_str());
        return kUnavailable;
    }
    return task.waitUntilExit();
}

int usage() {
    std::fprintf(stderr,
                 "usage: velt-dscl . -create /Groups/<name> PrimaryGroupID|RealName|Password "
                 "<value>\n"
                 "       velt-dscl . -create /Users/<name> "
                 "UniqueID|PrimaryGroupID|RealName|Password|UserShell <value>\n"
                 "       velt-dscl . -delete /Users/<name> <attribute>\n");
    return kUsage;
}

int noRecord(const std::string& record) {
    std::fprintf(stderr, "velt-dscl: %s: no such record\n", record.c_str());
    return kNoRecord;
}

int groupCreate(const std::string& name, const std::string& key, const std::string& value) {
    if (key == "PrimaryGroupID" && validID(value)) {
        if (groupExists(name))
            return run("/usr/sbin/groupmod", {"-g", value, name});
        return run("/usr/sbin/groupadd", {"-g", value, name});
    }
    if (key == "RealName" && validRealName(value))
        return groupExists(name) ? 0 : noRecord("/Groups/" + name);
    if (key == "Password" && value == "!") {
        if (!groupExists(name))
            return noRecord("/Groups/" + name);
        return run("/usr/sbin/groupmod", {"-p", "!", name});
    }
    return usage();
}

int userCreate(const std::string& name, const std::string& key, const std::string& value) {
    if (key == "UniqueID" && validID(value)) {
        if (userExists(name))
            return run("/usr/sbin/usermod", {"-u", value, name});
        return run("/usr/sbin/useradd", {"-M", "-N", "-u", value, "-d", "/nonexistent", "-s",
                                         "/usr/sbin/nologin", name});
    }
    bool valid = (key == "PrimaryGroupID" && validID(value)) ||
                 (key == "RealName" && validRealName(value)) ||
                 (key == "Password" && value == "*") || (key == "UserShell" && validShell(value));
    if (!valid)
        return usage();
    if (!userExists(name))
        return noRecord("/Users/" + name);
    if (key == "PrimaryGroupID")
        return run("/usr/sbin/usermod", {"-g", value, name});
    if (key == "RealName")
        return run("/usr/sbin/usermod", {"-c", value, name});
    if (key == "Password")
        return run("/usr/sbin/usermod", {"-p", "*", name});
    return run("/usr/sbin/usermod", {"-s", value, name});
}

int userDelete(const std::string& name, const std::string& key) {
    static const std::set<std::string> kAttributes = {
        "AuthenticationAuthority", "PasswordPolicyOptions", "dsAttrTypeNative:KerberosKeys",
        "dsAttrTypeNative:ShadowHashData"};
    if (!kAttributes.count(key))
        return usage();
    return userExists(name) ? 0 : noRecord("/Users/" + name);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 4 || args[0] != ".")
        return usage();
    const std::string& op = args[1];
    const std::string& record = args[2];
    const std::string& key = args[3];
    std::optional<std::string> name;
    bool isGroup = false;
    if (record.starts_with("/Groups/")) {
        name = record.substr(8);
        isGroup = true;
    } else if (record.starts_with("/Users/")) {
        name = record.substr(7);
    }
    if (!name || !validName(*name))
        return usage();
    if (op == "-create" && args.size() == 5)
        return isGroup ? groupCreate(*name, key, args[4]) : userCreate(*name, key, args[4]);
    if (op == "-delete" && args.size() == 4 && !isGroup)
        return userDelete(*name, key);
    return usage();
}
