#pragma once
// The forwarded request's response stream: connects to the request's own host and port (no
// proxy), writes the request, and reads the response. The response head is parsed out of the
// stream and made available on its own; the body bytes are handed over raw, exactly as received
// (chunked framing included), so the relayed head and body always agree.
//
// Events are delivered on the run loop the stream was opened on, never from inside open():
// BytesAvailable (body bytes can be read), End (the origin closed; whatever is left can still be
// read) and Error (the name could not be resolved, no connection could be made, or the exchange
// failed). The name is resolved on a worker thread, so a slow resolver never holds the loop.
//
// Owned by the one ProxyClient that opened it; not thread-safe.

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/run_loop.h"
#include "plat/unique_fd.h"

namespace velt {

class HttpReadStream {
  public:
    enum class Event { BytesAvailable, Error, End };
    using Handler = std::function<void(Event)>;

    // One address to connect to.
    struct Address {
        sockaddr_storage storage{};
        socklen_t length = 0;
    };
    // Resolves a host and port; blocking, called on a worker thread. Empty when nothing was found.
    using Resolver =
        std::function<std::vector<Address>(const std::string& host, std::uint16_t port)>;
    // The system's resolver (getaddrinfo).
    static std::vector<Address> resolve(const std::string& host, std::uint16_t port);

    // Largest response head accepted from the origin; a longer one is an Error.
    static constexpr std::size_t kMaxResponseHead = 64 * 1024;

    // `resolver` null: resolve().
    HttpReadStream(plat::RunLoop& loop, Handler handler, Resolver resolver = {});
    ~HttpReadStream();
    HttpReadStream(const HttpReadStream&) = delete;
    HttpReadStream& operator=(const HttpReadStream&) = delete;

    // Starts resolving, then connecting and sending. Once per stream.
    void open(const std::string& host, std::uint16_t port, std::string request);
    // The response head (status line and fields, with its final empty line) once it has arrived.
    const std::optional<std::string>& responseHead() const { return head_; }
    // Up to maxBytes of body bytes received and not read yet.
    std::string read(std::size_t maxBytes);
    // Stops all events (a lookup still running is ignored when it ends) and closes the connection.
    void close();

  private:
    void connectTo(const std::vector<Address>& addresses);
    void onEvents(std::uint32_t events);
    void fail();

    plat::RunLoop& loop_;
    Handler handler_;
    Resolver resolver_;
    // Shared with the lookup under way: cleared when the stream closes, so a late answer is
    // dropped (read and written on the loop's thread only).
    std::shared_ptr<HttpReadStream*> self_;
    plat::UniqueFd fd_;
    std::unique_ptr<plat::FdSource> source_;
    bool connected_ = false;
    bool finished_ = false;
    std::string out_;
    std::size_t outOffset_ = 0;
    std::string in_;  // head bytes until the head is complete, then unread body bytes
    std::optional<std::string> head_;
};

}  // namespace velt
