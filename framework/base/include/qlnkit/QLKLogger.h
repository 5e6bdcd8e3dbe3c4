#pragma once
// The framework's logging.
//
// HVLogger is the framework's diagnostics logger: the common library's Logger with one shared
// instance, system-log subsystem "com.halvard.app.diagnostics" and category "Application" (the
// application installs its own handle with setOsLogger() at start-up), and the log file
// "HVDiagnostics/diagnostics.logs" in the user Application Support folder, kept across runs (never
// emptied). Debug messages go to the system log only.
//
// QLKLogger is the facade every framework class logs through: a type, the caller's class name and
// a text, written as "<class>: <text>". Texts are never read as format strings.
//
// QLKOSXLogger is the common library's Logger itself (one Logger class per process).
//
// Thread-safe: any thread may log; each line is one write on an append-only descriptor.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plat/error.h"
#include "velt/Logger.h"

namespace velt {

using QLKOSXLogger = Logger;

class HVLogger : private Logger {
  public:
    // Created once, thread-safely, on first use; never destroyed.
    static HVLogger& shared();
    // <user Application Support>/HVDiagnostics/diagnostics.logs; the folder is created when
    // missing.
    static std::string defaultLogsPath();

    // The designated initialiser. Unlike Logger's facility initialisers it never removes the file.
    HVLogger(std::string subsystem, std::string category, std::string logsURL, bool appendToLog);

    using Logger::appendsToLog;
    using Logger::appendToLog;
    using Logger::copyMsg;
    using Logger::debug;
    using Logger::echoToConsole;
    using Logger::error;
    using Logger::formatMessage;
    using Logger::info;
    using Logger::Level;
    using Logger::levelValue;
    using Logger::logLevel;
    using Logger::logsURL;
    using Logger::messagesFromDate;
    using Logger::modernLogging;
    using Logger::notice;
    using Logger::osLogger;
    using Logger::setAppendsToLog;
    using Logger::setEchoToConsole;
    using Logger::setIntValue;
    using Logger::setOsLogger;
    using Logger::setValue;
    using Logger::warning;
};

class QLKLogger {
  public:
    QLKLogger() = delete;

    enum Type : std::uint64_t { kError = 0, kWarning = 1, kDebug = 2, kInfo = 3 };

    // "<className>: <description>" at the type's level; nothing for a nil text or a type above 3.
    static void logOfType(std::uint64_t type, std::string_view className,
                          const std::optional<std::string>& description);
    static void logErrorWithDescription(const std::string& text);
    static void logWarningWithDescription(const std::string& text);
    static void logDebugWithDescription(const std::string& text);
    static void logInfoWithDescription(const std::string& text);
    // "Error: <description>" directly followed by "UserInfo: <user information>" (when there is
    // any), at error level; nothing for nil.
    static void logError(const std::optional<plat::Error>& error);
};

}  // namespace velt
