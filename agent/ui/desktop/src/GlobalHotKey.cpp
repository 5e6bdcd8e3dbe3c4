/*
 * Implements the global hot key over two back ends, chosen at each registration: the desktop
 * portal in a Wayland session, otherwise a passive key grab on the X root window over an xcb
 * connection of its own. The X connection is opened at the first X registration and kept. A socket
 * notifier on it runs serve() whenever the server sends something; serve() matches key events
 * against the grab in force, filters auto-repeat and calls pressed(), which passes the stored
 * signature and number to the handler. registerHotKey fails while anything is registered.
 * unregisterHotKey waits for the server before it returns.
 */
#include "ui/GlobalHotKey.h"

#include "PortalShortcut.h"

#include <xcb/xcb.h>

#include <QDBusConnection>
#include <QSocketNotifier>
#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "ui/KeyTable.h"
#include "velt/Logger.h"

namespace velt::ui {

namespace {

// xcb replies and errors are malloc'd and owned by the caller, so XReply releases them with
// free().
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XReply = std::unique_ptr<T, FreeDeleter>;

// The evdev code of the Num Lock key.
constexpr std::uint32_t kNumLockXKeycode = 69 + 8;

// An empty variable counts as unset.
bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// A Wayland session: X clients (through Xwayland) see keys only while one of them has the focus.
bool waylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return isSet("WAYLAND_DISPLAY") || (type != nullptr && std::string_view(type) == "wayland");
}

// One flag is shared by every call site and object in the process. Only the first call logs,
// whatever its text; later messages are dropped.
void logOnce(const char* text) {
    static bool told = false;
    if (!told) {
        told = true;
        Logger::shared().info("{}", text);
    }
}

}  // namespace

// Per-object X state, destroyed with the GlobalHotKey, which closes the connection.
struct GlobalHotKey::Connection {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    std::uint16_t numLock = 0;
    std::unique_ptr<QSocketNotifier> notifier;

    // The grab in force.
    std::optional<xcb_keycode_t> keycode;
    std::uint16_t modifiers = 0;
    // The key is down (a press was handled and its release not seen yet); auto-repeat sends a
    // release and a press with one time stamp, which counts as still down.
    bool down = false;
    xcb_timestamp_t releasedAt = 0;

    ~Connection() {
        // The notifier is dropped before disconnecting, so it never watches a closed descriptor.
        notifier.reset();
        if (connection != nullptr) {
            xcb_disconnect(connection);
        }
    }

    // The server matches a grab's modifiers exactly, so each combination is grabbed four times:
    // with no lock, with Caps Lock, with Num Lock and with both.
    std::array<std::uint16_t, 4> lockVariants() const {
        return {0, keys::kXLock, numLock, static_cast<std::uint16_t>(keys::kXLock | numLock)};
    }

    // The modifier bit Num Lock sets in this server's modifier map; Mod2 when it cannot be read.
    std::uint16_t findNumLock() const {
        // Scans the eight modifiers (Shift, Lock, Control, Mod1 to Mod5) for the Num Lock key. A
        // keymap with Num Lock under Mod2, index 4, gives 1 << 4 = 0x10.
        const XReply<xcb_get_modifier_mapping_reply_t> reply(xcb_get_modifier_mapping_reply(
            connection, xcb_get_modifier_mapping(connection), nullptr));
        if (!reply) {
            return 0x10;
        }
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply.get());
        const int perModifier = reply->keycodes_per_modifier;
        for (int modifier = 0; modifier < 8; ++modifier) {
            for (int i = 0; i < perModifier; ++i) {
                if (codes[modifier * perModifier + i] == kNumLockXKeycode) {
                    return static_cast<std::uint16_t>(1u << modifier);
                }
            }
        }
        return 0x10;
    }
};

GlobalHotKey::GlobalHotKey(Handler handler) : handler_(std::move(handler)) {}

GlobalHotKey::~GlobalHotKey() {
    unregisterHotKey();
}

bool GlobalHotKey::isRegistered() const {
    // Either back end counts: a bound portal shortcut, or an X grab whose key code is recorded.
    return portalBound_ || (x_ && x_->keycode.has_value());
}

bool GlobalHotKey::registerHotKey(std::uint16_t keyCode, std::uint16_t modifiers,
                                  std::uint32_t signature, std::uint32_t number) {
    // A second call while registered returns false and leaves the first registration in force.
    if (isRegistered()) {
        return false;
    }
    // These are stored before either back end runs, so the handler gets them whichever back end
    // delivers the press.
    signature_ = signature;
    number_ = number;
    // The session type is read at every call, so the back end follows the environment at
    // registration time.
    if (waylandSession()) {
        // The portal object is made once and kept after unbind, like the X connection.
        if (!portal_) {
            portal_ = std::make_unique<PortalShortcut>(QDBusConnection::sessionBus(),
                                                       [this] { pressed(); });
        }
        if (!portal_->available()) {
            logOnce("this Wayland desktop has no global shortcuts portal: no global hot key");
            return false;
        }
        portalBound_ = portal_->bind(keyCode, modifiers);
        if (!portalBound_) {
            Logger::shared().warning("global hot key: key code {} has no name", keyCode);
        }
        return portalBound_;
    }
    if (!x_) {
        if (!isSet("DISPLAY")) {
            logOnce("no X server (DISPLAY unset): no global hot key");
            return false;
        }
        // The connection is built in a local first. On any failure below it is destroyed, which
        // disconnects, and x_ stays empty, so the next call tries again.
        auto x = std::make_unique<Connection>();
        x->connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(x->connection) != 0) {
            Logger::shared().warning("global hot key: cannot reach the X server");
            return false;
        }
        // Only the first screen's root window is grabbed on.
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x->connection)).data;
        if (screen == nullptr) {
            return false;
        }
        x->root = screen->root;
        x->numLock = x->findNumLock();
        x->notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(x->connection),
                                                        QSocketNotifier::Read);
        connect(x->notifier.get(), &QSocketNotifier::activated, this, [this] { serve(); });
        x_ = std::move(x);
    }
    const auto keycode = keys::xKeycodeForKeyCode(keyCode);
    if (!keycode) {
        Logger::shared().warning("global hot key: key code {} has no key", keyCode);
        return false;
    }
    // The default mask 0x0B00 becomes Control|Shift|Mod1 = 0x04|0x01|0x08 = 0x0D.
    const std::uint16_t held = keys::xModifiersFor(modifiers);
    std::vector<xcb_void_cookie_t> cookies;
    // All four requests are sent before any is checked, so the checks wait on the server together
    // rather than one after another.
    for (const std::uint16_t locks : x_->lockVariants()) {
        cookies.push_back(xcb_grab_key_checked(x_->connection, 1, x_->root,
                                               static_cast<std::uint16_t>(held | locks), *keycode,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    bool refused = false;
    for (const auto& cookie : cookies) {
        // Every cookie is checked, even after a refusal, so that no error for these requests stays
        // pending on the connection.
        if (XReply<xcb_generic_error_t> error{xcb_request_check(x_->connection, cookie)}) {
            refused = true;
        }
    }
    if (refused) {
        // All four variants are released, including those the server refused. An ungrab affects
        // only this client's own grabs.
        for (const std::uint16_t locks : x_->lockVariants()) {
            xcb_ungrab_key(x_->connection, *keycode, x_->root,
                           static_cast<std::uint16_t>(held | locks));
        }
        xcb_flush(x_->connection);
        Logger::shared().warning("global hot key: the combination is held by another program");
        return false;
    }
    // down starts false, so the first press after registering is never taken for a repeat.
    x_->keycode = *keycode;
    x_->modifiers = held;
    x_->down = false;
    // The checks may have read events into the connection's queue.
    serve();
    return true;
}

void GlobalHotKey::unregisterHotKey() {
    if (portalBound_) {
        portal_->unbind();
        portalBound_ = false;
    }
    if (!x_ || !x_->keycode) {
        return;
    }
    xcb_void_cookie_t last{};
    for (const std::uint16_t locks : x_->lockVariants()) {
        last = xcb_ungrab_key_checked(x_->connection, *x_->keycode, x_->root,
                                      static_cast<std::uint16_t>(x_->modifiers | locks));
    }
    // Once this returns the combination is free for other clients (the recorder's window among
    // them): the server handles one client's requests in order, so the last one's answer means
    // all were done.
    std::free(xcb_request_check(x_->connection, last));
    // Only the grab is forgotten; the connection stays open for the next registration.
    x_->keycode.reset();
}

void GlobalHotKey::pressed() {
    // Both the portal and serve() reach the handler through here.
    const int status = handler_(signature_, number_);
    if (status != 0) {
        Logger::shared().info("global hot key not handled ({})", status);
    }
}

void GlobalHotKey::serve() {
    if (!x_) {
        return;
    }
    // Bounded by what the server has sent so far.
    while (XReply<xcb_generic_event_t> event{xcb_poll_for_event(x_->connection)}) {
        // The top bit marks an event another client sent with SendEvent. Masking it lets such
        // events match too.
        const auto type = event->response_type & 0x7f;
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) {
            continue;
        }
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
        // Events for any other key, and any events that arrive while nothing is grabbed, are
        // dropped.
        if (!x_->keycode || key->detail != *x_->keycode) {
            continue;
        }
        // The modifiers may be let go first: any release of the key ends the press.
        if (type == XCB_KEY_RELEASE) {
            x_->down = false;
            x_->releasedAt = key->time;
            continue;
        }
        const auto locks = static_cast<std::uint16_t>(keys::kXLock | x_->numLock);
        // Lock bits and the pointer-button bits above 0xff are ignored, and the rest must equal
        // the grab exactly. For example, state 0x1D (0x0D plus Num Lock 0x10) masks down to 0x0D
        // and matches.
        if ((key->state & ~locks & 0xff) != x_->modifiers) {
            continue;
        }
        // For example, a release at time 5000 followed by a press at 5000 is skipped as a repeat.
        // A later press at 5300, after that release, calls the handler.
        const bool repeat = x_->down || (x_->releasedAt != 0 && key->time == x_->releasedAt);
        x_->down = true;
        if (repeat) {
            continue;
        }
        pressed();
    }
    // After the connection is lost, the notifier is disabled so the closed socket stops firing,
    // and the grab is forgotten, so isRegistered() answers false.
    if (xcb_connection_has_error(x_->connection) != 0) {
        Logger::shared().warning("global hot key: the X server connection ended");
        x_->notifier->setEnabled(false);
        x_->keycode.reset();
    }
}

}  // namespace velt::ui
