#pragma once
// The forwarded request's response stream: connects to the request's own host and port (no
// proxy), writes the request, and reads the response. The response head is parsed out of the
// stream and made available on its own; the body bytes are handed over raw, exactly as received
// (chunked framing included), so the relayed head and body always agree.
//
// Events are delivered on the run loop the stream was opened on: BytesAvailable (body bytes can be
// read), End (the origin closed; whatever is left can still be read) and Error. Name resolution is
// done by the resolver, synchronously, when the stream is opened.
//
// Owned by the one ProxyClient that opened it; not thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "plat/run_loop.h"

namespace velt {

class HttpReadStream {
  public:
    enum class Event { BytesAvailable, Error, End };
    using Handler = std::function<void(Event)>;

    // Largest response head accepted from the origin; a longer one is an Error.
    static constexpr std::size_t kMaxResponseHead = 64 * 1024;

    HttpReadStream(plat::RunLoop& loop, Handler handler);
    ~HttpReadStream();
    HttpReadStream(const HttpReadStream&) = delete;
    HttpReadStream& operator=(const HttpReadStream&) = delete;

    // Starts connecting and sending. False when the host cannot be resolved or no connection can
    // be started (no event is delivered then).
    bool open(const std::string& host, std::uint16_t port, std::string request);
    // The response head (status line and fields, with its final empty line) once it has arrived.
    const std::optional<std::string>& responseHead() const { return head_; }
    // Up to maxBytes of body bytes received and not read yet.
    std::string read(std::size_t maxBytes);
    // Stops all events and closes the connection.
    void close();

  private:
    void onEvents(std::uint32_t events);
    void fail();

    plat::RunLoop& loop_;
    Handler handler_;
    int fd_ = -1;
    std::unique_ptr<plat::FdSource> source_;
    bool connected_ = false;
    bool finished_ = false;
    std::string out_;
    std::size_t outOffset_ = 0;
    std::string in_;  // head bytes until the head is complete, then unread body bytes
    std::optional<std::string> head_;
};

}  // namespace velt
