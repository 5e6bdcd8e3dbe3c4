#include "velt/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <set>
#include <string_view>
#include <utility>

#include "plat/bundle.h"
#include "plat/paths.h"
#include "plat/system_info.h"

namespace velt {

namespace {

constexpr const char* kVeltFacility = "com.orvale.velt";
constexpr const char* kVeltDFacility = "com.orvale.velt.veltd";
constexpr const char* kVeltVPNFacility = "com.orvale.velt.veltvpn";
constexpr const char* kVeltProxyDFacility = "com.orvale.velt.veltproxyd";
constexpr const char* kCategory = "velt";

// Level values, indexed by Logger::Level.
constexpr int kModernLevels[] = {2, 1, 0, 16, 17};
constexpr int kLegacyLevels[] = {7, 6, 5, 4, 3};
constexpr int kModernDebug = 2;

// The first version whose loggers use the unified log and a file. Compared as a whole version:
// 11.x and later are modern too.
constexpr plat::OSVersion kModernLoggingVersion{10, 12, 0};

// Log files held open by live loggers of this process, by (device, inode). A facility initialiser
// never removes one of them: that would leave the other logger appending to an unlinked file.
std::mutex& openFilesMutex() {
    static std::mutex mutex;
    return mutex;
}
std::multiset<std::pair<dev_t, ino_t>>& openFiles() {
    static std::multiset<std::pair<dev_t, ino_t>> files;
    return files;
}

std::optional<std::pair<dev_t, ino_t>> fileIdentity(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::nullopt;
    }
    return std::make_pair(st.st_dev, st.st_ino);
}

void removeUnlessHeldOpen(const std::string& path) {
    std::lock_guard lock(openFilesMutex());
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && openFiles().count({st.st_dev, st.st_ino}) > 0) {
        return;
    }
    ::unlink(path.c_str());  // errors ignored: a missing file is the usual case
}

// <base>/<main bundle identifier>, created (with the base) when missing.
std::string bundleFolderIn(const std::string& base) {
    const std::string& identifier = plat::Bundle::main().identifier;
    std::string folder = identifier.empty() ? base : base + "/" + identifier;
    plat::Paths::createDirectories(folder);
    return folder;
}

plat::LogType logTypeOf(int levelValue) {
    switch (levelValue) {
        case 1:
            return plat::LogType::Info;
        case 2:
            return plat::LogType::Debug;
        case 16:
            return plat::LogType::Error;
        case 17:
            return plat::LogType::Fault;
        default:
            return plat::LogType::Default;
    }
}

// Writes all of `data`, retrying after signals. False on any error.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// "yyyy-MM-dd HH:mm:ss Z" in local time. Converting to local time dominates the cost of a line,
// so each thread keeps the text of the last second it formatted; a zone change made with tzset()
// changes the key and is seen at once.
std::string_view localTimeStamp(std::time_t now) {
    struct Cache {
        std::time_t second = -1;
        long zone = 0;
        int daylight = 0;
        std::size_t length = 0;
        char text[64] = {};
    };
    thread_local Cache cache;
    const long zone = ::timezone;
    const int daylight = ::daylight;
    if (now != cache.second || zone != cache.zone || daylight != cache.daylight) {
        std::tm local{};
        ::localtime_r(&now, &local);
        cache.length = std::strftime(cache.text, sizeof cache.text, "%Y-%m-%d %H:%M:%S %z", &local);
        cache.second = now;
        cache.zone = zone;
        cache.daylight = daylight;
    }
    return {cache.text, cache.length};
}

std::string valueOr(const plat::LegacyMessage& message, const char* key) {
    const auto it = message.find(key);
    return it == message.end() ? "(null)" : it->second;
}

}  // namespace

// ---- Shared instances ----
// Created once on first use and never destroyed: code running during static destruction may
// still log.

Logger& Logger::shared() {
    static Logger* const instance = initWithVeltFacility().release();
    return *instance;
}

Logger& Logger::veltD() {
    static Logger* const instance = initWithVeltDFacility().release();
    return *instance;
}

Logger& Logger::veltVPN() {
    static Logger* const instance = initWithVeltVPNFacility().release();
    return *instance;
}

Logger& Logger::veltProxyD() {
    static Logger* const instance = initWithVeltProxyDFacility().release();
    return *instance;
}

// ---- Log-file locations ----

std::string Logger::agentLogsURLPath() {
    return bundleFolderIn(plat::Paths::userApplicationSupport()) + "/Velt.log";
}

std::string Logger::veltdLogsURLPath() {
    return bundleFolderIn(plat::Paths::localApplicationSupport()) + "/veltd.log";
}

std::string Logger::veltvpnLogsURLPath() {
    return bundleFolderIn(plat::Paths::localApplicationSupport()) + "/veltvpn.log";
}

std::string Logger::veltproxydLogsURLPath() {
    const std::string folder = plat::Paths::localCaches() + "/Velt";
    plat::Paths::createDirectories(folder);
    return folder + "/veltproxyd.log";
}

// ---- Initialisers ----

std::unique_ptr<Logger> Logger::initWithVeltFacility() {
    std::string path = agentLogsURLPath();
    removeUnlessHeldOpen(path);
    return std::make_unique<Logger>(kVeltFacility, std::move(path));
}

std::unique_ptr<Logger> Logger::initWithVeltDFacility() {
    std::string path = veltdLogsURLPath();
    removeUnlessHeldOpen(path);
    return std::make_unique<Logger>(kVeltDFacility, std::move(path));
}

std::unique_ptr<Logger> Logger::initWithVeltVPNFacility() {
    std::string path = veltvpnLogsURLPath();
    removeUnlessHeldOpen(path);
    return std::make_unique<Logger>(kVeltVPNFacility, std::move(path));
}

std::unique_ptr<Logger> Logger::initWithVeltProxyDFacility() {
    std::string path = veltproxydLogsURLPath();
    removeUnlessHeldOpen(path);
    return std::make_unique<Logger>(kVeltProxyDFacility, std::move(path));
}

Logger::Logger(std::string facility, std::string logsURL)
    : Logger(Variant{facility, kCategory, std::move(logsURL)}) {}

Logger::Logger(const Variant& variant) : facility_(variant.subsystem) {
    appendsToLog_ = variant.appendToLog;
    modernLogging_ = plat::SystemInfo::operatingSystemVersion() >= kModernLoggingVersion;
    if (modernLogging_) {
        osLogger_ = std::make_shared<const plat::SystemLog::Handle>(facility_, variant.category);
        logsURL_ = variant.logsURL;
        const char* path = logsURL_->c_str();
        fd_.reset(::open(path, O_WRONLY | O_APPEND | O_CLOEXEC));
        if (!fd_) {
            fd_.reset(::open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_CREAT, 0644));
            if (!fd_) {
                const int error = errno;
                logLevel(levelValue(Level::Notice),
                         fmt::format(fmt::runtime(variant.fileErrorNotice), *logsURL_,
                                     std::strerror(error)));
            }
        }
        if (fd_) {
            if (const auto identity = fileIdentity(fd_.get())) {
                std::lock_guard lock(openFilesMutex());
                openFiles().insert(*identity);
            }
        }
    } else {
        client_ =
            std::make_unique<plat::LegacyLogClient>(plat::Bundle::main().identifier, facility_);
        setValue(facility_, "Facility");
        setIntValue(static_cast<int>(::getuid()), "ReadUID");
    }
}

void Logger::setOsLogger(std::shared_ptr<const plat::SystemLog::Handle> osLogger) {
    if (osLogger) {
        osLogger_.store(std::move(osLogger));
    }
}

std::shared_ptr<const plat::SystemLog::Handle> Logger::osLogger() const {
    return osLogger_.load();
}

Logger::~Logger() {
    if (fd_) {
        if (const auto identity = fileIdentity(fd_.get())) {
            std::lock_guard lock(openFilesMutex());
            auto& files = openFiles();
            if (const auto it = files.find(*identity); it != files.end()) {
                files.erase(it);
            }
        }
    }
}

int Logger::levelValue(Level level) const {
    const auto index = static_cast<std::size_t>(level);
    return modernLogging_ ? kModernLevels[index] : kLegacyLevels[index];
}

// ---- Sink ----

bool Logger::keepsDebug() const {
    return !modernLogging_ || osLogger_.load()->isEnabled(plat::LogType::Debug);
}

void Logger::logLevel(int levelValue, const std::string& message) {
    // One line per message in every log, of bounded length: text from outside (a path, a host, an
    // argument) can neither forge lines nor flood a log.
    const std::string text = plat::printableLogText(message);
    if (modernLogging_) {
        const plat::LogType type = logTypeOf(levelValue);
        const auto osLogger = osLogger_.load();
        if (osLogger->isEnabled(type)) {
            osLogger->log(type, text);
        }
        if (levelValue != kModernDebug && appendsToLog_) {
            appendToLog(text);
        }
        return;
    }
    plat::LegacyMessage templ;
    {
        std::lock_guard lock(msgMutex_);
        templ = msg_;
    }
    client_->log(templ, levelValue, text);
    if (echoToConsole_) {
        const std::string line = text + "\n";
        (void)writeAll(STDERR_FILENO, line.data(), line.size());
    }
}

bool Logger::appendToLog(const std::string& text) {
    if (!fd_) {
        return true;
    }
    const std::string_view stamp = localTimeStamp(std::time(nullptr));
    std::string line;
    line.reserve(stamp.size() + text.size() + 2);
    line += stamp;
    line += ' ';
    line += text;
    line += '\n';
    // One write on an O_APPEND descriptor: the kernel places the whole line at the end of the
    // file, so lines of concurrent threads and processes never overwrite each other.
    return writeAll(fd_.get(), line.data(), line.size());
}

// ---- Legacy records ----

bool Logger::setValue(const std::string& value, const std::string& forMsgKey) {
    if (modernLogging_) {
        return false;
    }
    std::lock_guard lock(msgMutex_);
    msg_[forMsgKey] = value;
    return true;
}

bool Logger::setIntValue(int value, const std::string& forMsgKey) {
    return setValue(std::to_string(value), forMsgKey);
}

std::optional<plat::LegacyMessage> Logger::copyMsg() const {
    if (modernLogging_) {
        return std::nullopt;
    }
    std::lock_guard lock(msgMutex_);
    return msg_;
}

std::optional<std::vector<std::string>> Logger::messagesFromDate(double secondsSince1970,
                                                                 int limit) const {
    if (modernLogging_) {
        return std::nullopt;
    }
    std::vector<plat::LegacyQueryTerm> terms;
    {
        std::lock_guard lock(msgMutex_);
        if (const auto it = msg_.find("Facility"); it != msg_.end()) {
            terms.push_back({"Facility", it->second, plat::LegacyQueryOp::Equal});
        }
    }
    terms.push_back(
        {"Time", fmt::format("{:.0f}", secondsSince1970), plat::LegacyQueryOp::GreaterOrEqual});
    const std::size_t max = limit > 0 ? static_cast<std::size_t>(limit) : 0;
    std::vector<std::string> lines;
    for (const auto& message : client_->search(terms, max)) {
        lines.push_back(*formatMessage(message));
    }
    return lines;
}

std::optional<std::string> Logger::formatMessage(const plat::LegacyMessage& message) const {
    if (modernLogging_) {
        return std::nullopt;
    }
    // The time as a date's description: UTC, "yyyy-MM-dd HH:mm:ss +0000". A missing or
    // unreadable "Time" reads as 0, as decimal-text conversion does.
    long long seconds = 0;
    if (const auto it = message.find("Time"); it != message.end()) {
        const std::string& text = it->second;
        std::from_chars(text.data(), text.data() + text.size(), seconds);
    }
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    char date[64] = "";
    if (::gmtime_r(&time, &utc) != nullptr) {
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S +0000", &utc);
    }
    return fmt::format("{} {}[{}]: {}", date, valueOr(message, "Sender"), valueOr(message, "PID"),
                       valueOr(message, "Message"));
}

void Logger::setFilter(int mask) {
    if (client_) {
        client_->setFilter(mask);
    }
}

}  // namespace velt
