/*
 * SetupApplier carries the primary network service's settings from the dynamic store into the
 * system. DNS goes to a ResolverBackend, an IPv6 LinkLocal method becomes disable_ipv6 writes, and
 * Proxies go to a global State key and an optional desktop backend. update reads the primary
 * service and interface from State:/Network/Global/IPv4, runs the DNS, IPv6 and proxy steps in
 * that order, and then saves state. The DNS and proxy steps act only when what they want differs
 * from what they last applied. Applied values, original IPv6 settings, seeded keys and the
 * backends' own state go to a JSON file written after every update and read once by the
 * constructor, so a restart can still put things back. systemToolRunner is the ToolRunner that
 * runs commands under timeout.
 */
#include "plat/setup_applier.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "plat/dynamic_store.h"
#include "plat/file_io.h"
#include "plat/interface_name.h"
#include "plat/paths.h"
#include "plat/sc_schema.h"
#include "plat/task.h"
#include "plat/unique_fd.h"

namespace plat {

namespace {

constexpr std::string_view kServicePrefix = "Setup:/Network/Service/";
constexpr std::string_view kGlobalProxiesKey = "State:/Network/Global/Proxies";

std::string serviceKey(const std::string& service, std::string_view entity) {
    return std::string(kServicePrefix) + service + "/" + std::string(entity);
}

// The service id of a "Setup:/Network/Service/<id>/<entity>" key.
std::string serviceOf(const std::string& key) {
    // Example: "Setup:/Network/Service/A1/DNS" gives "A1"; with no slash after the id, npos makes
    // substr take the rest.
    const std::size_t start = kServicePrefix.size();
    return key.substr(start, key.find('/', start) - start);
}

// Gives nullopt for a missing entity, a missing key or a non-string value.
std::optional<std::string> stringAt(const std::optional<Value>& entity, std::string_view key) {
    const Value* value = entity ? entity->find(key) : nullptr;
    return value && value->asString() ? std::optional<std::string>(*value->asString())
                                      : std::nullopt;
}

// Non-string items are skipped without a report.
std::vector<std::string> stringsAt(const std::optional<Value>& entity, std::string_view key) {
    std::vector<std::string> out;
    const Value* value = entity ? entity->find(key) : nullptr;
    if (value && value->asArray()) {
        for (const auto& item : *value->asArray()) {
            if (item.asString()) {
                out.push_back(*item.asString());
            }
        }
    }
    return out;
}

bool isAddress(const std::string& text) {
    unsigned char bytes[16];
    return inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// Allows up to 253 characters of letters, digits, '.', '-' and '_', not starting with '-'. Labels
// are not checked one by one.
bool isDomain(const std::string& text) {
    return !text.empty() && text.size() <= 253 && text.front() != '-' &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                      c == '_';
           });
}

// Reads at most 31 bytes in a single read and trims trailing newlines and spaces, so "0\n" gives
// "0". An unopenable or empty file gives nullopt.
std::optional<std::string> readSetting(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    char buffer[32];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
    if (n <= 0) {
        return std::nullopt;
    }
    std::string text(buffer, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

bool writeSetting(const std::string& path, const std::string& value) {
    // There is no O_CREAT, so only an existing file is written. Success needs both the full write
    // and a successful close.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    const std::string text = value + "\n";
    const bool ok =
        ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return fd.close() && ok;
}

}  // namespace

ResolverBackend::~ResolverBackend() = default;
DesktopProxies::~DesktopProxies() = default;

ToolRunner systemToolRunner(std::chrono::seconds limit) {
    // Example: a limit of 10 s and argv {busctl, call, …} run "/usr/bin/timeout --kill-after=2 10
    // busctl call …". The environment is set only when it is non-empty, and standard input is a
    // pipe only when there is input.
    return [limit](const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& environment,
                   const std::string& input) -> std::optional<ToolRun> {
        std::vector<std::string> arguments{"--kill-after=2", std::to_string(limit.count())};
        arguments.insert(arguments.end(), argv.begin(), argv.end());
        Task task("/usr/bin/timeout", std::move(arguments));
        if (!environment.empty()) {
            task.setEnvironment(environment);
        }
        task.setStandardInput(input.empty() ? Task::Stream::Null : Task::Stream::Pipe);
        task.setStandardOutput(Task::Stream::Pipe);
        task.setStandardError(Task::Stream::Pipe);
        // nullopt means only that the launch failed; a command that ran, or was stopped by
        // timeout, reports its exit status instead.
        if (!task.launch()) {
            return std::nullopt;
        }
        task.communicate(input);
        ToolRun run;
        run.status = task.waitUntilExit();
        run.output = task.standardOutput();
        run.error = task.standardError();
        return run;
    };
}

std::string SetupApplier::defaultStateFile() {
    return Paths::system("/run/velt/applier.json");
}

// Regexes of the store keys that update reads.
std::vector<std::string> SetupApplier::watchedPatterns() {
    return {"^Setup:/Network/Service/", "^State:/Network/Global/IPv4$",
            "^State:/Users/ConsoleUser$"};
}

// The options' resolver is used without a null check, so it must be set. The state file is
// defaulted before loadState, so the constructor reads the same file that saveState writes.
SetupApplier::SetupApplier(DynamicStore& store, Options options)
    : store_(store), options_(std::move(options)) {
    if (options_.stateFile.empty()) {
        options_.stateFile = defaultStateFile();
    }
    loadState();
}

SetupApplier::~SetupApplier() = default;

void SetupApplier::report(bool error, const std::string& text) {
    if (options_.report) {
        options_.report(error, text);
    }
}

// The state file is rewritten on every update, even when nothing changed.
void SetupApplier::update() {
    const auto global = store_.copyValue("State:/Network/Global/IPv4");
    const auto service = stringAt(global, kSCDynamicStorePropNetPrimaryService);
    const auto interface = stringAt(global, kSCDynamicStorePropNetPrimaryInterface);
    updateDNS(service, interface);
    updateIPv6();
    updateProxies(service);
    saveState();
}

// Settings are wanted only with a primary service, a valid interface name and at least one server
// that is an address. if_nametoindex gives 0 for an unknown interface, and the systemd-resolved
// backend then refuses the settings.
void SetupApplier::updateDNS(const std::optional<std::string>& primaryService,
                             const std::optional<std::string>& primaryInterface) {
    std::optional<ResolverSettings> wanted;
    if (primaryService && primaryInterface && plat::isValidInterfaceName(*primaryInterface)) {
        const auto entity = store_.copyValue(serviceKey(*primaryService, kSCEntNetDNS));
        ResolverSettings settings;
        settings.interfaceName = *primaryInterface;
        settings.interfaceIndex = static_cast<int>(if_nametoindex(primaryInterface->c_str()));
        for (const auto& server : stringsAt(entity, kSCPropNetDNSServerAddresses)) {
            if (isAddress(server)) {
                settings.servers.push_back(server);
            } else {
                report(true, "DNS server \"" + server + "\" is not an address; left out");
            }
        }
        // SearchDomains wins; DomainName is used only when no string search domains exist.
        auto domains = stringsAt(entity, "SearchDomains");
        if (domains.empty()) {
            if (auto domain = stringAt(entity, "DomainName")) {
                domains.push_back(*domain);
            }
        }
        for (const auto& domain : domains) {
            if (isDomain(domain)) {
                settings.searchDomains.push_back(domain);
            } else {
                report(true, "search domain \"" + domain + "\" is not a domain name; left out");
            }
        }
        if (!settings.servers.empty()) {
            wanted = std::move(settings);
        }
    }
    // Equal settings, including both being none, need no action.
    if (wanted == appliedDNS_) {
        return;
    }
    if (wanted) {
        if (auto error = options_.resolver->apply(*wanted)) {
            report(true, "cannot apply the DNS servers of " + wanted->interfaceName + " to " +
                             options_.resolver->name() + ": " + *error);
            // appliedDNS_ stays as it was on failure, so the next update tries again.
            return;
        }
        std::string servers;
        for (const auto& server : wanted->servers) {
            servers += (servers.empty() ? "" : " ") + server;
        }
        report(false, "DNS servers " + servers + " applied to " + options_.resolver->name());
    } else {
        if (auto error = options_.resolver->restore()) {
            report(true, "cannot put back " + options_.resolver->name() + ": " + *error);
            return;
        }
        report(false, options_.resolver->name() + " put back");
    }
    appliedDNS_ = wanted;
}

void SetupApplier::updateIPv6() {
    std::map<std::string, std::string> interfaces;  // service → interface
    std::set<std::string> physical;                 // services of Ethernet or Wi-Fi links
    // Only services whose Interface entity names a valid device are mapped; Ethernet or AirPort
    // hardware marks a service as physical.
    for (const auto& key : store_.copyKeyList("^Setup:/Network/Service/[^/]+/Interface$")) {
        const auto entity = store_.copyValue(key);
        const auto device = stringAt(entity, kSCPropNetInterfaceDeviceName);
        if (!device || !plat::isValidInterfaceName(*device)) {
            continue;
        }
        const std::string service = serviceOf(key);
        interfaces[service] = *device;
        const auto hardware = stringAt(entity, kSCPropNetInterfaceHardware);
        if (hardware &&
            (*hardware == kSCValNetInterfaceTypeEthernet || *hardware == kSCEntNetAirPort)) {
            physical.insert(service);
        }
    }
    std::set<std::string> off;
    std::set<std::string> withEntity;
    for (const auto& key : store_.copyKeyList("^Setup:/Network/Service/[^/]+/IPv6$")) {
        const std::string service = serviceOf(key);
        withEntity.insert(service);
        auto seeded = std::find(seededIPv6Keys_.begin(), seededIPv6Keys_.end(), key);
        // An IPv6 entity of a service with no usable interface is removed only if this applier
        // seeded it.
        if (!interfaces.count(service)) {
            if (seeded != seededIPv6Keys_.end() && store_.removeValue(key)) {
                seededIPv6Keys_.erase(seeded);
            }
            continue;
        }
        // A LinkLocal method turns IPv6 off on that service's interface.
        if (stringAt(store_.copyValue(key), kSCPropNetIPv6ConfigMethod) ==
            std::optional<std::string>(kSCValNetIPv6ConfigMethodLinkLocal)) {
            off.insert(interfaces[service]);
        }
    }
    auto settingPath = [&](const std::string& interface) {
        return options_.ipv6ConfFolder + "/" + interface + "/disable_ipv6";
    };
    for (const auto& interface : off) {
        // An interface already held off keeps its first recorded original. An original that is
        // already "1" is not rewritten but is still recorded, so the put-back writes "1".
        if (ipv6Originals_.count(interface)) {
            continue;
        }
        const auto original = readSetting(settingPath(interface));
        if (!original) {
            report(true, "cannot read IPv6 setting of " + interface + ": " + std::strerror(errno));
            continue;
        }
        if (*original != "1" && !writeSetting(settingPath(interface), "1")) {
            report(true, "cannot turn IPv6 off on " + interface + ": " + std::strerror(errno));
            continue;
        }
        ipv6Originals_[interface] = *original;
        report(false, "IPv6 off on " + interface);
    }
    // Interfaces no longer wanted off get their original back. A setting file that no longer
    // exists counts as put back, while a write failure keeps the entry for a later retry.
    for (auto it = ipv6Originals_.begin(); it != ipv6Originals_.end();) {
        if (off.count(it->first)) {
            ++it;
            continue;
        }
        const std::string path = settingPath(it->first);
        if (::access(path.c_str(), F_OK) == 0 && !writeSetting(path, it->second)) {
            report(true, "cannot put back IPv6 on " + it->first + ": " + std::strerror(errno));
            ++it;
            continue;
        }
        report(false, "IPv6 setting of " + it->first + " put back");
        it = ipv6Originals_.erase(it);
    }
    // A physical service with no IPv6 entity and no interface held off is seeded with an Automatic
    // entity, but only when disable_ipv6 reads "0". The key is remembered so it can be removed
    // once its interface is gone.
    for (const auto& service : physical) {
        if (withEntity.count(service) || ipv6Originals_.count(interfaces[service])) {
            continue;
        }
        const std::string key = serviceKey(service, kSCEntNetIPv6);
        if (readSetting(settingPath(interfaces[service])) == std::optional<std::string>("0") &&
            store_.setValue(key, Value(Value::Dict{{std::string(kSCPropNetIPv6ConfigMethod),
                                                    Value("Automatic")}}))) {
            seededIPv6Keys_.push_back(key);
        }
    }
}

void SetupApplier::updateProxies(const std::optional<std::string>& primaryService) {
    std::optional<Value> wanted;
    if (primaryService) {
        wanted = store_.copyValue(serviceKey(*primaryService, kSCEntNetProxies));
        // A value that is not a dict is treated as no proxies at all.
        if (wanted && !wanted->asDict()) {
            report(true, "the proxies of " + *primaryService + " are not a dictionary; ignored");
            wanted.reset();
        }
    }
    const std::string globalKey(kGlobalProxiesKey);
    // The global key is set or removed whenever it differs, even when the desktop step below has
    // nothing to do.
    if (wanted && store_.copyValue(globalKey) != wanted && !store_.setValue(globalKey, *wanted)) {
        report(true, "cannot publish " + globalKey);
    } else if (!wanted && store_.copyValue(globalKey) && !store_.removeValue(globalKey)) {
        report(true, "cannot remove " + globalKey);
    }
    // The desktop backend is called only on a change; a failure leaves appliedProxies_ as it was,
    // so the next update retries.
    if (wanted == appliedProxies_) {
        return;
    }
    if (options_.desktop) {
        const auto error =
            wanted ? options_.desktop->apply(*wanted->asDict()) : options_.desktop->restore();
        if (error) {
            report(true, std::string(wanted ? "cannot apply the desktop proxy settings: "
                                            : "cannot put back the desktop proxy settings: ") +
                             *error);
            return;
        }
        report(false,
               wanted ? "desktop proxy settings applied" : "desktop proxy settings put back");
    }
    // With no desktop backend, the change is simply recorded.
    appliedProxies_ = wanted;
}

void SetupApplier::saveState() {
    Value::Dict state;
    state["resolver"] = options_.resolver->state();
    if (appliedDNS_) {
        Value::Array servers(appliedDNS_->servers.begin(), appliedDNS_->servers.end());
        Value::Array domains(appliedDNS_->searchDomains.begin(), appliedDNS_->searchDomains.end());
        state["dns"] = Value(Value::Dict{{"interface", Value(appliedDNS_->interfaceName)},
                                         {"index", Value(appliedDNS_->interfaceIndex)},
                                         {"servers", Value(std::move(servers))},
                                         {"domains", Value(std::move(domains))}});
    }
    Value::Dict ipv6;
    for (const auto& [interface, original] : ipv6Originals_) {
        ipv6[interface] = Value(original);
    }
    state["ipv6"] = Value(std::move(ipv6));
    state["seeded"] = Value(Value::Array(seededIPv6Keys_.begin(), seededIPv6Keys_.end()));
    if (options_.desktop) {
        state["desktop"] = options_.desktop->state();
    }
    if (appliedProxies_) {
        state["proxies"] = *appliedProxies_;
    }
    // Mode 0600. On a failed write the previous file stays, and a report is made.
    if (!writeFileAtomically(options_.stateFile, toJson(Value(std::move(state))), 0600)) {
        report(true, "cannot write " + options_.stateFile + ": " + std::strerror(errno));
    }
}

void SetupApplier::loadState() {
    const auto text = readFile(options_.stateFile);
    // A missing or unparsable file leaves everything as constructed.
    const auto state = text ? fromJson(*text) : std::nullopt;
    if (!state || !state->asDict()) {
        return;
    }
    if (const Value* resolver = state->find("resolver")) {
        // Passed whatever its type; each backend's loadState checks the fields it reads.
        options_.resolver->loadState(*resolver);
    }
    if (const Value* dns = state->find("dns"); dns && dns->asDict()) {
        ResolverSettings settings;
        const std::optional<Value> entity(*dns);
        settings.interfaceName = stringAt(entity, "interface").value_or("");
        const Value* index = dns->find("index");
        settings.interfaceIndex =
            index && index->intValue() ? static_cast<int>(*index->intValue()) : 0;
        settings.servers = stringsAt(entity, "servers");
        settings.searchDomains = stringsAt(entity, "domains");
        appliedDNS_ = std::move(settings);
    }
    if (const Value* ipv6 = state->find("ipv6"); ipv6 && ipv6->asDict()) {
        for (const auto& [interface, original] : *ipv6->asDict()) {
            // Entries with an invalid interface name are dropped, so they never become part of a
            // setting path.
            if (original.asString() && plat::isValidInterfaceName(interface)) {
                ipv6Originals_[interface] = *original.asString();
            }
        }
    }
    seededIPv6Keys_ = stringsAt(state, "seeded");
    // Desktop state is skipped when no desktop backend is configured.
    if (const Value* desktop = state->find("desktop"); desktop && options_.desktop) {
        options_.desktop->loadState(*desktop);
    }
    if (const Value* proxies = state->find("proxies")) {
        appliedProxies_ = *proxies;
    }
}

}  // namespace plat
