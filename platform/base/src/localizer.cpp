/*
 * Loads translation tables written as "key" = "value"; entries into the Localizer's table_ and
 * answers lookups from it. StringsParser turns a whole file's text into a map or fails outright,
 * and loadStringsFile merges the result only on success, so a malformed file leaves the table as
 * it was. main() holds one process-wide Localizer, filled once from the bundle's resources on its
 * first call. A key with no entry is answered with the key itself.
 */
#include "plat/localizer.h"

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "plat/bundle.h"
#include "plat/text.h"

namespace plat {

namespace {

// Parser of the strings-file form: "key" = "value"; entries, /* */ and // comments.
class StringsParser {
  public:
    // text_ is only a view, so the text must outlive the parser. A leading byte-order mark is
    // stepped over so that the first quote is found.
    explicit StringsParser(std::string_view text) : text_(text) {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") {
            pos_ = 3;  // UTF-8 byte-order mark
        }
    }

    // Works entry by entry: whitespace and comments, key, '=', value, ';'. Any slip anywhere
    // returns nullopt for the whole text, while empty or comment-only text gives an empty table. A
    // key repeated in one file keeps its last value, since the assignment below overwrites it.
    std::optional<std::map<std::string, std::string, std::less<>>> parse() {
        std::map<std::string, std::string, std::less<>> table;
        while (true) {
            if (!skipSpaceAndComments()) {
                return std::nullopt;
            }
            if (pos_ == text_.size()) {
                return table;
            }
            auto key = quoted();
            if (!key || !skipSpaceAndComments() || !consume('=') || !skipSpaceAndComments()) {
                return std::nullopt;
            }
            auto value = quoted();
            if (!value || !skipSpaceAndComments() || !consume(';')) {
                return std::nullopt;
            }
            table[std::move(*key)] = std::move(*value);
        }
    }

  private:
    bool consume(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // False on an unterminated block comment.
    bool skipSpaceAndComments() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (text_.substr(pos_, 2) == "//") {
                // A line comment may end the text without a newline; then pos_ moves to
                // text_.size().
                const std::size_t end = text_.find('\n', pos_);
                pos_ = end == std::string_view::npos ? text_.size() : end + 1;
            } else if (text_.substr(pos_, 2) == "/*") {
                const std::size_t end = text_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) {
                    return false;
                }
                pos_ = end + 2;
            } else {
                break;
            }
        }
        return true;
    }

    // Four hex digits after \u or \U; nullopt when malformed.
    std::optional<char32_t> hex4() {
        if (pos_ + 4 > text_.size()) {
            return std::nullopt;
        }
        // Accumulates the digits most significant first, so "00e9" gives 0xE9. pos_ moves only
        // when all four are valid.
        char32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = hexDigitValue(text_[pos_ + i]);
            if (d < 0) {
                return std::nullopt;
            }
            v = v * 16 + static_cast<char32_t>(d);
        }
        pos_ += 4;
        return v;
    }

    std::optional<std::string> quoted() {
        if (!consume('"')) {
            return std::nullopt;
        }
        std::string out;
        while (pos_ < text_.size()) {
            // Bytes other than '"' and '\\' are copied raw, so a literal newline or UTF-8 sequence
            // is kept as it is and is not checked.
            const char c = text_[pos_++];
            if (c == '"') {
                return out;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ == text_.size()) {
                return std::nullopt;
            }
            const char e = text_[pos_++];
            switch (e) {
                case '"':
                case '\\':
                case '\'':
                    out += e;
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'u':
                case 'U': {
                    auto cp = hex4();
                    if (!cp) {
                        return std::nullopt;
                    }
                    // A UTF-16 surrogate pair spelled as two escapes.
                    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                        if (text_.substr(pos_, 2) != "\\u" && text_.substr(pos_, 2) != "\\U") {
                            return std::nullopt;
                        }
                        pos_ += 2;
                        auto low = hex4();
                        if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                            return std::nullopt;
                        }
                        *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                    } else if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
                        return std::nullopt;
                    }
                    appendUtf8(out, *cp);
                    break;
                }
                default:
                    return std::nullopt;  // unknown escape
            }
        }
        return std::nullopt;  // unterminated string
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

bool Localizer::loadStringsFile(const std::string& path) {
    // Reading in binary keeps \r\n as it is; the parser skips \r as whitespace.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        return false;
    }
    const std::string text = buffer.str();
    auto parsed = StringsParser(text).parse();
    if (!parsed) {
        return false;
    }
    // Later files override earlier ones key by key.
    for (auto& [key, value] : *parsed) {
        table_[key] = std::move(value);
    }
    return true;
}

std::string Localizer::localizedString(std::string_view key) const {
    const auto it = table_.find(key);
    // Returns a copy. With no entry the key itself comes back, so an untranslated string still
    // shows.
    return it == table_.end() ? std::string(key) : it->second;
}

Localizer& Localizer::main() {
    static Localizer localizer;
    static std::once_flag loaded;
    // call_once has the first caller on any thread do the load while the others wait. Without a
    // resources path the table stays empty and every lookup returns its key.
    std::call_once(loaded, [] {
        const auto resources = Bundle::resourcesPath();
        if (!resources) {
            return;
        }
        // The English localization folder first, then a table at the top of Resources.
        if (!localizer.loadStringsFile(*resources + "/en.lproj/Localizable.strings")) {
            // Read only when the first file is missing, unreadable or malformed, so the two files
            // are never merged.
            localizer.loadStringsFile(*resources + "/Localizable.strings");
        }
    });
    return localizer;
}

}  // namespace plat
