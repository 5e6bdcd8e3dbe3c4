#include "velt/Diagnostics.h"

#include <dirent.h>
#include <glob.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "plat/bundle.h"
#include "plat/paths.h"
#include "plat/task.h"
#include "plat/text.h"
#include "velt/Logger.h"
#include "velt/Theme.h"
#include "velt/secret_filter.h"

namespace velt {

namespace {

// Slots by their number in report order (1-based), for the collection orders below.
enum Slot : std::size_t {
    kVersion = 1,
    kOSVersion,
    kEmail,
    kConnectionStatus,
    kTransporterLocation,
    kNetworkProfile,
    kWiFi,
    kDNSCheck,
    kPing,
    kCurlThroughProxy,
    kCurl,
    kAgentLog,
    kVeltdLog,
    kVeltvpnLog,
    kVeltproxydLog,
    kOpenVPNProcess,
    kTunDevices,
    kOpenVPNLog,
    kAddresses,
    kRoutes,
    kPacketFilter,
    kResolvers,
    kLinks,
    kModules,
    kKernelLog,
    kAgentCrash,
    kVeltdCrash,
    kVeltproxydCrash,
};

constexpr const char* kPortalAgent = "'Velt Portal Agent'";
constexpr const char* kPfAnchor = "com.veltguard";
constexpr const char* kPfTable = "permit_to";
constexpr const char* kKernelLogFilter = "velt";
// The processes' names the crash collector files their crashes under.
constexpr const char* kAgentProcess = "Quillon";
constexpr const char* kVeltdProcess = "veltd";
constexpr const char* kVeltproxydProcess = "veltproxyd";
// systemd-coredump's folder.
constexpr const char* kCoredumpFolder = "/var/lib/systemd/coredump";
// What a tool run reads at most before its output is filtered or bounded (the kernel log).
constexpr std::size_t kMaxToolOutput = 16 * 1024 * 1024;
// What a file item reads from the end of its file: room is left for the line saying what was left
// out, so the item's bound keeps the newest lines.
constexpr std::size_t kMaxFileBytes = Diagnostics::kMaxItemBytes - 1024;

std::string findTool(const std::string& name) {
    for (const char* folder : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
        const std::string path = folder + name;
        if (::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return {};
}

// The file's text, its last `limit` bytes when longer; nullopt when unreadable.
std::optional<std::string> readFileTail(const std::string& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) {
        return std::nullopt;
    }
    const auto wanted = static_cast<std::streamoff>(std::min<std::size_t>(size, limit));
    in.seekg(size - wanted);
    std::string text(static_cast<std::size_t>(wanted), '\0');
    in.read(text.data(), wanted);
    if (!in && !in.eof()) {
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (size > wanted) {
        // Start at a whole line so no character is cut.
        const std::size_t line = text.find('\n');
        text.erase(0, line == std::string::npos ? 0 : line + 1);
        text.insert(
            0, "[the first " + std::to_string(size - wanted) + " bytes and more were left out]\n");
    }
    return text;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool isWordCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Whether the (lower-case) line names a tunnel device or the tun driver: the word "tun" alone or
// followed by digits ("tun:", "tun0", "TUN/TAP"), not "tunnel" or "stun".
bool namesTunnelDevice(const std::string& line) {
    for (std::size_t at = line.find("tun"); at != std::string::npos;
         at = line.find("tun", at + 1)) {
        if (at > 0 && isWordCharacter(line[at - 1])) {
            continue;
        }
        std::size_t end = at + 3;
        while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end])) != 0) {
            ++end;
        }
        if (end == line.size() || !isWordCharacter(line[end])) {
            return true;
        }
    }
    return false;
}

// The kernel's lines about the system: those that contain `needle` (lower case) or name a tunnel
// device, case-insensitively.
std::string kernelLinesAboutUs(const std::string& text, const std::string& needle) {
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::string folded = lower(line);
        if (folded.find(needle) != std::string::npos || namesTunnelDevice(folded)) {
            out += line;
            out += '\n';
        }
    }
    return out;
}

// A text cut to at most `limit` bytes at a character boundary, saying it was cut.
std::string bounded(std::string text, std::size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    text.resize(cut);
    text += "\n[cut here: the rest was longer than " + std::to_string(limit) + " bytes]";
    return text;
}

std::string secondsText(std::chrono::milliseconds deadline) {
    const auto ms = deadline.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

DiagnosticsTools DiagnosticsTools::standard() {
    DiagnosticsTools tools;
    tools.date = findTool("date");
    tools.uname = findTool("uname");
    tools.nmcli = findTool("nmcli");
    tools.host = findTool("host");
    tools.ping = findTool("ping");
    tools.curl = findTool("curl");
    tools.tail = findTool("tail");
    tools.ip = findTool("ip");
    tools.resolvectl = findTool("resolvectl");
    tools.lsmod = findTool("lsmod");
    tools.journalctl = findTool("journalctl");
    tools.dmesg = findTool("dmesg");
    tools.coredumpctl = findTool("coredumpctl");
    return tools;
}

std::string DiagnosticsSources::captivePortalTestAddress() const {
    return "http://" + captivePortalTestHost + "/test/";
}

std::string DiagnosticsSources::captivePortalTestName() const {
    const std::string& host = captivePortalTestHost;
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        return close == std::string::npos ? host : host.substr(1, close - 1);
    }
    const std::size_t colon = host.find(':');
    // More than one colon: an address of IPv6 without a port.
    return colon == std::string::npos || host.find(':', colon + 1) != std::string::npos
               ? host
               : host.substr(0, colon);
}

DiagnosticsSources DiagnosticsSources::standard() {
    DiagnosticsSources sources;
    sources.tools = DiagnosticsTools::standard();
    sources.legacyWebHost = "www.velt.example";
    {
        // The probe's own address: its root's host and port.
        std::string root = Theme::captivePortalRoot();
        const std::size_t scheme = root.find("://");
        root.erase(0, scheme == std::string::npos ? 0 : scheme + 3);
        sources.captivePortalTestHost = root.substr(0, root.find('/'));
    }
    sources.vpnTestHost = "vpntest.quillon.example";
    sources.platformWebHost = "www.debian.org";
    sources.openvpnPIDFile = plat::Paths::system(Theme::openvpnPIDFile());
    sources.openvpnLogPath = plat::Paths::system(Theme::veltLogPath());
    // Each program writes its log under its own identity (Logger): the application's in this
    // process, veltd's in its bundle folder of the local Application Support folder, the plug-in
    // (inside OpenVPN, with no identity of its own) in that folder itself, veltproxyd's in the
    // local caches.
    sources.agentLog = Logger::agentLogsURLPath();
    sources.veltdLog =
        plat::Paths::localApplicationSupport() + "/" + Theme::veltdBundleID() + "/veltd.log";
    sources.veltvpnLog = plat::Paths::localApplicationSupport() + "/veltvpn.log";
    sources.veltproxydLog = plat::Paths::localCaches() + "/Velt/veltproxyd.log";
    sources.userCrashReports = plat::Paths::system(kCoredumpFolder);
    sources.localCrashReports = plat::Paths::system(kCoredumpFolder);
    return sources;
}

std::vector<std::vector<std::string>> Diagnostics::keyTable(const DiagnosticsSources& sources) {
    const std::string brand = Theme::brandName();
    const std::string address = sources.captivePortalTestAddress();
    return {
        {brand + " Version"},
        {"OS Version"},
        {brand + " Email"},
        {brand + " connection status"},
        {brand + " transporter location"},
        {"Network profile"},
        {"nmcli -t -f active,ssid,signal dev wifi"},
        {"DNS Check"},
        {"ping -i 0.1 -c 10 -w 5 " + sources.vpnTestHost},
        {"curl -is -x " + sources.localProxyAddress + " -A " + kPortalAgent + " -m 5 " + address},
        {"curl -is -m 5 " + address},
        {brand + " log messages"},
        {"veltd log messages"},
        {"veltvpn log messages"},
        {"veltproxyd log messages"},
        {"Our openvpn process"},
        {"ls " + sources.tunGlob},
        {"Openvpn log"},
        {"ip addr"},
        {"ip route show table all"},
        {"Packet filter"},
        {"resolvectl status", "cat " + sources.resolverFile},
        {"ip -d -s link show"},
        {"lsmod"},
        {"journalctl -k -b | grep -iE 'velt|\\btun[0-9]*\\b'",
         "dmesg | grep -iE 'velt|\\btun[0-9]*\\b'"},
        {"Most recent agent crash log"},
        {"Most recent veltd crash log"},
        {"Most recent veltproxyd crash log"},
    };
}

Diagnostics::Diagnostics(DiagnosticsSources sources) : sources_(std::move(sources)) {}

std::optional<Diagnostics::ToolOutput> Diagnostics::outputOfExecutable(
    const std::string& path, const std::vector<std::string>& arguments,
    std::chrono::milliseconds deadline) {
    if (path.empty()) {
        return std::nullopt;
    }
    plat::Task task(path, arguments);
    task.setStandardInput(plat::Task::Stream::Null);
    task.setStandardOutput(plat::Task::Stream::Pipe);
    task.setStandardError(plat::Task::Stream::Inherit);
    if (!task.launch()) {
        return std::nullopt;
    }
    ToolOutput output;
    output.stopped =
        !task.communicateUntil(std::chrono::steady_clock::now() + deadline, kMaxToolOutput);
    output.status = task.terminationStatus();
    output.text = task.standardOutput();
    if (!plat::isValidUtf8(output.text)) {
        // A read cut inside a character is still text; anything else is not.
        std::size_t cut = output.text.size();
        while (cut > 0 && cut + 4 > output.text.size() &&
               (static_cast<unsigned char>(output.text[cut - 1]) & 0x80) != 0) {
            --cut;
        }
        if (!plat::isValidUtf8(std::string_view(output.text).substr(0, cut))) {
            return std::nullopt;
        }
        output.text.resize(cut);
    }
    if (output.stopped) {
        if (!output.text.empty() && output.text.back() != '\n') {
            output.text += '\n';
        }
        output.text +=
            "[" + path + " did not finish within " + secondsText(deadline) + " and was stopped]";
    }
    return output;
}

std::string Diagnostics::contentsOfLastFileWithPrefix(const std::string& prefix,
                                                      const std::string& folder,
                                                      const std::string& fallback) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return ::strcasecmp(a.c_str(), b.c_str()) < 0;
    });
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (it->rfind(prefix, 0) == 0) {
            const auto text = readFileTail(folder + "/" + *it, kMaxFileBytes);
            return text && plat::isValidUtf8(*text) ? *text : fallback;
        }
    }
    return fallback;
}

std::string Diagnostics::mostRecentCrash(const DiagnosticsSources& sources,
                                         const std::string& program, const std::string& folder) {
    // The collector's journal, where it answers ("No coredumps found." fails as well: the
    // folder then has none either).
    if (auto info = outputOfExecutable(sources.tools.coredumpctl,
                                       {"--no-pager", "-1", "info", "COREDUMP_COMM=" + program},
                                       sources.toolDeadline);
        info && info->status == 0 && !info->text.empty()) {
        return info->text;
    }
    const std::string prefix = "core." + program + ".";
    std::string newest;
    struct stat newestStat {};
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            struct stat st {};
            const std::string path = folder + "/" + name;
            if (name.rfind(prefix, 0) != 0 || ::stat(path.c_str(), &st) != 0 ||
                !S_ISREG(st.st_mode)) {
                continue;
            }
            if (newest.empty() || st.st_mtim.tv_sec > newestStat.st_mtim.tv_sec ||
                (st.st_mtim.tv_sec == newestStat.st_mtim.tv_sec &&
                 st.st_mtim.tv_nsec > newestStat.st_mtim.tv_nsec)) {
                newest = path;
                newestStat = st;
            }
        }
        ::closedir(dir);
    }
    if (newest.empty()) {
        return {};
    }
    char when[64] = "";
    std::tm utc{};
    const std::time_t seconds = newestStat.st_mtim.tv_sec;
    if (::gmtime_r(&seconds, &utc) != nullptr) {
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
    }
    return newest + "\n" + std::to_string(newestStat.st_size) + " bytes, written " + when + "\n";
}

void Diagnostics::setItem(const std::string& key, std::optional<std::string> value) {
    if (!value) {
        return;
    }
    items_[key] = bounded(redactSecrets(*value, sources_.knownSecrets), kMaxItemBytes);
}

bool Diagnostics::setOutputOfExecutable(const std::string& path,
                                        const std::vector<std::string>& arguments,
                                        const std::string& key) {
    auto output = outputOfExecutable(path, arguments, sources_.toolDeadline);
    if (!output) {
        return false;
    }
    setItem(key, std::move(output->text));
    return true;
}

Diagnostics Diagnostics::userItems(const DiagnosticsUserFacts& facts, DiagnosticsSources sources) {
    Diagnostics d(std::move(sources));
    const auto keys = keyTable(d.sources_);
    const DiagnosticsSources& s = d.sources_;
    const DiagnosticsTools& tools = s.tools;
    const auto key = [&keys](Slot slot) -> const std::string& { return keys[slot - 1].front(); };
    const auto deadline = s.toolDeadline;

    d.setItem(key(kVersion), plat::Bundle::main().version);
    {
        // What the distribution says it is, then the kernel.
        std::optional<std::string> text = readFileTail(s.osReleasePath, kMaxFileBytes);
        if (auto uname = outputOfExecutable(tools.uname, {"-srvm"}, deadline)) {
            text = text.value_or("") +
                   (text && !text->empty() && text->back() != '\n' ? "\n" : "") + uname->text;
        }
        d.setItem(key(kOSVersion), text);
    }
    d.setItem(key(kEmail), facts.email);
    d.setItem(key(kConnectionStatus),
              std::string("connected: ") + (facts.connected ? "yes" : "no"));
    if (facts.transporterLocation && !facts.transporterLocation->empty()) {
        d.setItem(key(kTransporterLocation), facts.transporterLocation);
    }
    d.setItem(key(kNetworkProfile), facts.networkProfile);
    // Wi-Fi only when NetworkManager answers; no Wi-Fi service leaves the item absent.
    if (auto wifi = outputOfExecutable(tools.nmcli,
                                       {"-t", "-f", "active,ssid,signal", "dev", "wifi"}, deadline);
        wifi && (wifi->status == 0 || wifi->stopped)) {
        d.setItem(key(kWiFi), wifi->text);
    }
    {
        std::optional<std::string> check;
        for (const std::string& name :
             {s.legacyWebHost, s.captivePortalTestName(), s.vpnTestHost, s.platformWebHost}) {
            if (auto out = outputOfExecutable(tools.host, {name}, deadline)) {
                check = check.value_or("") + out->text;
            }
        }
        d.setItem(key(kDNSCheck), check);
    }
    // Linux's ping bounds the whole run with -w (its -t is the TTL).
    d.setOutputOfExecutable(tools.ping, {"-i", "0.1", "-c", "10", "-w", "5", s.vpnTestHost},
                            key(kPing));
    d.setOutputOfExecutable(tools.curl,
                            {"-si", "-x", s.localProxyAddress, "-A", kPortalAgent, "-m", "5",
                             s.captivePortalTestAddress()},
                            key(kCurlThroughProxy));
    d.setOutputOfExecutable(tools.curl, {"-si", "-m", "5", s.captivePortalTestAddress()},
                            key(kCurl));
    if (!facts.legacyLogging) {
        d.setItem(key(kAgentLog), readFileTail(s.agentLog, kMaxFileBytes));
        d.setItem(key(kVeltdLog), readFileTail(s.veltdLog, kMaxFileBytes));
        d.setItem(key(kVeltvpnLog), readFileTail(s.veltvpnLog, kMaxFileBytes));
        d.setItem(key(kVeltproxydLog), readFileTail(s.veltproxydLog, kMaxFileBytes));
    } else {
        std::optional<std::string> messages;
        if (facts.legacyMessages) {
            messages = std::string();
            for (const std::string& line : *facts.legacyMessages) {
                *messages += (messages->empty() ? "" : "\n") + line;
            }
        }
        d.setItem(key(kAgentLog), messages);
        const std::string refer = "Refer to " + Theme::brandName() + " log messages";
        for (Slot slot : {kVeltdLog, kVeltvpnLog, kVeltproxydLog}) {
            d.setItem(key(slot), refer);
        }
    }
    {
        glob_t found{};
        if (::glob(s.tunGlob.c_str(), GLOB_NOSORT, nullptr, &found) == 0 && found.gl_pathc > 0) {
            std::string paths;
            for (std::size_t i = 0; i < found.gl_pathc; ++i) {
                paths += (i == 0 ? "" : "\n") + std::string(found.gl_pathv[i]);
            }
            d.setItem(key(kTunDevices), paths);
        }
        ::globfree(&found);
    }
    d.setOutputOfExecutable(tools.ip, {"addr"}, key(kAddresses));
    d.setOutputOfExecutable(tools.ip, {"route", "show", "table", "all"}, key(kRoutes));
    {
        // systemd-resolved's view when it runs; the resolver file otherwise.
        auto resolved = outputOfExecutable(tools.resolvectl, {"status"}, deadline);
        if (resolved && (resolved->status == 0 || resolved->stopped)) {
            d.setItem(keys[kResolvers - 1][0], resolved->text);
        } else {
            d.setItem(keys[kResolvers - 1][1], readFileTail(s.resolverFile, kMaxFileBytes));
        }
    }
    d.setOutputOfExecutable(tools.ip, {"-d", "-s", "link", "show"}, key(kLinks));
    d.setOutputOfExecutable(tools.lsmod, {}, key(kModules));
    d.setItem(key(kAgentCrash), mostRecentCrash(s, kAgentProcess, s.userCrashReports));
    return d;
}

Diagnostics Diagnostics::systemItems(DiagnosticsSources sources) {
    Diagnostics d(std::move(sources));
    const auto keys = keyTable(d.sources_);
    const DiagnosticsSources& s = d.sources_;
    const DiagnosticsTools& tools = s.tools;
    const auto key = [&keys](Slot slot) -> const std::string& { return keys[slot - 1].front(); };
    const auto deadline = s.toolDeadline;

    d.setOutputOfExecutable(tools.tail, {"-n", "500", s.openvpnLogPath}, key(kOpenVPNLog));
    {
        bool running = false;
        if (auto text = readFileTail(s.openvpnPIDFile, 64)) {
            const long pid = std::strtol(text->c_str(), nullptr, 10);
            running = pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
        }
        d.setItem(key(kOpenVPNProcess), running ? "Running" : "Not running");
    }
    {
        const auto rules = outputOfExecutable(tools.pfctl, {"-a", "*", "-s", "rules"}, deadline);
        const auto permitted = outputOfExecutable(
            tools.pfctl, {"-a", kPfAnchor, "-t", kPfTable, "-T", "show"}, deadline);
        d.setItem(key(kPacketFilter), "Rules:\n\n" + (rules ? rules->text : "(null)") + "\n\n<" +
                                          kPfTable + ">:\n\n" +
                                          (permitted ? permitted->text : "(null)"));
    }
    {
        // The journal's kernel messages of this boot; the kernel's ring buffer when there is no
        // journal to read (no journalctl, or one that fails: no journal files, no access).
        bool journal = true;
        auto kernel =
            outputOfExecutable(tools.journalctl, {"-k", "-b", "-q", "--no-pager"}, deadline);
        if (!kernel || (kernel->status != 0 && !kernel->stopped)) {
            journal = false;
            kernel = outputOfExecutable(tools.dmesg, {}, deadline);
        }
        if (kernel) {
            std::string text = kernelLinesAboutUs(kernel->text, kKernelLogFilter);
            if (kernel->stopped) {
                text += kernel->text.substr(kernel->text.rfind('\n') + 1);
            }
            d.setItem(keys[kKernelLog - 1][journal ? 0 : 1], text);
        }
    }
    d.setItem(key(kVeltdCrash), mostRecentCrash(s, kVeltdProcess, s.localCrashReports));
    d.setItem(key(kVeltproxydCrash), mostRecentCrash(s, kVeltproxydProcess, s.localCrashReports));
    return d;
}

void Diagnostics::addItemsFromDiagnostics(const Diagnostics& other) {
    for (const auto& [key, value] : other.items_) {
        setItem(key, value);
    }
}

std::string Diagnostics::reportAfterDate(const std::string& dateOutput) const {
    std::string text = dateOutput + "\n";
    for (const auto& slot : keyTable(sources_)) {
        for (const std::string& key : slot) {
            const auto it = items_.find(key);
            if (it != items_.end()) {
                text += "====== " + key + "\n\n" + it->second + "\n\n\n";
            }
        }
    }
    return text;
}

std::string Diagnostics::report() const {
    const auto date = outputOfExecutable(sources_.tools.date, {"+%c %z"}, sources_.toolDeadline);
    return reportAfterDate(date ? date->text : std::string());
}

plat::Value Diagnostics::toValue() const {
    plat::Value::Dict items;
    for (const auto& [key, value] : items_) {
        items.emplace(key, plat::Value(value));
    }
    return plat::Value(plat::Value::Dict{{"items", plat::Value(std::move(items))}});
}

std::optional<Diagnostics> Diagnostics::fromValue(const plat::Value& value,
                                                  DiagnosticsSources sources) {
    const auto* archive = value.asDict();
    if (archive == nullptr) {
        return std::nullopt;
    }
    const auto found = archive->find("items");
    const auto* items = found == archive->end() ? nullptr : found->second.asDict();
    if (items == nullptr) {
        return std::nullopt;
    }
    Diagnostics d(std::move(sources));
    for (const auto& [key, item] : *items) {
        const auto* text = item.asString();
        if (text == nullptr) {
            return std::nullopt;
        }
        d.setItem(key, *text);
    }
    return d;
}

}  // namespace velt
