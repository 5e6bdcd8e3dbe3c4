#pragma once
// The system log, in its two forms.
//
// Unified log: messages of a (subsystem, category) with a type (default 0, info 1, debug 2,
// error 16, fault 17). The production sink sends each message as one syslog datagram to /dev/log,
// tagged with its subsystem (openlog() is not used: its ident is process-wide, and one process logs
// under several subsystems). Tests install a CaptureSink. A handle writes each message as
// printableLogText() gives it: one line, of bounded length, whatever text it carries.
//
// Legacy log: a client (identity, facility) logs messages built from a key/value template at a
// level (3 error ... 7 debug) into the legacy log store, which can be queried back by key
// predicates. The store is an SQLite file at <root>/var/log/velt-asl.db (VELT_ASL_DB overrides).
// A record is visible to a reader when it has no "ReadUID", when "ReadUID" is the reader's real
// user id, or when the reader is root.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

enum class LogType : std::uint8_t { Default = 0, Info = 1, Debug = 2, Error = 16, Fault = 17 };

// The most a logged message keeps, in bytes.
inline constexpr std::size_t kMaxLogMessageBytes = 8 * 1024;
// `text` as it may be logged: every control character (below 0x20, and 0x7f) escaped as "\n",
// "\r", "\t" or "\xHH", so no value can start a line of its own in a log; cut to at most
// kMaxLogMessageBytes, with the number of bytes left out said at the end. Printable text (UTF-8
// included) passes unchanged, and a printable text stays the same when made printable again.
std::string printableLogText(std::string_view text);

struct LogRecord {
    std::string subsystem;
    std::string category;
    LogType type;
    std::string message;
};

class SystemLogSink {
  public:
    virtual ~SystemLogSink() = default;
    // Whether a message of this type would be kept (debug is off unless enabled).
    virtual bool isEnabled(const std::string& subsystem, LogType type) const = 0;
    virtual void write(const LogRecord& record) = 0;
};

// Syslog datagrams to <root>/dev/log; debug messages only when VELT_LOG_DEBUG=1. A full /dev/log
// queue (a log reader that is behind) holds a message for at most kSendWait; once one has been
// dropped so, later messages do not wait at all until one goes out again, and the number dropped
// meanwhile is logged then, ahead of it. The process's SyslogSinks share that state. Thread-safe.
class SyslogSink final : public SystemLogSink {
  public:
    static constexpr std::chrono::milliseconds kSendWait{20};

  public:
    bool isEnabled(const std::string& subsystem, LogType type) const override;
    void write(const LogRecord& record) override;
};

// Keeps every record in memory. Thread-safe.
class CaptureSink final : public SystemLogSink {
  public:
    explicit CaptureSink(bool debugEnabled = false, bool infoEnabled = true)
        : debugEnabled_(debugEnabled), infoEnabled_(infoEnabled) {}
    bool isEnabled(const std::string& subsystem, LogType type) const override;
    void write(const LogRecord& record) override;
    std::vector<LogRecord> records() const;
    void clear();

  private:
    bool debugEnabled_;
    bool infoEnabled_;
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

class SystemLog {
  public:
    // The process's sink (SyslogSink unless replaced). Thread-safe.
    static std::shared_ptr<SystemLogSink> sink();
    // Replaces the sink (tests); nullptr restores the default. Returns the previous one.
    static std::shared_ptr<SystemLogSink> setSink(std::shared_ptr<SystemLogSink> sink);

    // One unified-log handle.
    class Handle {
      public:
        Handle(std::string subsystem, std::string category)
            : subsystem_(std::move(subsystem)), category_(std::move(category)) {}
        bool isEnabled(LogType type) const;
        void log(LogType type, const std::string& message) const;
        const std::string& subsystem() const { return subsystem_; }
        const std::string& category() const { return category_; }

      private:
        std::string subsystem_;
        std::string category_;
    };
};

// ---- Legacy log ----

using LegacyMessage = std::map<std::string, std::string>;

enum class LegacyQueryOp { Equal, GreaterOrEqual };
struct LegacyQueryTerm {
    std::string key;
    std::string value;
    // GreaterOrEqual compares numerically; a term whose value is not a number matches nothing.
    LegacyQueryOp op = LegacyQueryOp::Equal;
};

class LegacyLogClient {
  public:
    // Opens a client for the store; `ident` becomes each record's "Sender" (its last path
    // component), the process id its "PID".
    LegacyLogClient(std::string ident, std::string facility);
    ~LegacyLogClient();
    LegacyLogClient(const LegacyLogClient&) = delete;
    LegacyLogClient& operator=(const LegacyLogClient&) = delete;

    // Levels whose bit (1 << level) is clear in the filter are dropped. Default: all levels.
    void setFilter(int mask);
    int filter() const;

    // Stores one record: the template's keys, then "Time" (seconds since 1970, decimal text),
    // "Sender", "PID", "Level", "Facility" (the template's, else the client's) and "Message".
    // False when the store cannot be written or the level is outside 0-7; true (and nothing
    // stored) when the filter drops the level. Thread-safe.
    bool log(const LegacyMessage& templ, int level, const std::string& text);

    // Records matching every term, oldest first, that the caller may read; at most `limit` (0:
    // all). Empty when the store cannot be read. Thread-safe.
    std::vector<LegacyMessage> search(const std::vector<LegacyQueryTerm>& terms,
                                      std::size_t limit = 0) const;

    const std::string& facility() const { return facility_; }

  private:
    std::string ident_;
    std::string facility_;
    std::atomic<int> filter_{0xff};
    class Store;
    std::unique_ptr<Store> store_;
};

}  // namespace plat
