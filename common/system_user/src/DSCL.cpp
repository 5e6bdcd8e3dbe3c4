/*
 * Creates the daemon's user and group when they are absent, by running the directory tool once per
 * record attribute. ensureUser asks the injected UserDirectory whether the user exists, finds or
 * creates the group, and then creates the user in it. New ids come from scanning upward from 500
 * for one the directory does not know. Every edit passes through dsclWithArgs, which hands it to
 * the runner and logs a positive exit status; systemRunner supplies the runner that launches the
 * verified tool.
 */
#include "velt/DSCL.h"

#include <cstdlib>
#include <limits>

#include "plat/paths.h"
#include "velt/BundleSecurity.h"
#include "velt/Logger.h"
#include "velt/user_directory.h"

namespace velt {

namespace {

constexpr std::uint32_t kFirstSystemID = 500;

// Joins the arguments with single spaces for the log line; an empty list gives an empty text.
std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) {
        if (!text.empty())
            text += ' ';
        text += a;
    }
    return text;
}

}  // namespace

DSCL::DSCL(const UserDirectory& directory, Runner runner, Logger& log)
    : directory_(directory), runner_(std::move(runner)), log_(log) {}

// A group id of 0 is the root group, so no user is created in it; dropRootIDs would refuse such a
// pair anyway.
void DSCL::ensureUser(const std::string& user, const std::string& group) {
    if (userExists(user))
        return;
    std::uint32_t gid = ensureGroup(group);
    if (gid != 0)
        createUser(user, gid);
}

bool DSCL::userExists(const std::string& name) const {
    return directory_.userID(name).has_value();
}

std::uint32_t DSCL::ensureGroup(const std::string& name) {
    if (auto gid = directory_.groupID(name))
        return *gid;
    return createGroup(name);
}

// The id is chosen before the first edit and is answered whatever statuses the three edits return.
std::uint32_t DSCL::createGroup(const std::string& name) {
    std::uint32_t gid = nextGroupID();
    std::string record = "/Groups/" + name;
    dsclWithArgs({".", "-create", record, "PrimaryGroupID", std::to_string(gid)});
    dsclWithArgs({".", "-create", record, "RealName", name});
    dsclWithArgs({".", "-create", record, "Password", "!"});
    return gid;
}

// The password "*" and the nologin shell leave the account with no way to log in. The four deletes
// remove authentication attributes the record may carry, and like every edit their status is only
// logged.
void DSCL::createUser(const std::string& name, std::uint32_t inGroup) {
    std::uint32_t uid = nextUserID();
    std::string record = "/Users/" + name;
    dsclWithArgs({".", "-create", record, "UniqueID", std::to_string(uid)});
    dsclWithArgs({".", "-create", record, "PrimaryGroupID", std::to_string(inGroup)});
    dsclWithArgs({".", "-create", record, "RealName", name});
    dsclWithArgs({".", "-create", record, "Password", "*"});
    dsclWithArgs({".", "-create", record, "UserShell", "/sbin/nologin"});
    dsclWithArgs({".", "-delete", record, "AuthenticationAuthority"});
    dsclWithArgs({".", "-delete", record, "PasswordPolicyOptions"});
    dsclWithArgs({".", "-delete", record, "dsAttrTypeNative:KerberosKeys"});
    dsclWithArgs({".", "-delete", record, "dsAttrTypeNative:ShadowHashData"});
}

// Starts at kFirstSystemID and steps past each id the directory knows; with 500 and 501 taken it
// answers 502. The bound stops the scan at the largest id less one, which is then answered even
// when known.
std::uint32_t DSCL::nextUserID() const {
    std::uint32_t id = kFirstSystemID;
    while (directory_.knowsUserID(id) && id < std::numeric_limits<std::uint32_t>::max() - 1)
        ++id;
    return id;
}

// The same scan as nextUserID, over the group database.
std::uint32_t DSCL::nextGroupID() const {
    std::uint32_t id = kFirstSystemID;
    while (directory_.knowsGroupID(id) && id < std::numeric_limits<std::uint32_t>::max() - 1)
        ++id;
    return id;
}

// A status of -1 means the tool did not run. It is not logged here; the system runner logs its own
// failure before answering it.
int DSCL::dsclWithArgs(const std::vector<std::string>& arguments) {
    int status = runner_(arguments);
    // The results do not change what is run next; a failure is logged so a daemon that then
    // cannot switch its ids shows why.
    if (status > 0)
        log_.error("{} {} exited with status {}", kToolPath, joined(arguments), status);
    return status;
}

// An empty VELT_TOOL_DSCL counts as unset.
std::string DSCL::toolPath() {
    if (const char* path = std::getenv("VELT_TOOL_DSCL"); path != nullptr && *path != '\0')
        return path;
    return plat::Paths::privilegedHelperTools() + "/velt-dscl";
}

// The lambda keeps a reference to log, so the logger must outlive the runner. The tool is looked
// up and checked again at every run, and a failed check and a failed launch log the same line.
DSCL::Runner DSCL::systemRunner(Logger& log) {
    return [&log](const std::vector<std::string>& arguments) {
        auto task = BundleSecurity::taskWithSystemTool(toolPath(), kToolIdentifier, arguments);
        if (!task) {
            log.error("Failed to create task for {}", kToolPath);
            return -1;
        }
        if (!task->task().launch()) {
            log.error("Failed to create task for {}", kToolPath);
            return -1;
        }
        // The tool's exit status becomes the run's answer; zero means the edit succeeded.
        return task->task().waitUntilExit();
    };
}

}  // namespace velt
