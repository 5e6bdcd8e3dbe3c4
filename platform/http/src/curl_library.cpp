#include "curl_library.h"

#include <dlfcn.h>

namespace plat::http::detail {

namespace {

struct Loaded {
    CurlLibrary table{};
    bool ok = false;
    std::string error;
};

// Resolves `name` into `slot`; false (with the reason in `error`) when it is missing.
template <typename Function>
bool resolve(void* handle, const char* name, Function& slot, std::string& error) {
    ::dlerror();
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr) {
        const char* reason = ::dlerror();
        error = std::string(kCurlLibraryName) + ": missing " + name +
                (reason != nullptr ? std::string(" (") + reason + ")" : std::string());
        return false;
    }
    slot = reinterpret_cast<Function>(symbol);
    return true;
}

Loaded load() {
    Loaded loaded;
    // RTLD_LOCAL: nothing else in the process should bind to curl's symbols by accident.
    void* handle = ::dlopen(kCurlLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        loaded.error = reason != nullptr ? reason : kCurlLibraryName;
        return loaded;
    }
    CurlLibrary& t = loaded.table;
    std::string& e = loaded.error;
    const bool ok = resolve(handle, "curl_global_init", t.global_init, e) &&
                    resolve(handle, "curl_free", t.free, e) &&
                    resolve(handle, "curl_easy_init", t.easy_init, e) &&
                    resolve(handle, "curl_easy_setopt", t.easy_setopt, e) &&
                    resolve(handle, "curl_easy_getinfo", t.easy_getinfo, e) &&
                    resolve(handle, "curl_easy_cleanup", t.easy_cleanup, e) &&
                    resolve(handle, "curl_easy_strerror", t.easy_strerror, e) &&
                    resolve(handle, "curl_slist_append", t.slist_append, e) &&
                    resolve(handle, "curl_slist_free_all", t.slist_free_all, e) &&
                    resolve(handle, "curl_multi_init", t.multi_init, e) &&
                    resolve(handle, "curl_multi_add_handle", t.multi_add_handle, e) &&
                    resolve(handle, "curl_multi_remove_handle", t.multi_remove_handle, e) &&
                    resolve(handle, "curl_multi_perform", t.multi_perform, e) &&
                    resolve(handle, "curl_multi_info_read", t.multi_info_read, e) &&
                    resolve(handle, "curl_multi_poll", t.multi_poll, e) &&
                    resolve(handle, "curl_multi_cleanup", t.multi_cleanup, e) &&
                    resolve(handle, "curl_url", t.url, e) &&
                    resolve(handle, "curl_url_set", t.url_set, e) &&
                    resolve(handle, "curl_url_get", t.url_get, e) &&
                    resolve(handle, "curl_url_cleanup", t.url_cleanup, e) &&
                    resolve(handle, "curl_share_init", t.share_init, e) &&
                    resolve(handle, "curl_share_setopt", t.share_setopt, e);
    if (!ok) {
        // A library without every function is not used at all.
        ::dlclose(handle);
        return loaded;
    }
    loaded.ok = true;
    return loaded;
}

// A function-local static: initialised once, thread-safely, on first use. Intentionally leaked so
// that the table outlives every static destructor that may still call through it.
const Loaded& loaded() {
    static const Loaded* const instance = new Loaded(load());
    return *instance;
}

}  // namespace

const CurlLibrary* curlLibrary() {
    const Loaded& l = loaded();
    return l.ok ? &l.table : nullptr;
}

const std::string& curlLoadError() {
    return loaded().error;
}

}  // namespace plat::http::detail
