// Loads veltvpn.so the way OpenVPN does and drives it from standard input, for the plug-in's
// loading test. Built without sanitizers, like OpenVPN, so the unsanitized module can load.
//
// Usage: veltvpn_plugin_driver <module> <argv file> <envp file>
// Each file holds one string per line. After opening the module it prints "open <type mask>",
// then for each input line "up", "down", "tls" or "event <n>" calls the event and prints
// "<command> <result>"; "close" (or the end of input) closes the module and exits.

#include <dlfcn.h>
#include <openvpn/openvpn-plugin.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

using OpenFn = openvpn_plugin_handle_t (*)(unsigned int*, const char*[], const char*[],
                                           openvpn_plugin_string_list**);
using FuncFn = int (*)(openvpn_plugin_handle_t, const int, const char*[], const char*[], void*,
                       openvpn_plugin_string_list**);
using CloseFn = void (*)(openvpn_plugin_handle_t);

std::vector<std::string> readLines(const char* path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<const char*> cList(const std::vector<std::string>& strings) {
    std::vector<const char*> list;
    for (const auto& s : strings)
        list.push_back(s.c_str());
    list.push_back(nullptr);
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: veltvpn_plugin_driver <module> <argv file> <envp file>\n";
        return 2;
    }
    void* module = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::cerr << "dlopen: " << ::dlerror() << "\n";
        return 1;
    }
    auto open = reinterpret_cast<OpenFn>(::dlsym(module, "openvpn_plugin_open_v2"));
    auto func = reinterpret_cast<FuncFn>(::dlsym(module, "openvpn_plugin_func_v2"));
    auto close = reinterpret_cast<CloseFn>(::dlsym(module, "openvpn_plugin_close_v1"));
    if (!open || !func || !close) {
        std::cerr << "missing entry point\n";
        return 1;
    }
    const auto arguments = readLines(argv[2]);
    const auto environment = readLines(argv[3]);
    auto argList = cList(arguments);
    auto envList = cList(environment);

    unsigned int mask = 0;
    openvpn_plugin_handle_t handle = open(&mask, argList.data(), envList.data(), nullptr);
    if (!handle) {
        std::cerr << "open failed\n";
        return 1;
    }
    std::cout << "open " << mask << std::endl;
    for (std::string command; std::getline(std::cin, command) && command != "close";) {
        int type = -1;
        if (command == "up")
            type = OPENVPN_PLUGIN_UP;
        else if (command == "down")
            type = OPENVPN_PLUGIN_DOWN;
        else if (command == "tls")
            type = OPENVPN_PLUGIN_TLS_VERIFY;
        else if (command.rfind("event ", 0) == 0)
            type = std::stoi(command.substr(6));
        const int result = func(handle, type, argList.data(), envList.data(), nullptr, nullptr);
        std::cout << command << " " << result << std::endl;
    }
    close(handle);
    std::cout << "closed" << std::endl;
    ::dlclose(module);
    return 0;
}
