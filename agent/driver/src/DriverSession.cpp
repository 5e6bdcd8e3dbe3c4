/*
 * Feeds parsed commands to the engine one at a time and turns each answer into a single done or
 * failed line. accept() queues lines. next() drains the queue while no command is busy and the
 * engine is not refreshing, and run() dispatches each command. finish() prints the result, clears
 * busy_ and shownError_, and posts next() again. One status observer, set in the constructor,
 * prints new labels and forwards every status to statusWaiter_, the pending check of
 * awaitStatus(). errorShown() records errors the screen presents so that a failing command can
 * name them.
 */
#include "DriverSession.h"

#include <cerrno>
#include <cstring>

#include <memory>

#include "engine/EngineCommands.h"
#include "plat/file_io.h"

namespace velt {

namespace {

// "Test server (Zurich, Switzerland)".
std::string describe(const EngineCommands::Region& region) {
    // e.g. city empty and country "Switzerland" give "Test (Switzerland)"; with neither, only the
    // name "Test" is returned.
    std::string place = region.city;
    if (!region.country.empty()) {
        place += (place.empty() ? "" : ", ") + region.country;
    }
    return region.name + (place.empty() ? "" : " (" + place + ")");
}

std::optional<EngineCommands::Region> currentRegion(const EngineCommands& commands) {
    // The first region flagged current wins; nullopt when none is flagged, e.g. when regions() is
    // empty.
    for (const auto& region : commands.regions()) {
        if (region.current) {
            return region;
        }
    }
    return std::nullopt;
}

}  // namespace

DriverSession::DriverSession(Engine engine, std::function<void(const std::string&)> print,
                             plat::RunLoop& loop)
    : engine_(std::move(engine)), print_(std::move(print)), loop_(loop) {
    // The label at construction counts as already shown, so the observer prints only later
    // changes.
    shownLabel_ = engine_.status.current().statusLabel;
    statusToken_ = engine_.status.observe([this](const EngineStatus& status) {
        if (status.statusLabel != shownLabel_) {
            shownLabel_ = status.statusLabel;
            print_("status: " + statusLine());
        }
        // A copy: the waiter may end itself.
        if (auto waiter = statusWaiter_) {
            waiter(status);
        }
    });
}

std::string DriverSession::statusLine() const {
    return engine_.status.current().statusLabel.value_or("(no status)");
}

void DriverSession::accept(std::string line) {
    lines_.push_back(std::move(line));
    if (!busy_) {
        next();
    }
}

void DriverSession::next() {
    // Blank lines and parse errors leave busy_ unset, so several can be consumed in one pass; a
    // real command sets busy_ and stops the loop until finish() clears it.
    while (!busy_ && !lines_.empty()) {
        // The engine refreshes the device on its own (at start-up, after a sign-in): a command
        // waits for that rather than racing it, looking again shortly.
        if (engine_.status.current().status == ConnectionCodes::kRefreshing) {
            // retryScheduled_ keeps a single pending retry however often next() is called while
            // the refresh lasts.
            if (!retryScheduled_) {
                retryScheduled_ = true;
                // next() runs from a posted closure, outside the timer's own call, as it may
                // replace the timer.
                retry_ = loop_.performAfter(std::chrono::milliseconds(200), [this] {
                    retryScheduled_ = false;
                    loop_.post([this] { next(); });
                });
            }
            return;
        }
        // Moved out before pop_front so the text outlives the queue element it came from.
        const std::string line = std::move(lines_.front());
        lines_.pop_front();
        const auto parsed = parseDriverCommand(line);
        if (!parsed) {
            continue;
        }
        if (const auto* error = std::get_if<DriverCommandError>(&*parsed)) {
            print_("failed: " + line + ": " + error->message);
            continue;
        }
        const auto& command = std::get<DriverCommand>(*parsed);
        // The password is not shown.
        print_("> " + (command.kind == DriverCommand::Kind::SignIn
                           ? "sign in " + command.user + " ********"
                           : line.substr(0, line.find_last_not_of(" \t\r\n") + 1)));
        // busy_ is set before run() because a command can finish inside run() (regions, status),
        // and finish() must then find it set in order to clear it.
        busy_ = true;
        run(command);
    }
}

void DriverSession::errorShown(const plat::Error& error) {
    // Errors shown between commands are dropped, so an old error cannot be blamed on the next
    // command.
    if (busy_) {
        shownError_ = describeError(error);
    }
}

void DriverSession::finish(const std::string& line) {
    print_(line);
    busy_ = false;
    shownError_.reset();
    // Not from inside the command's own call chain: the next one starts from the loop.
    loop_.post([this] { next(); });
}

void DriverSession::run(const DriverCommand& command) {
    switch (command.kind) {
        case DriverCommand::Kind::SignIn:
            return signIn(command);
        case DriverCommand::Kind::Refresh:
            return refresh();
        case DriverCommand::Kind::Regions:
            return regions();
        case DriverCommand::Kind::Connect:
            return connect(command.region);
        case DriverCommand::Kind::Status:
            return status();
        case DriverCommand::Kind::Disconnect:
            return disconnect();
        case DriverCommand::Kind::Diagnostics:
            return diagnostics(command.file);
        case DriverCommand::Kind::Quit:
            // The done line is printed before the quit request, so it is written before the quit
            // steps start.
            finish("done: quit");
            engine_.quit();
            return;
    }
}

void DriverSession::signIn(const DriverCommand& command) {
    // The user is copied for the callback because command refers to the parsed value in next(),
    // which is gone before the engine answers.
    const std::string user = command.user;
    engine_.commands.signIn(user, command.password, [this, user](std::optional<plat::Error> error) {
        finish(error ? "failed: sign in: " + describeError(*error) : "done: sign in as " + user);
    });
}

void DriverSession::refresh() {
    engine_.commands.refresh([this](std::optional<plat::Error> error) {
        if (error) {
            finish("failed: refresh: " + describeError(*error));
            return;
        }
        std::vector<std::string> networks;
        // Networks are counted as distinct region.network values by a linear search; e.g. regions
        // on networks A, A and B give "2 network(s), 3 region(s)".
        const auto regions = engine_.commands.regions();
        for (const auto& region : regions) {
            if (std::find(networks.begin(), networks.end(), region.network) == networks.end()) {
                networks.push_back(region.network);
            }
        }
        finish("done: refresh: " + std::to_string(networks.size()) + " network(s), " +
               std::to_string(regions.size()) + " region(s), certificates current");
    });
}

void DriverSession::regions() {
    const auto regions = engine_.commands.regions();
    if (regions.empty()) {
        finish("failed: regions: no network (sign in and refresh first)");
        return;
    }
    std::string network;
    for (const auto& region : regions) {
        // A heading is printed whenever the network differs from the previous region's, so a
        // network whose regions are not adjacent gets a heading each time it reappears.
        if (region.network != network) {
            network = region.network;
            print_("  " + network + ":");
        }
        print_((region.current ? "  * " : "    ") + describe(region));
    }
    finish("done: regions");
}

void DriverSession::connect(const std::string& name) {
    // Any status but Off counts as on, connecting states included; it is read before
    // chooseRegion() can change the status.
    const bool wasOn = engine_.status.current().status != ConnectionCodes::kOff;
    if (!name.empty()) {
        std::optional<EngineCommands::Region> chosen;
        for (const auto& region : engine_.commands.regions()) {
            // An exact match on either the name or the city is accepted; the first match in the
            // engine's order wins.
            if (region.name == name || region.city == name) {
                chosen = region;
                break;
            }
        }
        if (!chosen) {
            finish("failed: connect: no region named \"" + name + "\" (see \"regions\")");
            return;
        }
        // Taken from the region as it was before chooseRegion() changes which region is current.
        const bool change = !chosen->current;
        if (const auto error = engine_.commands.chooseRegion(chosen->targetID)) {
            finish("failed: connect: " + describeError(*error));
            return;
        }
        if (wasOn && change) {
            // The running connection moves to the region on its own, through Off.
            awaitStatus(
                ConnectionCodes::kConnected, "done: connect: connected to " + describe(*chosen),
                "failed: connect: the connection to the new region ended before it was up", true);
            return;
        }
    }
    // Reached when no name was given, when the named region was already current, or when a new
    // region was chosen while off.
    if (engine_.status.current().status == ConnectionCodes::kConnected) {
        finish("done: connect: connected already");
        return;
    }
    // A connection is started only from Off; when one is already under way, the wait below follows
    // that one.
    if (!wasOn && !engine_.commands.connect()) {
        finish("failed: connect: the engine did not start a connection (see above)");
        return;
    }
    // The region is read once, before the wait, so the done line names the region that was current
    // when the wait began.
    const auto region = currentRegion(engine_.commands);
    awaitStatus(ConnectionCodes::kConnected,
                "done: connect: connected to " + (region ? describe(*region) : std::string("?")),
                "failed: connect: the connection ended before it was up");
}

void DriverSession::status() {
    std::string line = "done: status: " + statusLine();
    if (const auto region = currentRegion(engine_.commands)) {
        line += ", region " + describe(*region);
    }
    finish(line);
}

void DriverSession::disconnect() {
    // Done once the machine is back: the status off, the tunnel's OpenVPN ended and undone.
    engine_.commands.disconnect([this](std::optional<plat::Error> error) {
        finish(error ? "failed: disconnect: " + describeError(*error) : "done: disconnect");
    });
}

void DriverSession::awaitStatus(ConnectionCodes::Status wanted, std::string done,
                                std::string failed, bool throughOff) {
    // leftOff starts false only with throughOff, so an Off seen before any other status is passed
    // over instead of failing. It is shared because settle is copied into statusWaiter_, and every
    // copy must see one flag.
    auto leftOff = std::make_shared<bool>(!throughOff);
    auto settle = [this, wanted, done, failed, leftOff](const EngineStatus& current) {
        if (current.status != ConnectionCodes::kOff) {
            *leftOff = true;
        }
        // Any other status keeps the wait going; e.g. with throughOff, Off, Connecting, Connected
        // ends done, while Off, Connecting, Off fails at the second Off.
        if (current.status != wanted && (current.status != ConnectionCodes::kOff || !*leftOff)) {
            return;
        }
        // The waiter and the limit are cleared before finishing, so neither can finish the same
        // command a second time.
        statusWaiter_ = nullptr;
        statusLimit_.cancel();
        if (current.status == wanted) {
            finish(done);
            return;
        }
        // The engine ends an attempt it cannot make with an error it shows the user right after
        // the status: the failure, finished from the loop, names it.
        loop_.post([this, failed] { finish(failed + (shownError_ ? ": " + *shownError_ : "")); });
    };
    // The limit is armed before the first settle() call, because that call may finish at once and
    // must be able to cancel it.
    statusLimit_ = loop_.performAfter(kStatusLimit, [this, failed] {
        statusWaiter_ = nullptr;
        // With kStatusLimit at 120 the line ends "(no answer in 120 s)".
        finish(failed + " (no answer in " + std::to_string(kStatusLimit.count()) + " s)");
    });
    statusWaiter_ = settle;
    // Checked at once, since the wanted status may already hold, and then no status change would
    // arrive to trigger the waiter.
    settle(engine_.status.current());
}

void DriverSession::diagnostics(const std::string& file) {
    // file is captured by value because the command it came from no longer exists when the report
    // arrives.
    engine_.commands.diagnostics([this, file](std::string report) {
        if (file.empty()) {
            print_(report);
            finish("done: diagnostics");
            return;
        }
        // The report describes the user's machine and account: readable by the user alone.
        if (!plat::writeFileAtomically(file, report, 0600)) {
            finish("failed: diagnostics: cannot write " + file + ": " + std::strerror(errno));
            return;
        }
        // report.size() counts the string's bytes, which is what the line reports.
        finish("done: diagnostics: " + std::to_string(report.size()) + " bytes written to " + file);
    });
}

}  // namespace velt
