#include "plat/system_log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "plat/paths.h"

namespace plat {

namespace {

// Syslog severities (RFC 3164) and the facility our datagrams are sent under.
constexpr int kSeverityCrit = 2;
constexpr int kSeverityErr = 3;
constexpr int kSeverityNotice = 5;
constexpr int kSeverityInfo = 6;
constexpr int kSeverityDebug = 7;
constexpr int kFacilityUser = 1 << 3;

int severityOf(LogType type) {
    switch (type) {
        case LogType::Fault:
            return kSeverityCrit;
        case LogType::Error:
            return kSeverityErr;
        case LogType::Info:
            return kSeverityInfo;
        case LogType::Debug:
            return kSeverityDebug;
        case LogType::Default:
            break;
    }
    return kSeverityNotice;
}

bool debugEnabledByEnvironment() {
    const char* value = std::getenv("VELT_LOG_DEBUG");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// One unbound datagram socket for the process; each message is sent to the current
// <root>/dev/log, so a changed root prefix takes effect at once. A send waits at most
// SyslogSink::kSendWait for room in a full queue (the kernel keeps only a few datagrams per
// reader): enough to ride out a short burst, never long enough to stall a daemon's loop.
int syslogSocket() {
    static const int fd = [] {
        const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s >= 0) {
            const auto micros =
                std::chrono::duration_cast<std::chrono::microseconds>(SyslogSink::kSendWait);
            const timeval wait{0, static_cast<suseconds_t>(micros.count())};
            ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        }
        return s;
    }();
    return fd;
}

// Messages dropped since the last one that went out, and whether sends skip the wait meanwhile.
std::atomic<std::uint64_t> gDropped{0};
std::atomic<bool> gSkipWait{false};

char hexDigit(unsigned value) {
    return "0123456789abcdef"[value & 0xf];
}

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

// Never destroyed: worker threads may still log while the process exits.
std::shared_ptr<SystemLogSink>& currentSink() {
    static auto* const sink = new std::shared_ptr<SystemLogSink>(std::make_shared<SyslogSink>());
    return *sink;
}

std::string formatSyslogDatagram(const LogRecord& record, std::time_t now, long pid) {
    // RFC 3164: "<PRI>Mmm dd hh:mm:ss TAG[PID]: MSG". The time stamp is local time, as syslogd
    // expects; the C locale's month names are fixed by the RFC, so they are spelled out here.
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", kMonths[tm.tm_mon % 12], tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out;
    out.reserve(record.message.size() + record.subsystem.size() + 48);
    out += '<';
    out += std::to_string(kFacilityUser | severityOf(record.type));
    out += '>';
    out += stamp;
    out += ' ';
    out += record.subsystem;
    out += '[';
    out += std::to_string(pid);
    out += "]: ";
    out += record.message;
    return out;
}

}  // namespace

std::string printableLogText(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), kMaxLogMessageBytes));
    std::size_t used = 0;
    for (; used < text.size() && out.size() < kMaxLogMessageBytes; ++used) {
        const auto c = static_cast<unsigned char>(text[used]);
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += hexDigit(c >> 4);
            out += hexDigit(c);
        }
    }
    if (used == text.size()) {
        return out;
    }
    // Cut well inside the limit, so that the note fits and the result is final; never inside a
    // UTF-8 sequence.
    std::size_t keep = kMaxLogMessageBytes - 64;
    while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xc0) == 0x80) {
        --keep;
    }
    out.resize(keep);
    out += " ... (" + std::to_string(text.size()) + " bytes in all, cut)";
    return out;
}

bool SyslogSink::isEnabled(const std::string& /*subsystem*/, LogType type) const {
    return type != LogType::Debug || debugEnabledByEnvironment();
}

void SyslogSink::write(const LogRecord& record) {
    const int fd = syslogSocket();
    if (fd < 0) {
        return;
    }
    const std::string path = Paths::system("/dev/log");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto send = [&](const LogRecord& r, bool wait) {
        const std::string datagram = formatSyslogDatagram(r, std::time(nullptr), ::getpid());
        return ::sendto(fd, datagram.data(), datagram.size(),
                        MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT),
                        reinterpret_cast<const sockaddr*>(&address), sizeof address) >= 0 ||
               (errno != EAGAIN && errno != EWOULDBLOCK);
    };
    // Without a listening /dev/log the message is lost at once; when its queue stays full for the
    // bounded wait, it is dropped and counted: logging must never fail the caller or stall it.
    if (gSkipWait.load()) {
        const std::uint64_t dropped = gDropped.load();
        const bool told =
            dropped == 0 ||
            send({record.subsystem, record.category, LogType::Error,
                  std::to_string(dropped) +
                      " earlier messages were dropped: the system log did not take them in time"},
                 false);
        if (!told) {
            ++gDropped;
            return;
        }
        gDropped -= dropped;
        gSkipWait = false;
    }
    if (!send(record, !gSkipWait.load())) {
        ++gDropped;
        gSkipWait = true;
    }
}

bool CaptureSink::isEnabled(const std::string& /*subsystem*/, LogType type) const {
    switch (type) {
        case LogType::Debug:
            return debugEnabled_;
        case LogType::Info:
            return infoEnabled_;
        default:
            return true;
    }
}

void CaptureSink::write(const LogRecord& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

std::vector<LogRecord> CaptureSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

std::shared_ptr<SystemLogSink> SystemLog::sink() {
    std::lock_guard lock(sinkMutex());
    return currentSink();
}

std::shared_ptr<SystemLogSink> SystemLog::setSink(std::shared_ptr<SystemLogSink> sink) {
    if (!sink) {
        sink = std::make_shared<SyslogSink>();
    }
    std::lock_guard lock(sinkMutex());
    std::swap(currentSink(), sink);
    return sink;
}

bool SystemLog::Handle::isEnabled(LogType type) const {
    return SystemLog::sink()->isEnabled(subsystem_, type);
}

void SystemLog::Handle::log(LogType type, const std::string& message) const {
    SystemLog::sink()->write(LogRecord{subsystem_, category_, type, printableLogText(message)});
}

}  // namespace plat
