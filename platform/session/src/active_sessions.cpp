#include "plat/active_sessions.h"

#include <systemd/sd-login.h>

#include <cstdlib>

namespace plat {

namespace {

class LogindActiveSessions final : public ActiveSessions {
  public:
    std::set<uid_t> activeUsers() const override {
        std::set<uid_t> users;
        char** seats = nullptr;
        const int count = sd_get_seats(&seats);
        for (int i = 0; i < count; ++i) {
            uid_t uid = 0;
            if (sd_seat_get_active(seats[i], nullptr, &uid) >= 0) {
                users.insert(uid);
            }
            std::free(seats[i]);
        }
        std::free(seats);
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
