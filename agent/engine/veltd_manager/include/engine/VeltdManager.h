#pragma once
// VeltdManager: the application's one link to veltd, over veltd's socket
// (Theme::socketAddress() under the root prefix). Making the link sends, in order, setLoggingUid
// (the process's user id), setAgentBundlePath (the application bundle) and setAgentDefaults (the
// application's defaults, by reference).
//
// Threading: the link is served by a thread of its own, so veltd's calls into the application
// (the defaults it reads, the VeltAgent callbacks) are answered even while the main thread is
// blocked in a waiting call such as lockInterface. Callbacks meant for the main thread go through
// mainThreadVeltAgent(). veltd() and the link's state may be read from any thread.
//
// veltd ends when idle and is started again by its socket; a link whose connection has died is
// remade by reconnectIfNeeded(), which the callers use once per attempt. Each link made (the first
// and every remade one) is announced on the main thread through the link handler.
//
// veltd's death: the link's connection closing (not by reset()) is noticed on the link's thread
// and handed to the main thread, which makes the link again at once (the socket starts a new
// veltd, which first undoes what its predecessor's journal holds) and then runs the lost handler.
// A death within kRelinkPause of the last such re-link is not re-linked at once (a veltd that
// keeps dying is not restarted in a loop): the next use makes the link. The manager must be
// destroyed on the main thread.
//
// The OpenVPNs veltd runs for the application: each start made with agentForStart() counts as
// running until veltd reports that its OpenVPN has ended and the tunnel is undone (tunnelUndone),
// or that it never ran (a start failure, an invalid anchor). A veltd that dies takes its starts
// along: its successor undoes what they left (its journal) and reports nothing of them. This
// bookkeeping is the main thread's.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "plat/clock.h"
#include "plat/observer_list.h"
#include "velt/VeltDaemonProtocol.h"

namespace plat {
class RunLoop;
class UserDefaults;
namespace rpc {
class Connection;
}
}  // namespace plat

namespace velt {

// The application's defaults as veltd reads them: a user-defaults object, answered on the link's
// thread (UserDefaults is thread-safe). A number counts as a boolean, as defaults readers do.
class UserDefaultsAgentDefaults final : public AgentDefaults {
  public:
    explicit UserDefaultsAgentDefaults(plat::UserDefaults& defaults) : defaults_(defaults) {}
    bool boolForKey(const std::string& key) override;

  private:
    plat::UserDefaults& defaults_;
};

// The object handed to startOpenVPN: forwards each callback to `controller` on the main thread
// (through the main queue); a callback that arrives after the controller is gone is dropped.
std::shared_ptr<VeltAgent> mainThreadVeltAgent(std::weak_ptr<VeltAgent> controller);

class VeltdManager {
  public:
    struct Settings {
        // The daemon's socket; "" means there is none to connect to.
        std::string socketPath;
        // The defaults sent by reference; must outlive the manager.
        plat::UserDefaults* defaults = nullptr;
        std::uint32_t uid = 0;
        // The application bundle ("<...>/Quillon.app"); nullopt outside a bundle.
        std::optional<std::string> bundlePath;
        // How long writing one message may take before the call fails.
        plat::Duration requestTimeout = std::chrono::seconds(5);

        // The process's own: Paths::system(Theme::socketAddress()), the standard defaults,
        // getuid(), the main bundle.
        static Settings standard();
    };

    // The shared instance with the standard settings, made (with its link) by the first caller,
    // whichever thread that is.
    static VeltdManager& sharedManager();
    // A shared instance exists and has a proxy. Does not make the instance.
    static bool isConnected();

    // Makes the link at once (see reconnectIfNeeded for what a failure leaves).
    explicit VeltdManager(Settings settings);
    ~VeltdManager();
    VeltdManager(const VeltdManager&) = delete;
    VeltdManager& operator=(const VeltdManager&) = delete;

    // The daemon's proxy; nullptr while there is no link. The proxy's calls fail (they never
    // crash) once its connection is gone.
    std::shared_ptr<protocol::VeltDaemonProxy> veltd() const;
    // Forgets the proxy (the link's connection is closed).
    void reset();
    // There is a proxy and its connection is alive.
    bool hasLiveLink() const;

    // The proxy of a live link: the present one, else a link made now (at most one try per call).
    // nullptr when veltd cannot be reached. `remade`, optional, tells whether a link was made.
    std::shared_ptr<protocol::VeltDaemonProxy> reconnectIfNeeded(bool* remade = nullptr);

    // Runs on the main thread after each link is made. Any thread.
    void setLinkHandler(std::function<void()> handler);
    // Runs on the main thread when a link died, after the attempt to make it again. Any thread.
    void setLinkLostHandler(std::function<void()> handler);

    static constexpr std::chrono::seconds kRelinkPause{5};

    // The object handed to a start of OpenVPN (main thread): it forwards veltd's callbacks to
    // `controller` on the main thread as mainThreadVeltAgent's does, and counts the start as
    // running until veltd reports its end.
    std::shared_ptr<VeltAgent> agentForStart(std::weak_ptr<VeltAgent> controller);
    // The number of the latest start made with agentForStart (0: none yet). Main thread.
    std::uint64_t lastStart() const { return lastStart_; }
    // Every start up to `start` has ended, never ran, or went with the veltd that ran it. Main
    // thread.
    bool startsEndedThrough(std::uint64_t start) const;
    // `observer` runs on the main thread whenever starts end, until the token goes.
    [[nodiscard]] plat::ObserverToken observeStartEnds(std::function<void()> observer);

    const Settings& settings() const { return settings_; }

  private:
    struct Link;
    struct HandlerSlot;
    bool makeLink();
    // On the main thread: starts that veltd reported ended, or that went with it.
    void startsEnded(const std::set<std::uint64_t>& starts);
    std::shared_ptr<Link> currentLink() const;
    // On the main thread: the link `dead` died (null: one already replaced).
    void linkDied(const std::shared_ptr<Link>& dead);

    Settings settings_;
    std::shared_ptr<UserDefaultsAgentDefaults> agentDefaults_;
    std::thread thread_;
    plat::RunLoop* loop_ = nullptr;
    mutable std::mutex mutex_;
    std::mutex makeMutex_;  // one link made at a time
    std::shared_ptr<Link> link_;
    std::shared_ptr<HandlerSlot> linkHandler_;
    std::shared_ptr<HandlerSlot> linkLostHandler_;
    // Cleared by the destructor: a death reported after it is dropped. Main thread.
    std::shared_ptr<VeltdManager*> self_;
    std::optional<plat::TimePoint> lastDeathRelink_;
    // Main thread: the starts whose end veltd has not reported yet.
    std::uint64_t lastStart_ = 0;
    std::set<std::uint64_t> runningStarts_;
    plat::KeyedObserverList<> startEndObservers_;
};

}  // namespace velt
