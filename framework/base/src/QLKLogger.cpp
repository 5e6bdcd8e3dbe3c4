/*
 * The diagnostics logger is created once, with the fixed subsystem, category and log path, and
 * appends to its file. Every QLKLogger call ends in one of the four level methods. Each of them
 * passes its text as an argument to a "{}" format, so braces in the text are never read as
 * placeholders.
 */
#include "qlnkit/QLKLogger.h"

#include <sys/stat.h>

#include "plat/paths.h"

namespace velt {

namespace {
constexpr const char* kSubsystem = "com.halvard.app.diagnostics";
constexpr const char* kCategory = "Application";
}  // namespace

HVLogger& HVLogger::shared() {
    // The object is allocated on the heap and never deleted, so it stays usable while static
    // objects are destroyed at exit.
    static HVLogger* const instance = new HVLogger(kSubsystem, kCategory, defaultLogsPath(), true);
    return *instance;
}

std::string HVLogger::defaultLogsPath() {
    // The base may be missing on a fresh account, so it is made first; the folder itself is made
    // without intermediate folders.
    const std::string base = plat::Paths::userApplicationSupport();
    plat::Paths::createDirectories(base);
    const std::string folder = base + "/HVDiagnostics";
    ::mkdir(folder.c_str(), 0755);
    return folder + "/diagnostics.logs";
}

HVLogger::HVLogger(std::string subsystem, std::string category, std::string logsURL,
                   bool appendToLog)
    : Logger(Variant{std::move(subsystem), std::move(category), std::move(logsURL), appendToLog,
                     "Diagnostics file {} error: {}"}) {}

void QLKLogger::logOfType(std::uint64_t type, std::string_view className,
                          const std::optional<std::string>& description) {
    // Both checks come before any formatting, so a dropped message costs nothing.
    if (!description || type > kInfo) {
        return;
    }
    const std::string line = fmt::format("{}: {}", className, *description);
    switch (type) {
        case kError:
            logErrorWithDescription(line);
            break;
        case kWarning:
            logWarningWithDescription(line);
            break;
        case kDebug:
            logDebugWithDescription(line);
            break;
        default:
            logInfoWithDescription(line);
            break;
    }
}

void QLKLogger::logErrorWithDescription(const std::string& text) {
    HVLogger::shared().error("{}", text);
}

void QLKLogger::logWarningWithDescription(const std::string& text) {
    HVLogger::shared().warning("{}", text);
}

void QLKLogger::logDebugWithDescription(const std::string& text) {
    HVLogger::shared().debug("{}", text);
}

void QLKLogger::logInfoWithDescription(const std::string& text) {
    HVLogger::shared().info("{}", text);
}

void QLKLogger::logError(const std::optional<plat::Error>& error) {
    if (!error) {
        return;
    }
    std::string text = "Error: " + error->localizedDescription();
    if (!error->userInfo().empty()) {
        text += "UserInfo: " + plat::Value(error->userInfo()).description();
    }
    logErrorWithDescription(text);
}

}  // namespace velt
