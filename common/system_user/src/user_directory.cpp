/*
 * Reads the user and group databases through the reentrant name-service calls, and switches the
 * process's ids through setgroups, setresgid and setresuid. Each lookup goes through lookUp, which
 * grows the record buffer until the entry fits. dropRootIDs resolves and checks both names before
 * the first credentials call. It then makes the three calls in an order in which each still holds
 * the privilege it needs.
 */
#include "velt/user_directory.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace velt {

namespace {

constexpr const char* kErrorDomain = "com.orvale.velt.veltproxyd";

// Wraps a code and a text in an error of this module's domain. The switch's own codes 1 to 3 share
// that domain with errno values.
plat::Error switchError(int code, const std::string& text) {
    return plat::Error(kErrorDomain, code,
                       plat::Value::Dict{{plat::kLocalizedDescriptionKey, plat::Value(text)}});
}

// Starts with 16 KiB and doubles the buffer on each ERANGE, trying 16, 32, 64, 128, 256 and 512
// KiB; an ERANGE at 512 KiB ends the attempts with false. Any other error also gives false, as
// does a successful call that finds no entry and leaves result null.
template <typename Entry, typename Fn>
bool lookUp(Fn fn, Entry& entry) {
    std::vector<char> buffer(16 * 1024);
    Entry* result = nullptr;
    for (int attempt = 0; attempt < 6; ++attempt) {
        int rc = fn(&entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return rc == 0 && result != nullptr;
    }
    return false;
}

}  // namespace

// Only the numeric id is copied out, because the entry's strings point into lookUp's buffer, which
// is freed on return.
std::optional<std::uint32_t> SystemUserDirectory::userID(const std::string& name) const {
    passwd entry{};
    if (!lookUp([&](passwd* e, char* b, size_t n,
                    passwd** r) { return ::getpwnam_r(name.c_str(), e, b, n, r); },
                entry))
        return std::nullopt;
    return entry.pw_uid;
}

std::optional<std::uint32_t> SystemUserDirectory::groupID(const std::string& name) const {
    group entry{};
    if (!lookUp([&](group* e, char* b, size_t n,
                    group** r) { return ::getgrnam_r(name.c_str(), e, b, n, r); },
                entry))
        return std::nullopt;
    return entry.gr_gid;
}

// Serves DSCL's id scans: true when any user has this uid, and false for an unknown uid or a
// failed lookup.
bool SystemUserDirectory::knowsUserID(std::uint32_t uid) const {
    passwd entry{};
    return lookUp(
        [&](passwd* e, char* b, size_t n, passwd** r) { return ::getpwuid_r(uid, e, b, n, r); },
        entry);
}

bool SystemUserDirectory::knowsGroupID(std::uint32_t gid) const {
    group entry{};
    return lookUp(
        [&](group* e, char* b, size_t n, group** r) { return ::getgrgid_r(gid, e, b, n, r); },
        entry);
}

// Leaves exactly one supplementary group, the given one.
int SystemProcessCredentials::setGroups(gid_t onlyGroup) {
    return ::setgroups(1, &onlyGroup) == 0 ? 0 : errno;
}
int SystemProcessCredentials::setAllGroupIDs(gid_t gid) {
    return ::setresgid(gid, gid, gid) == 0 ? 0 : errno;
}
int SystemProcessCredentials::setAllUserIDs(uid_t uid) {
    return ::setresuid(uid, uid, uid) == 0 ? 0 : errno;
}

// Both names are resolved and checked before any credentials call, so an unknown name or an id of
// 0 leaves the process unchanged.
std::optional<plat::Error> dropRootIDs(const std::string& user, const std::string& group,
                                       const UserDirectory& directory,
                                       ProcessCredentials& credentials) {
    auto gid = directory.groupID(group);
    if (!gid)
        return switchError(1, "The group \"" + group + "\" does not exist.");
    auto uid = directory.userID(user);
    if (!uid)
        return switchError(2, "The user \"" + user + "\" does not exist.");
    if (*gid == 0 || *uid == 0)
        return switchError(3, "The user \"" + user + "\" or its group has id 0.");
    // setgroups and setresgid need root, so they come before setresuid; once the user ids have
    // changed, the group ids could no longer be set.
    if (int e = credentials.setGroups(*gid))
        return switchError(e, std::string("setgroups failed: ") + ::strerror(e));
    if (int e = credentials.setAllGroupIDs(*gid))
        return switchError(e, std::string("setresgid failed: ") + ::strerror(e));
    if (int e = credentials.setAllUserIDs(*uid))
        return switchError(e, std::string("setresuid failed: ") + ::strerror(e));
    return std::nullopt;
}

}  // namespace velt
