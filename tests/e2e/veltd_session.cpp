/*
 * Builds the whole end-to-end world that veltd runs in and links the test to it. The constructor
 * works in a fixed order: a temporary root with a fresh machine's folders, the console user's
 * session bus, the client and server namespaces, velt-scstored publishing network state, the
 * OpenVPN server, optional DNS responders, the fake service inside the client namespace, and the
 * management listener; it then socket-activates veltd unless the helpers come from installed
 * units. After construction, connect() opens the RPC link and sends the setup calls,
 * pushParameters() and startOpenVPN() start a tunnel, and disconnect() drops the link so veltd has
 * no client left. The destructor stops the daemons first and removes the root last, because every
 * other part writes its output into it.
 */
#include "veltd_session.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "plat/dynamic_store.h"
#include "testsupport/wait.h"
#include "velt/Theme.h"
#include "velt/VeltDaemonProtocol.h"

namespace e2e {

namespace {

using namespace std::chrono_literals;
namespace protocol = velt::protocol;
using fixture::NetworkNamespaces;

// Appends "/Contents", so ".../Quillon.app" becomes ".../Quillon.app/Contents".
std::string bundleContents(const std::string& bundle) {
    return bundle + "/Contents";
}

// Hands the text to fixture::pemBlockStrings; used below for the CA anchors and the client key.
std::vector<std::string> pemStrings(const std::string& pem) {
    return fixture::pemBlockStrings(pem);
}

// Permissions are set after creation, so the mode does not depend on the umask; only the last
// folder gets them, and parents made on the way keep the defaults.
void makeFolder(const std::string& path, std::filesystem::perms perms) {
    std::filesystem::create_directories(path);
    std::filesystem::permissions(path, perms);
}

}  // namespace

// Prints only when QUILLON_E2E_VERBOSE is set and not empty; the flush puts the line out at once,
// before any later child output or abort.
void say(const std::string& text) {
    if (const char* verbose = std::getenv("QUILLON_E2E_VERBOSE"); verbose && *verbose) {
        std::printf("[demo] %s\n", text.c_str());
        std::fflush(stdout);
    }
}

// Notes at construction whether the user already existed.
ProxyUserCleanup::ProxyUserCleanup() : existed_(::getpwnam("veltproxy") != nullptr) {}

// A user that existed before is kept; one made during the test, by ProxyUser or by veltd itself,
// is removed.
ProxyUserCleanup::~ProxyUserCleanup() {
    if (!existed_) {
        removeProxyUser();
    }
}

// userdel runs only for an existing user, but groupdel always runs, so a group left behind without
// its user is removed too; neither result is checked.
void removeProxyUser() {
    if (::getpwnam("veltproxy") != nullptr) {
        fixture::runCommand({"userdel", "veltproxy"}, 10s);
    }
    fixture::runCommand({"groupdel", "veltproxy"}, 10s);
}

// Each callback becomes a Call holding the method name and the error, or nullopt when there is
// none.
void RecordingAgent::startVpnFailedWithError(const std::optional<plat::Error>& error) {
    record({"startVpnFailedWithError", error});
}

void RecordingAgent::invalidAnchorProvided(const plat::Error& error) {
    record({"invalidAnchorProvided", error});
}

void RecordingAgent::tunnelUndone() {
    record({"tunnelUndone", std::nullopt});
}

// The line is logged before the lock is taken; only the append is under the mutex that calls()
// also takes.
void RecordingAgent::record(Call call) {
    say("veltd called back " + call.method +
        (call.error ? " (" + call.error->domain() + " " + std::to_string(call.error->code()) +
                          ": " + call.error->localizedDescription() + ")"
                    : std::string(" (no error)")));
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

// Returns a copy taken under the lock, so the caller can go through it while more callbacks are
// appended.
std::vector<RecordingAgent::Call> RecordingAgent::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// True only for the key "UseHTTPProxy", and only when the session was built with useHTTPProxy;
// every other key answers false.
bool FixedDefaults::boolForKey(const std::string& key) {
    return key == "UseHTTPProxy" && useHTTPProxy_;
}

std::string VeltdSession::buildBundlePath() {
    return std::string(QUILLON_BINARY_DIR) + "/Quillon.app";
}

// An empty string means usable; the namespace check comes first, and its reason is returned as is.
std::string VeltdSession::unusableReason() {
    if (auto reason = NetworkNamespaces::unusableReason(); !reason.empty()) {
        return reason;
    }
    if (!fixture::runCommand({"systemd-socket-activate", "--version"}, 5s).ok()) {
        return "no systemd-socket-activate";
    }
    return {};
}

// Throws std::runtime_error when any step fails; the members made up to then are destroyed as the
// exception leaves.
VeltdSession::VeltdSession(SessionOptions options) : options_(std::move(options)) {
    const std::string bundle = options_.agentBundlePath.value_or(buildBundlePath());
    const std::string veltdBinary =
        bundleContents(buildBundlePath()) + "/Library/LaunchServices/veltd";
    if (!std::filesystem::exists(veltdBinary)) {
        throw std::runtime_error(veltdBinary + " is missing: build the quillon_bundle target");
    }

    // veltd's root prefix: the folders a fresh machine has (the anchor cache's parent included,
    // since veltd creates only the cache folder itself).
    root_ = std::make_unique<fixture::TemporaryFolder>("quillon-root",
                                                       options_.rootInMemory ? "/dev/shm" : "/tmp");
    const std::string root = root_->path();
    using std::filesystem::perms;
    // Mode 0755, so other users can reach veltd's socket in this folder; the other folders stay
    // 0700.
    makeFolder(root + "/var/run", perms::owner_all | perms::group_read | perms::group_exec |
                                      perms::others_read | perms::others_exec);
    makeFolder(root + "/var/log", perms::owner_all);
    makeFolder(root + "/var/lib/Velt", perms::owner_all);
    makeFolder(root + "/run", perms::owner_all);
    makeFolder(root + "/etc", perms::owner_all);
    makeFolder(root + "/work", perms::owner_all);
    makeFolder(root + "/etc/velt", perms::owner_all);
    // The platform vendor's anchor of this build, for the signed system tools (velt-dscl).
    std::filesystem::copy_file(std::string(QUILLON_BINARY_DIR) + "/signing/vendor-root.pem",
                               root + "/etc/velt/platform-anchor.pem");
    // The client network's resolver: the outer network's DNS server.
    fixture::writeFile(root + "/etc/resolv.conf",
                       std::string("nameserver ") + NetworkNamespaces::kServerAddress + "\n", 0644);

    // The console user's desktop session: its own bus, home and settings database.
    makeFolder(root + "/run/user/0", perms::owner_all);
    // The console user's home, which desktopEnvironment() gives as HOME; the bus below runs with
    // that environment.
    makeFolder(root + "/root", perms::owner_all);
    sessionBus_ = std::make_unique<fixture::ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--session",
                                 "--address=unix:path=" + root + "/run/user/0/bus", "--nofork",
                                 "--nopidfile"},
        root + "/work/session-bus.out", desktopEnvironment());
    // The bus socket file is the sign that dbus-daemon is ready; the wait gives up after 10 s.
    if (!testsupport::waitFor([&] { return std::filesystem::exists(root + "/run/user/0/bus"); },
                              10s)) {
        throw std::runtime_error("the session bus did not start:\n" +
                                 fixture::readFile(root + "/work/session-bus.out"));
    }

    say("making network namespaces with a veth pair");
    namespaces_ = std::make_unique<NetworkNamespaces>();
    say("client namespace " + namespaces_->client() + ", server namespace " +
        namespaces_->server());

    // The configuration store's State:/Network keys, published from the client namespace's
    // kernel state (the plug-in reads the primary service and gateway from them).
    {
        // velt-scstored runs in the client namespace, so the state it publishes is that
        // namespace's interfaces and routes.
        auto argv = NetworkNamespaces::exec(namespaces_->client());
        argv.push_back(VELT_SCSTORED_PATH);
        scstored_ = std::make_unique<fixture::ChildProcess>(
            argv, root + "/work/scstored.out", std::vector<std::string>{"VELT_ROOT=" + root});
        // Ready once its output names the State:/Network/Global/IPv4 key.
        if (!testsupport::waitFor(
                [&] {
                    return fixture::readFile(root + "/work/scstored.out")
                               .find("State:/Network/Global/IPv4") != std::string::npos;
                },
                10s)) {
            throw std::runtime_error("velt-scstored published no network state:\n" +
                                     fixture::readFile(root + "/work/scstored.out"));
        }
        // Names root (UID 0, GID 0) as the console user, matching the home and session bus made
        // above.
        plat::DynamicStore store("VeltdSession", nullptr,
                                 plat::DynamicStoreOptions{root + "/run/velt/scstore", nullptr});
        store.setValue(
            "State:/Users/ConsoleUser",
            plat::Value(plat::Value::Dict{
                {"Name", plat::Value("root")}, {"UID", plat::Value(0)}, {"GID", plat::Value(0)}}));
    }

    // A PKI given in the options is shared, held as a shared pointer to const; otherwise a new CA
    // and certificates are made here.
    if (options_.pki) {
        pki_ = options_.pki;
    } else {
        say("making a test CA, a server certificate (TLS Web Server Authentication) and a client "
            "certificate");
        pki_ = std::make_shared<const fixture::OpenVPNPki>();
    }

    say("starting the OpenVPN server on " + std::string(NetworkNamespaces::kServerAddress) +
        ":1194/udp in the server namespace");
    server_ = std::make_unique<fixture::OpenVPNServer>(
        *pki_, namespaces_->server(), NetworkNamespaces::kServerAddress,
        fixture::OpenVPNServer::kPort, options_.server);
    // The wait gives up after 20 s, and the server's log goes into the thrown message.
    if (!server_->waitUntilReady(20s)) {
        throw std::runtime_error("the OpenVPN server did not start:\n" + server_->log());
    }
    // A DNS server on each side: the outer network's, and the tunnel's on the server's tunnel
    // address (the first DNS server the tunnel pushes).
    if (options_.dnsServers) {
        // Only when dnsServers is set; the lock test turns it off because its own peer serves port
        // 53.
        outerDNS_ = std::make_unique<fixture::DnsResponder>(
            namespaces_->server(), NetworkNamespaces::kServerAddress, kOuterDNSAnswer);
        tunnelDNS_ = std::make_unique<fixture::DnsResponder>(
            namespaces_->server(), fixture::OpenVPNServer::kTunnelGateway, kTunnelDNSAnswer);
    }

    // The service listens on loopback of the client namespace, where veltd runs: the socket is
    // made by a thread that entered that namespace.
    std::exception_ptr failure;
    // Entering a namespace changes only the calling thread, so a separate thread makes the server
    // while this thread stays where it was; its exception is carried out and rethrown after join.
    std::thread maker([&] {
        try {
            if (!NetworkNamespaces::enterForThisThread(namespaces_->client())) {
                throw std::runtime_error("cannot enter " + namespaces_->client());
            }
            service_ = std::make_unique<fixture::ServiceServer>();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    maker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
    // The served anchor is the PKI's CA in DER unless the options give another, and it is served
    // under the kNetworkID path.
    const auto der = options_.servedAnchor.value_or(pki_->caDer());
    service_->respond("GET", std::string("/api/client/networks/") + kNetworkID + "/anchor.cer", 200,
                      std::string(der.begin(), der.end()), "application/pkix-cert");
    say("fake service at " + service_->rootURL() + " (client namespace) serves the anchor of " +
        kNetworkID);

    // The process ID in the socket name keeps concurrent test processes apart.
    management_ = std::make_unique<fixture::ManagementListener>(root + "/work/velt.management." +
                                                                std::to_string(::getpid()));

    socketPath_ = root + "/var/run/com.orvale.velt.veltd.socket";
    // With installed units, nothing is activated here; a later startVeltd() reads the unit files
    // instead.
    if (!options_.helpersFromInstalledUnits) {
        startVeltd();
    }
    // Made after veltd starts, but connect() and startOpenVPN() are the first to hand them to
    // veltd.
    agent_ = std::make_shared<RecordingAgent>();
    defaults_ = std::make_shared<FixedDefaults>(options_.useHTTPProxy);
}

// The link is closed first, so no proxy is left pointing at the stopped daemon; activate() then
// removes the old socket file before the new activator binds.
void VeltdSession::restartVeltd() {
    disconnect();
    veltd_->stop();
    startVeltd();
}

// One verified account and one authorized network, kNetworkID, whose root CA entries name the
// PKI's certificate and key files; the result is the JSON text.
std::string serviceSeedWithTargets(const fixture::OpenVPNPki& pki, const std::string& user,
                                   const std::string& password, const nlohmann::json& targets) {
    using nlohmann::json;
    return json{{"accounts",
                 {{{"email", user},
                   {"password", password},
                   {"account_id", "acc-1"},
                   {"is_verified", true}}}},
                {"networks",
                 {{{"network_id", VeltdSession::kNetworkID},
                   {"name", "End to end"},
                   {"is_authorized", true},
                   {"root_ca", {{"certificate_file", pki.caFile()}, {"key_file", pki.caKeyFile()}}},
                   {"targets", targets}}}}}
        .dump();
}

// Both endpoints copy the same cipher and digest, then update() adds the server address with TCP
// 443 on one and UDP on the OpenVPN server's port on the other.
std::string serviceSeed(const fixture::OpenVPNPki& pki, const std::string& user,
                        const std::string& password, const std::string& targetID) {
    using nlohmann::json;
    const json endpoint = {{"cipher", "AES-256-GCM"}, {"digest", "SHA256"}};
    json tcp = endpoint;
    tcp.update({{"fqdn", NetworkNamespaces::kServerAddress}, {"proto", "tcp"}, {"port", 443}});
    json udp = endpoint;
    udp.update({{"fqdn", NetworkNamespaces::kServerAddress},
                {"proto", "udp"},
                {"port", fixture::OpenVPNServer::kPort}});
    return serviceSeedWithTargets(pki, user, password,
                                  json::array({{{"target_id", targetID},
                                                {"name", "Test server"},
                                                {"location",
                                                 {{"city", "Zurich"},
                                                  {"country", "Switzerland"},
                                                  {"continent", "Europe"},
                                                  {"region", ""}}},
                                                {"openvpn", {tcp, udp}}}}));
}

// A plain key=value reader: it skips empty lines, "#" comments and "[Section]" headers, splits at
// the first '=', and a later key overwrites an earlier one. "ExecStart=/usr/bin/x -v" gives
// ExecStart → "/usr/bin/x -v".
std::map<std::string, std::string> unitSettings(const std::string& path) {
    std::map<std::string, std::string> settings;
    std::istringstream lines(fixture::readFile(path));
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (!line.empty() && line[0] != '#' && line[0] != '[' && equals != std::string::npos) {
            settings[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return settings;
}

// The child's output goes to work/<logName> under the root.
std::unique_ptr<fixture::ChildProcess> VeltdSession::activate(
    const std::string& socket, const std::string& fdName, const std::vector<std::string>& program,
    const std::string& logName) const {
    const std::string root = root_->path();
    // The socket of a daemon that was killed is still there; the activator binds it anew.
    if (socket[0] == '/') {
        ::unlink(socket.c_str());
    }
    auto argv = NetworkNamespaces::exec(namespaces_->client());
    argv.insert(argv.end(), {"systemd-socket-activate", "--fdname=" + fdName, "-l", socket});
    // Only these variables of the test's own environment are passed on, and only when they are
    // set.
    for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "VELT_LOG_DEBUG"}) {
        if (const char* value = std::getenv(name); value != nullptr) {
            argv.push_back(std::string("--setenv=") + name + "=" + value);
        }
    }
    for (const auto& setting : options_.veltdEnvironment) {
        argv.push_back("--setenv=" + setting);
    }
    // %g keeps the number short: 30 becomes "30" and 0.5 becomes "0.5".
    char idle[32];
    std::snprintf(idle, sizeof idle, "%g", options_.idleSeconds);
    argv.insert(argv.end(),
                {"--setenv=VELT_ROOT=" + root, "--setenv=VELT_SERVICE_ROOT=" + service_->rootURL(),
                 "--setenv=VELT_CA_FILE=" + service_->caFile(),
                 std::string("--setenv=VELT_VELTD_IDLE_SECONDS=") + idle});
    argv.insert(argv.end(), program.begin(), program.end());
    say("socket-activating " + program.front() + " on " + socket +
        " in the client namespace (idle exit after " + idle + " s)");
    return std::make_unique<fixture::ChildProcess>(argv, root + "/work/" + logName);
}

void VeltdSession::startVeltd() {
    if (options_.helpersFromInstalledUnits) {
        startInstalledHelpers();
        return;
    }
    veltd_ = activate(socketPath_, "MasterSocket",
                      {bundleContents(buildBundlePath()) + "/Library/LaunchServices/veltd"},
                      "veltd.out");
    // The socket file appearing is the sign that the activator is up; connect() still retries,
    // because the file exists before anything listens on it.
    if (!testsupport::waitFor([&] { return std::filesystem::exists(socketPath_); }, 10s)) {
        throw std::runtime_error("veltd's socket did not appear:\n" + diagnostics());
    }
}

namespace {

// Index 0 is veltd and index 1 is the proxy helper; startInstalledHelpers() relies on this order
// to pick veltd_ or veltproxyd_.
std::vector<std::string> helperLabels() {
    return {velt::Theme::veltdBundleID(), velt::Theme::veltProxyBundleID()};
}

// The unit file path under the root, as in root + "/etc/systemd/system/" + label + ".socket".
std::string unitPath(const std::string& root, const std::string& label, const char* kind) {
    return root + "/etc/systemd/system/" + label + kind;
}

}  // namespace

// True only when every helper has a service unit and a socket link in sockets.target.wants.
bool VeltdSession::installedHelpersEnabled() const {
    for (const auto& label : helperLabels()) {
        if (!std::filesystem::exists(unitPath(root_->path(), label, ".service")) ||
            // The link names its unit as seen from inside the root: only the link is checked.
            !std::filesystem::is_symlink(
                root_->path() + "/etc/systemd/system/sockets.target.wants/" + label + ".socket")) {
            return false;
        }
    }
    return true;
}

// Returns how many helpers were activated; a helper whose process exists and whose poll() is false
// is left alone.
int VeltdSession::startInstalledHelpers() {
    const std::string root = root_->path();
    const auto labels = helperLabels();
    int started = 0;
    for (std::size_t index = 0; index < labels.size(); ++index) {
        auto& process = index == 0 ? veltd_ : veltproxyd_;
        if (process && !process->poll()) {
            continue;
        }
        const auto& label = labels[index];
        const auto socket = unitSettings(unitPath(root, label, ".socket"));
        const auto service = unitSettings(unitPath(root, label, ".service"));
        if (!socket.count("ListenStream") || !socket.count("FileDescriptorName") ||
            !service.count("ExecStart")) {
            throw std::runtime_error(label + ": no installed socket or service unit in " + root);
        }
        std::string listen = socket.at("ListenStream");
        // A socket path in the unit is relative to the machine, so it is moved under the root; a
        // host:port address is kept as it is.
        if (listen[0] == '/') {
            listen = root + listen;
        }
        std::vector<std::string> program;
        std::istringstream words(service.at("ExecStart"));
        // Splits at whitespace, and only the first word, the program, is moved under the root:
        // "/usr/lib/veltd -x" becomes [root + "/usr/lib/veltd", "-x"].
        for (std::string word; words >> word;) {
            program.push_back(program.empty() ? root + word : word);
        }
        const std::string name = std::filesystem::path(program.front()).filename();
        process = activate(listen, socket.at("FileDescriptorName"), program, name + ".out");
        ++started;
    }
    // Waits for socketPath_, which the constructor set, whatever the veltd unit names as its
    // socket.
    if (!testsupport::waitFor([&] { return std::filesystem::exists(socketPath_); }, 10s)) {
        throw std::runtime_error("veltd's socket did not appear:\n" + diagnostics());
    }
    return started;
}

// The link and the proxy go first, then both daemons stop before stopOpenVPN() ends the detached
// OpenVPN; the root goes last because the other parts write into it.
VeltdSession::~VeltdSession() {
    if (connection_) {
        connection_->invalidate();
        connection_.reset();
    }
    daemon_.reset();
    if (veltproxyd_) {
        veltproxyd_->stop();
    }
    if (veltd_) {
        veltd_->stop();
    }
    stopOpenVPN();
    management_.reset();
    scstored_.reset();
    tunnelDNS_.reset();
    outerDNS_.reset();
    service_.reset();
    server_.reset();
    namespaces_.reset();
    sessionBus_.reset();
    root_.reset();
}

std::vector<std::string> VeltdSession::desktopEnvironment() const {
    const std::string root = root_->path();
    return {"HOME=" + root + "/root", "XDG_CONFIG_HOME=" + root + "/root/.config",
            "XDG_RUNTIME_DIR=" + root + "/run/user/0",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + root + "/run/user/0/bus"};
}

// Does nothing when the root is gone.
void VeltdSession::stopOpenVPN() {
    if (!root_) {
        return;
    }
    // OpenVPN detached ("daemon"): end it through the pid file it wrote, bounded.
    const std::string text = fixture::readFile(root_->path() + "/var/run/velt-openvpn.pid");
    // A missing or empty pid file reads as 0; the check on the next line then skips kill for 0,
    // negative values (process groups) and 1.
    const long pid = std::strtol(text.c_str(), nullptr, 10);
    if (pid <= 1) {
        return;
    }
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    // kill with signal 0 fails once the process is gone; SIGKILL follows only if SIGTERM has not
    // ended it within 5 s.
    const bool gone =
        testsupport::waitFor([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, 5s);
    if (!gone) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        testsupport::waitFor([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, 5s);
    }
}

std::string VeltdSession::anchorCacheFile() const {
    return root_->path() + "/var/lib/Velt/a/" + kNetworkID + ".der";
}

std::string VeltdSession::openVPNLog() const {
    return fixture::readFile(root_->path() + "/var/log/velt.log");
}

// veltd's and velt-scstored's output, every .log file under the root, the management lines and the
// server's log, in that order.
std::string VeltdSession::diagnostics() const {
    std::string out = "--- veltd output ---\n" +
                      fixture::readFile(root_->path() + "/work/veltd.out") +
                      "\n--- velt-scstored output ---\n" +
                      fixture::readFile(root_->path() + "/work/scstored.out");
    // Every log file under the root: OpenVPN's ("velt.log"), veltd's and the plug-in's.
    std::error_code ignored;
    // The error_code forms make an unreadable entry end or skip the walk instead of throwing.
    for (auto it = std::filesystem::recursive_directory_iterator(root_->path(), ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        const auto& path = it->path();
        if (it->is_regular_file(ignored) && path.extension() == ".log") {
            out += "\n--- " + path.string() + " ---\n" + fixture::readFile(path.string());
        }
    }
    if (management_) {
        out += "\n--- management interface ---\n";
        for (const auto& line : management_->lines()) {
            out += line + "\n";
        }
    }
    if (server_) {
        out += "\n--- OpenVPN server ---\n" + server_->log();
    }
    return out;
}

// plat::Error is given a placeholder value first, so the message below has something to read even
// when every attempt fails.
void VeltdSession::connect() {
    plat::Error error("", 0);
    // The activator makes the socket file before it listens: a connection in between is refused.
    testsupport::waitFor(
        [&] {
            // Retried for up to 5 s, because the activator creates the socket file before it
            // accepts connections.
            return (connection_ = plat::rpc::Connection::connect(socketPath_, &error)) != nullptr;
        },
        5s);
    if (!connection_) {
        throw std::runtime_error("cannot connect to veltd: " + error.localizedDescription());
    }
    connection_->schedule(&plat::RunLoop::current());
    // Throws when veltd vends no root object; after that, the three setup calls go out in this
    // order.
    daemon_ = std::make_unique<protocol::VeltDaemonProxy>(connection_, 60s);
    if (!daemon_->isValid()) {
        throw std::runtime_error("veltd vended no root object");
    }
    say("link made; sending setLoggingUid, setAgentBundlePath, setAgentDefaults");
    const std::string bundle = options_.agentBundlePath.value_or(buildBundlePath());
    daemon_->setLoggingUid(::getuid());
    daemon_->setAgentBundlePath(bundle);
    daemon_->setAgentDefaults(defaults_);
}

void VeltdSession::pushParametersAndStart() {
    pushParameters();
    startOpenVPN();
}

// check throws at the first error, so the calls after it are never sent.
void VeltdSession::pushParameters() {
    const std::string bundle = options_.agentBundlePath.value_or(buildBundlePath());
    const std::string managementPath = management_->socketPath();
    const auto check = [](const char* method, const std::optional<plat::Error>& error) {
        if (error) {
            throw std::runtime_error(std::string(method) +
                                     " failed: " + error->localizedDescription());
        }
    };
    say("pushing the connection parameters in the application's order");
    check("setOpenvpnManagementSocket", daemon_->setOpenvpnManagementSocket(managementPath));
    check("setTargetFQDN", daemon_->setTargetFQDN(NetworkNamespaces::kServerAddress, 1194, "udp",
                                                  "AES-256-GCM", "SHA256"));
    check("setVPNPluginPath",
          daemon_->setVPNPluginPath(bundleContents(bundle) + "/MacOS/veltvpn.so",
                                    managementPath + " unix"));
    check("setLogLevel", daemon_->setLogLevel(3));
    // Anchors: the first one goes out for verification right after it joins the anchor array.
    std::vector<std::string> anchors = pemStrings(pki_->caPem());
    check("setAnchorVerification",
          daemon_->setAnchorVerification(plat::Value::Data(pki_->caDer()), kNetworkID));
    check("setAnchors", daemon_->setAnchors(protocol::archiveStrings(anchors)));
    check("setCertificates", daemon_->setCertificates(protocol::archiveStrings(
                                 {fixture::readFile(pki_->clientCertificateFile())})));
    check("setCertPrivateKey", daemon_->setCertPrivateKey(protocol::archiveStrings(
                                   pemStrings(fixture::readFile(pki_->clientKeyFile())))));
    // No extras and no revocation list: the application then sends neither call.
}

void VeltdSession::startOpenVPN() {
    say("startOpenVPN with the VeltAgent callback object");
    if (const auto error = daemon_->startOpenVPN(agent_)) {
        throw std::runtime_error("startOpenVPN failed: " + error->localizedDescription());
    }
}

// Leaves veltd with no client; the lock test relies on this to see veltd's idle exit. Calling it
// with no link open does nothing.
void VeltdSession::disconnect() {
    if (connection_) {
        say("closing the link (last client gone)");
        connection_->invalidate();
        connection_.reset();
        daemon_.reset();
    }
}

}  // namespace e2e
