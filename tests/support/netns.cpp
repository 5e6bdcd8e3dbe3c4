#include "testsupport/netns.h"

#include "plat/task.h"

namespace testsupport {

bool runIp(const std::vector<std::string>& args, std::string* error) {
    const auto r = plat::Task::run("/usr/sbin/ip", args);
    if (error) {
        *error = r ? r->err : "could not start /usr/sbin/ip";
    }
    return r && r->status == 0;
}

ScopedNetns::ScopedNetns(std::string name) : name_(std::move(name)) {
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

bool ScopedNetns::remove() {
    if (!created_) {
        return true;
    }
    created_ = false;
    return runIp({"netns", "delete", name_});
}

}  // namespace testsupport
