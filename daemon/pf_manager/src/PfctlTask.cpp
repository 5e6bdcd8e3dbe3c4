/*
 * Runs the pfctl tool and turns pf operations into argument lists for it. TaskRunner launches the
 * tool through plat::Task, with the fixed kPfctlPath redirected to pfctlToolPath(). run() blocks
 * until exit, while start() returns a Running whose descriptor() a caller can poll before calling
 * finish(). PfctlTask's factory methods each fix the arguments and, for queries, an output parser.
 * complete() stores the output and process id of an Outcome, and parsedOutput() later applies the
 * parser to that stored output.
 */
#include "veltd/PfctlTask.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "plat/paths.h"
#include "plat/task.h"
#include "plat/unique_fd.h"
#include "velt/Logger.h"

namespace velt {
namespace {

// A Running whose Outcome is already known: descriptor() is -1, so there is nothing to wait on,
// and finish() moves the stored Outcome out, so only its first call returns the real result.
class EndedRun : public PfctlRunner::Running {
  public:
    explicit EndedRun(PfctlRunner::Outcome outcome) : outcome_(std::move(outcome)) {}
    int descriptor() const override { return -1; }
    PfctlRunner::Outcome finish() override { return std::move(outcome_); }

  private:
    PfctlRunner::Outcome outcome_;
};

// A started plat::Task, watched through a process descriptor (readable once the tool has ended;
// its output, which is small, waits in the pipe until finish() reads it).
class TaskRun : public PfctlRunner::Running {
  public:
    TaskRun(std::unique_ptr<plat::Task> task, plat::UniqueFd processFd)
        : task_(std::move(task)), processFd_(std::move(processFd)) {}
    int descriptor() const override { return processFd_.get(); }
    // communicate() collects the rest of the piped output before waitUntilExit() reaps the process
    // and yields its status.
    PfctlRunner::Outcome finish() override {
        task_->communicate();
        return {task_->waitUntilExit(), task_->standardOutput(), task_->processIdentifier()};
    }

  private:
    std::unique_ptr<plat::Task> task_;
    plat::UniqueFd processFd_;
};

class TaskRunner : public PfctlRunner {
  public:
    // Blocking run: writes the input (empty when none), waits for exit and returns status, output
    // and pid; a launch failure gives a default-constructed Outcome.
    Outcome run(const std::string& launchPath, const std::vector<std::string>& arguments,
                const std::optional<std::string>& input) override {
        auto task = launch(launchPath, arguments, input);
        if (!task) {
            return {};
        }
        task->communicate(input.value_or(std::string()));
        return {task->waitUntilExit(), task->standardOutput(), task->processIdentifier()};
    }

    // Non-blocking run. Every path returns a Running whose finish() yields an Outcome, so callers
    // need not tell the cases apart.
    std::unique_ptr<Running> start(const std::string& launchPath,
                                   const std::vector<std::string>& arguments,
                                   const std::optional<std::string>& input) override {
        auto task = launch(launchPath, arguments, input);
        if (!task) {
            return ended({});
        }
        // pidfd_open gives a descriptor that becomes readable when the process exits; on failure
        // the syscall returns -1.
        plat::UniqueFd processFd(
            static_cast<int>(::syscall(SYS_pidfd_open, task->processIdentifier(), 0)));
        // Without a process descriptor, or when the input could not be sent, the run is finished
        // synchronously here and wrapped as ended, whose descriptor is -1.
        if (!processFd || !task->sendInput(input.value_or(std::string()))) {
            processFd.reset();
            task->communicate(input.value_or(std::string()));
            return ended(
                {task->waitUntilExit(), task->standardOutput(), task->processIdentifier()});
        }
        return std::make_unique<TaskRun>(std::move(task), std::move(processFd));
    }

  private:
    // Standard input is a pipe only when input is given and the null device otherwise; standard
    // output is always piped so it can be returned. A failed launch gives nullptr.
    static std::unique_ptr<plat::Task> launch(const std::string& launchPath,
                                              const std::vector<std::string>& arguments,
                                              const std::optional<std::string>& input) {
        // The daemon names the tool "/sbin/pfctl"; only that name maps to our stand-in.
        const std::string path = launchPath == kPfctlPath ? pfctlToolPath() : launchPath;
        auto task = std::make_unique<plat::Task>(path, arguments);
        task->setStandardInput(input ? plat::Task::Stream::Pipe : plat::Task::Stream::Null);
        task->setStandardOutput(plat::Task::Stream::Pipe);
        if (!task->launch()) {
            return nullptr;
        }
        return task;
    }
};

// Splits output into lines, trims whitespace at both ends and drops lines that end up empty; for
// example "  a/b \n\n c\n" gives {"a/b", "c"}.
std::vector<std::string> anchorLines(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        const auto first = line.find_first_not_of(" \t\r\n\v\f");
        if (first == std::string::npos) {
            continue;
        }
        const auto last = line.find_last_not_of(" \t\r\n\v\f");
        lines.push_back(line.substr(first, last - first + 1));
    }
    return lines;
}

// Adds "-a <anchor>" only when an anchor is given; callers call it first, so the anchor leads the
// argument list.
void appendAnchor(std::vector<std::string>& args, const std::optional<std::string>& anchor) {
    if (anchor) {
        args.push_back("-a");
        args.push_back(*anchor);
    }
}

}  // namespace

// The environment variable wins when it is set and non-empty; otherwise the tool is looked up in
// the privileged helper tools folder.
std::string pfctlToolPath() {
    if (const char* env = std::getenv("VELT_TOOL_PFCTL"); env != nullptr && *env != '\0') {
        return env;
    }
    return plat::Paths::privilegedHelperTools() + "/velt-pfctl";
}

std::shared_ptr<PfctlRunner> makePfctlTaskRunner() {
    return std::make_shared<TaskRunner>();
}

std::unique_ptr<PfctlRunner::Running> PfctlRunner::ended(Outcome outcome) {
    return std::make_unique<EndedRun>(std::move(outcome));
}

// The logger is kept by pointer, so it must outlive the task.
PfctlTask::PfctlTask(std::shared_ptr<PfctlRunner> runner, Logger& logger,
                     std::vector<std::string> arguments, OutputParser outputParser)
    : runner_(std::move(runner)),
      logger_(&logger),
      arguments_(std::move(arguments)),
      outputParser_(std::move(outputParser)) {}

// Arguments are "-s Anchors", or "-s Anchors -v" when verbose; each non-blank output line becomes
// one parsed entry.
PfctlTask PfctlTask::taskToShowAnchors(std::shared_ptr<PfctlRunner> runner, Logger& logger,
                                       bool verbose) {
    std::vector<std::string> args{"-s", "Anchors"};
    if (verbose) {
        args.push_back("-v");
    }
    return PfctlTask(std::move(runner), logger, std::move(args), anchorLines);
}

PfctlTask PfctlTask::taskToLoadMainConfig(std::shared_ptr<PfctlRunner> runner, Logger& logger) {
    return PfctlTask(std::move(runner), logger, {"-f", "/etc/pf.conf"});
}

PfctlTask PfctlTask::taskToEnable(std::shared_ptr<PfctlRunner> runner, Logger& logger) {
    return PfctlTask(std::move(runner), logger, {"-E"});
}

// For pid 42, the line "42 x tok" yields {"tok"}. A line "42 x" ends the search with {} even if a
// later line would match, and no matching line also gives {}.
PfctlTask PfctlTask::taskToGetEnableTokenForPid(std::shared_ptr<PfctlRunner> runner, Logger& logger,
                                                pid_t pid) {
    // The token is the third word of the first line whose first word is the process id.
    auto parser = [pid](const std::string& output) {
        const std::string wanted = std::to_string(pid);
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string first, second, third;
            words >> first;
            if (first != wanted) {
                continue;
            }
            if (words >> second >> third) {
                return std::vector<std::string>{third};
            }
            return std::vector<std::string>{};
        }
        return std::vector<std::string>{};
    };
    return PfctlTask(std::move(runner), logger, {"-s", "References"}, parser);
}

PfctlTask PfctlTask::taskToDisableWithToken(std::shared_ptr<PfctlRunner> runner, Logger& logger,
                                            const std::string& token) {
    return PfctlTask(std::move(runner), logger, {"-X", token});
}

// The rules are read from standard input ("-f -"), so the task is run with input. With anchor "a"
// and modifier 3 the arguments are "-a a -A -f -"; a modifier outside 1–4 adds no flag.
PfctlTask PfctlTask::taskToLoadAnchor(std::shared_ptr<PfctlRunner> runner, Logger& logger,
                                      const std::optional<std::string>& anchor, int modifier) {
    std::vector<std::string> args;
    appendAnchor(args, anchor);
    switch (modifier) {
        case 1:
            args.push_back("-O");
            break;
        case 2:
            args.push_back("-N");
            break;
        case 3:
            args.push_back("-A");
            break;
        case 4:
            args.push_back("-R");
            break;
        default:
            break;
    }
    args.push_back("-f");
    args.push_back("-");
    return PfctlTask(std::move(runner), logger, std::move(args));
}

static PfctlTask tableTask(std::shared_ptr<PfctlRunner> runner, Logger& logger,
                           const std::vector<std::string>& hosts, const std::string& table,
                           const std::optional<std::string>& anchor, const char* command) {
    std::vector<std::string> args;
    appendAnchor(args, anchor);
    args.insert(args.end(), {"-t", table, "-T", command});
    args.insert(args.end(), hosts.begin(), hosts.end());
    return PfctlTask(std::move(runner), logger, std::move(args));
}

PfctlTask PfctlTask::taskToAddHosts(std::shared_ptr<PfctlRunner> runner, Logger& logger,
                                    const std::vector<std::string>& hosts, const std::string& table,
                                    const std::optional<std::string>& anchor) {
    return tableTask(std::move(runner), logger, hosts, table, anchor, "add");
}

PfctlTask PfctlTask::taskToDeleteHosts(std::shared_ptr<PfctlRunner> runner, Logger& logger,
                                       const std::vector<std::string>& hosts,
                                       const std::string& table,
                                       const std::optional<std::string>& anchor) {
    return tableTask(std::move(runner), logger, hosts, table, anchor, "delete");
}

PfctlTask PfctlTask::taskToFlushTable(std::shared_ptr<PfctlRunner> runner, Logger& logger,
                                      const std::string& table,
                                      const std::optional<std::string>& anchor) {
    return tableTask(std::move(runner), logger, {}, table, anchor, "flush");
}

// The runner receives kPfctlPath and maps it to the real tool path itself; complete() then records
// the result on this task.
int PfctlTask::runWithInput(const std::optional<std::string>& input) {
    if (input) {
        logger_->debug("Writing data to pfctl: {}", *input);
    }
    return complete(runner_->run(kPfctlPath, arguments_, input));
}

// Unlike runWithInput, this does not record anything on the task: the caller finishes the Running
// and passes its Outcome to complete() before parsedOutput() sees the output.
std::unique_ptr<PfctlRunner::Running> PfctlTask::start(const std::optional<std::string>& input) {
    if (input) {
        logger_->debug("Writing data to pfctl: {}", *input);
    }
    return runner_->start(kPfctlPath, arguments_, input);
}

// The arguments are joined with single spaces for the debug line, for example "-s Anchors -v". The
// status is returned unchanged.
int PfctlTask::complete(const PfctlRunner::Outcome& outcome) {
    stdoutString_ = outcome.output;
    processIdentifier_ = outcome.processIdentifier;
    std::string joined;
    for (const auto& a : arguments_) {
        joined += (joined.empty() ? "" : " ") + a;
    }
    logger_->debug("{} {}: {}", kPfctlPath, joined, outcome.status);
    return outcome.status;
}

// nullopt means the task has no parser (enable, load, table tasks); a parser that finds nothing
// returns an empty vector instead.
std::optional<std::vector<std::string>> PfctlTask::parsedOutput() const {
    if (!outputParser_) {
        return std::nullopt;
    }
    return outputParser_(stdoutString_);
}

}  // namespace velt
