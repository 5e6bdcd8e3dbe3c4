#include "DriverSession.h"

#include <memory>

#include "engine/QLNVPNManager.h"
#include "qlnkit/QLKAPIManager.h"
#include "qlnkit/QLKClientModel.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKDeviceCredentials.h"

namespace velt {

namespace {

std::string text(const std::optional<std::string>& value) {
    return value.value_or("");
}

// "Test server (Zurich, Switzerland)".
std::string describe(const ClientTarget& target) {
    std::string place = text(target.city());
    if (target.country() && !target.country()->empty()) {
        place += (place.empty() ? "" : ", ") + *target.country();
    }
    return text(target.name()) + (place.empty() ? "" : " (" + place + ")");
}

}  // namespace

DriverSession::DriverSession(Engine engine, std::function<void(const std::string&)> print,
                             plat::RunLoop& loop)
    : engine_(std::move(engine)), print_(std::move(print)), loop_(loop) {
    statusToken_ = engine_.controller.addObserver("vpnStatus", plat::ObservingOptions{},
                                                  [this](const plat::KeyValueChange&) {
                                                      print_("status: " + engine_.statusLabel());
                                                      // A copy: the waiter may end itself.
                                                      if (auto waiter = statusWaiter_) {
                                                          waiter(engine_.controller.vpnStatus());
                                                      }
                                                  });
}

void DriverSession::accept(std::string line) {
    lines_.push_back(std::move(line));
    if (!busy_) {
        next();
    }
}

void DriverSession::next() {
    while (!busy_ && !lines_.empty()) {
        // The engine refreshes the device on its own (at start-up, after a sign-in): a command
        // waits for that rather than racing it, looking again shortly.
        if (engine_.controller.backgroundRefreshing()) {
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
        busy_ = true;
        run(command);
    }
}

void DriverSession::finish(const std::string& line) {
    print_(line);
    busy_ = false;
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
        case DriverCommand::Kind::Quit:
            finish("done: quit");
            engine_.quit();
            return;
    }
}

void DriverSession::signIn(const DriverCommand& command) {
    const std::string user = command.user;
    QLKAPIManager::sharedManager().loginWithEmail(
        user, command.password,
        [this, user](std::shared_ptr<QLKRegisterDeviceResponse>, std::optional<plat::Error> error) {
            loop_.post([this, user, error = std::move(error)] {
                if (error) {
                    finish("failed: sign in: " + describeError(*error));
                    return;
                }
                auto& credentials = QLKDeviceCredentials::credentials();
                credentials.synchronize();
                if (!credentials.hasCredentials()) {
                    finish("failed: sign in: the service answered but no credentials were stored");
                    return;
                }
                finish("done: sign in as " + user);
            });
        });
}

void DriverSession::refresh() {
    engine_.controller.refreshDevice([this](std::optional<plat::Error> error) {
        if (error) {
            finish("failed: refresh: " + describeError(*error));
            return;
        }
        const auto device = engine_.store.device();
        std::size_t networks = 0;
        std::size_t targets = 0;
        if (device) {
            for (const auto& network : device->networks()) {
                ++networks;
                targets += network->targets().size();
            }
        }
        finish("done: refresh: " + std::to_string(networks) + " network(s), " +
               std::to_string(targets) + " region(s), certificates current");
    });
}

void DriverSession::regions() {
    const auto network = engine_.store.currentNetwork();
    if (!network) {
        finish("failed: regions: no network (sign in and refresh first)");
        return;
    }
    const auto current = engine_.store.currentTarget();
    for (const auto& target : network->targets()) {
        const bool isCurrent = current && current->targetID() == target->targetID();
        print_((isCurrent ? "  * " : "    ") + describe(*target));
    }
    finish("done: regions of " + text(network->name()));
}

void DriverSession::connect(const std::string& region) {
    if (!region.empty()) {
        const auto network = engine_.store.currentNetwork();
        std::shared_ptr<ClientTarget> chosen;
        for (const auto& target :
             network ? network->targets() : std::vector<std::shared_ptr<ClientTarget>>{}) {
            if (target->name() == region || target->city() == region) {
                chosen = target;
                break;
            }
        }
        if (!chosen) {
            finish("failed: connect: no region named \"" + region + "\" (see \"regions\")");
            return;
        }
        engine_.store.setCurrentNetwork(network.get());
        engine_.store.setCurrentTarget(chosen.get());
    }
    if (engine_.controller.vpnStatus() == QLNVPNManager::kConnected) {
        finish("done: connect: connected already");
        return;
    }
    if (!engine_.controller.manualConnect()) {
        finish("failed: connect: the engine did not start a connection (see above)");
        return;
    }
    const auto target = engine_.store.currentTarget();
    awaitStatus(QLNVPNManager::kConnected,
                "done: connect: connected to " + (target ? describe(*target) : std::string("?")),
                "failed: connect: the connection ended before it was up");
}

void DriverSession::status() {
    std::string line = "done: status: " + engine_.statusLabel();
    if (const auto target = engine_.store.currentTarget()) {
        line += ", region " + describe(*target);
    }
    finish(line);
}

void DriverSession::disconnect() {
    engine_.controller.manualDisconnect();
    awaitStatus(QLNVPNManager::kOff, "done: disconnect", "failed: disconnect");
}

void DriverSession::awaitStatus(std::int32_t wanted, std::string done, std::string failed) {
    auto settle = [this, wanted, done, failed](std::int32_t status) {
        if (status != wanted && status != QLNVPNManager::kOff) {
            return;
        }
        statusWaiter_ = nullptr;
        statusLimit_.cancel();
        finish(status == wanted ? done : failed);
    };
    statusLimit_ = loop_.performAfter(kStatusLimit, [this, failed] {
        statusWaiter_ = nullptr;
        finish(failed + " (no answer in " + std::to_string(kStatusLimit.count()) + " s)");
    });
    statusWaiter_ = settle;
    settle(engine_.controller.vpnStatus());
}

}  // namespace velt
