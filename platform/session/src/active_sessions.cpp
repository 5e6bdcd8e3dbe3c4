#include "plat/active_sessions.h"

#include <dirent.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

namespace {

// logind publishes one file per seat, "KEY=VALUE" lines; the seat's active session's user is
// ACTIVE_UID. Read directly rather than through libsystemd, whose mapping and start-up would stay
// resident in veltd for two lookups of a small file.
constexpr const char* kSeatsFolder = "/run/systemd/seats";

std::optional<uid_t> activeUserOfSeat(const std::string& path) {
    std::ifstream seat(path);
    constexpr std::string_view kKey = "ACTIVE_UID=";
    for (std::string line; std::getline(seat, line);) {
        if (line.rfind(kKey, 0) != 0) {
            continue;
        }
        uid_t uid = 0;
        const char* first = line.data() + kKey.size();
        const char* last = line.data() + line.size();
        const auto [end, error] = std::from_chars(first, last, uid);
        if (error == std::errc() && end == last && first != last) {
            return uid;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

class LogindActiveSessions final : public ActiveSessions {
  public:
    std::set<uid_t> activeUsers() const override {
        std::set<uid_t> users;
        DIR* seats = ::opendir(kSeatsFolder);
        if (seats == nullptr) {
            return users;
        }
        while (const dirent* entry = ::readdir(seats)) {
            // Hidden names are logind's files being written.
            if (entry->d_name[0] == '.') {
                continue;
            }
            if (const auto uid =
                    activeUserOfSeat(std::string(kSeatsFolder) + "/" + entry->d_name)) {
                users.insert(*uid);
            }
        }
        ::closedir(seats);
        return users;
    }
};

}  // namespace

std::unique_ptr<ActiveSessions> makeLogindActiveSessions() {
    return std::make_unique<LogindActiveSessions>();
}

void FixedActiveSessions::setActiveUsers(std::set<uid_t> users) {
    std::lock_guard lock(mutex_);
    users_ = std::move(users);
}

std::set<uid_t> FixedActiveSessions::activeUsers() const {
    std::lock_guard lock(mutex_);
    return users_;
}

}  // namespace plat
