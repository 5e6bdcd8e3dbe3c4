#pragma once
// One connection to the local proxy: reads the request, then either answers it with the blocked
// page (503 "Restricted Network") or, for the captive-portal probe (User-Agent containing
// "Velt Portal Agent"), forwards it to its own host and relays the answer. A malformed or
// oversized request gets an error response; every connection is closed after one answer.
//
// Lives on the run loop it was made on; every callback runs there. Owned by its LocalProxy, which
// it tells once through proxyClientIsFinished() when it is done; after that call it does nothing
// more and may be destroyed (not from inside that call).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plat/run_loop.h"
#include "velt/http_message.h"

namespace velt {

class Logger;
class HttpReadStream;
class ProxyClient;

class ProxyClientDelegate {
  public:
    virtual ~ProxyClientDelegate() = default;
    // The page of the blocked response; nullopt sends the response with no body.
    virtual const std::optional<std::string>& errorPageData() const = 0;
    virtual void proxyClientIsFinished(ProxyClient& client) = 0;
};

class ProxyClient {
  public:
    static constexpr std::string_view kProbeAgent = "Velt Portal Agent";

    // Takes ownership of the connected descriptor `fd` and starts reading it.
    ProxyClient(int fd, ProxyClientDelegate& delegate, plat::RunLoop& loop, Logger& log,
                HttpLimits limits = {});
    ~ProxyClient();
    ProxyClient(const ProxyClient&) = delete;
    ProxyClient& operator=(const ProxyClient&) = delete;

    // One piece of the request; an empty piece means the client closed its side.
    void handleRequestData(std::string_view bytes);
    bool isRequestComplete() const;
    // True when the connection is finished (answered), false when the request was forwarded.
    bool processRequest();
    bool shouldProxyRequest() const;
    void sendErrorPage();
    void proxyRequest();
    // One piece of the forwarded response; an empty piece ends the connection.
    void handleResponseData(std::string_view bytes);
    void sendResponseHeaders();
    // 0 when sent (or nothing to send), -1 without a client socket, else the errno of the failed
    // write. Waits at most 1.0 s for the socket to take the bytes.
    std::int64_t sendData(std::string_view bytes);
    void terminate();
    void cancel();

    bool responseSent() const { return responseSent_; }
    bool isForwarding() const { return forwarding_; }

  private:
    void onReadable();
    void onStreamEvent(int event);

    ProxyClientDelegate& delegate_;
    plat::RunLoop& loop_;
    Logger& log_;
    int fd_ = -1;
    std::unique_ptr<plat::FdSource> source_;
    std::unique_ptr<HttpRequest> request_;
    std::unique_ptr<HttpReadStream> inputStream_;
    bool responseSent_ = false;
    bool forwarding_ = false;
    bool finished_ = false;
};

}  // namespace velt
