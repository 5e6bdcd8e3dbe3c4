/*
 * Sets up the daemon: at construction it checks in (through the injected CheckIn, or
 * launchdCheckIn by default), takes an idle timeout and the listening socket from the answer,
 * creates a LocalProxy on that socket and gives it the error page. LocalProxy reports its idleness
 * through localProxy(): going idle arms one timer of idleTimeout_ seconds, becoming busy drops it.
 * When the timer fires, the source passed to setTerminationSource is signalled. Check-in must come
 * before initErrorPage, since the page is only set on an existing proxy.
 */
#include "veltproxyd/VeltProxyD.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "plat/launchd.h"
#include "velt/Logger.h"
#include "veltproxyd/ErrorPage.h"

namespace velt {

std::optional<plat::Value> VeltProxyD::launchdCheckIn() {
    auto answer = plat::launchd::checkIn();
    const char* text = std::getenv(kTimeOutVariable);
    // The environment value only replaces the timeout key when the answer is a dictionary.
    if (!answer || !answer->asDict() || text == nullptr)
        return answer;
    long long seconds = 0;
    auto [end, ec] = std::from_chars(text, text + std::strlen(text), seconds);
    // Only a whole, non-negative decimal is taken: "120" sets 120, while "12s" (trailing text) and
    // "-5" leave the answer as it was.
    if (ec == std::errc() && *end == '\0' && seconds >= 0)
        (*answer->asDict())[plat::launchd::kTimeOutKey] = seconds;
    return answer;
}

VeltProxyD::VeltProxyD(plat::RunLoop& loop, Logger& log, CheckIn checkIn)
    : loop_(loop), log_(log), checkIn_(std::move(checkIn)) {
    if (!checkIn_)
        checkIn_ = launchdCheckIn;
    checkInWithLaunchD();
    initErrorPage();
}

VeltProxyD::~VeltProxyD() {
    // The idle timer goes before the proxy.
    idleTimer_.reset();
    proxy_.reset();
}

void VeltProxyD::setTerminationSource(std::shared_ptr<plat::Signal> source) {
    terminationSource_ = std::move(source);
}

void VeltProxyD::checkInWithLaunchD() {
    auto response = checkIn_();
    // A failed check-in or a non-dictionary answer leaves the daemon without a proxy and with the
    // default timeout.
    if (!response || !response->asDict())
        return;
    loadTimeoutFromLaunchdResponse(*response);
    vendWithLaunchdResponse(*response);
}

void VeltProxyD::loadTimeoutFromLaunchdResponse(const plat::Value& response) {
    const plat::Value* timeout = response.find(plat::launchd::kTimeOutKey);
    if (!timeout)
        return;
    // Zero, negative or non-integer values keep the default idleTimeout_.
    if (auto seconds = timeout->intValue(); seconds && *seconds > 0)
        idleTimeout_ = static_cast<double>(*seconds);
}

void VeltProxyD::vendWithLaunchdResponse(const plat::Value& response) {
    const plat::Value* sockets = response.find(plat::launchd::kSocketsKey);
    const plat::Value* list = sockets ? sockets->find(kSocketName) : nullptr;
    const plat::Value::Array* fds = list ? list->asArray() : nullptr;
    // Only the first descriptor of the named socket list is used; without one no proxy is made.
    if (!fds || fds->empty())
        return;
    auto fd = fds->front().intValue();
    if (!fd || *fd < 0)
        return;
    // Passes itself as the delegate, which receives the idleness reports in localProxy().
    proxy_ = std::make_unique<LocalProxy>(static_cast<int>(*fd), this, loop_, log_,
                                          ProxyOptions::forThisProcess());
    proxy_->startListening();
}

void VeltProxyD::initErrorPage() {
    if (proxy_)
        proxy_->setErrorPageData(errorPageHTML());
}

void VeltProxyD::localProxy(LocalProxy&, bool isIdle) {
    if (!isIdle) {
        idleTimer_.reset();
        return;
    }
    // An armed timer is kept, so repeated idle reports do not push the deadline back.
    if (idleTimer_)
        return;
    // Our timers fire on time; the 10 % tolerance the original allowed is not needed.
    idleTimer_ = loop_.addTimer(
        plat::seconds(idleTimeout_), std::nullopt, [this](plat::Timer&) { handleIdleTimer(); },
        plat::kCommonRunLoopModes);
}

void VeltProxyD::handleIdleTimer() {
    // Without a termination source the timer fires and nothing else happens.
    if (terminationSource_)
        terminationSource_->signal();
    // Freed after this handler: the timer is the one calling.
    std::shared_ptr<plat::Timer> fired(std::move(idleTimer_));
    // Posting the timer's last reference keeps it alive until its own callback has returned.
    loop_.post([fired] {});
}

}  // namespace velt
