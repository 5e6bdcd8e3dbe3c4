#pragma once
// A network namespace that lives as long as the object ("ip netns add" / "ip netns delete"). Needs
// root; the caller skips the test otherwise.

#include <string>
#include <vector>

namespace testsupport {

class ScopedNetns {
  public:
    // Deletes a namespace of the same name left over from a killed run, then adds it; check
    // created() before use.
    explicit ScopedNetns(std::string name);
    ~ScopedNetns();
    ScopedNetns(const ScopedNetns&) = delete;
    ScopedNetns& operator=(const ScopedNetns&) = delete;

    const std::string& name() const { return name_; }
    bool created() const { return created_; }
    // Runs "ip -n <name> <args>"; true on exit status 0. The error output goes to `error` if given.
    bool ip(const std::vector<std::string>& args, std::string* error = nullptr) const;
    // Deletes the namespace now (the destructor then does nothing); true on success.
    bool remove();

  private:
    std::string name_;
    bool created_ = false;
};

// The "ip -n <namespace>" steps of a small two-network host: veth pairs v0/v0p (v0 10.77.1.2/24)
// and v1/v1p (v1 10.88.0.2/16), every link up, the default route via 10.77.1.1 on v0.
const std::vector<std::vector<std::string>>& twoNetworkSetup();

// Runs /usr/sbin/ip with `args`; true on exit status 0. The error output goes to `error` if given.
bool runIp(const std::vector<std::string>& args, std::string* error = nullptr);

}  // namespace testsupport
