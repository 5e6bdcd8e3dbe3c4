/*
 * Serves the Unix socket that OpenVPN's management client connects to. initManagementServer picks
 * a private folder, binds a socket named after this process and has the run loop call
 * acceptConnection. That method checks the peer, and installConnection switches state reports on
 * and queues the current state. Bytes gather in bufferedInput_; processBuffer splits whole lines,
 * giving answer lines to the command in progress and queuing '>' real-time lines, which
 * drainDeferred later turns into delegate calls. A close is queued behind pending lines, so the
 * off status comes last.
 */
#include "engine/OpenVPNManager.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "engine/ConnectionCodes.h"
#include "plat/paths.h"
#include "velt/Logger.h"
#include "velt/VeltErrors.h"
#include "velt/text_encodings.h"

namespace velt {

namespace {

using Clock = std::chrono::steady_clock;

// Only ASCII letters are folded; every other byte must match exactly.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(text[i]) != lower(prefix[i])) {
            return false;
        }
    }
    return true;
}

// The offset of the first CR or LF at or after `at`; `size` when there is none.
std::size_t lineEndAfter(const char* data, std::size_t at, std::size_t size) {
    // LF is found first and CR only before it, so the earlier terminator wins; for example,
    // "ab\r\n" searched from 0 gives 2.
    const void* lf = std::memchr(data + at, '\n', size - at);
    const std::size_t lfAt =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) : size;
    const void* cr = std::memchr(data + at, '\r', lfAt - at);
    return cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - data) : lfAt;
}

// Owned by us, a real folder (not a link), entered by nobody else.
bool isPrivateFolder(const std::string& path, std::string* whyNot) {
    struct stat st {};
    // lstat does not follow a link, so a symbolic link to a folder fails the folder test below.
    if (::lstat(path.c_str(), &st) != 0) {
        *whyNot = path + ": " + std::strerror(errno);
        return false;
    }
    // The checks run in order, and the first one that fails gives the reason.
    if (!S_ISDIR(st.st_mode)) {
        *whyNot = path + " is not a folder";
    } else if (st.st_uid != ::geteuid()) {
        *whyNot = path + " belongs to user " + std::to_string(st.st_uid);
    } else if ((st.st_mode & 0077) != 0) {
        *whyNot = path + " is open to other users";
    } else {
        return true;
    }
    return false;
}

constexpr std::string_view kSocketPrefix = "velt.management.";

// Removes the management sockets that applications which ended without closing theirs (killed)
// left in our private folder: each is named after its process, and one whose process is gone is
// nobody's.
void removeSocketsOfDeadProcesses(const std::string& folder) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // At least one character must follow the prefix.
        if (name.size() <= kSocketPrefix.size() ||
            name.compare(0, kSocketPrefix.size(), kSocketPrefix) != 0) {
            continue;
        }
        const std::string digits = name.substr(kSocketPrefix.size());
        // Non-digits are skipped, and the nine-digit limit keeps stol within range.
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::stol(digits));
        struct stat st {};
        // Signal 0 only probes. Only ESRCH counts as gone, so a live process of another user
        // (EPERM) keeps its file. This process's own name is skipped, and only sockets are
        // removed.
        if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH ||
            ::lstat(entry.path().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
            continue;
        }
        if (::unlink(entry.path().c_str()) == 0) {
            Logger::shared().info("Removed the management socket {} of an ended process",
                                  entry.path().string());
        }
    }
}

}  // namespace

std::unique_ptr<OpenVPNManager> OpenVPNManager::manager() {
    return std::make_unique<OpenVPNManager>();
}

OpenVPNManager::OpenVPNManager(plat::RunLoop& loop) : loop_(loop) {}

OpenVPNManager::~OpenVPNManager() {
    delegate_.reset();
    deferred_.clear();
    termManagementServer();
    closeConnection();
}

void OpenVPNManager::setDelegate(const std::shared_ptr<OpenVPNManagerDelegate>& delegate) {
    // Setting the same delegate again does not query the state a second time.
    if (delegate_.lock() == delegate) {
        return;
    }
    delegate_ = delegate;
    // Without a connection, sendCommand returns false and nothing is reported.
    updateStatus();
}

std::optional<OpenVPNManager::SocketFolder> OpenVPNManager::privateSocketFolder(
    std::string* whyNot) {
    std::string reason;
    std::string* why = whyNot ? whyNot : &reason;
    // XDG_RUNTIME_DIR is used only when it is an absolute path. If that folder fails the check,
    // nullopt is returned and no fallback is tried.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        if (isPrivateFolder(runtime, why)) {
            return SocketFolder{runtime, false};
        }
        return std::nullopt;
    }
    std::error_code ec;
    auto temporary = std::filesystem::temp_directory_path(ec);
    // For example, effective uid 1000 with no usable temporary path gives /tmp/velt-1000.
    const std::string folder = (ec ? std::filesystem::path("/tmp") : temporary).string() +
                               "/velt-" + std::to_string(::geteuid());
    // This reason applies when the folder cannot be made; when it exists but fails the check,
    // isPrivateFolder overwrites it with the exact reason.
    std::string fixedWhyNot = folder + " cannot be made ours with mode 0700";
    if (plat::Paths::createPrivateDirectory(folder) && isPrivateFolder(folder, &fixedWhyNot)) {
        return SocketFolder{folder, false};
    }
    // The shared temporary folder lets anyone make that name first; mkdtemp makes a fresh name
    // ours with mode 0700 in one step.
    std::string fresh = folder + ".XXXXXX";
    // mkdtemp replaces the X's in place, so fresh ends up holding the folder's real name.
    if (::mkdtemp(fresh.data()) == nullptr) {
        *why = fixedWhyNot + "; " + fresh + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // The fresh folder is removed again when it fails the check.
    if (!isPrivateFolder(fresh, why)) {
        ::rmdir(fresh.c_str());
        return std::nullopt;
    }
    Logger::shared().warning("Management folder {}; using {}", fixedWhyNot, fresh);
    return SocketFolder{fresh, true};
}

void OpenVPNManager::initManagementServer() {
    auto& log = Logger::shared();
    std::string whyNot;
    const auto folder = privateSocketFolder(&whyNot);
    if (folder && folder->madeForTheServer) {
        // Recording the folder lets termManagementServer remove it.
        madeFolder_ = folder->path;
    }
    // sweptFolder_ is never cleared, so resetManagementServer does not sweep again.
    if (folder && !sweptFolder_) {
        sweptFolder_ = true;
        removeSocketsOfDeadProcesses(folder->path);
    }
    // The pid in the name is what removeSocketsOfDeadProcesses reads back. Without a folder,
    // whyNot is already set, so nothing is bound.
    const std::string path =
        (folder ? folder->path : std::string()) + "/velt.management." + std::to_string(::getpid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, hence >=. For example, Linux's 108-byte
    // sun_path takes at most 107 characters.
    if (folder && path.size() >= sizeof(address.sun_path)) {
        whyNot = path + " is too long for a socket address";
    }
    if (whyNot.empty()) {
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ::unlink(path.c_str());
        plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        // The folder is ours alone, so the file is never reachable before its mode is set.
        if (!fd ||
            ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 4) != 0) {
            // errno comes from whichever call failed; the file is unlinked only when a socket
            // existed, since only bind can have made it.
            whyNot = path + ": " + std::strerror(errno);
            if (fd) {
                ::unlink(path.c_str());
            }
        } else {
            managementServer_ = std::move(fd);
            managementSocketPath_ = path;
            serverSource_ = loop_.addFd(
                managementServer_.get(), plat::kReadable,
                [this](std::uint32_t) { acceptConnection(); }, plat::kCommonRunLoopModes);
        }
    }
    // Every failure path leaves managementServer_ empty, and termManagementServer then also
    // removes a mkdtemp folder.
    if (!managementServer_) {
        termManagementServer();
        log.error("Management server FAILED");
        log.error("Management server: {}", whyNot);
        return;
    }
    log.debug("Management server running at {}", path);
}

void OpenVPNManager::termManagementServer() {
    serverSource_.reset();
    managementServer_.reset();
    if (managementSocketPath_) {
        ::unlink(managementSocketPath_->c_str());
    }
    managementSocketPath_.reset();
    if (madeFolder_) {
        ::rmdir(madeFolder_->c_str());
        madeFolder_.reset();
    }
}

void OpenVPNManager::resetManagementServer() {
    termManagementServer();
    initManagementServer();
}

void OpenVPNManager::termConnection() {
    closeConnection();
}

void OpenVPNManager::acceptConnection() {
    plat::UniqueFd fd(
        ::accept4(managementServer_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    // Returning lets the UniqueFd close the new socket, so a second OpenVPN is turned away while
    // one is connected.
    if (!fd || connection_) {
        return;
    }
    auto& log = Logger::shared();
    ucred peer{};
    socklen_t length = sizeof peer;
    // SO_PEERCRED gives the peer's credentials as they were when it connected.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        log.debug("-[OpenVPNManager isConnectionAuthorized]: getpeereid returned {}", errno);
        return;
    }
    if (peer.uid != 0) {
        log.warning("Rejected management connection from euid {}", peer.uid);
        return;
    }
    // This check comes after the peer check, so a non-root peer is always logged as such.
    if (!acceptsConnections_) {
        log.notice("Rejected management connection: no OpenVPN run is expected");
        return;
    }
    installConnection(std::move(fd));
}

void OpenVPNManager::installConnection(plat::UniqueFd fd) {
    Logger::shared().info("Installing new management connection");
    connection_ = std::move(fd);
    connectionSource_ = loop_.addFd(
        connection_.get(), plat::kReadable, [this](std::uint32_t) { readConnection(); },
        plat::kCommonRunLoopModes);
    // The extra mode lets exchangeCommand's nested run read the answers.
    connectionSource_->addMode(kOpenVPNManagerRunLoopMode);
    // The buffer and the command pointer are reset so nothing from an earlier connection is mixed
    // in.
    bufferedInput_.clear();
    commandInProgress_ = nullptr;
    const auto stateOn = OpenVPNStateCommand::enableStateCommand(true);
    if (!sendCommand(*stateOn) || !stateOn->success()) {
        closeConnection();
        return;
    }
    // OpenVPN does not wait for us after connecting: it may have passed states, CONNECTED among
    // them, before reports were on, and then reports nothing more. Its current state is queued
    // behind the lines that came before that answer and ahead of those after it.
    const auto current = OpenVPNStateCommand::getStateCommand(1);
    // exchangeCommand is used here, not sendCommand, so the current state is queued before
    // processRestOfBuffer queues the lines that followed the answer.
    const bool answered = exchangeCommand(*current);
    if (answered && current->success() && !current->responseLines().empty()) {
        defer({"STATE:" + current->responseLines().back(), false});
    }
    processRestOfBuffer();
}

void OpenVPNManager::closeConnection() {
    if (!connection_) {
        return;
    }
    Logger::shared().notice("Closing OpenVPN management connection");
    // The source goes before the descriptor, so the loop stops watching before the descriptor is
    // closed.
    connectionSource_.reset();
    connection_.reset();
    bufferedInput_.clear();
    if (deferred_.empty()) {
        reportStatus(ConnectionCodes::kOff);
    } else {
        // Lines that came before the close are still to be handled; the close comes after them.
        defer({{}, true});
    }
}

bool OpenVPNManager::sendLine(const std::string& line) {
    // One deadline covers the whole line, so a stalled peer makes the send give up after
    // kSendTimeout in total.
    const auto deadline = Clock::now() + kSendTimeout;
    std::size_t sent = 0;
    while (sent < line.size()) {
        // MSG_NOSIGNAL makes a closed peer give an error instead of raising SIGPIPE.
        const auto n =
            ::send(connection_.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{connection_.get(), POLLOUT, 0};
        // poll waits for room with the time that is left. A timeout fails the send; an interrupt
        // with time left tries again.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            if (left.count() > 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
    }
    return true;
}

bool OpenVPNManager::sendCommand(OpenVPNCommand& command) {
    const bool answered = exchangeCommand(command);
    processRestOfBuffer();
    return answered;
}

void OpenVPNManager::processRestOfBuffer() {
    if (connection_ && !bufferedInput_.empty()) {
        processBuffer(nullptr);
    }
}

bool OpenVPNManager::exchangeCommand(OpenVPNCommand& command) {
    auto& log = Logger::shared();
    const std::string text = command.commandString();
    // The three-character view puts NUL in the search set; a plain literal would end at the NUL.
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        log.error("Refused to send a management command holding a line break: {}",
                  command.logString());
        return false;
    }
    // The text check comes first, so a refused command is logged even without a connection.
    if (!connection_) {
        return false;
    }
    log.debug("Sending to OpenVPN: {}", command.logString());
    if (!sendLine(text + "\n")) {
        closeConnection();
        return false;
    }
    // Each nested run returns after one source is handled, and an answer may span several reads.
    // Each wait is at most kAnswerWait, so three reads can take up to about 3 s.
    while (command.isExpectingResponseData()) {
        // The command is set only for the wait, so readConnection passes answer lines to it only
        // then; outside a wait, only real-time lines are kept.
        commandInProgress_ = &command;
        const auto result =
            loop_.run(kOpenVPNManagerRunLoopMode,
                      std::chrono::duration_cast<plat::Duration>(kAnswerWait), true);
        commandInProgress_ = nullptr;
        // A timeout or any other result ends the wait; commandInProgress_ has already been
        // cleared.
        if (result != plat::RunLoop::RunResult::HandledSource) {
            log.warning("Gave up waiting for command: {}", command.logString());
            return false;
        }
    }
    if (!command.success()) {
        log.warning("Command failed: {}: {}", command.logString(), command.message());
    }
    return true;
}

void OpenVPNManager::readConnection() {
    std::array<char, 16384> chunk{};
    const auto n = ::read(connection_.get(), chunk.data(), chunk.size());
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return;
        }
        closeConnection();
        return;
    }
    // A read of 0 means OpenVPN closed its end.
    if (n == 0) {
        closeConnection();
        return;
    }
    bufferedInput_.append(chunk.data(), static_cast<std::size_t>(n));
    processBuffer(commandInProgress_);
}

void OpenVPNManager::processBuffer(OpenVPNCommand* command) {
    const char* const data = bufferedInput_.data();
    const std::size_t size = bufferedInput_.size();
    std::size_t at = 0;
    while (at < size) {
        const auto lineEnd = lineEndAfter(data, at, size);
        // A partial line stays in the buffer until the next read completes it.
        if (lineEnd == size) {
            break;
        }
        const std::string_view bytes(data + at, lineEnd - at);
        auto next = lineEnd;
        // A run of CR and LF counts as one break, so "\r\n" ends a line and blank lines are
        // skipped.
        while (next < size && (data[next] == '\r' || data[next] == '\n')) {
            ++next;
        }
        if (bytes.empty()) {
            at = next;
            continue;
        }
        // Stopping here leaves the lines after the answer for processRestOfBuffer, which runs
        // after the caller has queued what it needs ahead of them.
        if (command && !command->isExpectingResponseData()) {
            // The answer is complete: what follows is handled after it, in order.
            break;
        }
        if (bytes.front() == '>') {
            // The '>' is removed, and invalid UTF-8 bytes are replaced before the line is queued.
            defer({utf8TextReplacingInvalidBytes(bytes.substr(1)), false});
        } else if (command) {
            command->processResponseLine(utf8TextReplacingInvalidBytes(bytes));
        }
        at = next;
    }
    // Only the consumed bytes are erased, so an unfinished line or the lines after an answer stay
    // for later.
    bufferedInput_.erase(0, at);
}

void OpenVPNManager::defer(Deferred item) {
    deferred_.push_back(std::move(item));
    // Only one drain is pending at a time, and items added meanwhile join its batch. It runs only
    // in the default mode, so it never runs inside exchangeCommand's wait.
    if (!drainPerform_.isPending()) {
        drainPerform_ = loop_.performAfter(plat::Duration::zero(), [this] { drainDeferred(); },
                                           {plat::kDefaultRunLoopMode});
    }
}

void OpenVPNManager::drainDeferred() {
    // One queue for every batch: the lines are handled in the order they arrived, also those that
    // come in while a handler below waits for an answer.
    const bool debugKept = Logger::shared().keepsDebug();
    while (!deferred_.empty()) {
        // The item is popped before it is handled, and the loop rechecks the queue, so items a
        // handler adds are still handled in this batch.
        auto item = std::move(deferred_.front());
        deferred_.pop_front();
        if (item.connectionClosed) {
            reportStatus(ConnectionCodes::kOff);
        } else {
            handleRealTimeMessage(item.message, debugKept);
        }
    }
}

void OpenVPNManager::handleRealTimeMessage(const std::string& text, bool debugKept) {
    auto& log = Logger::shared();
    if (debugKept) {
        log.debug("Handling real-time message: {}", text);
    }
    // The type runs up to the first colon: for example, "STATE:5,AUTH,," gives the type STATE and
    // the rest "5,AUTH,,". Without a colon, the rest is empty.
    const auto colon = text.find(':');
    const std::string_view type = std::string_view(text).substr(0, colon);
    const std::string_view rest =
        colon == std::string::npos ? std::string_view() : std::string_view(text).substr(colon + 1);
    if (type == "STATE") {
        handleNewState(OpenVPNState(rest));
        return;
    }
    if (type == "PASSWORD") {
        const auto blanks = rest.find_first_not_of(' ');
        const auto message =
            blanks == std::string_view::npos ? std::string_view() : rest.substr(blanks);
        const auto delegate = delegate_.lock();
        // Prefixes are matched ignoring case; PASSWORD messages that match neither prefix are
        // dropped.
        if (startsWithIgnoringCase(message, "Need 'Auth' username/password")) {
            if (delegate) {
                delegate->vpnManagerRequiresUsernamePassword(*this);
            }
        } else if (startsWithIgnoringCase(message, "Verification Failed: 'Auth'")) {
            if (delegate) {
                delegate->vpnManagerDidReceiveError(*this, veltErrorWithCode(2));
            }
        }
        return;
    }
    if (debugKept) {
        log.debug("Ignored message: {}", text);
    }
}

ConnectionStatus OpenVPNManager::statusForStateLabel(const std::optional<std::string>& label) {
    if (!label) {
        return ConnectionCodes::kOff;
    }
    const std::string& l = *label;
    if (l == "RESOLVE" || l == "TCP_CONNECT" || l == "CONNECTING" || l == "WAIT") {
        return ConnectionCodes::kConnecting;
    }
    if (l == "AUTH") {
        return ConnectionCodes::kAuthenticating;
    }
    if (l == "GET_CONFIG" || l == "ASSIGN_IP" || l == "ADD_ROUTES") {
        return ConnectionCodes::kGettingConfiguration;
    }
    if (l == "CONNECTED") {
        return ConnectionCodes::kConnected;
    }
    if (l == "RECONNECTING") {
        return ConnectionCodes::kReconnecting;
    }
    // Any other label, such as EXITING, counts as off.
    return ConnectionCodes::kOff;
}

void OpenVPNManager::handleNewState(const OpenVPNState& state) {
    reportStatus(statusForStateLabel(state.label));
}

void OpenVPNManager::reportStatus(ConnectionStatus status) {
    if (const auto delegate = delegate_.lock()) {
        delegate->vpnManagerDidChangeStatusTo(*this, status);
    }
}

void OpenVPNManager::updateStatus() {
    const auto command = OpenVPNStateCommand::getStateCommand(1);
    // The command is answered within this call, so a status change is reported to the delegate
    // before updateStatus returns.
    if (sendCommand(*command)) {
        if (const auto state = command->currentState()) {
            handleNewState(*state);
        }
    }
}

}  // namespace velt
