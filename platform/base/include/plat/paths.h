#pragma once
// Every absolute path the system touches goes through here, so tests can run inside a temporary
// tree. The root prefix is VELT_ROOT (default "/"); tests may also set it in-process.
//
// The system's named folders map to Linux ones:
//   user Application Support     -> $XDG_DATA_HOME, else ~/.local/share (not under the root prefix)
//   local Application Support    -> <root>/var/lib
//   local Caches                 -> <root>/var/cache
//   user DiagnosticReports       -> $XDG_STATE_HOME/DiagnosticReports, else
//                                   ~/.local/state/DiagnosticReports
//   local DiagnosticReports      -> <root>/var/crash
//   veltd's temporary folder     -> <root>/run/veltd (root, 0700)
//   PrivilegedHelperTools        -> <root>/usr/local/libexec/velt
//   LaunchDaemons                -> <root>/etc/systemd/system
//   the user's desktop           -> the XDG desktop folder ($XDG_DESKTOP_DIR, else ~/Desktop)
// Paths that are valid on Linux as they stand ("/var/run/...", "/var/log/...", "/etc/pf.conf") are
// only prefixed.

#include <optional>
#include <string>
#include <string_view>

namespace plat {

class Paths {
  public:
    // The root prefix without a trailing slash ("" for "/").
    static std::string root();
    // In-process override of VELT_ROOT (tests); nullopt returns to the environment.
    static void setRoot(std::optional<std::string> root);

    // "<root><absolutePath>"; `absolutePath` must begin with "/".
    static std::string system(std::string_view absolutePath);

    // Maps an absolute path in the system's own folder names to its Linux location behind the root
    // prefix:
    // "/Library/Application Support/..." -> <root>/var/lib/..., "/Library/Caches/..." ->
    // <root>/var/cache/..., "/Library/PrivilegedHelperTools/..." and "/Library/LaunchDaemons/..."
    // as above; any other absolute path is just prefixed.
    static std::string map(std::string_view macPath);

    static std::string userApplicationSupport();
    static std::string localApplicationSupport();
    static std::string localCaches();
    static std::string userDiagnosticReports();
    static std::string localDiagnosticReports();
    static std::string daemonTemporary();
    static std::string privilegedHelperTools();
    static std::string launchDaemons();
    static std::string desktop();
    static std::string home();

    // Creates the folders of `path` that are missing (mode 0755), like mkdir -p. False on failure.
    static bool createDirectories(const std::string& path);
    // Like createDirectories, then makes `path` itself 0700; false unless it is a directory owned
    // by this process's effective user (a folder someone else made is never taken for ours).
    static bool createPrivateDirectory(const std::string& path);
};

}  // namespace plat
