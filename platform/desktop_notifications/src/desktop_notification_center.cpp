#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "plat/system_log.h"
#include "plat/text.h"
#include "plat/thread_owner.h"
#include "plat/user_notifications.h"

namespace plat {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kDefaultAction = "default";
constexpr const char* kFallbackSound = "message-new-instant";
constexpr const char* kBodyMarkup = "body-markup";
constexpr const char* kBusService = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kBusInterface = "org.freedesktop.DBus";
// Who owns the service's name, and every change of owner, told by the bus itself.
constexpr const char* kOwnerChangedRule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.freedesktop.Notifications'";

// Notices waiting behind the one on its way: beyond this the oldest goes, as the newer one would
// replace it on the screen at once anyway.
constexpr std::size_t kMaxWaiting = 16;
// Shown notices whose user information is kept for a click; the service usually reuses one id,
// so this bounds only a service that ignores the replacement.
constexpr std::size_t kMaxRemembered = 32;
// Messages handled per wake-up; the rest waits for the next turn of the loop.
constexpr int kMaxProcessRounds = 64;
// How long a centre that goes away waits for its last notices to go out.
constexpr auto kDrainLimit = std::chrono::milliseconds(500);
constexpr int kMaxDrainRounds = 10'000;

struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using BusPtr = std::unique_ptr<sd_bus, BusClose>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

std::string errnoText(int negativeErrno) {
    return std::strerror(-negativeErrno);
}

// D-Bus strings must be well-formed UTF-8 without NUL: an ill-formed sequence becomes U+FFFD and
// NUL is dropped, so a stray byte in a target's name cannot cost the whole notice. With `markup`
// the text is escaped for a service that reads it as markup: a region's name is shown as written,
// never as a link, an image or formatting.
std::string busString(std::string_view text, bool markup = false) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '\0') {
            ++at;
            continue;
        }
        if (markup) {
            const char* entity = c == '&'    ? "&amp;"
                                 : c == '<'  ? "&lt;"
                                 : c == '>'  ? "&gt;"
                                 : c == '"'  ? "&quot;"
                                 : c == '\'' ? "&apos;"
                                             : nullptr;
            if (entity != nullptr) {
                out.append(entity);
                ++at;
                continue;
            }
        }
        const int length = utf8SequenceLength(text, at);
        if (length > 0) {
            out.append(text.substr(at, static_cast<std::size_t>(length)));
            at += static_cast<std::size_t>(length);
        } else {
            appendUtf8(out, U'\uFFFD');
            at += static_cast<std::size_t>(length < 0 ? -length : 1);
        }
    }
    return out;
}

std::uint64_t monotonicMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000U +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000U;
}

class DesktopNotificationCenter final : public UserNotificationCenter {
  public:
    DesktopNotificationCenter(DesktopNotificationOptions options, RunLoop& loop)
        : options_(std::move(options)), loop_(loop), log_(options_.logSubsystem, "notices") {
        connect();
        updateSources();
    }

    ~DesktopNotificationCenter() override {
        *alive_ = false;
        drain();
        closeBus();
    }

    void deliverNotification(UserNotification notification) override {
        owner_.check("deliverNotification");
        if (!bus_ && !connect()) {
            return;
        }
        if (waiting_.size() >= kMaxWaiting) {
            waiting_.pop_front();
        }
        waiting_.push_back(std::move(notification));
        sendNext();
        updateSources();
    }

    void setActivationHandler(ActivationHandler handler) override { handler_ = std::move(handler); }

  private:
    bool connect() {
        sd_bus* raw = nullptr;
        int r = 0;
        if (options_.busAddress) {
            r = sd_bus_new(&raw);
            if (r >= 0) {
                bus_.reset(raw);
                r = sd_bus_set_address(raw, options_.busAddress->c_str());
            }
            if (r >= 0) {
                r = sd_bus_set_bus_client(raw, 1);
            }
            if (r >= 0) {
                r = sd_bus_start(raw);
            }
        } else {
            r = sd_bus_open_user(&raw);
            if (r >= 0) {
                bus_.reset(raw);
            }
        }
        if (r < 0) {
            closeBus();
            logFailure("no session bus for desktop notices (" + errnoText(r) +
                       "); notices are dropped");
            return false;
        }
        // Clicks and closings come as signals of the service. The bus broadcasts to us only those
        // of the name's owner, but any program may send one to our connection alone, so each is
        // also checked against the owner, followed here from the bus's own reports. The watch is
        // asked for before the owner is, so no change falls between the two answers. Installed
        // without waiting for the bus's answer.
        sd_bus_slot* slot = nullptr;
        r = sd_bus_add_match_async(bus_.get(), &slot, kOwnerChangedRule,
                                   &DesktopNotificationCenter::onOwnerChanged, nullptr, this);
        ownerSlot_.reset(slot);
        if (r >= 0) {
            slot = nullptr;
            r = sd_bus_call_method_async(bus_.get(), &slot, kBusService, kBusPath, kBusInterface,
                                         "GetNameOwner", &DesktopNotificationCenter::onOwnerReply,
                                         this, "s", kService);
            ownerCall_.reset(slot);
        }
        if (r >= 0) {
            slot = nullptr;
            r = sd_bus_match_signal_async(
                bus_.get(), &slot, kService, kObjectPath, kInterface, "ActionInvoked",
                &DesktopNotificationCenter::onActionInvoked, nullptr, this);
            actionSlot_.reset(slot);
        }
        if (r >= 0) {
            slot = nullptr;
            r = sd_bus_match_signal_async(bus_.get(), &slot, kService, kObjectPath, kInterface,
                                          "NotificationClosed",
                                          &DesktopNotificationCenter::onClosed, nullptr, this);
            closedSlot_.reset(slot);
        }
        if (r >= 0) {
            r = askCapabilities();
        }
        if (r < 0) {
            closeBus();
            logFailure("cannot watch desktop notices (" + errnoText(r) + "); notices are dropped");
            return false;
        }
        return true;
    }

    // Whether the service reads the body as markup decides how texts are sent, so notices wait
    // for its answer.
    int askCapabilities() {
        sd_bus_slot* slot = nullptr;
        const int r = sd_bus_call_method_async(
            bus_.get(), &slot, kService, kObjectPath, kInterface, "GetCapabilities",
            &DesktopNotificationCenter::onCapabilities, this, "");
        capabilitiesCall_.reset(slot);  // a call of a former owner is dropped with its slot
        return r;
    }

    static int onCapabilities(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* self = static_cast<DesktopNotificationCenter*>(userdata);
        self->capabilitiesCall_.reset();
        // A service that does not say is taken to read markup: an escaped text at worst shows
        // an entity, a text sent plain to a markup reader could show a link or an image.
        bool markup = true;
        char** list = nullptr;
        if (sd_bus_message_is_method_error(reply, nullptr) == 0 &&
            sd_bus_message_read_strv(reply, &list) >= 0) {
            markup = false;
            for (char** item = list; item != nullptr && *item != nullptr; ++item) {
                markup = markup || std::strcmp(*item, kBodyMarkup) == 0;
                std::free(*item);
            }
            std::free(list);
        }
        self->bodyMarkup_ = markup;
        self->sendNext();
        return 0;
    }

    static int onOwnerReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* self = static_cast<DesktopNotificationCenter*>(userdata);
        self->ownerCall_.reset();
        // Newer than any change reported before it; without an owner (NameHasNoOwner, the
        // service not started yet) the change report of its start follows.
        const char* owner = nullptr;
        if (sd_bus_message_is_method_error(reply, nullptr) == 0 &&
            sd_bus_message_read(reply, "s", &owner) >= 0 && owner != nullptr) {
            self->serviceOwner_ = owner;
        } else {
            self->serviceOwner_.clear();
        }
        return 0;
    }

    static int onOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<DesktopNotificationCenter*>(userdata);
        const char* sender = sd_bus_message_get_sender(message);
        const char* name = nullptr;
        const char* oldOwner = nullptr;
        const char* newOwner = nullptr;
        if (sender == nullptr || std::strcmp(sender, kBusService) != 0 ||
            sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0 ||
            std::strcmp(name, kService) != 0) {
            return 0;  // only the bus reports owners
        }
        if (self->serviceOwner_ == newOwner) {
            return 0;
        }
        const bool hadOwner = !self->serviceOwner_.empty();
        self->serviceOwner_ = newOwner;
        if (hadOwner) {
            // The former service's notices went with it; a new one knows none of their ids.
            self->remembered_.clear();
            self->shownID_ = 0;
        }
        if (!self->serviceOwner_.empty() && self->bus_) {
            self->bodyMarkup_.reset();
            if (self->askCapabilities() < 0) {
                self->bodyMarkup_ = true;
            }
        }
        return 0;
    }

    // Whether `message` comes from the service's owner now; anything else is dropped.
    bool fromService(sd_bus_message* message) {
        const char* sender = sd_bus_message_get_sender(message);
        if (sender != nullptr && !serviceOwner_.empty() && serviceOwner_ == sender) {
            return true;
        }
        log_.log(LogType::Debug, std::string("dropped a notice signal from ") +
                                     (sender != nullptr ? sender : "?") +
                                     ", not the notification service");
        return false;
    }

    void closeBus() {
        actionSlot_.reset();
        closedSlot_.reset();
        ownerSlot_.reset();
        ownerCall_.reset();
        capabilitiesCall_.reset();
        serviceOwner_.clear();
        bodyMarkup_.reset();
        fdSource_.reset();
        timer_.reset();
        bus_.reset();
        inFlight_ = false;
        shownID_ = 0;
        remembered_.clear();
    }

    // Gives the notices not yet sent (the one of a disconnection at quit) a bounded time to go out.
    void drain() {
        const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
        for (int round = 0; bus_ && (inFlight_ || !waiting_.empty()) && round < kMaxDrainRounds;
             ++round) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                break;
            }
            const int r = sd_bus_process(bus_.get(), nullptr);
            if (r < 0) {
                break;
            }
            if (r == 0) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
                sd_bus_wait(bus_.get(), static_cast<std::uint64_t>(left.count()));
            }
        }
    }

    void lostBus(const std::string& why) {
        closeBus();
        waiting_.clear();
        logFailure(why);
    }

    void sendNext() {
        while (bus_ && bodyMarkup_ && !inFlight_ && !waiting_.empty()) {
            UserNotification notification = std::move(waiting_.front());
            waiting_.pop_front();
            const int r = sendNotify(notification);
            if (r < 0) {
                logFailure("notice not sent (" + errnoText(r) + ")");
                continue;
            }
            inFlight_ = true;
            inFlightInfo_ = std::move(notification.userInfo);
        }
    }

    int sendNotify(const UserNotification& notification) {
        sd_bus_message* raw = nullptr;
        int r = sd_bus_message_new_method_call(bus_.get(), &raw, kService, kObjectPath, kInterface,
                                               "Notify");
        if (r < 0) {
            return r;
        }
        MessagePtr message(raw);
        const std::string appName = busString(options_.appName);
        // The summary is plain text to the protocol: only the body is read as markup.
        const std::string title = busString(notification.title);
        const std::string body = busString(notification.informativeText, *bodyMarkup_);
        // replaces_id: the notice shown last, so a newer notice takes its place.
        r = sd_bus_message_append(raw, "susss", appName.c_str(), shownID_, "", title.c_str(),
                                  body.c_str());
        if (r >= 0) {
            r = sd_bus_message_append(raw, "as", 2, kDefaultAction, "");
        }
        if (r >= 0) {
            r = sd_bus_message_open_container(raw, 'a', "{sv}");
        }
        if (r >= 0 && notification.soundName && !notification.soundName->empty()) {
            const std::string sound = busString(*notification.soundName);
            r = sd_bus_message_append(raw, "{sv}", "sound-name", "s", sound.c_str());
        } else if (r >= 0) {
            // A silent notice says so: some desktops sound every notice that names no sound.
            r = sd_bus_message_append(raw, "{sv}", "suppress-sound", "b", 1);
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(raw);
        }
        if (r >= 0) {
            r = sd_bus_message_append(raw, "i", std::int32_t{-1});
        }
        if (r >= 0) {
            // Floating slot: the bus owns it and it ends with the bus.
            r = sd_bus_call_async(bus_.get(), nullptr, raw,
                                  &DesktopNotificationCenter::onNotifyReply, this, 0);
        }
        return r;
    }

    static int onNotifyReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* self = static_cast<DesktopNotificationCenter*>(userdata);
        self->inFlight_ = false;
        Value::Dict info = std::move(self->inFlightInfo_);
        if (sd_bus_message_is_method_error(reply, nullptr) != 0) {
            const sd_bus_error* error = sd_bus_message_get_error(reply);
            self->logFailure(std::string("the desktop did not show a notice: ") +
                             (error != nullptr && error->name != nullptr ? error->name : "?") +
                             ": " +
                             (error != nullptr && error->message != nullptr ? error->message : ""));
        } else {
            std::uint32_t id = 0;
            const int r = sd_bus_message_read(reply, "u", &id);
            if (r < 0) {
                self->logFailure("unexpected answer to a notice (" + errnoText(r) + ")");
            } else {
                self->shown(id, std::move(info));
            }
        }
        self->sendNext();
        return 0;
    }

    void shown(std::uint32_t id, Value::Dict info) {
        failureLogged_ = false;
        if (shownID_ != 0 && shownID_ != id) {
            // Replaced: no longer on the screen, so no click can come for it.
            remembered_.erase(shownID_);
        }
        shownID_ = id;
        remembered_[id] = std::move(info);
        while (remembered_.size() > kMaxRemembered) {
            remembered_.erase(remembered_.begin());
        }
    }

    static int onActionInvoked(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<DesktopNotificationCenter*>(userdata);
        if (!self->fromService(message)) {
            return 0;
        }
        std::uint32_t id = 0;
        const char* action = nullptr;
        if (sd_bus_message_read(message, "us", &id, &action) < 0 || action == nullptr ||
            std::strcmp(action, kDefaultAction) != 0) {
            return 0;
        }
        const auto it = self->remembered_.find(id);
        if (it == self->remembered_.end()) {
            return 0;  // another program's notice, or one long gone
        }
        // Later, outside the bus's processing: the handler may run a modal loop.
        self->loop_.post([alive = std::weak_ptr<bool>(self->alive_), self, info = it->second] {
            const auto flag = alive.lock();
            if (flag && *flag && self->handler_) {
                self->handler_(info);
            }
        });
        return 0;
    }

    static int onClosed(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<DesktopNotificationCenter*>(userdata);
        if (!self->fromService(message)) {
            return 0;
        }
        std::uint32_t id = 0;
        std::uint32_t reason = 0;
        if (sd_bus_message_read(message, "uu", &id, &reason) < 0) {
            return 0;
        }
        self->remembered_.erase(id);
        if (id == self->shownID_) {
            self->shownID_ = 0;
        }
        return 0;
    }

    void process() {
        for (int round = 0; bus_ && round < kMaxProcessRounds; ++round) {
            const int r = sd_bus_process(bus_.get(), nullptr);
            if (r < 0) {
                lostBus("lost the session bus (" + errnoText(r) + "); notices are dropped");
                break;
            }
            if (r == 0) {
                break;
            }
        }
        updateSources();
    }

    // Watches the bus's socket for what it waits for now, and wakes at its next time-out (a call
    // that got no answer).
    void updateSources() {
        if (!bus_) {
            fdSource_.reset();
            timer_.reset();
            return;
        }
        const int events = sd_bus_get_events(bus_.get());
        std::uint32_t wanted = kReadable;
        if (events > 0 && (events & POLLOUT) != 0) {
            wanted |= kWritable;
        }
        if (!fdSource_ || wanted != fdEvents_) {
            fdSource_.reset();
            fdSource_ = loop_.addFd(
                sd_bus_get_fd(bus_.get()), wanted, [this](std::uint32_t) { process(); },
                kCommonRunLoopModes);
            fdEvents_ = wanted;
        }
        std::uint64_t deadline = UINT64_MAX;
        if (sd_bus_get_timeout(bus_.get(), &deadline) <= 0) {
            deadline = UINT64_MAX;
        }
        if (deadline == UINT64_MAX) {
            timer_.reset();
            timerDeadline_ = UINT64_MAX;
        } else if (!timer_ || deadline != timerDeadline_) {
            const std::uint64_t now = monotonicMicroseconds();
            const auto delay = std::chrono::microseconds(deadline > now ? deadline - now : 0);
            timer_.reset();
            timer_ = loop_.addTimer(
                std::chrono::duration_cast<Duration>(delay), std::nullopt,
                [this](Timer&) {
                    timerDeadline_ = UINT64_MAX;
                    process();
                },
                kCommonRunLoopModes);
            timerDeadline_ = deadline;
        }
    }

    void logFailure(const std::string& message) {
        if (failureLogged_) {
            return;
        }
        failureLogged_ = true;
        log_.log(LogType::Error, message);
    }

    ThreadOwner owner_{"DesktopNotificationCenter"};
    DesktopNotificationOptions options_;
    RunLoop& loop_;
    SystemLog::Handle log_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    BusPtr bus_;
    SlotPtr actionSlot_;
    SlotPtr closedSlot_;
    SlotPtr ownerSlot_;
    SlotPtr ownerCall_;
    SlotPtr capabilitiesCall_;
    // The unique name that owns the service's name; empty while none does (or not yet known).
    std::string serviceOwner_;
    // Whether the service reads the body as markup; nullopt while it is asked.
    std::optional<bool> bodyMarkup_;
    std::unique_ptr<FdSource> fdSource_;
    std::uint32_t fdEvents_ = 0;
    std::unique_ptr<Timer> timer_;
    std::uint64_t timerDeadline_ = UINT64_MAX;
    std::deque<UserNotification> waiting_;
    bool inFlight_ = false;
    Value::Dict inFlightInfo_;
    std::uint32_t shownID_ = 0;
    std::map<std::uint32_t, Value::Dict> remembered_;
    ActivationHandler handler_;
    bool failureLogged_ = false;
};

}  // namespace

std::unique_ptr<UserNotificationCenter> makeDesktopNotificationCenter(
    DesktopNotificationOptions options, RunLoop& loop) {
    return std::make_unique<DesktopNotificationCenter>(std::move(options), loop);
}

std::string desktopSoundName(std::string_view systemSoundName) {
    static constexpr std::array<std::string_view, 14> kSystemSounds = {
        "Basso", "Blow", "Bottle", "Frog", "Funk",   "Glass",     "Hero",
        "Morse", "Ping", "Pop",    "Purr", "Sosumi", "Submarine", "Tink"};
    for (const auto name : kSystemSounds) {
        if (name == systemSoundName) {
            return kFallbackSound;
        }
    }
    return std::string(systemSoundName);
}

}  // namespace plat
