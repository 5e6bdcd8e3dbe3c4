// The OpenVPN plug-in's entry points. Everything else lives in OpenVPNPlugin; these functions
// only turn OpenVPN's C lists into strings and keep C++ exceptions from crossing into OpenVPN.
//
// OpenVPN calls them from its main thread, one at a time.

#include <openvpn/openvpn-plugin.h>

#include <exception>
#include <memory>

#include "veltvpn/OpenVPNPlugin.h"

namespace {

velt::OpenVPNPlugin::Strings strings(const char* list[]) {
    velt::OpenVPNPlugin::Strings out;
    // OpenVPN terminates its lists with a null entry; the bound guards against a broken list.
    for (std::size_t i = 0; list && list[i] && i < 100000; ++i)
        out.emplace_back(list[i]);
    return out;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) openvpn_plugin_handle_t openvpn_plugin_open_v2(
    unsigned int* type_mask, const char* argv[], const char* envp[],
    struct openvpn_plugin_string_list** /*return_list*/) {
    try {
        *type_mask = velt::OpenVPNPlugin::kTypeMask;
        // OpenVPN owns the handle until it hands it back to openvpn_plugin_close_v1.
        return std::make_unique<velt::OpenVPNPlugin>(strings(argv), strings(envp)).release();
    } catch (const std::exception&) {
        return nullptr;
    }
}

__attribute__((visibility("default"))) int openvpn_plugin_func_v2(
    openvpn_plugin_handle_t handle, const int type, const char* argv[], const char* envp[],
    void* /*per_client_context*/, struct openvpn_plugin_string_list** /*return_list*/) {
    try {
        return static_cast<velt::OpenVPNPlugin*>(handle)->handleEvent(type, strings(argv),
                                                                      strings(envp));
    } catch (const std::exception&) {
        return OPENVPN_PLUGIN_FUNC_ERROR;
    }
}

__attribute__((visibility("default"))) void openvpn_plugin_close_v1(
    openvpn_plugin_handle_t handle) {
    std::unique_ptr<velt::OpenVPNPlugin> plugin(static_cast<velt::OpenVPNPlugin*>(handle));
}

}  // extern "C"
