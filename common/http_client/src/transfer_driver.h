#pragma once
// TransferDriver: libcurl's multi interface on a thread's run loop.
//
// One driver per thread (current()), made on first use: its multi handle holds the thread's
// connection cache, so exchanges with the same server reuse kept-alive connections. curl's sockets
// become fd sources and its timer a run-loop timer, all in the common modes; with nothing in
// flight the driver holds no source, so an idle thread is not woken. A transfer starts inside
// add() (its request is written before add returns). A finished transfer is reported to its owner
// on the same thread, from the loop (never inside add or remove); the owner may remove any
// transfer (its own included) from inside the report.

#include <curl/curl.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "plat/run_loop.h"

namespace velt::detail {

class TransferDriver {
  public:
    using Done = std::function<void(CURLcode result)>;

    static TransferDriver& current();
    ~TransferDriver();
    TransferDriver(const TransferDriver&) = delete;
    TransferDriver& operator=(const TransferDriver&) = delete;

    // Starts `easy`; `done` runs once when it ends, unless it is removed first. False when curl
    // refuses the handle.
    bool add(CURL* easy, Done done);
    // Stops `easy` (no report); does nothing for a handle that is not running.
    void remove(CURL* easy);

    // An easy handle with default options (a spare one when there is one), nullptr when curl
    // cannot make one; give it back with releaseEasy() once it is not running.
    CURL* acquireEasy();
    void releaseEasy(CURL* easy);

  private:
    TransferDriver();
    static int onSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* perSocket);
    static int onTimer(CURLM* multi, long timeoutMs, void* self);
    void act(curl_socket_t socket, int events);
    void serveDueTimeouts(int& running);
    void applyTimer();
    void reportFinished();

    plat::RunLoop& loop_;
    CURLM* multi_ = nullptr;
    std::map<curl_socket_t, std::unique_ptr<plat::FdSource>> sockets_;
    std::unique_ptr<plat::Timer> timer_;
    std::map<CURL*, Done> running_;
    static constexpr std::size_t kSpareEasyHandles = 8;
    std::vector<CURL*> spareEasy_;
    // What curl last asked of its timer and has not been applied yet (-1: none wanted).
    std::optional<long> wantedTimeout_;
    bool reportPosted_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velt::detail
