#pragma once
// Creation of the proxy daemon's system user and group through the directory-service tool.
//
// The tool is velt-dscl (platform/tools/dscl), found by toolPath(): it takes the directory
// service's record edits ("-create /Users/<u> UniqueID <uid>", ...) and makes them with the shadow
// utilities (groupadd, useradd, usermod). kToolPath is only the name the log lines give it; no
// file of that name is run. It runs only when its signature satisfies the platform
// vendor's anchor with the identifier "com.apple.dscl". The runner is injected so the sequence of
// runs can be tested without creating users. Not thread-safe; used once, from main, before
// serving.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velt {

class Logger;
class UserDirectory;

class DSCL {
  public:
    // Runs the tool with the arguments; answers its exit status, or -1 when it did not run.
    using Runner = std::function<int(const std::vector<std::string>& arguments)>;

    static constexpr const char* kToolPath = "/usr/bin/dscl";
    static constexpr const char* kToolIdentifier = "com.apple.dscl";

    DSCL(const UserDirectory& directory, Runner runner, Logger& log);

    // Makes sure the user exists: nothing when it does; otherwise the group's id (existing or
    // created) and, when that id is not 0, the user created in it.
    void ensureUser(const std::string& user, const std::string& group);
    bool userExists(const std::string& name) const;
    std::uint32_t ensureGroup(const std::string& name);
    std::uint32_t createGroup(const std::string& name);
    void createUser(const std::string& name, std::uint32_t inGroup);
    // The first id greater than 499 that the database does not know.
    std::uint32_t nextUserID() const;
    std::uint32_t nextGroupID() const;
    int dsclWithArgs(const std::vector<std::string>& arguments);

    // VELT_TOOL_DSCL when set, else <root>/usr/local/libexec/velt/velt-dscl.
    static std::string toolPath();
    // Runs the verified tool at toolPath() (the vendor check of BundleSecurity); logs "Failed to
    // create task for /usr/bin/dscl" and answers -1 when the check fails.
    static Runner systemRunner(Logger& log);

  private:
    const UserDirectory& directory_;
    Runner runner_;
    Logger& log_;
};

}  // namespace velt
