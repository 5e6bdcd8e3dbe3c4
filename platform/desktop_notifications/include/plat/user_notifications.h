#pragma once
// Notices to the user (title, text, optional sound) shown by the desktop, and the user's clicks on
// them.
//
// The desktop backend talks to the notification service of the freedesktop desktops
// (org.freedesktop.Notifications on the session bus). Each notice replaces the one this centre
// showed before, when that is still shown; notices are sent one at a time, in the order
// delivered. A notice offers the "default" action, so a click on it comes back; the user
// information of the clicked notice then goes to the activation handler. Clicks and closings
// count only when sent by the connection that owns the service's name at that moment; any other
// program's are dropped (with a debug line).
//
// Titles and texts are plain text. The title goes as it is (the protocol's summary is never
// markup); the text is escaped for a service that reads markup in the body ("body-markup" among
// its capabilities, or no answer to the question), so a name holding markup is shown as written,
// and goes as it is to any other. The first notice after connecting waits for that answer.
//
// Without a session bus, or without a notification service on it, notices are dropped: the first
// failure is logged once (until a notice gets through again), nothing blocks and nothing throws.
// The centre tries to connect again at the next notice after losing its bus. A centre that goes
// away gives the notices it has not sent yet up to half a second to go out (the notice of a
// disconnection at quit).
//
// Threading: a centre belongs to the run loop it was made with (and is made on its thread),
// which serves the bus in its common modes; every call and every handler is on that loop's
// thread. The activation handler is called from a posted closure, never from inside the bus's own
// processing, so it may run a nested (modal) loop or deliver further notices.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plat/run_loop.h"
#include "plat/value.h"

namespace plat {

struct UserNotification {
    std::string title;
    std::string informativeText;
    // A sound-theme name ("message-new-instant"); nullopt or empty: a silent notice (the desktop
    // is asked to play no sound).
    std::optional<std::string> soundName;
    // Kept by the centre and handed back when the user clicks the notice; never sent to the
    // desktop.
    Value::Dict userInfo;
};

class UserNotificationCenter {
  public:
    virtual ~UserNotificationCenter() = default;

    // Shows `notification` now (or as soon as the notices before it went out).
    virtual void deliverNotification(UserNotification notification) = 0;

    using ActivationHandler = std::function<void(const Value::Dict& userInfo)>;
    virtual void setActivationHandler(ActivationHandler handler) = 0;
};

struct DesktopNotificationOptions {
    // The application name the desktop shows with each notice.
    std::string appName;
    // A bus address ("unix:path=..."); nullopt: the user's session bus (DBUS_SESSION_BUS_ADDRESS,
    // else $XDG_RUNTIME_DIR/bus).
    std::optional<std::string> busAddress;
    // The unified-log subsystem of the centre's messages.
    std::string logSubsystem;
};

// The centre of the desktop's notification service, on `loop`.
std::unique_ptr<UserNotificationCenter> makeDesktopNotificationCenter(
    DesktopNotificationOptions options, RunLoop& loop = RunLoop::main());

// The desktop sound for a sound named as the system's alert sounds are ("Pop", "Glass", ...):
// those have no file in the desktop's sound theme, so they map to "message-new-instant"; any other
// name is taken as a sound-theme name and kept.
std::string desktopSoundName(std::string_view systemSoundName);

}  // namespace plat
