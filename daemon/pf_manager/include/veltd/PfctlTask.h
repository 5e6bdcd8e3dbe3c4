#pragma once
// One run of the packet-filter tool "/sbin/pfctl" (on Linux our velt-pfctl, see pfctlToolPath()).
//
// Threading: runs are synchronous on the caller's thread (veltd's main thread); a PfctlTask is used
// by one thread. The tool is started from argv, never through a shell.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velt {

class Logger;

// The tool path as the daemon names it.
inline constexpr const char* kPfctlPath = "/sbin/pfctl";

// Where "/sbin/pfctl" really is: $VELT_TOOL_PFCTL when set, else
// <root>/usr/local/libexec/velt/velt-pfctl.
std::string pfctlToolPath();

// Starts the tool and collects what a run gives back. Injected so tests can record the runs.
class PfctlRunner {
  public:
    struct Outcome {
        int status = -1;     // exit status; -1 when the tool could not be started
        std::string output;  // standard output
        pid_t processIdentifier = -1;
    };
    // A run started without waiting for it. Destroying it waits for the tool.
    class Running {
      public:
        virtual ~Running() = default;
        // Becomes readable once the tool has ended; -1 when it has ended already.
        virtual int descriptor() const = 0;
        // Waits for the end of the run (at once when it has ended) and answers its outcome; once.
        virtual Outcome finish() = 0;
    };
    // A Running that has ended with `outcome`.
    static std::unique_ptr<Running> ended(Outcome outcome);

    virtual ~PfctlRunner() = default;
    // Runs `launchPath` with `arguments`; `input`, when given, is written to its standard input
    // (which is then closed) while the output is read.
    virtual Outcome run(const std::string& launchPath, const std::vector<std::string>& arguments,
                        const std::optional<std::string>& input) = 0;
    // Starts the same run and answers at once; the input is written at once, when it fits in the
    // pipe (else the run is made at once and answered as ended).
    virtual std::unique_ptr<Running> start(const std::string& launchPath,
                                           const std::vector<std::string>& arguments,
                                           const std::optional<std::string>& input) = 0;
};

// The real runner: plat::Task on pfctlToolPath().
std::shared_ptr<PfctlRunner> makePfctlTaskRunner();

class PfctlTask {
  public:
    // Turns the tool's standard output into a result.
    using OutputParser = std::function<std::vector<std::string>(const std::string&)>;

    PfctlTask(std::shared_ptr<PfctlRunner> runner, Logger& logger,
              std::vector<std::string> arguments, OutputParser outputParser = nullptr);

    // Factories, one per tool operation. `anchor` nullopt leaves out "-a".
    static PfctlTask taskToShowAnchors(std::shared_ptr<PfctlRunner> runner, Logger& logger,
                                       bool verbose);
    static PfctlTask taskToLoadMainConfig(std::shared_ptr<PfctlRunner> runner, Logger& logger);
    static PfctlTask taskToEnable(std::shared_ptr<PfctlRunner> runner, Logger& logger);
    static PfctlTask taskToGetEnableTokenForPid(std::shared_ptr<PfctlRunner> runner, Logger& logger,
                                                pid_t pid);
    static PfctlTask taskToDisableWithToken(std::shared_ptr<PfctlRunner> runner, Logger& logger,
                                            const std::string& token);
    // Modifier 1 "-O", 2 "-N", 3 "-A", 4 "-R", anything else nothing; rules come from stdin.
    static PfctlTask taskToLoadAnchor(std::shared_ptr<PfctlRunner> runner, Logger& logger,
                                      const std::optional<std::string>& anchor, int modifier);
    static PfctlTask taskToAddHosts(std::shared_ptr<PfctlRunner> runner, Logger& logger,
                                    const std::vector<std::string>& hosts, const std::string& table,
                                    const std::optional<std::string>& anchor);
    static PfctlTask taskToDeleteHosts(std::shared_ptr<PfctlRunner> runner, Logger& logger,
                                       const std::vector<std::string>& hosts,
                                       const std::string& table,
                                       const std::optional<std::string>& anchor);
    static PfctlTask taskToFlushTable(std::shared_ptr<PfctlRunner> runner, Logger& logger,
                                      const std::string& table,
                                      const std::optional<std::string>& anchor);

    // Runs the tool once and answers its exit status (-1 when it could not be started). Logs the
    // input (debug "Writing data to pfctl: %@") and the status (debug "%@ %@: %d").
    int runWithInput(const std::optional<std::string>& input = std::nullopt);
    // The same run in two halves, for a caller that does not wait for the tool: start() logs the
    // input and starts it; complete() takes the outcome of the run as runWithInput() does and
    // answers the status.
    std::unique_ptr<PfctlRunner::Running> start(
        const std::optional<std::string>& input = std::nullopt);
    int complete(const PfctlRunner::Outcome& outcome);
    // The parser's result for the last run's output; nullopt without a parser.
    std::optional<std::vector<std::string>> parsedOutput() const;

    const std::vector<std::string>& arguments() const { return arguments_; }
    const std::string& stdoutString() const { return stdoutString_; }
    pid_t processIdentifier() const { return processIdentifier_; }

  private:
    std::shared_ptr<PfctlRunner> runner_;
    Logger* logger_;
    std::vector<std::string> arguments_;
    OutputParser outputParser_;
    std::string stdoutString_;
    pid_t processIdentifier_ = -1;
};

}  // namespace velt
