#pragma once
// The messages between the application and its login-window process: one JSON dictionary per
// packet of a SOCK_SEQPACKET socket pair (the kernel keeps the packets apart, so no length prefix
// is needed). The application sends the window's commands ({"command": "loadURL", "url": ...},
// "setAddressText" with "text", "stopLoading", "close"); the window sends its owner's events
// ({"event": "webViewDidFinishLoad", "url": ...}, "webViewDidFailProvisionalLoad" and
// "webViewDidFailLoad" with "error", "windowWillClose", "cancel").
//
// The window shows anyone's page, so the application reads its packets as untrusted input: a
// packet over kMaxPortalMessage bytes, text that is not JSON, or anything but one of the five
// events with a string of its own is refused.

#include <cstddef>
#include <optional>
#include <string>

namespace velt {

inline constexpr std::size_t kMaxPortalMessage = 64 * 1024;

struct PortalMessage {
    // The command's or the event's name.
    std::string name;
    // Its one string ("url", "text" or "error"), empty for those without.
    std::string argument;
};

// The key of the name ("command" or "event") and of the argument ("url", ...; empty: none).
std::string encodePortalMessage(const std::string& nameKey, const PortalMessage& message,
                                const std::string& argumentKey = {});

// An event from the window; nullopt (with `error` set) when the packet is not one of the five.
std::optional<PortalMessage> decodePortalEvent(const std::string& packet, std::string* error);
// A command from the application; nullopt when the packet is not one of the four.
std::optional<PortalMessage> decodePortalCommand(const std::string& packet, std::string* error);

// Sends one packet on `fd` without blocking; false (errno set) when it cannot go now.
bool sendPortalPacket(int fd, const std::string& packet, bool wait = false);

}  // namespace velt
