#pragma once
// launchd check-in, answered from systemd's socket-activation variables.
//
// A socket-activated process finds its listening sockets as descriptors 3, 4, ... with
// LISTEN_PID (its own process id), LISTEN_FDS (their number) and LISTEN_FDNAMES (their names,
// separated by ':') in its environment. checkIn() turns them into the dictionary a launchd
// check-in answers:
//   "Sockets"  -> dictionary: socket name -> array of descriptors (integers), in descriptor order
//   "TimeOut"  -> seconds of idleness after which the job may exit, when configured (socket
//                 activation configures none, so it is absent)
//
// The variables are consumed: checkIn() unsets them (so no child inherits them) and marks the
// descriptors close-on-exec, so a second check-in answers nothing. The answer is nullopt when the
// process was not socket-activated for itself (no variables, LISTEN_PID not this process) or the
// variables are malformed (`error`, optional, says how). Not thread-safe (it edits the
// environment): call it once, from main, before other threads start.

#include <optional>

#include "plat/error.h"
#include "plat/value.h"

namespace plat::launchd {

inline constexpr const char* kSocketsKey = "Sockets";
inline constexpr const char* kTimeOutKey = "TimeOut";
inline constexpr const char* kErrorDomain = "plat.launchd";

std::optional<Value> checkIn(Error* error = nullptr);

}  // namespace plat::launchd
