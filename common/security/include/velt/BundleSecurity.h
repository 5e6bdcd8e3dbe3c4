#pragma once
// Checks of the system's own installation: code signatures of the files it runs, and ownership and
// modes of file trees.
//
// Every check logs as the system's daemon expects (see each operation) and answers false on any
// failure. The signature operations are thread-safe; they use the process-wide loggers and system
// log unless an Environment says otherwise.
//
// Check then use: a task or a verified file made here holds the sealed copy of the bytes that were
// checked; launching the task or loading the file's descriptor runs exactly those bytes, so a file
// replaced after the check is never the one run.

#include <sys/types.h>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/code_signature.h"
#include "plat/task.h"

namespace velt {

class Logger;

// A process object for a verified executable: not launched yet; its launch path is the path that
// was checked, and launching it executes the verified copy. Owns that copy.
class VerifiedTask {
  public:
    VerifiedTask(std::unique_ptr<plat::StaticCode> code, std::vector<std::string> arguments);
    plat::Task& task() { return *task_; }
    plat::Task* operator->() { return task_.get(); }
    const plat::StaticCode& code() const { return *code_; }

  private:
    std::unique_ptr<plat::StaticCode> code_;  // outlives the task: the task executes its descriptor
    std::unique_ptr<plat::Task> task_;
};

class BundleSecurity {
  public:
    // Where the checks get the pinned maker hash, the trusted vendor roots and their logger.
    struct Environment {
        std::string certificateHash;  // Theme::certificateHash()
        plat::TrustSettings trust;    // plat::TrustSettings::standard()
        Logger* logger = nullptr;     // Logger::veltD()
        // When set, the maker-signed checks reuse an earlier verification of an unchanged file
        // and signature (plat::VerifiedCodeCache) and remember each one that passes. Shared by
        // the copies of an environment that one program makes; none in standard().
        std::shared_ptr<plat::VerifiedCodeCache> verifiedCodes;
        // What checks a file against its signature: the verifier program at
        // plat::VerifierTool::standardPath() in standard() (and when null), so that no program
        // of the system loads the crypto library to check code.
        std::shared_ptr<const plat::CodeVerifier> verifier;
        static Environment standard();
    };

    // The maker's requirement for the identifier: "identifier \"<id>\" and cert leaf =
    // H\"<certificateHash>\"".
    static std::string requirementForVeltFile(const std::string& identifier,
                                              const Environment& env = Environment::standard());
    // The platform vendor's requirement for the identifier: "identifier \"<id>\" and anchor apple".
    static std::string requirementForVendorFile(const std::string& identifier);
    // True when the file satisfies requirementForVeltFile(identifier).
    // Logs at error level on the logger: "Verifying: <path> :: <id>", "Requirement: <text>",
    // "Requirement created", and "Requirement valid" on success. When the environment's cache
    // holds a verification of the unchanged file and signature, that one is reused and only a
    // debug line saying so is logged. The same holds for verifiedVeltFile and taskWithVeltTool.
    static bool verifyVeltFile(const std::string& path, const std::string& identifier,
                               const Environment& env = Environment::standard());
    // True when the file satisfies "identifier \"<id>\" and anchor apple". Failures are written to
    // the system log at error priority (not to a logger).
    static bool validateSignatureOnAppleExecutable(
        const std::string& path, const std::string& withIdentfier,
        const Environment& env = Environment::standard());

    // The file checked as by verifyVeltFile, opened: its verified descriptor is what a loader must
    // load. nullptr when the check fails.
    static std::unique_ptr<plat::StaticCode> verifiedVeltFile(
        const std::string& path, const std::string& identifier,
        const Environment& env = Environment::standard());

    // An unlaunched task for the tool when the check passes, else nullptr. The arguments are given
    // here because a plat::Task takes them at construction.
    static std::unique_ptr<VerifiedTask> taskWithVeltTool(
        const std::string& path, const std::string& identifier,
        std::vector<std::string> arguments = {}, const Environment& env = Environment::standard());
    static std::unique_ptr<VerifiedTask> taskWithSystemTool(
        const std::string& path, const std::string& identifier,
        std::vector<std::string> arguments = {}, const Environment& env = Environment::standard());

    // Sets owner, group and (current permission bits & ~umask) on `path` and on every item below
    // it. Nothing happens when the path does not exist. Symbolic links below the path are not
    // followed: the link itself gets the owner and group, its target is left alone.
    static void setDeepPath(const std::string& path, uid_t owner, gid_t group, std::uint16_t umask);
    // Changes owner and group, then mode, of the one path; results ignored.
    static void setSinglePath(const std::string& path, uid_t owner, gid_t group,
                              std::uint16_t mode);
};

}  // namespace velt
