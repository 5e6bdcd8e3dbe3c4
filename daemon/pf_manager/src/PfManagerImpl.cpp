/*
 * Carries out veltd's packet-filter lock: checked table entries, the start-up set-up as a chain of
 * tool runs, the anchor's line in the main rule file, the lock rules and the enable reference. The
 * set-up is a chain: beginPacketFilterSetUp starts the anchor listing, and each step's
 * continuation starts the next through startSetUpStep, with setUpStep_ holding the one step whose
 * tool runs. finishSetUpStep is called by the run loop once the tool's descriptor is readable, or
 * by awaitSetUp, which most public operations call first so their runs never overlap the set-up.
 * The set-up's outcome collects in setUpError_, which initPacketFilter answers.
 */
#include "veltd/PfManagerImpl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "plat/interface_name.h"
#include "plat/paths.h"
#include "plat/run_loop.h"
#include "plat/unique_fd.h"
#include "velt/Logger.h"
#include "veltd/ParameterValidation.h"

namespace velt {
namespace {

// The text goes under the localized description key, so callers show it as the error's message.
plat::Error makeError(int code, const std::string& text) {
    return plat::Error(kPfErrorDomain, code,
                       plat::Value::Dict{{plat::kLocalizedDescriptionKey, plat::Value(text)}});
}

// Writes `text` to `path` through a temporary file and a rename, so readers see the old or the new
// file whole.
bool writeAtomically(const std::string& path, const std::string& text) {
    // The temporary file sits beside the target so the rename stays within one directory; O_TRUNC
    // drops whatever an earlier failed write left there.
    const std::string tmp = path + ".velt-tmp";
    plat::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) {
        return false;
    }
    std::size_t done = 0;
    // Loops because write may take only part of the text; a zero or negative count is taken as
    // failure and the half-written temporary file is removed.
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n <= 0) {
            fd.reset();
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // fsync comes before the rename so the new name never points at content not yet on disk; on
    // any failure the target is left as it was.
    if (::fsync(fd.get()) != 0 || !fd.close() || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Whether the output of an anchor listing holds the daemon's anchor.
bool listsVeltAnchor(const PfctlTask& anchors) {
    // Without a parser or a parsed result the list is empty and the answer is false; only a whole
    // line equal to the anchor name counts.
    const auto lines = anchors.parsedOutput().value_or(std::vector<std::string>{});
    return std::find(lines.begin(), lines.end(), kVeltAnchorName) != lines.end();
}

}  // namespace

// The interface name is put in as given, so callers validate it first. For "en0" the first line
// blocks TCP and UDP leaving en0 (with a return), and the next three let through DNS, ssh and
// https, hosts in <permit_to>, and TCP of user veltproxy.
std::string lockRulesForInterface(const std::string& interfaceName) {
    return "block return out on " + interfaceName + " proto {tcp, udp} all\n" +
           "pass out proto {tcp, udp} from self to any port {domain, ssh, https}\n" +
           "pass out proto {tcp, udp} from self to <permit_to>\n" +
           "pass out proto tcp from self to any user veltproxy\n";
}

// --- PfTableImpl ---

PfTableImpl::PfTableImpl(std::string name, std::string anchor, std::shared_ptr<PfctlRunner> runner,
                         Logger& logger)
    : name_(std::move(name)),
      anchor_(std::move(anchor)),
      runner_(std::move(runner)),
      logger_(&logger) {}

std::unique_ptr<PfTableImpl> PfTableImpl::tableWithName(const std::string& name,
                                                        const std::string& anchor,
                                                        std::shared_ptr<PfctlRunner> runner,
                                                        Logger& logger) {
    return std::make_unique<PfTableImpl>(name, anchor, std::move(runner), logger);
}

std::optional<plat::Error> PfTableImpl::change(const std::vector<std::string>& hosts, bool add) {
    if (hosts.empty()) {
        return std::nullopt;
    }
    for (const auto& host : hosts) {
        if (!validation::isValidPermitEntry(host)) {
            logger_->error(
                "Refusing packet-filter table entry \"{}\": not an address, range or "
                "host name",
                host);
            return makeError(kPfErrorInvalidArgument, "Invalid table entry: " + host);
        }
    }
    PfctlTask task = add ? PfctlTask::taskToAddHosts(runner_, *logger_, hosts, name_, anchor_)
                         : PfctlTask::taskToDeleteHosts(runner_, *logger_, hosts, name_, anchor_);
    // A status of -1 (tool not started) is reported the same way as a nonzero exit.
    if (const int status = task.runWithInput(); status != 0) {
        logger_->error("Changing packet-filter table {} failed: {}", name_, status);
        return makeError(kPfErrorToolFailed, "pfctl failed with status " + std::to_string(status));
    }
    return std::nullopt;
}

std::optional<plat::Error> PfTableImpl::addHosts(const std::vector<std::string>& hosts) {
    return change(hosts, true);
}

std::optional<plat::Error> PfTableImpl::removeHosts(const std::vector<std::string>& hosts) {
    return change(hosts, false);
}

std::optional<plat::Error> PfTableImpl::flush() {
    PfctlTask task = PfctlTask::taskToFlushTable(runner_, *logger_, name_, anchor_);
    // The run's status goes through flushed() so the set-up, which gets its status later from a
    // non-blocking run, reports a flush the same way.
    return flushed(task.runWithInput());
}

std::optional<plat::Error> PfTableImpl::flushed(int status) {
    if (status != 0) {
        logger_->error("Flushing packet-filter table {} failed: {}", name_, status);
        return makeError(kPfErrorToolFailed, "pfctl failed with status " + std::to_string(status));
    }
    return std::nullopt;
}

// --- PfManagerImpl ---

// One tool run of the set-up and what follows its end. Members go in reverse order: the source
// before the run it watches.
struct PfManagerImpl::SetUpStep {
    PfctlTask task;
    SetUpContinuation then;
    std::unique_ptr<PfctlRunner::Running> running;
    std::unique_ptr<plat::FdSource> source;
};

// With a null loop the set-up's steps advance only when something waits for them through
// awaitSetUp.
PfManagerImpl::PfManagerImpl(std::shared_ptr<PfctlRunner> runner, Logger& logger,
                             plat::RunLoop* loop)
    : runner_(std::move(runner)), logger_(&logger), loop_(loop) {}

PfManagerImpl::~PfManagerImpl() = default;

std::optional<plat::Error> PfManagerImpl::failure(int code, const std::string& text) {
    logger_->error("{}", text);
    return makeError(code, text);
}

// Starts the set-up and then drives every step on this thread, so setUpError_ is this run's
// outcome on return.
std::optional<plat::Error> PfManagerImpl::initPacketFilter() {
    owner_.check("initPacketFilter");
    beginPacketFilterSetUp();
    awaitSetUp();
    return setUpError_;
}

// The set-up's steps: the anchor list (and, the first time, the anchor's installation: its line
// added to the main rule file, which is then loaded), the flush of the table, the empty rules.
void PfManagerImpl::beginPacketFilterSetUp() {
    owner_.check("beginPacketFilterSetUp");
    // A set-up still running is finished first, so there is never more than one chain of steps;
    // its error is then cleared for the new run.
    awaitSetUp();
    setUpError_.reset();
    startSetUpStep(PfctlTask::taskToShowAnchors(runner_, *logger_, false), std::nullopt,
                   [this](PfctlTask& anchors, int) { anchorsListed(anchors); });
}

// A listed anchor goes straight to the flush; an anchor line that cannot be put in the main rule
// file leaves the anchor counted as not installed, and the chain still goes on.
void PfManagerImpl::anchorsListed(PfctlTask& anchors) {
    if (listsVeltAnchor(anchors)) {
        anchorInstalled_ = true;
        flushTableInSetUp();
        return;
    }
    if (!referenceAnchorInMainConfig()) {
        anchorInstalled_ = false;
        flushTableInSetUp();
        return;
    }
    // The main rules are loaded as a step of their own: the loop goes on serving meanwhile (a
    // client's call, the verdict of its signature check).
    startSetUpStep(PfctlTask::taskToLoadMainConfig(runner_, *logger_), std::nullopt,
                   [this](PfctlTask&, int status) {
                       // The anchor counts as installed only when loading the main rules exits 0.
                       anchorInstalled_ = status == 0;
                       flushTableInSetUp();
                   });
}

void PfManagerImpl::flushTableInSetUp() {
    // A fresh table object is made at each set-up, replacing the one before.
    permitTo_ = PfTableImpl::tableWithName(kPermitToTableName, kVeltAnchorName, runner_, *logger_);
    startSetUpStep(
        PfctlTask::taskToFlushTable(runner_, *logger_, kPermitToTableName, kVeltAnchorName),
        std::nullopt, [this](PfctlTask&, int status) { tableFlushed(status); });
}

void PfManagerImpl::tableFlushed(int status) {
    // The flush's error is kept but the chain goes on, so the empty rules are still loaded.
    setUpError_ = permitTo_->flushed(status);
    // Modifier 0 adds no option; the empty input loads no rules into the anchor, so it starts with
    // no lock rules.
    startSetUpStep(PfctlTask::taskToLoadAnchor(runner_, *logger_, std::string(kVeltAnchorName), 0),
                   std::string(), [this](PfctlTask&, int status) { emptyRulesLoaded(status); });
}

// Precedence of the set-up's outcome: a missing anchor wins, then a flush error, then a failed
// rule load. With the anchor installed and a flush that exited 1, the flush error is answered and
// any load error is only logged.
void PfManagerImpl::emptyRulesLoaded(int status) {
    const auto rulesError = rulesLoaded(status, std::nullopt);
    if (!anchorInstalled_) {
        setUpError_ = failure(kPfErrorNoAnchor,
                              "The packet-filter anchor com.veltguard could not be installed; "
                              "the lock will have no effect");
    } else if (!setUpError_) {
        setUpError_ = rulesError;
    }
}

void PfManagerImpl::startSetUpStep(PfctlTask task, std::optional<std::string> input,
                                   SetUpContinuation then) {
    // The step is stored before it may finish so the continuation can put the next step in
    // setUpStep_.
    auto step = std::make_unique<SetUpStep>(SetUpStep{std::move(task), std::move(then), {}, {}});
    step->running = step->task.start(input);
    const int fd = step->running->descriptor();
    setUpStep_ = std::move(step);
    // A negative descriptor means the run has ended already (input too big for the pipe is run at
    // once), so it is finished now, which may start the next step at once.
    if (fd < 0) {
        finishSetUpStep();
    } else if (loop_ != nullptr) {
        // The loop calls back once the tool has ended and its descriptor turns readable.
        setUpStep_->source = loop_->addFd(
            fd, plat::kReadable, [this](std::uint32_t) { finishSetUpStep(); },
            plat::kCommonRunLoopModes);
    }
}

void PfManagerImpl::finishSetUpStep() {
    // Taken first: the continuation starts the next step.
    auto step = std::move(setUpStep_);
    // The source is dropped first so the loop does not fire again for a descriptor whose run is
    // done; finish() then waits for the tool if needed.
    step->source.reset();
    const int status = step->task.complete(step->running->finish());
    step->then(step->task, status);
}

void PfManagerImpl::awaitSetUp() {
    // Each finish may start the next step, so the loop runs until the chain has ended; finish()
    // blocks while a tool still runs.
    while (setUpStep_) {
        finishSetUpStep();
    }
}

// The waited-for form of the set-up's first steps; the install runs only when the listing does not
// show the anchor.
bool PfManagerImpl::ensureVeltAnchor() {
    anchorInstalled_ = isAnchorInstalled() || installAnchor();
    return anchorInstalled_;
}

bool PfManagerImpl::isAnchorInstalled() {
    PfctlTask task = PfctlTask::taskToShowAnchors(runner_, *logger_, false);
    task.runWithInput();
    return listsVeltAnchor(task);
}

bool ensureMainConfig(const std::string& path) {
    struct stat st {};
    // Anything at the path counts as present, a dangling link as well.
    if (::lstat(path.c_str(), &st) == 0) {
        return true;
    }
    const auto slash = path.rfind('/');
    // Only a missing file is made; another lstat error answers false. For "/etc/pf.conf" the
    // directory "/etc" is made when needed, and for a file directly under "/" no directory is
    // made.
    return errno == ENOENT &&
           (slash == 0 || plat::Paths::createDirectories(path.substr(0, slash))) &&
           writeAtomically(path, defaultMainConfig());
}

bool PfManagerImpl::installAnchor() {
    if (!referenceAnchorInMainConfig()) {
        return false;
    }
    // The main rules are loaded again so that the packet filter takes up the added anchor line.
    PfctlTask task = PfctlTask::taskToLoadMainConfig(runner_, *logger_);
    return task.runWithInput() == 0;
}

bool PfManagerImpl::referenceAnchorInMainConfig() {
    // The path lies behind the root prefix that plat::Paths::system applies.
    const std::string path = plat::Paths::system(kPfMainConfigPath);
    if (!ensureMainConfig(path)) {
        logger_->error("The main rule file {} is missing and could not be made", path);
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A trailing newline leaves an empty last element, so the join below gives it back: "a\nb\n"
    // splits into {"a", "b", ""} and joins back to "a\nb\n".
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        lines.push_back(
            text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) {
            break;
        }
        start = nl + 1;
    }
    const std::string reference = std::string("anchor \"") + kVeltAnchorName + "\"";
    // A file that already has the line only needs loading: inserting again would stack copies at
    // every start while the main rule set is not loaded.
    const bool present = std::find(lines.begin(), lines.end(), reference) != lines.end();
    std::vector<std::string> out;
    bool inserted = present;
    for (const auto& line : lines) {
        out.push_back(line);
        // The line goes right after the first line starting "anchor " that names com.apple; a file
        // with no such line and no existing reference answers false and is not changed.
        if (!inserted && line.rfind("anchor ", 0) == 0 &&
            line.find("com.apple") != std::string::npos) {
            out.push_back(reference);
            inserted = true;
        }
    }
    if (!inserted) {
        return false;
    }
    // The file is written only when a line was added.
    if (!present) {
        std::string joined;
        for (std::size_t i = 0; i < out.size(); ++i) {
            joined += (i ? "\n" : "") + out[i];
        }
        if (!writeAtomically(path, joined)) {
            return false;
        }
    }
    return true;
}

// The waited-for table set-up: a new table object, flushed at once.
std::optional<plat::Error> PfManagerImpl::initTables() {
    permitTo_ = PfTableImpl::tableWithName(kPermitToTableName, kVeltAnchorName, runner_, *logger_);
    return permitTo_->flush();
}

PfTable& PfManagerImpl::table() {
    owner_.check("table");
    awaitSetUp();
    // Makes the table when no set-up has made one.
    if (!permitTo_) {
        permitTo_ =
            PfTableImpl::tableWithName(kPermitToTableName, kVeltAnchorName, runner_, *logger_);
    }
    return *permitTo_;
}

std::optional<plat::Error> PfManagerImpl::setLockedInterface(
    const std::optional<std::string>& interfaceName) {
    owner_.check("setLockedInterface");
    awaitSetUp();
    // Unlocking with nothing locked runs no tool.
    if (!interfaceName && !lockedInterface_) {
        return std::nullopt;
    }
    if (interfaceName && !plat::isValidInterfaceName(*interfaceName)) {
        return failure(kPfErrorInvalidArgument,
                       "Refusing to lock an invalid interface name \"" + *interfaceName + "\"");
    }
    // The new name is set before the rules are made from it; a refused name returns above and
    // leaves the old lock in place.
    lockedInterface_ = interfaceName;
    return updateLockingRules();
}

std::optional<plat::Error> PfManagerImpl::updateLockingRules() {
    std::string rules;
    std::optional<plat::Error> enableError;
    // Only a lock enables the packet filter; an enable error is kept while the rules are still
    // loaded. Unlocking loads empty rules and keeps the enable reference.
    if (lockedInterface_) {
        enableError = setEnabled(true);
        rules = lockRulesForInterface(*lockedInterface_);
    }
    PfctlTask task =
        PfctlTask::taskToLoadAnchor(runner_, *logger_, std::string(kVeltAnchorName), 0);
    return rulesLoaded(task.runWithInput(rules), std::move(enableError));
}

std::optional<plat::Error> PfManagerImpl::rulesLoaded(int status,
                                                      std::optional<plat::Error> enableError) {
    // A failed load is answered before any enable error.
    if (status != 0) {
        return failure(kPfErrorToolFailed,
                       std::string(lockedInterface_ ? "Locking" : "Unlocking") +
                           " the interface failed: loading the rules exited with " +
                           std::to_string(status));
    }
    if (!lockedInterface_) {
        return std::nullopt;
    }
    if (enableError) {
        return enableError;
    }
    if (!anchorInstalled_) {
        return failure(kPfErrorNoAnchor,
                       "Locking the interface has no effect: the anchor "
                       "com.veltguard is not referenced by the main rule set");
    }
    return std::nullopt;
}

std::optional<plat::Error> PfManagerImpl::setEnabled(bool enabled) {
    owner_.check("setEnabled");
    awaitSetUp();
    // The reference is taken only once; with a token already held, enabling again runs nothing.
    // Without a journal `before` is 0.
    if (enabled && !enableToken_) {
        // Recorded before "-E": a veltd that dies before it knows the token leaves a record that
        // says so.
        const auto before = journal_ ? journal_->begin(plat::Value(plat::Value::Dict{
                                           {"kind", plat::Value(kPfReferenceChange)}}))
                                     : 0;
        PfctlTask enable = PfctlTask::taskToEnable(runner_, *logger_);
        if (const int status = enable.runWithInput(); status != 0) {
            if (journal_) {
                // No reference was taken, so the record of the attempt is closed.
                journal_->end(before);
            }
            return failure(kPfErrorToolFailed,
                           "Enabling the packet filter failed: " + std::to_string(status));
        }
        // The token is looked up by the process id of the "-E" run.
        PfctlTask references =
            PfctlTask::taskToGetEnableTokenForPid(runner_, *logger_, enable.processIdentifier());
        if (const int status = references.runWithInput(); status != 0) {
            return failure(kPfErrorToolFailed, "Reading the packet filter's references failed: " +
                                                   std::to_string(status));
        }
        const auto token = references.parsedOutput().value_or(std::vector<std::string>{});
        if (token.empty()) {
            enableToken_.reset();
            return failure(kPfErrorToolFailed,
                           "The packet filter was enabled but its reference token was not found");
        }
        enableToken_ = token.front();
        if (journal_) {
            // The token's record is begun before the pending one is ended, so the journal holds
            // one of them at every moment.
            journalId_ = journal_->begin(plat::Value(plat::Value::Dict{
                {"kind", plat::Value(kPfReferenceChange)}, {"token", plat::Value(*enableToken_)}}));
            journal_->end(before);
        }
    } else if (!enabled && enableToken_) {
        PfctlTask disable = PfctlTask::taskToDisableWithToken(runner_, *logger_, *enableToken_);
        // On failure the token and its record are kept, so a later call can give the reference
        // back.
        if (const int status = disable.runWithInput(); status != 0) {
            return failure(
                kPfErrorToolFailed,
                "Giving back the packet filter's reference failed: " + std::to_string(status));
        }
        enableToken_.reset();
        if (journal_) {
            journal_->end(journalId_);
            journalId_ = 0;
        }
    }
    return std::nullopt;
}

// Gives back a token named by the caller, such as one found in the journal; enableToken_ and the
// journal are not touched.
std::optional<plat::Error> PfManagerImpl::releaseReference(const std::string& token) {
    owner_.check("releaseReference");
    PfctlTask disable = PfctlTask::taskToDisableWithToken(runner_, *logger_, token);
    if (const int status = disable.runWithInput(); status != 0) {
        return failure(kPfErrorToolFailed,
                       "Giving back the packet-filter reference " + token +
                           " of an earlier veltd failed: " + std::to_string(status));
    }
    logger_->notice("Gave back the packet-filter reference {} of an earlier veltd", token);
    return std::nullopt;
}

}  // namespace velt
