#pragma once
// An absolute URL: parsed, composed and resolved after RFC 3986.
//
// Values are immutable and thread-safe to share. Parsing fails (nullopt) for text that is not an
// absolute URL or that holds characters a URL may not contain unescaped (blanks, controls,
// bytes outside ASCII). Parsing uses the HTTP library, loaded on first use (see plat/http.h); when
// it cannot be loaded, parse() and resolve() answer nullopt.

#include <optional>
#include <string>
#include <string_view>

namespace plat::http {

class Url {
  public:
    static std::optional<Url> parse(std::string_view text);

    // `reference` (relative or absolute) resolved against this URL; nullopt when it is invalid.
    std::optional<Url> resolve(std::string_view reference) const;

    // The normalised text of the URL.
    const std::string& string() const { return text_; }
    const std::string& scheme() const { return scheme_; }
    const std::string& host() const { return host_; }
    std::optional<int> port() const { return port_; }
    // Still percent-encoded; "/" at least for hierarchical URLs.
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    bool operator==(const Url& other) const { return text_ == other.text_; }

  private:
    Url() = default;
    std::string text_;
    std::string scheme_;
    std::string host_;
    std::optional<int> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// `segment` percent-encoded so that it stays one path segment: every byte outside the unreserved
// set (A-Z a-z 0-9 - . _ ~) becomes "%XX". nullopt for "", "." and "..", which cannot name one
// segment of their own.
std::optional<std::string> escapePathSegment(std::string_view segment);

}  // namespace plat::http
