#include "plat/authorization.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "plat/process.h"
#include "plat/task.h"

namespace plat {

namespace {

// The real uid of a process, from /proc/<pid>/status ("Uid:\treal\teffective...").
std::optional<uid_t> processRealUid(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // At most 64 lines are read. The first "Uid:" line decides: a value that does not parse or is
    // negative gives nullopt without looking further.
    for (int lines = 0; lines < 64 && std::getline(status, line); ++lines) {
        if (line.rfind("Uid:", 0) != 0)
            continue;
        std::istringstream fields(line.substr(4));
        long uid = -1;
        if (fields >> uid && uid >= 0)
            return static_cast<uid_t>(uid);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> polkitActionForRight(std::string_view right) {
    if (right == kAuthorizationRightAdmin)
        return std::string("com.orvale.velt.system-privilege-admin");
    return std::nullopt;
}

std::shared_ptr<const Authorization> Authorization::copyRights(std::string right,
                                                               const Options& options) {
    const auto action = polkitActionForRight(right);
    if (!action)
        return nullptr;
    // A subject of 0 or below means the calling process.
    const pid_t subject = options.subject > 0 ? options.subject : ::getpid();
    const auto start = processStartTime(subject);
    const auto uid = processRealUid(subject);
    if (!start || !uid)
        return nullptr;
    std::vector<std::string> arguments = {
        "--action-id", *action, "--process",
        std::to_string(subject) + "," + std::to_string(*start) + "," + std::to_string(*uid)};
    if (options.allowUserInteraction)
        arguments.push_back("--allow-user-interaction");
    Task task(options.pkcheck, std::move(arguments));
    // An empty map leaves pkcheck with this process's environment.
    if (!options.environment.empty())
        task.setEnvironment(options.environment);
    task.setStandardInput(Task::Stream::Null);
    task.setStandardOutput(Task::Stream::Pipe);
    task.setStandardError(Task::Stream::Null);
    if (!task.launch())
        return nullptr;
    // pkcheck answers 0 only when the right is granted; 1 refused or failed, 2 a challenge nobody
    // answered, 3 dismissed.
    if (!task.communicateUntil(std::chrono::steady_clock::now() + options.limit, 64 * 1024) ||
        task.terminationStatus() != 0)
        return nullptr;
    return std::shared_ptr<const Authorization>(new Authorization(std::move(right), subject));
}

}  // namespace plat
