/*
 * Verifies code signatures before handing out code objects or tasks, and changes the owner and
 * mode of files and directory trees. Two kinds of file are checked. The program's own files must
 * carry the given identifier and a leaf certificate whose hash comes from the Environment. They
 * can reuse an earlier result from the environment's cache and log through its logger. Vendor
 * files must carry the identifier and chain to the requirement language's built-in vendor anchor,
 * and their failures go to the system log. A task is built only from code that passed its check.
 */
#include "velt/BundleSecurity.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "plat/bundle.h"
#include "plat/system_log.h"
#include "plat/unique_fd.h"
#include "velt/Logger.h"
#include "velt/Theme.h"

namespace velt {

namespace {

// What a printf of a missing C string shows; the vendor check's messages carry it in place of a
// requirement that was never made.
constexpr const char* kNoText = "(null)";

// The vendor check writes straight to the system log at error priority, under the program's name.
void systemLogError(const std::string& message) {
    // The sender is the main bundle's identifier, or the process's short name when the bundle has
    // none.
    std::string sender = plat::Bundle::main().identifier;
    if (sender.empty())
        sender = program_invocation_short_name;
    plat::SystemLog::Handle(sender, "").log(plat::LogType::Error, message);
}

// A verifier supplied by the environment is shared; without one, a new tool at the standard path
// is made on every call.
std::shared_ptr<const plat::CodeVerifier> verifierOf(const BundleSecurity::Environment& env) {
    if (env.verifier)
        return env.verifier;
    return std::make_shared<plat::VerifierTool>(plat::VerifierTool::standardPath());
}

std::unique_ptr<plat::StaticCode> checkVeltFile(const std::string& path,
                                                const std::string& identifier,
                                                const BundleSecurity::Environment& env) {
    // Messages go to the environment's logger when one is given, else to the shared debug logger.
    Logger& log = env.logger ? *env.logger : Logger::veltD();
    std::string text = BundleSecurity::requirementForVeltFile(identifier, env);
    // With a cache, a path already verified against this exact requirement text returns the
    // earlier code object. That skips creation, requirement parsing and the validity check. The
    // cache gains an entry only after a full check passes below.
    if (env.verifiedCodes) {
        if (auto reused = env.verifiedCodes->lookup(path, text)) {
            log.debug(
                "Earlier verification of {} :: {} still holds (file and signature "
                "unchanged)",
                path, identifier);
            return reused;
        }
    }
    log.error("Verifying: {} :: {}", path, identifier);
    // Each failing step returns null with no message of its own, so callers see only the null.
    auto code = plat::StaticCode::create(path);
    if (!code)
        return nullptr;
    log.error("Requirement: {}", text);
    auto requirement = plat::CodeRequirement::create(text);
    if (!requirement)
        return nullptr;
    log.error("Requirement created");
    // Validity is judged with the environment's verifier and trust settings, and any status other
    // than Ok fails.
    if (code->checkValidity(*requirement, *verifierOf(env), env.trust) != plat::CodeSignStatus::Ok)
        return nullptr;
    log.error("Requirement valid");
    if (env.verifiedCodes)
        env.verifiedCodes->remember(*code, *requirement);
    return code;
}

// Unlike the own-file check, there is no cache and no logger here. Each failing step writes the
// status it ended with, as a long, to the system log.
std::unique_ptr<plat::StaticCode> checkVendorFile(const std::string& path,
                                                  const std::string& identifier,
                                                  const BundleSecurity::Environment& env) {
    plat::CodeSignStatus status = plat::CodeSignStatus::Ok;
    auto code = plat::StaticCode::create(path, &status);
    if (!code) {
        // When the code object cannot be made, the later steps' messages are written too. They
        // carry kNoText and the creation status.
        long s = static_cast<long>(status);
        systemLogError(fmt::format("Failed to create static code object at {} ({})", path, s));
        systemLogError(fmt::format("Could not create requirement {} ({})", kNoText, s));
        systemLogError(
            fmt::format("Cound not validate static code object {} [{}] ({})", path, kNoText, s));
        return nullptr;
    }
    std::string text = BundleSecurity::requirementForVendorFile(identifier);
    auto requirement = plat::CodeRequirement::create(text);
    if (!requirement) {
        // Requirement creation yields no status here, so the messages carry the RequirementInvalid
        // code.
        long s = static_cast<long>(plat::CodeSignStatus::RequirementInvalid);
        systemLogError(fmt::format("Could not create requirement {} ({})", text, s));
        systemLogError(
            fmt::format("Cound not validate static code object {} [{}] ({})", path, text, s));
        return nullptr;
    }
    status = code->checkValidity(*requirement, *verifierOf(env), env.trust);
    if (status != plat::CodeSignStatus::Ok) {
        systemLogError(fmt::format("Cound not validate static code object {} [{}] ({})", path, text,
                                   static_cast<long>(status)));
        return nullptr;
    }
    return code;
}

// A task for the verified `code`; nullptr when verification failed.
std::unique_ptr<VerifiedTask> verifiedTask(std::unique_ptr<plat::StaticCode> code,
                                           std::vector<std::string> arguments) {
    if (!code)
        return nullptr;
    return std::make_unique<VerifiedTask>(std::move(code), std::move(arguments));
}

// Changes the item `path` names without following a final symbolic link: it is opened once
// (O_PATH | O_NOFOLLOW) and changed through that descriptor, so swapping the item for a link
// between the look and the change cannot redirect the change. A link keeps its (meaningless) mode.
void changeItem(const std::string& path, uid_t owner, gid_t group, std::uint16_t umask) {
    const plat::UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return;
    struct stat st {};
    // With AT_EMPTY_PATH and an empty name, the owner change applies to the opened item itself,
    // even a link. If fstat fails, nothing is changed.
    if (::fstat(fd.get(), &st) == 0) {
        (void)::fchownat(fd.get(), "", owner, group, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
        if (!S_ISLNK(st.st_mode)) {
            // chmod cannot act on an O_PATH descriptor, so the change goes through the
            // descriptor's /proc entry, which names the already-opened item. Only permission bits
            // are kept and the umask bits cleared: 0777 with umask 027 becomes 0750.
            std::string self = "/proc/self/fd/" + std::to_string(fd.get());
            (void)::chmod(self.c_str(), (st.st_mode & 07777) & ~mode_t{umask});
        }
    }
}

}  // namespace

// The task is built for the verified code's path and then told to execute through the code's
// verified descriptor.
VerifiedTask::VerifiedTask(std::unique_ptr<plat::StaticCode> code,
                           std::vector<std::string> arguments)
    : code_(std::move(code)),
      task_(std::make_unique<plat::Task>(code_->path(), std::move(arguments))) {
    task_->setExecutableDescriptor(code_->verifiedDescriptor());
}

// The certificate hash comes from the theme, with the standard trust settings, two null members
// and a verifier tool at the standard path.
BundleSecurity::Environment BundleSecurity::Environment::standard() {
    return Environment{Theme::certificateHash(), plat::TrustSettings::standard(), nullptr, nullptr,
                       std::make_shared<plat::VerifierTool>(plat::VerifierTool::standardPath())};
}

// The identifier and hash are inserted verbatim. Identifier "a.b" and hash "AB12" give: identifier
// "a.b" and cert leaf = H"AB12". This text is also the cache key used with the path.
std::string BundleSecurity::requirementForVeltFile(const std::string& identifier,
                                                   const Environment& env) {
    return fmt::format("identifier \"{}\" and cert leaf = H\"{}\"", identifier,
                       env.certificateHash);
}

std::string BundleSecurity::requirementForVendorFile(const std::string& identifier) {
    return fmt::format("identifier \"{}\" and anchor apple", identifier);
}

// The bool forms discard the code object; verifiedVeltFile returns it to the caller.
bool BundleSecurity::verifyVeltFile(const std::string& path, const std::string& identifier,
                                    const Environment& env) {
    return checkVeltFile(path, identifier, env) != nullptr;
}

bool BundleSecurity::validateSignatureOnAppleExecutable(const std::string& path,
                                                        const std::string& withIdentfier,
                                                        const Environment& env) {
    return checkVendorFile(path, withIdentfier, env) != nullptr;
}

std::unique_ptr<plat::StaticCode> BundleSecurity::verifiedVeltFile(const std::string& path,
                                                                   const std::string& identifier,
                                                                   const Environment& env) {
    return checkVeltFile(path, identifier, env);
}

// Null when the file fails its check, so no task exists for unverified code.
std::unique_ptr<VerifiedTask> BundleSecurity::taskWithVeltTool(const std::string& path,
                                                               const std::string& identifier,
                                                               std::vector<std::string> arguments,
                                                               const Environment& env) {
    return verifiedTask(checkVeltFile(path, identifier, env), std::move(arguments));
}

std::unique_ptr<VerifiedTask> BundleSecurity::taskWithSystemTool(const std::string& path,
                                                                 const std::string& identifier,
                                                                 std::vector<std::string> arguments,
                                                                 const Environment& env) {
    return verifiedTask(checkVendorFile(path, identifier, env), std::move(arguments));
}

// If stat fails, nothing is changed. The top item is changed before any walk, and only a directory
// is walked.
void BundleSecurity::setDeepPath(const std::string& path, uid_t owner, gid_t group,
                                 std::uint16_t umask) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return;
    // The path itself is the caller's choice and may be a link; what lies below is not.
    (void)::chown(path.c_str(), owner, group);
    (void)::chmod(path.c_str(), (st.st_mode & 07777) & ~mode_t{umask});
    if (!S_ISDIR(st.st_mode))
        return;

    // The iterator does not descend through directory links.
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(
        path, std::filesystem::directory_options::skip_permission_denied, ec);
    // The walk stops at the first iteration error, leaving later items unchanged. Directories that
    // cannot be read are skipped instead of ending it. Each item below goes through changeItem.
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        changeItem(it->path().string(), owner, group, umask);
    }
}

// The mode is applied exactly as given, with no umask, and a final link is followed.
void BundleSecurity::setSinglePath(const std::string& path, uid_t owner, gid_t group,
                                   std::uint16_t mode) {
    (void)::chown(path.c_str(), owner, group);
    (void)::chmod(path.c_str(), mode);
}

}  // namespace velt
