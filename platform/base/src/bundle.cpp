/*
 * Keeps the process's registered bundle identities and finds the bundle's folders on disk. setMain
 * appends an identity under a mutex, and main returns the newest one. Folder paths come from an
 * environment override, or else from where the running executable sits below the Contents marker.
 * The MacOS and Resources paths are built from that result and are nullopt when it is.
 */
#include "plat/bundle.h"

#include <unistd.h>

#include <cstdlib>
#include <list>
#include <mutex>

#ifndef QUILLON_PROJECT_VERSION
#define QUILLON_PROJECT_VERSION "0"
#endif

namespace plat {

namespace {

std::mutex& bundleMutex() {
    static std::mutex m;
    return m;
}

// Every identity ever registered stays alive, so a reference handed out by main() stays valid
// after a later setMain(); programs register once, tests a few times.
std::list<BundleInfo>& identities() {
    // Seeded with one default identity, so main() never reads an empty list; a list keeps earlier
    // elements in place as more are appended.
    static std::list<BundleInfo> list{
        BundleInfo{"", QUILLON_PROJECT_VERSION, QUILLON_PROJECT_VERSION, ""}};
    return list;
}

constexpr std::string_view kContentsMarker = "/Quillon.app/Contents";

}  // namespace

const BundleInfo& Bundle::main() {
    std::lock_guard lock(bundleMutex());
    return identities().back();
}

void Bundle::setMain(BundleInfo info) {
    std::lock_guard lock(bundleMutex());
    identities().push_back(std::move(info));
}

std::string Bundle::executablePath() {
    std::string buffer(256, '\0');
    while (true) {
        // readlink neither terminates nor flags truncation, so a result that fills the buffer may
        // be cut off and the buffer doubles. E.g. a 300-byte path fills 256, then fits 512 and is
        // trimmed to 300.
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            return {};
        }
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> Bundle::contentsPath() {
    if (const char* env = std::getenv("VELT_BUNDLE_ROOT"); env != nullptr && env[0] != '\0') {
        std::string root(env);
        // Trailing slashes go but a lone "/" stays; e.g. "/opt/b//" becomes "/opt/b".
        while (root.size() > 1 && root.back() == '/') {
            root.pop_back();
        }
        return root;
    }
    const std::string exe = executablePath();
    // The executable sits in a sub-folder of Contents (MacOS, Library/LaunchServices, ...).
    const std::size_t at = exe.rfind(std::string(kContentsMarker) + "/");
    // rfind takes the last occurrence, and the required '/' after the marker matches only a whole
    // path component.
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return exe.substr(0, at + kContentsMarker.size());
}

std::optional<std::string> Bundle::auxiliaryExecutablesPath() {
    auto contents = contentsPath();
    if (!contents) {
        return std::nullopt;
    }
    return *contents + "/MacOS";
}

std::optional<std::string> Bundle::resourcesPath() {
    auto contents = contentsPath();
    if (!contents) {
        return std::nullopt;
    }
    return *contents + "/Resources";
}

}  // namespace plat
