#pragma once
// A strict, incremental HTTP/1.x request reader for the local proxy.
//
// Bytes are appended as they arrive from the socket, in any split. The head (request line and
// header fields, ending with an empty line) is parsed once its terminating CRLF CRLF is in; the
// bytes after it are the body. The reader refuses, and stays refused: a head that is not well
// formed (request line "METHOD SP target SP HTTP/d.d", fields "name: value" with a token name,
// CRLF line ends, no folded lines, no control characters), a head longer than the head limit, and
// a body that is (or is announced by Content-Length as) longer than the body limit.
//
// Not thread-safe; one reader per connection.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velt {

struct HttpLimits {
    std::size_t maxHeadBytes = 64 * 1024;
    std::size_t maxBodyBytes = 1024 * 1024;
};

// Where a request is to be forwarded: its own host and port, and the target in origin form.
struct HttpDestination {
    std::string host;  // a name or an address; IPv6 without brackets
    std::uint16_t port = 80;
    std::string path;  // origin-form target ("/..."), the query included
};

class HttpRequest {
  public:
    enum class Status { Ok, Malformed, HeadTooLarge, BodyTooLarge };

    explicit HttpRequest(HttpLimits limits = {});

    // Appends bytes in arrival order; answers the status after them. Once not Ok, further bytes
    // are ignored.
    Status append(std::string_view bytes);
    Status status() const { return status_; }

    bool isHeadComplete() const { return headComplete_; }
    // The head is complete and the body has arrived: with no body bytes, when the content length
    // is 0 or less; with body bytes, when there are at least as many as the content length.
    bool isRequestComplete() const;

    const std::string& method() const { return method_; }
    const std::string& target() const { return target_; }
    const std::string& version() const { return version_; }
    // First field of that name (names compare case-insensitively), value without surrounding
    // white space; nullopt when absent or the head is not complete.
    std::optional<std::string> headerValue(std::string_view name) const;
    // The integer value of Content-Length; 0 when absent or not a number.
    long long contentLength() const;
    std::string_view body() const;
    std::size_t byteCount() const { return buffer_.size(); }

    // Replaces every field of that name by one field with the value (appended when absent).
    void setHeader(std::string_view name, std::string_view value);

    // The request's own host and port (absolute-form target "http://host[:port]/...", else the
    // Host field) and the origin-form target. nullopt when the head is incomplete, the scheme is
    // not http, or the authority is not a valid host and port.
    std::optional<HttpDestination> destination() const;

    // The message in origin form for the destination: request line, fields in order, empty line,
    // body. A Host field is added from the absolute-form target when missing.
    std::string serializeForOrigin() const;
    // For logs: method, host and path without the query, and byte counts. Never field values or
    // the body (they can carry passwords and cookies).
    std::string describe() const;

  private:
    void parseHead(std::string_view head);

    HttpLimits limits_;
    Status status_ = Status::Ok;
    std::string buffer_;
    bool headComplete_ = false;
    std::size_t bodyOffset_ = 0;
    std::string method_, target_, version_;
    std::vector<std::pair<std::string, std::string>> fields_;
};

// The response head and an empty body for a refused request: 400 (malformed), 431 (head too
// large) or 413 (body too large), HTTP/1.0 with "Connection: close".
std::string httpErrorResponse(HttpRequest::Status status);
// "HTTP/1.0 <status line>" with no body, closing the connection.
std::string httpEmptyResponse(std::string_view statusLine);

}  // namespace velt
