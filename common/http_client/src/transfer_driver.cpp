#include "transfer_driver.h"

#include <cstdlib>
#include <mutex>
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
    for (auto& [easy, done] : running_) {
        curl_multi_remove_handle(multi_, easy);
    }
    running_.clear();
    // Closing the cached connections reports their sockets as removed first.
    curl_multi_cleanup(multi_);
    sockets_.clear();
    timer_.reset();
}

bool TransferDriver::add(CURL* easy, Done done) {
    running_.emplace(easy, std::move(done));
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        running_.erase(easy);
        return false;
    }
    return true;
}

void TransferDriver::remove(CURL* easy) {
    if (running_.erase(easy) != 0) {
        curl_multi_remove_handle(multi_, easy);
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
    auto* driver = static_cast<TransferDriver*>(self);
    if (timeoutMs < 0) {
        driver->timer_.reset();
        return 0;
    }
    const auto after = std::chrono::milliseconds(timeoutMs);
    if (driver->timer_ && driver->timer_->isValid()) {
        driver->timer_->setFireDate(driver->loop_.clock()->now() + after);
        return 0;
    }
    driver->timer_ = driver->loop_.addTimer(
        after, std::nullopt, [driver](plat::Timer&) { driver->act(CURL_SOCKET_TIMEOUT, 0); },
        plat::kCommonRunLoopModes);
    return 0;
}

void TransferDriver::act(curl_socket_t socket, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, socket, events, &running);
    reportFinished();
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
        done(result);
    }
}

}  // namespace velt::detail
