#pragma once
// The logging facility of every program of the system.
//
// Four shared instances, one per facility, each created once (thread-safely) on first use:
//   shared()      "com.orvale.velt"            Velt.log in the user Application Support folder
//   veltD()       "com.orvale.velt.veltd"      veltd.log in the local Application Support folder
//   veltVPN()     "com.orvale.velt.veltvpn"    veltvpn.log in the local Application Support folder
//   veltProxyD()  "com.orvale.velt.veltproxyd" <local caches>/Velt/veltproxyd.log
// Class-level logging is logging through shared(), in every program.
//
// Modern mode (system version 10.12 or later, compared as a whole): each message goes to the
// unified system log (subsystem = facility, category "velt") and, unless it is debug, is appended
// to the log file as "yyyy-MM-dd HH:mm:ss Z <message>\n". The file is emptied when the instance is
// created. Legacy mode: the legacy system log only, through a client and a message template.
//
// Messages are formatted with fmt ("{}" placeholders); untrusted text is always an argument, never
// the format. Every message is logged as plat::printableLogText() gives it: its control characters
// escaped (one message, one line) and its length bounded. Thread-safe: any thread may log. Each
// line is one write(2) on an O_APPEND descriptor, so concurrent lines never overwrite each other.

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plat/system_log.h"
#include "plat/unique_fd.h"
#include "plat/value.h"

namespace velt {

class Logger {
  public:
    enum class Level { Debug, Info, Notice, Warning, Error };

    static Logger& shared();
    static Logger& veltD();
    static Logger& veltVPN();
    static Logger& veltProxyD();

    static std::string agentLogsURLPath();
    static std::string veltdLogsURLPath();
    static std::string veltvpnLogsURLPath();
    static std::string veltproxydLogsURLPath();

    // The designated initialiser: `facility`, and the log file (modern mode).
    Logger(std::string facility, std::string logsURL);
    // A variant logger (the framework's diagnostics logger): its own system-log subsystem and
    // category, whether non-debug lines also go to the file, and the notice logged when the file
    // cannot be opened ("{}" for the path, then the system's error text).
    struct Variant {
        std::string subsystem;
        std::string category;
        std::string logsURL;
        bool appendToLog = true;
        std::string fileErrorNotice = "Log file {} error: {}";
    };
    explicit Logger(const Variant& variant);
    // The facility initialisers: remove the row's file, then the designated initialiser. A file
    // that a live logger of this process holds open is kept (and appended to), never unlinked
    // under it; the shared instances are the only ones programs should make.
    static std::unique_ptr<Logger> initWithVeltFacility();
    static std::unique_ptr<Logger> initWithVeltDFacility();
    static std::unique_ptr<Logger> initWithVeltVPNFacility();
    static std::unique_ptr<Logger> initWithVeltProxyDFacility();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // The level value of `level` in this logger's mode: modern 2/1/0/16/17, legacy 7/6/5/4/3.
    int levelValue(Level level) const;

    template <typename... Args>
    void debug(fmt::format_string<Args...> f, Args&&... args) {
        // Debug lines are frequent and usually kept nowhere: skip the formatting then.
        if (keepsDebug()) {
            logLevel(levelValue(Level::Debug), fmt::format(f, std::forward<Args>(args)...));
        }
    }
    // False when a debug message would reach no log (modern mode, system log not taking debug).
    bool keepsDebug() const;
    template <typename... Args>
    void info(fmt::format_string<Args...> f, Args&&... args) {
        logLevel(levelValue(Level::Info), fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void notice(fmt::format_string<Args...> f, Args&&... args) {
        logLevel(levelValue(Level::Notice), fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void warning(fmt::format_string<Args...> f, Args&&... args) {
        logLevel(levelValue(Level::Warning), fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void error(fmt::format_string<Args...> f, Args&&... args) {
        logLevel(levelValue(Level::Error), fmt::format(f, std::forward<Args>(args)...));
    }
    // The sink: the message, already formatted, at an explicit level value of this logger's mode.
    void logLevel(int levelValue, const std::string& message);

    // Appends one line to the log file. True when written or when there is no file; false when the
    // write failed (the line is then lost).
    bool appendToLog(const std::string& text);

    // Legacy-mode record operations; in the modern mode they do nothing and answer false/nullopt.
    bool setValue(const std::string& value, const std::string& forMsgKey);
    bool setIntValue(int value, const std::string& forMsgKey);
    std::optional<plat::LegacyMessage> copyMsg() const;
    // This facility's records from that time on, oldest first, each through formatMessage; at
    // most `limit` of them (0 or less: all).
    std::optional<std::vector<std::string>> messagesFromDate(double secondsSince1970,
                                                             int limit = 0) const;
    // "<date> <Sender>[<PID>]: <Message>", the date (from "Time") in UTC as
    // "yyyy-MM-dd HH:mm:ss +0000"; a missing key reads "(null)".
    std::optional<std::string> formatMessage(const plat::LegacyMessage& message) const;
    // The legacy client's level filter (the application sets 63 at start-up); no effect in the
    // modern mode.
    void setFilter(int mask);

    bool echoToConsole() const { return echoToConsole_; }
    void setEchoToConsole(bool echo) { echoToConsole_ = echo; }
    bool modernLogging() const { return modernLogging_; }
    const std::string& facility() const { return facility_; }
    // The log file (modern mode), nullopt in the legacy mode.
    const std::optional<std::string>& logsURL() const { return logsURL_; }
    bool hasFileHandle() const { return static_cast<bool>(fd_); }
    bool appendsToLog() const { return appendsToLog_; }
    void setAppendsToLog(bool append) { appendsToLog_ = append; }
    // Replaces the unified-log handle (subsystem and category) of later messages. Thread-safe.
    void setOsLogger(std::shared_ptr<const plat::SystemLog::Handle> osLogger);
    std::shared_ptr<const plat::SystemLog::Handle> osLogger() const;

  private:
    std::string facility_;
    std::atomic<bool> echoToConsole_{false};
    bool modernLogging_ = true;
    std::optional<std::string> logsURL_;
    std::atomic<bool> appendsToLog_{true};
    plat::UniqueFd fd_;
    std::atomic<std::shared_ptr<const plat::SystemLog::Handle>> osLogger_;
    std::unique_ptr<plat::LegacyLogClient> client_;
    mutable std::mutex msgMutex_;  // guards msg_: setLoggingUid may run while others log
    plat::LegacyMessage msg_;
};

}  // namespace velt
