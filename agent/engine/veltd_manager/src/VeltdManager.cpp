#include "engine/VeltdManager.h"

#include <unistd.h>

#include <atomic>
#include <future>

#include "plat/bundle.h"
#include "plat/paths.h"
#include "plat/queues.h"
#include "plat/rpc.h"
#include "plat/run_loop.h"
#include "plat/user_defaults.h"
#include "velt/Logger.h"
#include "velt/Theme.h"

namespace velt {

bool UserDefaultsAgentDefaults::boolForKey(const std::string& key) {
    const auto value = defaults_.objectForKey(key);
    return value && value->boolValue().value_or(false);
}

namespace {

// Forwards each callback to the controller on the main thread. Each of them ends the start:
// `ended`, when set, runs there first, told whether veltd reported the tunnel undone.
class MainThreadAgent final : public VeltAgent {
  public:
    explicit MainThreadAgent(std::weak_ptr<VeltAgent> controller,
                             std::function<void(bool undone)> ended = nullptr)
        : controller_(std::move(controller)), ended_(std::move(ended)) {}

    void startVpnFailedWithError(const std::optional<plat::Error>& error) override {
        forward(false, [error](VeltAgent& target) { target.startVpnFailedWithError(error); });
    }
    void invalidAnchorProvided(const plat::Error& error) override {
        forward(false, [error](VeltAgent& target) { target.invalidAnchorProvided(error); });
    }
    void tunnelUndone() override {
        forward(true, [](VeltAgent& target) { target.tunnelUndone(); });
    }

  private:
    void forward(bool undone, std::function<void(VeltAgent&)> deliver) {
        plat::MainQueue::post(
            [controller = controller_, ended = ended_, undone, deliver = std::move(deliver)] {
                if (ended) {
                    ended(undone);
                }
                if (auto target = controller.lock()) {
                    deliver(*target);
                }
            });
    }

    std::weak_ptr<VeltAgent> controller_;
    std::function<void(bool)> ended_;
};

std::once_flag sharedOnce;
std::atomic<VeltdManager*> sharedInstance{nullptr};

std::unique_ptr<VeltdManager>& sharedStorage() {
    static std::unique_ptr<VeltdManager> storage;
    return storage;
}

std::string describe(const plat::Error& error) {
    return error.localizedDescription();
}

}  // namespace

std::shared_ptr<VeltAgent> mainThreadVeltAgent(std::weak_ptr<VeltAgent> controller) {
    return std::make_shared<MainThreadAgent>(std::move(controller));
}

struct VeltdManager::Link {
    std::shared_ptr<plat::rpc::Connection> connection;
    std::shared_ptr<protocol::VeltDaemonProxy> proxy;
    // Closed by reset(), not by veltd's end.
    std::atomic<bool> closedOnPurpose{false};
};

VeltdManager::Settings VeltdManager::Settings::standard() {
    Settings settings;
    settings.socketPath = plat::Paths::system(Theme::socketAddress());
    settings.defaults = &plat::UserDefaults::standardUserDefaults();
    settings.uid = ::getuid();
    if (auto contents = plat::Bundle::contentsPath()) {
        // "<...>/Quillon.app/Contents" → "<...>/Quillon.app"
        const auto slash = contents->find_last_of('/');
        settings.bundlePath =
            slash == std::string::npos || slash == 0 ? *contents : contents->substr(0, slash);
    }
    return settings;
}

VeltdManager& VeltdManager::sharedManager() {
    std::call_once(sharedOnce, [] {
        sharedStorage() = std::make_unique<VeltdManager>(Settings::standard());
        sharedInstance.store(sharedStorage().get());
    });
    return *sharedInstance.load();
}

bool VeltdManager::isConnected() {
    const VeltdManager* shared = sharedInstance.load();
    return shared != nullptr && shared->veltd() != nullptr;
}

struct VeltdManager::HandlerSlot {
    std::mutex mutex;
    std::function<void()> handler;
};

VeltdManager::VeltdManager(Settings settings)
    : settings_(std::move(settings)),
      linkHandler_(std::make_shared<HandlerSlot>()),
      linkLostHandler_(std::make_shared<HandlerSlot>()),
      self_(std::make_shared<VeltdManager*>(this)) {
    if (settings_.defaults == nullptr) {
        settings_.defaults = &plat::UserDefaults::standardUserDefaults();
    }
    agentDefaults_ = std::make_shared<UserDefaultsAgentDefaults>(*settings_.defaults);
    std::promise<plat::RunLoop*> started;
    auto loop = started.get_future();
    thread_ = std::thread([&started] {
        auto& own = plat::RunLoop::current();
        // Keeps the loop running while no connection is scheduled on it.
        auto keepAlive = own.addSignal([] {});
        started.set_value(&own);
        own.run();
        keepAlive.reset();
    });
    loop_ = loop.get();
    std::lock_guard making(makeMutex_);
    makeLink();
}

VeltdManager::~VeltdManager() {
    *self_ = nullptr;
    // The connection's source is removed on the link's thread (posted), before the stop below.
    reset();
    plat::RunLoop* loop = loop_;
    loop->post([loop] { loop->stop(); });
    thread_.join();
}

std::shared_ptr<VeltdManager::Link> VeltdManager::currentLink() const {
    std::lock_guard lock(mutex_);
    return link_;
}

std::shared_ptr<protocol::VeltDaemonProxy> VeltdManager::veltd() const {
    auto link = currentLink();
    return link ? link->proxy : nullptr;
}

void VeltdManager::reset() {
    std::shared_ptr<Link> gone;
    {
        std::lock_guard lock(mutex_);
        gone = std::move(link_);
    }
    if (gone && gone->connection) {
        gone->closedOnPurpose = true;
        gone->connection->invalidate();
    }
}

bool VeltdManager::hasLiveLink() const {
    auto link = currentLink();
    return link && link->connection->isValid() && link->proxy->isValid();
}

std::shared_ptr<protocol::VeltDaemonProxy> VeltdManager::reconnectIfNeeded(bool* remade) {
    if (remade != nullptr) {
        *remade = false;
    }
    std::lock_guard making(makeMutex_);
    if (hasLiveLink()) {
        return veltd();
    }
    if (!makeLink()) {
        return nullptr;
    }
    if (remade != nullptr) {
        *remade = true;
    }
    return hasLiveLink() ? veltd() : nullptr;
}

void VeltdManager::setLinkHandler(std::function<void()> handler) {
    std::lock_guard lock(linkHandler_->mutex);
    linkHandler_->handler = std::move(handler);
}

void VeltdManager::setLinkLostHandler(std::function<void()> handler) {
    std::lock_guard lock(linkLostHandler_->mutex);
    linkLostHandler_->handler = std::move(handler);
}

void VeltdManager::linkDied(const std::shared_ptr<Link>& dead) {
    auto& log = Logger::shared();
    // Its successor undoes what the starts it ran left, and reports none of them.
    startsEnded(std::set<std::uint64_t>(runningStarts_));
    // A link replaced meanwhile (made again by a caller) is not made again here.
    if (dead && currentLink() == dead) {
        const auto now = plat::Clock::system()->now();
        if (lastDeathRelink_ && now - *lastDeathRelink_ < kRelinkPause) {
            log.error(
                "veltd ended again soon after the link was made again; the link is made "
                "when next needed");
        } else {
            lastDeathRelink_ = now;
            log.notice("veltd ended; making the link again");
            reconnectIfNeeded();
        }
    }
    std::function<void()> handler;
    {
        std::lock_guard lock(linkLostHandler_->mutex);
        handler = linkLostHandler_->handler;
    }
    if (handler) {
        handler();
    }
}

std::shared_ptr<VeltAgent> VeltdManager::agentForStart(std::weak_ptr<VeltAgent> controller) {
    const std::uint64_t start = ++lastStart_;
    runningStarts_.insert(start);
    return std::make_shared<MainThreadAgent>(
        std::move(controller), [self = self_, start](bool undone) {
            if (*self == nullptr) {
                return;
            }
            auto& running = (*self)->runningStarts_;
            // veltd's launcher ends any earlier OpenVPN before it starts the next: an OpenVPN that
            // ran means the starts before it have ended too, even if their own report was lost (the
            // link keeps only the latest agent exported).
            std::set<std::uint64_t> ended{start};
            if (undone) {
                ended.insert(running.begin(), running.upper_bound(start));
            }
            (*self)->startsEnded(ended);
        });
}

bool VeltdManager::startsEndedThrough(std::uint64_t start) const {
    return runningStarts_.empty() || *runningStarts_.begin() > start;
}

plat::ObserverToken VeltdManager::observeStartEnds(std::function<void()> observer) {
    return startEndObservers_.add("ended", [observer = std::move(observer)] { observer(); });
}

void VeltdManager::startsEnded(const std::set<std::uint64_t>& starts) {
    std::size_t erased = 0;
    for (const auto start : starts) {
        erased += runningStarts_.erase(start);
    }
    if (erased != 0) {
        startEndObservers_.notify("ended");
    }
}

bool VeltdManager::makeLink() {
    auto& log = Logger::shared();
    if (settings_.socketPath.empty()) {
        log.error("No address for veltd's socket: no link to veltd");
        return false;
    }
    plat::Error error("", 0);
    auto connection = plat::rpc::Connection::connect(settings_.socketPath, &error);
    if (!connection) {
        log.error("Cannot connect to veltd at {}: {}", settings_.socketPath, describe(error));
        return false;
    }
    connection->setSendTimeout(settings_.requestTimeout);
    auto link = std::make_shared<Link>();
    // Handed to the main thread, where the manager lives; a link closed by reset() is no death.
    connection->onDied([self = self_, weakLink = std::weak_ptr<Link>(link)] {
        Logger::shared().notice("The link to veltd ended");
        if (const auto dead = weakLink.lock(); dead && dead->closedOnPurpose) {
            return;
        }
        // The link is held weakly: its connection must not outlive the manager's link thread.
        plat::MainQueue::post([self, weakLink] {
            if (*self == nullptr) {
                return;
            }
            const auto dead = weakLink.lock();
            if (!dead || !dead->closedOnPurpose) {
                (*self)->linkDied(dead);
            }
        });
    });
    connection->schedule(loop_);
    // No reply time-out: a waiting call (lockInterface, systemDiagnostics) waits for veltd.
    auto proxy = std::make_shared<protocol::VeltDaemonProxy>(connection);
    if (!proxy->isValid()) {
        log.error("veltd vended no root object: no link to veltd");
        link->closedOnPurpose = true;
        connection->invalidate();
        return false;
    }
    link->connection = connection;
    link->proxy = proxy;
    {
        std::lock_guard lock(mutex_);
        link_ = link;
    }
    // A failure here leaves the link as far as it got; the next attempt remakes a dead one.
    auto check = [&log](const char* what, const protocol::VeltDaemonProxy::Sent& sent) {
        if (sent) {
            log.error("{} failed: {}", what, describe(*sent));
        }
        return !sent;
    };
    const bool sent =
        check("setLoggingUid", proxy->setLoggingUid(settings_.uid)) &&
        check("setAgentBundlePath", proxy->setAgentBundlePath(settings_.bundlePath)) &&
        check("setAgentDefaults", proxy->setAgentDefaults(agentDefaults_));
    if (sent) {
        log.info("Link to veltd made");
    }
    // The handler in force when the announcement runs (it may be set after the first link).
    plat::MainQueue::post([slot = linkHandler_] {
        std::function<void()> handler;
        {
            std::lock_guard lock(slot->mutex);
            handler = slot->handler;
        }
        if (handler) {
            handler();
        }
    });
    return true;
}

}  // namespace velt
