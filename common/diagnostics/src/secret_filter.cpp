#include "velt/secret_filter.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace velt {

namespace {

using Range = std::pair<std::size_t, std::size_t>;  // [first, second)

std::string lowerCopy(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// Puts kRedactedText in place of each range; ranges that overlap an earlier one are skipped.
std::string replaceRanges(std::string_view text, std::vector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (const auto& [first, last] : ranges) {
        if (first < at || first >= last) {
            continue;
        }
        out.append(text.substr(at, first - at));
        out.append(kRedactedText);
        at = last;
    }
    out.append(text.substr(at));
    return out;
}

// A PEM block of a key that is not public ("-----BEGIN RSA PRIVATE KEY-----", "-----BEGIN OpenVPN
// Static key V1-----") up to and including the END line's dashes, or to the end of the text when
// there is none.
void findPrivateKeys(std::string_view text, std::vector<Range>& ranges) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    std::size_t at = 0;
    while ((at = text.find(kBegin, at)) != std::string_view::npos) {
        std::size_t label = at + kBegin.size();
        while (label < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[label])) || text[label] == ' ')) {
            ++label;
        }
        const std::string_view name = text.substr(at + kBegin.size(), label - at - kBegin.size());
        // Every key but a public one: private keys and OpenVPN's static keys.
        const std::string lowerName = lowerCopy(name);
        const bool secretKey = lowerName.find("key") != std::string::npos &&
                               lowerName.find("public key") == std::string::npos;
        if (!secretKey || text.substr(label, 5) != "-----") {
            at += kBegin.size();
            continue;
        }
        const std::size_t tail = label + 5;
        std::size_t end = text.find("-----END ", tail);
        if (end != std::string_view::npos) {
            const std::size_t close = text.find("-----", end + 9);
            end = close == std::string_view::npos ? text.size() : close + 5;
        } else {
            end = text.size();
        }
        ranges.emplace_back(at, end);
        at = end;
    }
}

// The contents of OpenVPN's inline blocks, tags kept; to the end of the text when unclosed.
void findInlineBlocks(std::string_view text, std::vector<Range>& ranges) {
    static constexpr std::array<std::string_view, 13> kTags{
        "ca",        "cert",   "key",         "tls-auth", "tls-crypt",      "tls-crypt-v2",
        "secret",    "pkcs12", "extra-certs", "dh",       "auth-user-pass", "http-proxy-user-pass",
        "connection"};
    for (const std::string_view tag : kTags) {
        // Appended piece by piece: GCC 12 at -O3 warns wrongly (-Wrestrict) about a literal
        // prepended to a temporary string.
        const std::string open = std::string("<").append(tag).append(">");
        const std::string close = std::string("</").append(tag).append(">");
        std::size_t at = 0;
        while ((at = text.find(open, at)) != std::string_view::npos) {
            const std::size_t first = at + open.size();
            const std::size_t last = text.find(close, first);
            ranges.emplace_back(first, last == std::string_view::npos ? text.size() : last);
            at = last == std::string_view::npos ? text.size() : last + close.size();
        }
    }
}

bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Where an unquoted value ends: a blank, a quote, a separator of a query, list or object, or an
// escaped line feed or quote of a logged text.
std::size_t unquotedValueEnd(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        const char c = text[at];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '&' ||
            c == ',' || c == ';' || c == '}' || c == ']' || c == ')' || c == '>' || c == '<') {
            break;
        }
        if (c == '\\' && at + 1 < text.size() &&
            (text[at + 1] == 'n' || text[at + 1] == '"' || text[at + 1] == 'r')) {
            break;
        }
        ++at;
    }
    return at;
}

// The value after a secret's name and ":" or "=".
void findNamedValues(std::string_view text, const std::string& lower, std::vector<Range>& ranges) {
    static constexpr std::array<std::string_view, 11> kNames{
        "password", "passwd",  "passphrase", "token",       "secret",    "authorization",
        "cookie",   "api_key", "apikey",     "private_key", "privatekey"};
    for (const std::string_view name : kNames) {
        std::size_t at = 0;
        while ((at = lower.find(name, at)) != std::string::npos) {
            std::size_t p = at + name.size();
            at = p;
            while (p < text.size() && isNameChar(text[p])) {
                ++p;
            }
            if (p < text.size() && (text[p] == '"' || text[p] == '\'')) {
                ++p;
            } else if (p + 1 < text.size() && text[p] == '\\' && text[p + 1] == '"') {
                p += 2;
            }
            while (p < text.size() && isBlank(text[p])) {
                ++p;
            }
            if (p >= text.size() || (text[p] != ':' && text[p] != '=')) {
                continue;
            }
            ++p;
            while (p < text.size() && isBlank(text[p])) {
                ++p;
            }
            std::size_t first = p;
            std::size_t last;
            if (p < text.size() && (text[p] == '"' || text[p] == '\'')) {
                const char quote = text[p];
                first = p + 1;
                last = first;
                while (last < text.size() && text[last] != quote && text[last] != '\n') {
                    last += text[last] == '\\' && last + 1 < text.size() ? 2 : 1;
                }
                last = std::min(last, text.size());
                // A logged JSON text escapes its quotes: "\"token\":\"abc\"".
                if (last > first && text[last - 1] == '\\') {
                    --last;
                }
            } else if (p + 1 < text.size() && text[p] == '\\' && text[p + 1] == '"') {
                first = p + 2;
                last = text.find("\\\"", first);
                last = last == std::string_view::npos ? unquotedValueEnd(text, first) : last;
            } else {
                // An authorization keeps its scheme word ("Basic", "Bearer") in sight.
                if (name == "authorization") {
                    std::size_t word = p;
                    while (word < text.size() &&
                           std::isalpha(static_cast<unsigned char>(text[word]))) {
                        ++word;
                    }
                    if (word > p && word < text.size() && isBlank(text[word])) {
                        first = word + 1;
                    }
                }
                last = unquotedValueEnd(text, first);
                // A cookie header carries several pairs: all of them go.
                if (name == "cookie") {
                    last = std::min(text.find('\n', first), text.find("\\n", first));
                    last = last == std::string_view::npos ? text.size() : last;
                }
            }
            // A value removed before stays as it is: filtering twice changes nothing.
            if (last > first && !text.substr(first).starts_with(kRedactedText)) {
                ranges.emplace_back(first, last);
            }
        }
    }
}

// The management interface's `password "Auth" <secret>`: the rest of the line.
void findManagementPasswords(std::string_view text, const std::string& lower,
                             std::vector<Range>& ranges) {
    std::size_t at = 0;
    while ((at = lower.find("password \"", at)) != std::string::npos) {
        const std::size_t closeQuote = text.find('"', at + 10);
        at += 10;
        if (closeQuote == std::string_view::npos || closeQuote + 1 >= text.size() ||
            !isBlank(text[closeQuote + 1])) {
            continue;
        }
        const std::size_t first = closeQuote + 2;
        std::size_t last = text.find('\n', first);
        last = last == std::string_view::npos ? text.size() : last;
        if (last > first) {
            ranges.emplace_back(first, last);
        }
    }
}

// "scheme://user:password@host": the password.
void findUrlPasswords(std::string_view text, std::vector<Range>& ranges) {
    std::size_t at = 0;
    while ((at = text.find("://", at)) != std::string_view::npos) {
        at += 3;
        std::size_t end = at;
        while (end < text.size() && text[end] != '/' && text[end] != '@' &&
               !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"') {
            ++end;
        }
        if (end >= text.size() || text[end] != '@') {
            continue;
        }
        const std::size_t colon = text.find(':', at);
        if (colon != std::string_view::npos && colon < end && colon + 1 < end) {
            ranges.emplace_back(colon + 1, end);
        }
    }
}

// The management interface's credential encoding: the sentinel and its base64 variant.
void findCredentialEncodings(std::string_view text, std::vector<Range>& ranges) {
    constexpr std::string_view kSentinel = "__NGTV_VFGT55__";
    std::size_t at = 0;
    while ((at = text.find(kSentinel, at)) != std::string_view::npos) {
        std::size_t end = at + kSentinel.size();
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                                     text[end] == '@' || text[end] == '.' || text[end] == '-')) {
            ++end;
        }
        ranges.emplace_back(at, end);
        at = end;
    }
}

}  // namespace

std::string redactSecrets(std::string_view text, const std::vector<std::string>& knownSecrets) {
    std::vector<Range> blocks;
    findPrivateKeys(text, blocks);
    findInlineBlocks(text, blocks);
    std::string out = replaceRanges(text, std::move(blocks));

    std::vector<Range> values;
    const std::string lower = lowerCopy(out);
    findNamedValues(out, lower, values);
    findManagementPasswords(out, lower, values);
    findUrlPasswords(out, values);
    findCredentialEncodings(out, values);
    out = replaceRanges(out, std::move(values));

    for (const std::string& secret : knownSecrets) {
        // A short value would match ordinary text; the device's secrets are long.
        if (secret.size() < 6) {
            continue;
        }
        std::size_t at = 0;
        while ((at = out.find(secret, at)) != std::string::npos) {
            out.replace(at, secret.size(), kRedactedText);
            at += std::string_view(kRedactedText).size();
        }
    }
    return out;
}

}  // namespace velt
