/*
 * Collects raw request bytes in one buffer, finds the end of the head, parses the request line and
 * field lines into strings, then counts body bytes against HttpLimits; status_ stays fixed once it
 * is not Ok. destination() gets host, port and path from an absolute-form target or from an
 * origin-form target plus Host, and serializeForOrigin() rebuilds the request with the origin-form
 * path. The helpers check ASCII character classes byte by byte, without locale.
 */
#include "veltproxyd/http_message.h"

#include <charconv>
#include <cstdlib>

namespace velt {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9')
        return true;
    // OR-ing 0x20 folds ASCII upper case to lower: 'A' (0x41) becomes 'a' (0x61); bytes such as
    // '[' (0x5B) become '{' (0x7B) and stay outside the range.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    if (s.empty())
        return false;
    for (unsigned char c : s) {
        if (!isTokenChar(c))
            return false;
    }
    return true;
}

bool isFieldValueChar(unsigned char c) {
    // Accepts tab and every byte from space up, including bytes of 0x80 and above; CR, LF, NUL,
    // other control bytes and DEL are refused.
    return c == '\t' || (c >= 0x20 && c != 0x7f);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        // Folds ASCII letters only; other bytes must match exactly.
        if (x >= 'A' && x <= 'Z')
            x |= 0x20;
        if (y >= 'A' && y <= 'Z')
            y |= 0x20;
        if (x != y)
            return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool validHostName(std::string_view host) {
    // A length and character check only, with underscore allowed.
    if (host.empty() || host.size() > 253)
        return false;
    for (unsigned char c : host) {
        bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' ||
                  c == '.' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

bool validIPv6(std::string_view host) {
    if (host.empty() || host.size() > 45)
        return false;
    for (unsigned char c : host) {
        bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') || c == ':' ||
                  c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// "host", "host:port", "[v6]" or "[v6]:port".
std::optional<std::pair<std::string, std::uint16_t>> parseAuthority(std::string_view authority) {
    // Examples: "example.com:8080" gives (example.com, 8080), "[::1]" gives (::1, 80), "user@host"
    // is refused.
    if (authority.find('@') != std::string_view::npos)
        return std::nullopt;
    std::string_view host;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(1, close - 1);
        auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::nullopt;
            port = rest.substr(1);
        }
        if (!validIPv6(host))
            return std::nullopt;
    } else {
        auto colon = authority.find(':');
        // Splits at the first colon, so "a:b:c" leaves port "b:c", which from_chars rejects
        // because it does not consume it all.
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos)
            port = authority.substr(colon + 1);
        if (!validHostName(host))
            return std::nullopt;
    }
    std::uint16_t value = 80;
    // A trailing colon with no digits, as in "host:", is refused, as are port 0 and values above
    // 65535.
    if (!port.empty() || authority.ends_with(":")) {
        unsigned parsed = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), parsed);
        if (port.empty() || ec != std::errc() || end != port.data() + port.size() || parsed == 0 ||
            parsed > 65535)
            return std::nullopt;
        value = static_cast<std::uint16_t>(parsed);
    }
    return std::make_pair(std::string(host), value);
}

// Splits an absolute-form target into scheme, authority and the rest ("/..." or "").
struct AbsoluteTarget {
    std::string_view scheme, authority, rest;
};
std::optional<AbsoluteTarget> splitAbsolute(std::string_view target) {
    auto sep = target.find("://");
    if (sep == std::string_view::npos || target.front() == '/')
        return std::nullopt;
    AbsoluteTarget t;
    t.scheme = target.substr(0, sep);
    auto afterScheme = target.substr(sep + 3);
    auto slash = afterScheme.find_first_of("/?");
    t.authority = afterScheme.substr(0, slash);
    t.rest = slash == std::string_view::npos ? std::string_view() : afterScheme.substr(slash);
    return t;
}

}  // namespace

HttpRequest::HttpRequest(HttpLimits limits) : limits_(limits) {}

HttpRequest::Status HttpRequest::append(std::string_view bytes) {
    if (status_ != Status::Ok)
        return status_;
    if (headComplete_) {
        buffer_.append(bytes);
        // Once the head is parsed, only the body is counted against maxBodyBytes.
        if (buffer_.size() - bodyOffset_ > limits_.maxBodyBytes)
            status_ = Status::BodyTooLarge;
        return status_;
    }
    // The terminator may straddle the previous piece.
    std::size_t searchFrom = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
    buffer_.append(bytes);
    auto end = buffer_.find(kHeadEnd, searchFrom);
    if (end == std::string::npos) {
        if (buffer_.size() > limits_.maxHeadBytes)
            status_ = Status::HeadTooLarge;
        return status_;
    }
    // The head limit includes the four terminator bytes.
    if (end + kHeadEnd.size() > limits_.maxHeadBytes) {
        status_ = Status::HeadTooLarge;
        return status_;
    }
    bodyOffset_ = end + kHeadEnd.size();
    // end + 2 keeps the CRLF of the last field line and drops the blank line, so every line handed
    // to parseHead ends with CRLF.
    parseHead(std::string_view(buffer_).substr(0, end + 2));
    if (status_ != Status::Ok)
        return status_;
    headComplete_ = true;
    // A declared Content-Length over the limit is refused at once, before its body arrives.
    if (contentLength() > static_cast<long long>(limits_.maxBodyBytes) ||
        buffer_.size() - bodyOffset_ > limits_.maxBodyBytes)
        status_ = Status::BodyTooLarge;
    return status_;
}

// `head` holds the request line and every field line, each ending with CRLF.
void HttpRequest::parseHead(std::string_view head) {
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        auto crlf = head.find("\r\n");
        auto line = head.substr(0, crlf);
        // Since each line is cut at CRLF, a CR or LF left inside one is a bare line ending and
        // makes the request malformed.
        if (line.find_first_of("\r\n") != std::string_view::npos) {
            status_ = Status::Malformed;
            return;
        }
        lines.push_back(line);
        head.remove_prefix(crlf + 2);
    }
    if (lines.empty()) {
        status_ = Status::Malformed;
        return;
    }
    auto requestLine = lines.front();
    auto sp1 = requestLine.find(' ');
    // Cuts at the first two spaces only; a third space ends up in version and fails its eight-byte
    // check.
    auto sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) {
        status_ = Status::Malformed;
        return;
    }
    auto method = requestLine.substr(0, sp1);
    auto target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    auto version = requestLine.substr(sp2 + 1);
    bool targetOk = !target.empty();
    for (unsigned char c : target)
        targetOk = targetOk && c > 0x20 && c < 0x7f;
    // Only the form "HTTP/d.d" with single digits is accepted.
    bool versionOk = version.size() == 8 && version.starts_with("HTTP/") && version[5] >= '0' &&
                     version[5] <= '9' && version[6] == '.' && version[7] >= '0' &&
                     version[7] <= '9';
    if (!isToken(method) || !targetOk || !versionOk) {
        status_ = Status::Malformed;
        return;
    }
    std::vector<std::pair<std::string, std::string>> fields;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto line = lines[i];
        auto colon = line.find(':');
        // The name must be a token ending right at the colon, so "Host : x" is refused because
        // space is not a token character.
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
            status_ = Status::Malformed;  // also a folded line, which starts with white space
            return;
        }
        auto value = line.substr(colon + 1);
        for (unsigned char c : value) {
            if (!isFieldValueChar(c)) {
                status_ = Status::Malformed;
                return;
            }
        }
        // Values are trimmed of spaces and tabs; repeated names are all kept, in order.
        fields.emplace_back(std::string(line.substr(0, colon)), std::string(trim(value)));
    }
    // Members change only after the whole head has passed, so a malformed head leaves them as they
    // were.
    method_ = std::string(method);
    target_ = std::string(target);
    version_ = std::string(version);
    fields_ = std::move(fields);
}

bool HttpRequest::isRequestComplete() const {
    if (!headComplete_)
        return false;
    long long length = contentLength();
    std::size_t bodyBytes = buffer_.size() - bodyOffset_;
    // Examples: no body and no Content-Length is complete; Content-Length 10 with 4 body bytes is
    // not; body bytes without Content-Length count as complete, since the length reads as 0.
    if (bodyBytes == 0)
        return length <= 0;
    return static_cast<long long>(bodyBytes) >= length;
}

std::optional<std::string> HttpRequest::headerValue(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        // The first field with a matching name wins.
        if (equalsIgnoreCase(n, name))
            return v;
    }
    return std::nullopt;
}

long long HttpRequest::contentLength() const {
    auto value = headerValue("Content-Length");
    // A negative value is returned as it stands, and isRequestComplete treats it like no body.
    if (!value)
        return 0;
    // The leading integer, as a lenient number reader takes it; anything else counts as 0.
    return std::strtoll(value->c_str(), nullptr, 10);
}

std::string_view HttpRequest::body() const {
    if (!headComplete_)
        return {};
    return std::string_view(buffer_).substr(bodyOffset_);
}

void HttpRequest::setHeader(std::string_view name, std::string_view value) {
    bool replaced = false;
    // The first matching field takes the new value and later duplicates are erased, so two
    // Connection fields become one; with no match the field is appended.
    for (auto it = fields_.begin(); it != fields_.end();) {
        if (equalsIgnoreCase(it->first, name)) {
            if (replaced) {
                it = fields_.erase(it);
                continue;
            }
            it->second = std::string(value);
            replaced = true;
        }
        ++it;
    }
    if (!replaced)
        fields_.emplace_back(std::string(name), std::string(value));
}

std::optional<HttpDestination> HttpRequest::destination() const {
    if (!headComplete_)
        return std::nullopt;
    HttpDestination d;
    std::string_view authority;
    if (auto abs = splitAbsolute(target_)) {
        if (!equalsIgnoreCase(abs->scheme, "http"))
            return std::nullopt;
        authority = abs->authority;
        d.path = abs->rest.empty() ? "/" : std::string(abs->rest);
        if (d.path.front() == '?')
            d.path.insert(0, 1, '/');
    } else if (target_.front() == '/') {
        d.path = target_;
    } else {
        return std::nullopt;  // authority form (CONNECT) or asterisk form
    }
    std::optional<std::string> host;
    if (authority.empty()) {
        host = headerValue("Host");
        if (!host)
            return std::nullopt;
        authority = *host;
    }
    auto parsed = parseAuthority(authority);
    if (!parsed)
        return std::nullopt;
    d.host = parsed->first;
    d.port = parsed->second;
    return d;
}

std::string HttpRequest::serializeForOrigin() const {
    auto dest = destination();
    std::string out;
    out.reserve(buffer_.size() + 64);
    // Without a destination the original target is sent unchanged.
    out.append(method_).append(" ").append(dest ? dest->path : target_).append(" ");
    out.append(version_).append("\r\n");
    if (!headerValue("Host")) {
        // A Host field is added from the absolute target's authority only when the request has
        // none; existing fields, Host included, are written as they stand.
        if (auto abs = splitAbsolute(target_))
            out.append("Host: ").append(abs->authority).append("\r\n");
    }
    for (const auto& [n, v] : fields_)
        out.append(n).append(": ").append(v).append("\r\n");
    out.append("\r\n");
    // The body is whatever has been buffered, even when it is shorter than Content-Length.
    out.append(body());
    return out;
}

std::string HttpRequest::describe() const {
    if (!headComplete_)
        return "incomplete request (" + std::to_string(buffer_.size()) + " bytes)";
    std::string host = "?";
    std::string path = target_;
    if (auto dest = destination()) {
        host = dest->host + ":" + std::to_string(dest->port);
        path = dest->path;
    }
    // The query is cut off. Example: "GET h:80 /login (120 bytes head, 0 bytes body)".
    path = path.substr(0, path.find('?'));
    return method_ + " " + host + " " + path + " (" + std::to_string(bodyOffset_) +
           " bytes head, " + std::to_string(buffer_.size() - bodyOffset_) + " bytes body)";
}

std::string httpErrorResponse(HttpRequest::Status status) {
    std::string_view line;
    switch (status) {
        case HttpRequest::Status::Malformed:
            line = "400 Bad Request";
            break;
        case HttpRequest::Status::HeadTooLarge:
            line = "431 Request Header Fields Too Large";
            break;
        case HttpRequest::Status::BodyTooLarge:
            line = "413 Payload Too Large";
            break;
        // Ok is not an error status; if passed in, it is answered with 500.
        case HttpRequest::Status::Ok:
            line = "500 Internal Server Error";
            break;
    }
    return httpEmptyResponse(line);
}

std::string httpEmptyResponse(std::string_view statusLine) {
    // For "404 Not Found" this gives "HTTP/1.0 404 Not Found", Content-Length 0 and Connection
    // close, then the blank line.
    return "HTTP/1.0 " + std::string(statusLine) +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace velt
