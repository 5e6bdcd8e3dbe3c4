#include "veltd/StandardCollaborators.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "plat/bundle.h"
#include "plat/queues.h"
#include "plat/rpc.h"
#include "plat/run_loop.h"
#include "plat/task.h"
#include "velt/Logger.h"
#include "velt/VeltErrors.h"

namespace velt {

namespace {

// veltd's items of the report. A call from the link (the usual case) takes its reply away from the
// link and collects on a background thread, so the main loop goes on serving every client; calls
// that come while a collection runs wait for that one and get the same report, so a client cannot
// start more tool runs than one collection's at a time. A direct call (no link) collects on the
// calling thread and answers.
//
// Threading: systemDiagnostics() on the loop's thread; the background collection touches nothing
// but its copy of the sources and posts the result to the loop, where the replies are answered.
class SystemDiagnostics final : public PrivilegedDiagnostics {
  public:
    SystemDiagnostics(DiagnosticsSources sources, plat::RunLoop* loop)
        : state_(std::make_shared<State>(State{std::move(sources), loop, {}})) {}

    plat::Result<plat::Value> systemDiagnostics() override {
        auto reply = plat::rpc::deferReply();
        if (!reply) {
            return velt::Diagnostics::systemItems(state_->sources).toValue();
        }
        state_->waiting.push_back(std::move(reply));
        if (state_->waiting.size() == 1) {
            std::weak_ptr<State> weak = state_;
            plat::BackgroundQueue::post([sources = state_->sources, loop = state_->loop, weak] {
                auto report = velt::Diagnostics::systemItems(sources).toValue();
                loop->post([weak, report = std::move(report)] {
                    if (auto state = weak.lock()) {
                        for (auto& waiting : std::exchange(state->waiting, {})) {
                            waiting->answer(plat::Result<plat::Value>(report));
                        }
                    }
                });
            });
        }
        return plat::Value();  // dropped: the reply was taken
    }

  private:
    struct State {
        DiagnosticsSources sources;
        plat::RunLoop* loop;
        std::vector<std::unique_ptr<plat::rpc::DeferredReply>> waiting;
    };
    std::shared_ptr<State> state_;
};

// The anchor download runs in a short-lived tool (velt-anchorfetch) started through plat::Task:
// the HTTP library and its TLS stack never load into veltd. The tool writes the status on its
// first line and then the body; its output is read as a source of the calling thread's run loop
// (in the common modes), so veltd goes on serving meanwhile. At the end of the output the tool is
// reaped and the completion posted on the main queue. The download fails (status 0, no body) when
// the tool cannot be started, exits with another status, says something that is not an answer,
// says more than any anchor a client can send (plat::rpc::kMaxFrameSize), or has not finished
// within the time limit (it is killed then).
//
// Threading: fetchAnchor() and the destructor run on the thread of the run loop that serves the
// downloads (veltd's main thread). Destroying the service kills and reaps running tools; their
// completions never run.
class ServiceAnchorService final : public AnchorService {
  public:
    ServiceAnchorService(std::string toolPath, plat::Duration timeLimit)
        : toolPath_(std::move(toolPath)), timeLimit_(timeLimit) {}

    ~ServiceAnchorService() override {
        for (auto& [id, running] : running_) {
            // Unwatched before the task closes its pipe; the task's destructor reaps it.
            running.output.reset();
            running.limit.reset();
            running.task->kill();
        }
    }

    void fetchAnchor(const std::string& networkID, Completion completion) override {
        auto task = std::make_unique<plat::Task>(toolPath_, std::vector<std::string>{networkID});
        task->setStandardInput(plat::Task::Stream::Null);
        task->setStandardOutput(plat::Task::Stream::Pipe);
        if (!task->launch()) {
            plat::MainQueue::post([completion = std::move(completion)] { completion(0, {}); });
            return;
        }
        const int output = task->standardOutputDescriptor();
        ::fcntl(output, F_SETFL, ::fcntl(output, F_GETFL) | O_NONBLOCK);
        const std::uint64_t id = nextId_++;
        Running& running = running_[id];
        running.task = std::move(task);
        running.completion = std::move(completion);
        plat::RunLoop& loop = plat::RunLoop::current();
        running.output = loop.addFd(
            output, plat::kReadable | plat::kHangUp, [this, id](std::uint32_t) { onOutput(id); },
            plat::kCommonRunLoopModes);
        running.limit = loop.addTimer(
            timeLimit_, std::nullopt, [this, id](plat::Timer&) { finish(id, false); },
            plat::kCommonRunLoopModes);
    }

  private:
    struct Running {
        std::unique_ptr<plat::Task> task;
        Completion completion;
        std::vector<std::uint8_t> received;
        std::unique_ptr<plat::FdSource> output;
        std::unique_ptr<plat::Timer> limit;
    };

    void onOutput(std::uint64_t id) {
        auto it = running_.find(id);
        if (it == running_.end()) {
            return;
        }
        Running& running = it->second;
        std::uint8_t buffer[16384];
        for (;;) {
            const ssize_t n =
                ::read(running.task->standardOutputDescriptor(), buffer, sizeof buffer);
            if (n > 0) {
                running.received.insert(running.received.end(), buffer, buffer + n);
                if (running.received.size() > kMaxAnswerSize) {
                    finish(id, false);
                    return;
                }
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                return;
            }
            // At the end of the output the tool is exiting.
            finish(id, n == 0);
            return;
        }
    }

    // Ends the download `id`: reaps the tool (killing it first unless it has `ended` its output)
    // and posts the completion with its answer, or with status 0 when it gave none.
    void finish(std::uint64_t id, bool ended) {
        auto it = running_.find(id);
        if (it == running_.end()) {
            return;
        }
        Running running = std::move(it->second);
        running_.erase(it);
        // Unwatched before the pipe goes; a source may be destroyed from its own handler.
        running.output.reset();
        running.limit.reset();
        if (!ended) {
            running.task->kill();
        }
        const int exitStatus = running.task->waitUntilExit();
        std::int64_t status = 0;
        std::vector<std::uint8_t> body;
        if (ended && exitStatus == 0) {
            parseAnswer(running.received, status, body);
        }
        plat::MainQueue::post(
            [completion = std::move(running.completion), status, body = std::move(body)]() mutable {
                completion(status, std::move(body));
            });
    }

    // "<status>\n<body>": a status of three digits; anything else is no answer.
    static void parseAnswer(const std::vector<std::uint8_t>& answer, std::int64_t& status,
                            std::vector<std::uint8_t>& body) {
        const auto newline = std::find(answer.begin(), answer.end(), '\n');
        const std::string head(answer.begin(), newline);
        if (newline == answer.end() || head.size() != 3 ||
            !std::all_of(head.begin(), head.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return;
        }
        status = std::stoi(head);
        body.assign(newline + 1, answer.end());
    }

    // Status line and body of the largest anchor a client could ask to compare.
    static constexpr std::size_t kMaxAnswerSize = plat::rpc::kMaxFrameSize + 16;

    std::string toolPath_;
    plat::Duration timeLimit_;
    std::map<std::uint64_t, Running> running_;
    std::uint64_t nextId_ = 1;
};

}  // namespace

std::unique_ptr<PrivilegedDiagnostics> makeSystemDiagnostics(DiagnosticsSources sources,
                                                             plat::RunLoop* loop) {
    return std::make_unique<SystemDiagnostics>(std::move(sources),
                                               loop ? loop : &plat::RunLoop::current());
}
std::string standardAnchorFetcherPath() {
    if (const char* path = std::getenv("VELT_TOOL_ANCHORFETCH"); path != nullptr && *path != '\0') {
        return path;
    }
    const std::string self = plat::Bundle::executablePath();
    return self.substr(0, self.rfind('/') + 1) + "velt-anchorfetch";
}

std::unique_ptr<AnchorService> makeServiceAnchorService(std::string toolPath,
                                                        plat::Duration timeLimit) {
    return std::make_unique<ServiceAnchorService>(std::move(toolPath), timeLimit);
}

}  // namespace velt
