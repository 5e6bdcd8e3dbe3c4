#pragma once
// Authorization for a named right, asked of polkit: each right the system asks for has a polkit
// action of ours (packaging/polkit), and the answer comes from pkcheck for the subject process
// (pid, start time and uid, so a recycled pid is never mistaken for the subject).
//
//   "system.privilege.admin"  ->  com.orvale.velt.system-privilege-admin
//
// An Authorization exists only when polkit granted the right; rights without an action of ours,
// a refused or dismissed request, a pkcheck that cannot run or does not answer within the time
// limit all give none. With user interaction allowed, polkit may ask the user (through the
// desktop's authentication agent) for an administrator's password, so the call can block for as
// long as the person takes, up to the limit.
//
// Threading: any thread; the call blocks until pkcheck ends.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

inline constexpr std::string_view kAuthorizationRightAdmin = "system.privilege.admin";

// The polkit action of a right, or nullopt when the system has none for it.
std::optional<std::string> polkitActionForRight(std::string_view right);

class Authorization {
  public:
    struct Options {
        std::string pkcheck = "/usr/bin/pkcheck";
        // The process the right is asked for; 0: this process.
        pid_t subject = 0;
        bool allowUserInteraction = true;
        std::chrono::seconds limit = std::chrono::seconds(120);
        // pkcheck's environment; empty: this process's (DBUS_SYSTEM_BUS_ADDRESS names the bus).
        std::map<std::string, std::string> environment;
    };

    // The right granted to the subject, or null.
    static std::shared_ptr<const Authorization> copyRights(std::string right,
                                                           const Options& options);
    static std::shared_ptr<const Authorization> copyRights(std::string right) {
        return copyRights(std::move(right), Options{});
    }

    const std::string& right() const { return right_; }
    pid_t subject() const { return subject_; }

  private:
    Authorization(std::string right, pid_t subject) : right_(std::move(right)), subject_(subject) {}

    std::string right_;
    pid_t subject_;
};

}  // namespace plat
