#pragma once
// The HTTP library (libcurl), loaded when the process first needs it rather than at start-up, so
// that programs that never make a request do not map it and its dependency chain.
//
// curlLibrary() loads "libcurl.so.4" and resolves every function this module calls, once per
// process and thread-safely; later calls return the same answer. The library stays loaded for the
// life of the process (the engine's worker and static destructors use it until exit). Nothing in
// this module may call a curl function except through the table: the module does not link libcurl;
// the headers give it types and constants only.

#include <curl/curl.h>

#include <string>

namespace plat::http::detail {

struct CurlLibrary {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_free) free;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_url) url;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_share_init) share_init;
    decltype(&::curl_share_setopt) share_setopt;
};

// The soname loaded, for messages.
inline constexpr const char* kCurlLibraryName = "libcurl.so.4";

// The resolved table, or nullptr when the library or one of its functions cannot be loaded; then
// curlLoadError() says why. Never unloads.
const CurlLibrary* curlLibrary();
const std::string& curlLoadError();

}  // namespace plat::http::detail
