#include "velt/SystemProxySettings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "plat/dynamic_store.h"
#include "plat/sc_schema.h"

namespace velt {

namespace {

constexpr const char* kGlobalProxiesKey = "State:/Network/Global/Proxies";

std::optional<std::int64_t> integer(const plat::Value::Dict& d, std::string_view key) {
    auto it = d.find(std::string(key));
    return it == d.end() ? std::nullopt : it->second.intValue();
}

std::optional<std::string> text(const plat::Value::Dict& d, std::string_view key) {
    auto it = d.find(std::string(key));
    // A key holding a non-string value counts as absent.
    if (it == d.end() || !it->second.asString()) {
        return std::nullopt;
    }
    return *it->second.asString();
}

// A host name or address literal, nothing that could change the proxy URL's meaning.
bool usableHost(const std::string& host) {
    // ':' is allowed for IPv6 literals, which proxyForURL then brackets.
    return !host.empty() && host.size() <= 253 &&
           std::all_of(host.begin(), host.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':';
           });
}

std::string noProxyList(const plat::Value::Dict& settings) {
    auto it = settings.find(std::string(plat::kSCPropNetProxiesExceptionsList));
    if (it == settings.end() || !it->second.asArray()) {
        return {};
    }
    std::string list;
    for (const auto& entry : *it->second.asArray()) {
        const auto* value = entry.asString();
        if (value == nullptr) {
            continue;
        }
        std::string host = *value;
        // "*.example.com": libcurl matches ".example.com" as a suffix.
        if (host.rfind("*.", 0) == 0) {
            host.erase(0, 1);
        }
        if (host.empty() || !std::all_of(host.begin(), host.end(), [](unsigned char c) {
                return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '/';
            })) {
            continue;
        }
        if (!list.empty()) {
            list += ',';
        }
        list += host;
    }
    return list;
}

}  // namespace

std::optional<ProxyChoice> proxyForURL(const plat::Value::Dict& settings,
                                       const plat::http::Url& url) {
    const bool https = url.scheme() == "https";
    if (!https && url.scheme() != "http") {
        return std::nullopt;
    }
    const auto enable = integer(
        settings, https ? plat::kSCPropNetProxiesHTTPSEnable : plat::kSCPropNetProxiesHTTPEnable);
    auto host = text(settings,
                     https ? plat::kSCPropNetProxiesHTTPSProxy : plat::kSCPropNetProxiesHTTPProxy);
    const auto port = integer(settings, https ? plat::kSCPropNetProxiesHTTPSPort
                                              : plat::kSCPropNetProxiesHTTPPort)
                          .value_or(https ? 443 : 80);
    // A missing enable flag counts as off.
    if (enable.value_or(0) == 0 || !host || !usableHost(*host) || port <= 0 || port > 65535) {
        return std::nullopt;
    }
    if (host->find(':') != std::string::npos) {
        *host = "[" + *host + "]";
    }
    return ProxyChoice{"http://" + *host + ":" + std::to_string(port), noProxyList(settings)};
}

// Holds the directory the store was opened on, the store itself and the dictionary last read, all
// kept only while the watch works.
struct SystemProxySettings::Reader {
    std::string directory;
    std::unique_ptr<plat::DynamicStore> store;
    std::optional<plat::Value::Dict> settings;
};

SystemProxySettings::SystemProxySettings() : reader_(std::make_unique<Reader>()) {}
SystemProxySettings::~SystemProxySettings() = default;

SystemProxySettings& SystemProxySettings::current() {
    // thread_local gives each thread its own store and cache, so the Reader is never shared
    // between threads.
    thread_local SystemProxySettings settings;
    return settings;
}

std::optional<plat::Value::Dict> SystemProxySettings::copy() {
    Reader& r = *reader_;
    const std::string directory = plat::DynamicStore::defaultDirectory();
    // A different default directory drops the cached store and opens a new one below.
    if (r.store && r.directory == directory) {
        // Re-read only when the watch saw the key change.
        if (!r.store->copyNotifiedKeys().empty()) {
            auto value = r.store->copyValue(kGlobalProxiesKey);
            // A value that is missing or not a dictionary leaves no settings.
            r.settings = value && value->asDict() ? std::optional(*value->asDict()) : std::nullopt;
        }
        return r.settings;
    }
    r.store.reset();
    r.settings.reset();
    // Never make the store's folder: a machine without the state daemon has no proxies (until
    // the folder appears: looked for at every call, one stat).
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::nullopt;
    }
    auto store = std::make_unique<plat::DynamicStore>("SystemProxySettings", nullptr,
                                                      plat::DynamicStoreOptions{directory, {}});
    const bool watching = store->setNotificationKeys({kGlobalProxiesKey}, {});
    auto value = store->copyValue(kGlobalProxiesKey);
    auto settings = value && value->asDict() ? std::optional(*value->asDict()) : std::nullopt;
    // When the watch could not be set, the value is still returned but not cached, so the next
    // call opens the store and reads again.
    if (watching) {
        r.directory = directory;
        r.store = std::move(store);
        r.settings = settings;
    }
    return settings;
}

}  // namespace velt
