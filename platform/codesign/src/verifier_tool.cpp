/*
 * Runs the external verifier program on a file and its signature, both already open, and turns the
 * one line it prints into a CodeSignStatus. standardPath picks the program: an environment
 * override, else the verifier beside this executable. verify starts it with the requirement text
 * and the vendor anchor path as arguments and hands it both descriptors. It then reads the
 * program's standard output without blocking until end of file, or kills and reaps it once
 * timeLimit_ runs out. A pass needs both exit status 0 and the exact Ok description.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "plat/code_signature.h"
#include "plat/task.h"

namespace plat {

namespace {

// What the verifier may say about its verdict (one short line).
constexpr std::size_t kMaxOutput = 256;

// The status whose description the verifier printed; IOError for anything else.
CodeSignStatus statusOfText(const std::string& said) {
    // Walks the status values from 0 down to IOError's value and compares each one's description
    // with the text, so any text that matches none of them maps to IOError.
    for (long s = 0; s >= static_cast<long>(CodeSignStatus::IOError); --s) {
        const auto status = static_cast<CodeSignStatus>(s);
        if (said == describe(status))
            return status;
    }
    return CodeSignStatus::IOError;
}

}  // namespace

std::string VerifierTool::standardPath() {
    if (const char* path = std::getenv("VELT_TOOL_CLIENTCHECK"); path != nullptr && *path != '\0') {
        return path;
    }
    char self[PATH_MAX];
    // Leaves one byte spare; readlink does not terminate the name, so only `length` bytes are
    // used.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string folder = length > 0 ? std::string(self, static_cast<std::size_t>(length)) : "";
    // Cuts off the last slash and the name after it, so /opt/x/bin/daemon gives
    // /opt/x/bin/velt-clientcheck. When readlink fails the folder stays empty and the result is
    // /velt-clientcheck.
    folder.erase(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/'));
    return folder + "/velt-clientcheck";
}

CodeSignStatus VerifierTool::verify(int fileFd, int signatureFd, const CodeRequirement& requirement,
                                    const TrustSettings& trust) const {
    Task task(path_, {requirement.text(), trust.vendorAnchorPath});
    task.passDescriptor(fileFd);
    task.passDescriptor(signatureFd);
    task.setStandardInput(Task::Stream::Null);
    task.setStandardOutput(Task::Stream::Pipe);
    task.setStandardError(Task::Stream::Null);
    if (!task.launch())
        return CodeSignStatus::IOError;
    const int output = task.standardOutputDescriptor();
    ::fcntl(output, F_SETFL, ::fcntl(output, F_GETFL) | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + timeLimit_;
    std::string said;
    bool ended = false;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            task.kill();  // reaped below
            task.waitUntilExit();
            return CodeSignStatus::IOError;
        }
        pollfd watched{output, POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            task.kill();
            task.waitUntilExit();
            return CodeSignStatus::IOError;
        }
        // A timeout (0) or an EINTR (-1) goes back to the top, where the deadline check decides
        // whether to wait again.
        if (ready <= 0)
            continue;
        char buffer[512];
        for (;;) {
            const ssize_t n = ::read(output, buffer, sizeof buffer);
            if (n > 0) {
                said.append(buffer, static_cast<std::size_t>(n));
                // Output past kMaxOutput bytes is still read but dropped, so a verbose child
                // cannot grow the buffer and still reaches end of file.
                if (said.size() > kMaxOutput)
                    said.resize(kMaxOutput);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // End of file, or a read error other than EAGAIN, ends the outer loop; EAGAIN only
            // means waiting in poll for more.
            ended = n == 0 || errno != EAGAIN;
            break;
        }
    }
    const int exitStatus = task.waitUntilExit();
    // Trailing newlines and spaces are stripped so that a printed line such as the Ok description
    // followed by "\n" compares equal to describe().
    while (!said.empty() && (said.back() == '\n' || said.back() == ' '))
        said.pop_back();
    if (exitStatus == 0)
        return said == describe(CodeSignStatus::Ok) ? CodeSignStatus::Ok : CodeSignStatus::IOError;
    const CodeSignStatus status = statusOfText(said);
    // A failing verifier never stands for a pass, whatever it printed.
    return status == CodeSignStatus::Ok ? CodeSignStatus::IOError : status;
}

}  // namespace plat
