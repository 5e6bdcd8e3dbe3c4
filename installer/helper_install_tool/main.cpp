// velt-helper-install: installs the application's helper daemons as root.
//
//   velt-helper-install --reinstall <label>...  removes each helper and installs it again, in
//                                               order, ending at the first failure: the
//                                               application's one authorized run per check
//   velt-helper-install --install <label>       installs or updates the helper and what it needs
//   velt-helper-install --uninstall <label>     disables and removes the helper's units and program
//
// It knows only the two helpers' labels and takes no path from its caller: it installs from the
// bundle it was started from, found through its own executable (never the environment's bundle
// setting), and checks every file it copies against the maker's signature. Written paths go to
// standard output, one per line; a failure is one line on standard error and the exit status is
// the error's code (velt/HelperManifest.h).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "installer/HelperInstaller.h"
#include "plat/bundle.h"
#include "velt/HelperManifest.h"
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
    const std::vector<std::string> labels(argv + std::min(argc, 2), argv + argc);
    const bool oneLabel =
        (command == "--install" || command == "--uninstall") && labels.size() == 1;
    // Each known label at most once.
    const bool someLabels = command == "--reinstall" && !labels.empty() &&
                            labels.size() <= velt::knownHelperLabels().size();
    if (!oneLabel && !someLabels) {
        return fail(velt::kHelperInstallUsage,
                    "usage: velt-helper-install --reinstall <label>... | --install <label> | "
                    "--uninstall <label>");
    }
    if (::geteuid() != 0) {
        return fail(velt::kHelperInstallNotRoot, "must run as root");
    }
    for (auto label = labels.begin(); label != labels.end(); ++label) {
        if (!velt::isKnownHelperLabel(*label)) {
            return fail(velt::kHelperInstallUnknownLabel, "unknown helper: " + *label);
        }
        if (std::find(labels.begin(), label, *label) != label) {
            return fail(velt::kHelperInstallUsage, "helper named twice: " + *label);
        }
    }
    const std::string contents = ownBundleContents();
    if (contents.empty()) {
        return fail(velt::kHelperInstallBadBundle, "not started from an application bundle");
    }

    velt::SystemctlManager systemManager;
    velt::HelperInstaller installer(contents, systemManager, velt::Theme::certificateHash());
    const auto error = command == "--reinstall"   ? installer.reinstall(labels)
                       : command == "--uninstall" ? installer.uninstall(labels[0])
                                                  : installer.install(labels[0]);
    for (const auto& path : installer.written()) {
        std::printf("installed %s\n", path.c_str());
    }
    std::fflush(stdout);
    if (error) {
        return fail(static_cast<int>(error->code()), error->localizedDescription());
    }
    return 0;
}
