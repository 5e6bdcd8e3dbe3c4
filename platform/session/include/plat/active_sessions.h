#pragma once
// Who sits at the machine: the users of the active sessions of its seats, the session in front on
// each local screen and keyboard, as the login manager (logind) keeps them. A user who is logged in
// only remotely, or whose session on a seat is in the background, is not among them: this is the
// user the desktop's own services trust with the machine's network settings.
//
// The logind backend reads logind's published state at each call (small files in memory, no bus
// round trip), so it is cheap enough for every new connection and never waits on a stalled
// service. Without logind there are no active sessions. FixedActiveSessions is the test backend.
//
// Thread-safety: both backends may be used from any thread.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <set>

namespace plat {

class ActiveSessions {
  public:
    virtual ~ActiveSessions() = default;
    // The user ids of the seats' active sessions; empty when no seat has one.
    virtual std::set<uid_t> activeUsers() const = 0;
};

std::unique_ptr<ActiveSessions> makeLogindActiveSessions();

class FixedActiveSessions final : public ActiveSessions {
  public:
    explicit FixedActiveSessions(std::set<uid_t> users = {}) : users_(std::move(users)) {}
    void setActiveUsers(std::set<uid_t> users);
    std::set<uid_t> activeUsers() const override;

  private:
    mutable std::mutex mutex_;
    std::set<uid_t> users_;
};

}  // namespace plat
