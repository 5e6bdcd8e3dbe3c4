/*
 * Network namespaces for tests, driven through the ip command: runIp runs /usr/sbin/ip and judges
 * it by exit status, ScopedNetns adds a named namespace and deletes it when it goes away, and
 * twoNetworkSetup lists ip arguments for two veth links with addresses and a default route.
 */
#include "testsupport/netns.h"

#include "plat/task.h"

namespace testsupport {

// True only when ip started and exited 0; *error gets its stderr, or a fixed message when it could
// not start, on success as well as failure.
bool runIp(const std::vector<std::string>& args, std::string* error) {
    const auto r = plat::Task::run("/usr/sbin/ip", args);
    if (error) {
        *error = r ? r->err : "could not start /usr/sbin/ip";
    }
    return r && r->status == 0;
}

ScopedNetns::ScopedNetns(std::string name) : name_(std::move(name)) {
    // A namespace of the same name left behind earlier is deleted first; that delete's failure,
    // when none exists, is ignored.
    runIp({"netns", "delete", name_});
    created_ = runIp({"netns", "add", name_});
}

ScopedNetns::~ScopedNetns() {
    remove();
}

bool ScopedNetns::ip(const std::vector<std::string>& args, std::string* error) const {
    std::vector<std::string> all{"-n", name_};
    all.insert(all.end(), args.begin(), args.end());
    return runIp(all, error);
}

// Deletes at most once: created_ is cleared before the delete, so the destructor after an explicit
// remove(), or after a failed add, returns true without running ip.
bool ScopedNetns::remove() {
    if (!created_) {
        return true;
    }
    created_ = false;
    return runIp({"netns", "delete", name_});
}

const std::vector<std::vector<std::string>>& twoNetworkSetup() {
    static const std::vector<std::vector<std::string>> steps = {
        {"link", "add", "v0", "type", "veth", "peer", "name", "v0p"},
        {"link", "add", "v1", "type", "veth", "peer", "name", "v1p"},
        {"link", "set", "lo", "up"},
        {"link", "set", "v0", "up"},
        {"link", "set", "v0p", "up"},
        {"link", "set", "v1", "up"},
        {"link", "set", "v1p", "up"},
        {"addr", "add", "10.77.1.2/24", "dev", "v0"},
        {"addr", "add", "10.88.0.2/16", "dev", "v1"},
        {"route", "add", "default", "via", "10.77.1.1", "dev", "v0"},
    };
    return steps;
}

}  // namespace testsupport
