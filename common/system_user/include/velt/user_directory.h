#pragma once
// The user and group databases as the proxy daemon reads them, and the switch of its ids. The
// system backends use the C library's name-service calls; tests inject fakes.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "plat/error.h"

namespace velt {

class UserDirectory {
  public:
    virtual ~UserDirectory() = default;
    virtual std::optional<std::uint32_t> userID(const std::string& name) const = 0;
    virtual std::optional<std::uint32_t> groupID(const std::string& name) const = 0;
    virtual bool knowsUserID(std::uint32_t uid) const = 0;
    virtual bool knowsGroupID(std::uint32_t gid) const = 0;
};

class SystemUserDirectory : public UserDirectory {
  public:
    std::optional<std::uint32_t> userID(const std::string& name) const override;
    std::optional<std::uint32_t> groupID(const std::string& name) const override;
    bool knowsUserID(std::uint32_t uid) const override;
    bool knowsGroupID(std::uint32_t gid) const override;
};

// The process's credentials calls; each answers 0 or an errno value.
class ProcessCredentials {
  public:
    virtual ~ProcessCredentials() = default;
    virtual int setGroups(gid_t onlyGroup) = 0;
    // The real, effective and saved ids at once.
    virtual int setAllGroupIDs(gid_t gid) = 0;
    virtual int setAllUserIDs(uid_t uid) = 0;
};

class SystemProcessCredentials : public ProcessCredentials {
  public:
    int setGroups(gid_t onlyGroup) override;
    int setAllGroupIDs(gid_t gid) override;
    int setAllUserIDs(uid_t uid) override;
};

// Makes the user and group the process's ids for good: supplementary groups reduced to the group,
// then the real, effective and saved group ids, then the user ids, so nothing can take root back
// (the proxy parses requests from any local process). An error when either is unknown, has id 0,
// or a call fails; the calls made before the failing one stay made, so the caller must then exit
// without serving.
std::optional<plat::Error> dropRootIDs(const std::string& user, const std::string& group,
                                       const UserDirectory& directory,
                                       ProcessCredentials& credentials);

}  // namespace velt
