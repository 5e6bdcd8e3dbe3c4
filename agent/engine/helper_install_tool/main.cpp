// velt-helper-install: installs the application's helper daemons as root.
//
//   velt-helper-install --authorize          exits 0 when it runs as root (the authorization check)
//   velt-helper-install --install <label>    installs or updates the helper and what it needs
//   velt-helper-install --uninstall <label>  disables and removes the helper's units and program
//
// It knows only the two helpers' labels and takes no path from its caller: it installs from the
// bundle it was started from, found through its own executable (never the environment's bundle
// setting), and checks every file it copies against the maker's signature. Written paths go to
// standard output, one per line; a failure is one line on standard error and the exit status is
// the error's code (engine/HelperInstaller.h).

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/HelperInstaller.h"
#include "engine/HelperManifest.h"
#include "plat/bundle.h"
#include "velt/Theme.h"

namespace {

constexpr const char* kSelfInBundle = "/MacOS/velt-helper-install";

int fail(int code, const std::string& text) {
    std::fprintf(stderr, "velt-helper-install: %s\n", text.c_str());
    return code;
}

// "<...>/Contents" of the bundle this program runs from; empty when it is not in one.
std::string ownBundleContents() {
    char resolved[PATH_MAX];
    if (::realpath("/proc/self/exe", resolved) == nullptr) {
        return {};
    }
    const std::string self = resolved;
    const std::string suffix = std::string("/Contents") + kSelfInBundle;
    if (self.size() <= suffix.size() ||
        self.compare(self.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return {};
    }
    return self.substr(0, self.size() - std::string(kSelfInBundle).size());
}

}  // namespace

int main(int argc, char** argv) {
    plat::Bundle::setMain({"com.orvale.velt.helper-install", "1.0.0", "1", "velt-helper-install"});
    ::umask(022);
    const std::string command = argc >= 2 ? argv[1] : "";
    const bool withLabel = command == "--install" || command == "--uninstall";
    if (!((command == "--authorize" && argc == 2) || (withLabel && argc == 3))) {
        return fail(velt::kHelperInstallUsage,
                    "usage: velt-helper-install --authorize | --install <label> | "
                    "--uninstall <label>");
    }
    if (::geteuid() != 0) {
        return fail(velt::kHelperInstallNotRoot, "must run as root");
    }
    if (command == "--authorize") {
        return 0;
    }
    const std::string label = argv[2];
    if (!velt::isKnownHelperLabel(label)) {
        return fail(velt::kHelperInstallUnknownLabel, "unknown helper: " + label);
    }
    const std::string contents = ownBundleContents();
    if (contents.empty()) {
        return fail(velt::kHelperInstallBadBundle, "not started from an application bundle");
    }

    velt::SystemctlManager systemManager;
    velt::HelperInstaller installer(contents, systemManager, velt::Theme::certificateHash());
    const auto error =
        command == "--uninstall" ? installer.uninstall(label) : installer.install(label);
    for (const auto& path : installer.written()) {
        std::printf("installed %s\n", path.c_str());
    }
    std::fflush(stdout);
    if (error) {
        return fail(static_cast<int>(error->code()), error->localizedDescription());
    }
    return 0;
}
