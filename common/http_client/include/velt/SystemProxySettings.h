#pragma once
// The system proxy settings: the global proxy state in the configuration store
// ("State:/Network/Global/Proxies", which the state daemon copies from the primary service's
// Proxies entity; veltd's lock points it at the local proxy), and the proxy it gives a URL.
//
// Threading: one object per thread (current()); it reads the store only when the key changed
// since the last read (a watch on the store's folder), so asking per request costs a
// non-blocking read of the watch (or, while the store's folder is missing, a look for it).

#include <memory>
#include <optional>
#include <string>

#include "plat/url.h"
#include "plat/value.h"

namespace velt {

// What libcurl is given for one URL.
struct ProxyChoice {
    // "http://<host>:<port>" (the proxy speaks HTTP; https goes through CONNECT).
    std::string proxy;
    // The "ExceptionsList" entries, comma-separated, as hosts that bypass the proxy.
    std::string noProxy;
};

// The proxy that `settings` give for `url`: HTTPEnable/HTTPProxy/HTTPPort (port 80 when absent)
// for http, HTTPSEnable/HTTPSProxy/HTTPSPort (port 443 when absent) for https; nullopt when that
// proxy is not enabled, or its host or port is not usable.
std::optional<ProxyChoice> proxyForURL(const plat::Value::Dict& settings,
                                       const plat::http::Url& url);

class SystemProxySettings {
  public:
    // The calling thread's reader of the default store (<root>/run/velt/scstore, the root
    // prefix as Paths gives it at each call).
    static SystemProxySettings& current();

    // The settings now; nullopt when the store or the key does not exist.
    std::optional<plat::Value::Dict> copy();

    ~SystemProxySettings();

  private:
    struct Reader;
    SystemProxySettings();
    std::unique_ptr<Reader> reader_;
};

}  // namespace velt
