/*
 * Builds, checks and sends the JSON packets between the application and its window process. Both
 * directions share one decoder, which is given the name key and a table of the allowed kinds with
 * the string each one needs. encodePortalMessage writes the name and, when asked, one string.
 * sendPortalPacket refuses anything over kMaxPortalMessage before it reaches the socket, so a
 * packet the reader would refuse as too long is not sent.
 */
#include "portal_process/PortalMessages.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <utility>

#include "plat/plain_json.h"
#include "plat/value.h"

namespace velt {

namespace {

struct Kind {
    const char* name;
    // The member holding its string; nullptr: none.
    const char* argument;
};

// Each name appears once, so the first matching entry is the only one.
constexpr std::array<Kind, 5> kEvents{{{"webViewDidFinishLoad", "url"},
                                       {"webViewDidFailProvisionalLoad", "error"},
                                       {"webViewDidFailLoad", "error"},
                                       {"windowWillClose", nullptr},
                                       {"cancel", nullptr}}};
constexpr std::array<Kind, 4> kCommands{
    {{"loadURL", "url"}, {"setAddressText", "text"}, {"stopLoading", nullptr}, {"close", nullptr}}};

// The checks run in order: size, a JSON dictionary, a string under `nameKey`, a known kind, then
// that kind's string. Any other members are ignored. Example: {"command":"loadURL"} fails with
// "loadURL without a string url".
template <std::size_t N>
std::optional<PortalMessage> decode(const std::string& packet, const char* nameKey,
                                    const std::array<Kind, N>& kinds, std::string* error) {
    // `error` is written only when the caller passed one; nullopt is returned either way.
    auto fail = [error](std::string reason) -> std::optional<PortalMessage> {
        if (error != nullptr) {
            *error = std::move(reason);
        }
        return std::nullopt;
    };
    if (packet.size() > kMaxPortalMessage) {
        return fail("message too long");
    }
    std::string parseError;
    const std::optional<plat::Value> value = plat::parsePlainJson(packet, &parseError);
    if (!value || value->asDict() == nullptr) {
        return fail("message is not a JSON dictionary: " + parseError);
    }
    const plat::Value* name = value->find(nameKey);
    if (name == nullptr || name->asString() == nullptr) {
        return fail(std::string("message without a ") + nameKey);
    }
    for (const Kind& kind : kinds) {
        if (*name->asString() != kind.name) {
            continue;
        }
        PortalMessage message{kind.name, {}};
        if (kind.argument != nullptr) {
            const plat::Value* argument = value->find(kind.argument);
            if (argument == nullptr || argument->asString() == nullptr) {
                return fail(std::string(kind.name) + " without a string " + kind.argument);
            }
            message.argument = *argument->asString();
        }
        return message;
    }
    // A string name that matches no entry in the table is refused here.
    return fail(std::string("unknown ") + nameKey);
}

}  // namespace

// The argument is written only when `argumentKey` is non-empty; otherwise message.argument is
// ignored. Example: ("event", {"cancel", ""}) gives {"event":"cancel"}.
std::string encodePortalMessage(const std::string& nameKey, const PortalMessage& message,
                                const std::string& argumentKey) {
    plat::Value::Dict dict{{nameKey, plat::Value(message.name)}};
    if (!argumentKey.empty()) {
        dict.emplace(argumentKey, plat::Value(message.argument));
    }
    return plat::toJson(plat::Value(std::move(dict)));
}

std::optional<PortalMessage> decodePortalEvent(const std::string& packet, std::string* error) {
    return decode(packet, "event", kEvents, error);
}

std::optional<PortalMessage> decodePortalCommand(const std::string& packet, std::string* error) {
    return decode(packet, "command", kCommands, error);
}

// Without `wait`, MSG_DONTWAIT makes a full socket buffer fail with EAGAIN. MSG_NOSIGNAL turns a
// closed peer into EPIPE instead of SIGPIPE. Only EINTR is retried.
bool sendPortalPacket(int fd, const std::string& packet, bool wait) {
    if (packet.size() > kMaxPortalMessage) {
        errno = EMSGSIZE;
        return false;
    }
    for (;;) {
        const ssize_t sent =
            ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
        if (sent >= 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

}  // namespace velt
