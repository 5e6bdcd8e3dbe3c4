#include "transfer_driver.h"

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace velt::detail {

namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

TransferDriver& TransferDriver::current() {
    // Made after the thread's run loop, so destroyed before it at thread exit.
    plat::RunLoop::current();
    thread_local std::unique_ptr<TransferDriver> driver(new TransferDriver());
    return *driver;
}

TransferDriver::TransferDriver() : loop_(plat::RunLoop::current()) {
    globalInit();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) {
        // Without a multi handle no exchange could ever run.
        std::abort();
    }
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &TransferDriver::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &TransferDriver::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

TransferDriver::~TransferDriver() {
    *alive_ = false;
    for (auto& [easy, done] : running_) {
        curl_multi_remove_handle(multi_, easy);
    }
    running_.clear();
    // Closing the cached connections reports their sockets as removed first.
    curl_multi_cleanup(multi_);
    for (CURL* easy : spareEasy_) {
        curl_easy_cleanup(easy);
    }
    sockets_.clear();
    timer_.reset();
}

bool TransferDriver::add(CURL* easy, Done done) {
    running_.emplace(easy, std::move(done));
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        running_.erase(easy);
        return false;
    }
    // curl asks for an immediate time-out to start the transfer: start it now (the request goes
    // out before the caller returns, with no pass of the loop), but report an end on the loop,
    // never inside the caller.
    int stillRunning = 0;
    serveDueTimeouts(stillRunning);
    applyTimer();
    if (static_cast<std::size_t>(stillRunning) < running_.size() && !reportPosted_) {
        reportPosted_ = true;
        std::weak_ptr<bool> alive = alive_;
        loop_.post([this, alive] {
            if (!alive.expired()) {
                reportPosted_ = false;
                reportFinished();
            }
        });
    }
    return true;
}

void TransferDriver::remove(CURL* easy) {
    if (running_.erase(easy) != 0) {
        curl_multi_remove_handle(multi_, easy);
        applyTimer();
    }
}

int TransferDriver::onSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
    auto* driver = static_cast<TransferDriver*>(self);
    driver->sockets_.erase(socket);
    if (what == CURL_POLL_REMOVE) {
        return 0;
    }
    std::uint32_t events = 0;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) {
        events |= plat::kReadable;
    }
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) {
        events |= plat::kWritable;
    }
    driver->sockets_.emplace(socket, driver->loop_.addFd(
                                         socket, events,
                                         [driver, socket](std::uint32_t ready) {
                                             int mask = 0;
                                             if (ready & plat::kReadable) {
                                                 mask |= CURL_CSELECT_IN;
                                             }
                                             if (ready & plat::kWritable) {
                                                 mask |= CURL_CSELECT_OUT;
                                             }
                                             if (ready & (plat::kError | plat::kHangUp)) {
                                                 mask |= CURL_CSELECT_ERR;
                                             }
                                             driver->act(socket, mask);
                                         },
                                         plat::kCommonRunLoopModes));
    return 0;
}

int TransferDriver::onTimer(CURLM*, long timeoutMs, void* self) {
    // Applied once curl returns (applyTimer): curl moves its timer several times in one call.
    auto* driver = static_cast<TransferDriver*>(self);
    driver->wantedTimeout_ = timeoutMs;
    return 0;
}

void TransferDriver::applyTimer() {
    const auto wanted = std::exchange(wantedTimeout_, std::nullopt);
    if (!wanted) {
        return;
    }
    const auto now = loop_.clock()->now();
    if (*wanted < 0) {
        // Nothing due: an idle thread is not woken.
        timer_.reset();
        return;
    }
    const auto when = now + std::chrono::milliseconds(*wanted);
    if (timer_ && timer_->isValid()) {
        // An earlier date moves the timer; a later one waits for this one to fire (curl then
        // sets it again), which spares re-arming the system timer for every request.
        if (when < timer_->fireDate()) {
            timer_->setFireDate(when);
        }
        return;
    }
    timer_ = loop_.addTimer(
        std::chrono::milliseconds(*wanted), std::nullopt,
        [this](plat::Timer&) { act(CURL_SOCKET_TIMEOUT, 0); }, plat::kCommonRunLoopModes);
}

CURL* TransferDriver::acquireEasy() {
    if (spareEasy_.empty()) {
        return curl_easy_init();
    }
    CURL* easy = spareEasy_.back();
    spareEasy_.pop_back();
    return easy;
}

void TransferDriver::releaseEasy(CURL* easy) {
    if (easy == nullptr) {
        return;
    }
    if (spareEasy_.size() >= kSpareEasyHandles) {
        curl_easy_cleanup(easy);
        return;
    }
    // Every option back to its default; the handle's buffers stay for the next exchange.
    curl_easy_reset(easy);
    spareEasy_.push_back(easy);
}

void TransferDriver::act(curl_socket_t socket, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, socket, events, &running);
    serveDueTimeouts(running);
    applyTimer();
    reportFinished();
}

void TransferDriver::serveDueTimeouts(int& running) {
    // A time-out of zero is due now: served without a pass of the loop (bounded).
    for (int i = 0; i < 8 && wantedTimeout_ == 0; ++i) {
        wantedTimeout_.reset();
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
}

void TransferDriver::reportFinished() {
    std::vector<std::pair<CURL*, CURLcode>> finished;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg == CURLMSG_DONE) {
            finished.emplace_back(message->easy_handle, message->data.result);
        }
    }
    // A report may remove other transfers (or destroy their owners): look each up again.
    for (const auto& [easy, result] : finished) {
        auto it = running_.find(easy);
        if (it == running_.end()) {
            continue;
        }
        Done done = std::move(it->second);
        running_.erase(it);
        curl_multi_remove_handle(multi_, easy);
        applyTimer();
        done(result);
    }
}

}  // namespace velt::detail
