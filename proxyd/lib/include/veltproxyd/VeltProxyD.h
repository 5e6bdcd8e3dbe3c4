#pragma once
// The proxy daemon object: checks in with the service manager, serves the blocking proxy on the
// "HTTPProxy" socket it gets, and ends the main loop (through the termination source) once no
// connection has been open for the check-in's "TimeOut" seconds (at once when there is none).
//
// Lives on the daemon's main run loop; not thread-safe.

#include <functional>
#include <memory>
#include <optional>

#include "plat/run_loop.h"
#include "plat/value.h"
#include "veltproxyd/LocalProxy.h"

namespace velt {

class Logger;

class VeltProxyD : public LocalProxyDelegate {
  public:
    // The check-in answer: a dictionary with "Sockets" and maybe "TimeOut", nullopt when none.
    using CheckIn = std::function<std::optional<plat::Value>()>;

    static constexpr const char* kSocketName = "HTTPProxy";
    // The job's "TimeOut" in seconds: socket activation carries none, so the unit (or a test)
    // sets it in this variable. Absent or not a non-negative integer: no "TimeOut".
    static constexpr const char* kTimeOutVariable = "VELT_CHECKIN_TIMEOUT";

    // The service manager's check-in answer, with "TimeOut" from kTimeOutVariable.
    static std::optional<plat::Value> launchdCheckIn();

    // Checks in (launchdCheckIn, unless another is given), then installs the page.
    VeltProxyD(plat::RunLoop& loop, Logger& log, CheckIn checkIn = {});
    ~VeltProxyD() override;

    // Shared with main, which owns the loop run that the source ends.
    void setTerminationSource(std::shared_ptr<plat::Signal> source);
    void localProxy(LocalProxy& proxy, bool isIdle) override;

    void checkInWithLaunchD();
    void loadTimeoutFromLaunchdResponse(const plat::Value& response);
    void vendWithLaunchdResponse(const plat::Value& response);
    void initErrorPage();
    void handleIdleTimer();

    double idleTimeout() const { return idleTimeout_; }
    LocalProxy* proxy() const { return proxy_.get(); }
    bool idleTimerRunning() const { return idleTimer_ != nullptr; }

  private:
    plat::RunLoop& loop_;
    Logger& log_;
    CheckIn checkIn_;
    std::shared_ptr<plat::Signal> terminationSource_;
    std::unique_ptr<LocalProxy> proxy_;
    double idleTimeout_ = 0;
    std::unique_ptr<plat::Timer> idleTimer_;
};

}  // namespace velt
