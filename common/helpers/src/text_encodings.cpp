/*
 * Decodes bytes to UTF-8 through iconv, except for UTF-8 input, which is only validated and
 * copied. The named encodings map to iconv names, while a charset name from outside goes to iconv
 * only when it is non-empty and holds no "/". The conversion is all or nothing: an iconv error
 * other than a full output buffer returns nullopt. The U+FFFD replacer is separate and never
 * fails, skipping ASCII eight bytes at a time and rebuilding the text only around bytes that do
 * not decode.
 */
#include "velt/text_encodings.h"

#include <errno.h>
#include <iconv.h>
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "plat/text.h"
#include "utf8.h"

namespace velt {

namespace {

// The fallback after the switch is reached only for a value outside the enumerators, such as one
// cast from an integer.
const char* iconvName(StringEncoding encoding) {
    switch (encoding) {
        case StringEncoding::ASCII:
            return "ASCII";
        case StringEncoding::UTF8:
            return "UTF-8";
        case StringEncoding::ISOLatin1:
            return "ISO-8859-1";
        case StringEncoding::WindowsCP1252:
            return "CP1252";
        case StringEncoding::UTF16:
            return "UTF-16";
        case StringEncoding::UTF16BigEndian:
            return "UTF-16BE";
        case StringEncoding::UTF16LittleEndian:
            return "UTF-16LE";
        case StringEncoding::MacOSRoman:
            return "MACINTOSH";
    }
    return "UTF-8";
}

// Lets unique_ptr own the iconv descriptor, so every return after iconv_open closes it.
struct IconvCloser {
    void operator()(iconv_t cd) const { iconv_close(cd); }
};

// Strict conversion: any byte that does not decode fails the whole conversion.
std::optional<std::string> convertToUTF8(const std::vector<std::uint8_t>& data,
                                         const std::string& from) {
    // UTF-8 is checked, not converted, by the one rule every layer uses.
    if (::strcasecmp(from.c_str(), "UTF-8") == 0 || ::strcasecmp(from.c_str(), "UTF8") == 0) {
        std::string text(data.begin(), data.end());
        if (!plat::isValidUtf8(text)) {
            return std::nullopt;
        }
        return text;
    }
    iconv_t raw = iconv_open("UTF-8", from.c_str());
    // iconv_open reports an unknown or unsupported name as (iconv_t)-1, which becomes nullopt
    // here.
    if (raw == reinterpret_cast<iconv_t>(-1)) {
        return std::nullopt;
    }
    std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser> cd(raw);
    std::string out;
    // Empty input returns "" before any iconv call, but only after iconv_open has accepted the
    // name, so an unknown name still fails.
    if (data.empty()) {
        return out;
    }
    // iconv takes a non-const char** for its input, so the bytes are copied into a mutable buffer.
    std::vector<char> input(data.begin(), data.end());
    char* in = input.data();
    std::size_t inLeft = input.size();
    char buffer[4096];
    // Output comes in chunks of 4096 bytes; E2BIG only means the chunk filled, so the loop appends
    // it and calls again with `in` and `inLeft` already advanced.
    while (inLeft > 0) {
        char* outPtr = buffer;
        std::size_t outLeft = sizeof buffer;
        const std::size_t rc = iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
        if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
            return std::nullopt;  // EILSEQ, or EINVAL for a truncated last sequence
        }
    }
    // Writes out any shift state the converter still holds.
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    // A call with null input writes the converter's closing bytes; for a stateless encoding it
    // writes nothing.
    if (iconv(cd.get(), nullptr, nullptr, &outPtr, &outLeft) == static_cast<std::size_t>(-1)) {
        return std::nullopt;
    }
    out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
    return out;
}

}  // namespace

std::optional<std::string> stringWithData(const std::vector<std::uint8_t>& data,
                                          StringEncoding encoding) {
    // Every StringEncoding goes through iconvName, so UTF8 reaches the validation-only path.
    return convertToUTF8(data, iconvName(encoding));
}

std::optional<std::string> stringWithData(const std::vector<std::uint8_t>& data,
                                          const std::optional<std::string>& textEncodingName) {
    if (!textEncodingName) {
        // No name counts as UTF-8 and uses the validation-only path.
        return convertToUTF8(data, "UTF-8");
    }
    // iconv accepts suffixes such as "//IGNORE" that change how it decodes; an IANA name has none.
    if (textEncodingName->empty() || textEncodingName->find('/') != std::string::npos) {
        // An empty name is refused here rather than passed to iconv_open.
        return std::nullopt;
    }
    return convertToUTF8(data, *textEncodingName);
}

std::optional<std::string> stringWithEncoding(const std::vector<std::uint8_t>& data,
                                              StringEncoding encoding) {
    return stringWithData(data, encoding);
}

std::string utf8TextReplacingInvalidBytes(std::string_view bytes) {
    // Most input is ASCII or valid: copy runs and rebuild only around a bad byte.
    std::string text;
    // `copied` marks where the next unchanged run begins; it becomes at least 1 on the first
    // replacement, so 0 at the end means the input can be returned whole.
    std::size_t copied = 0;
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Eight ASCII bytes at a time.
        std::uint64_t word;
        if (bytes.size() - at >= sizeof word) {
            std::memcpy(&word, bytes.data() + at, sizeof word);
            // No byte of the eight has its top bit set, so all eight are ASCII and are skipped at
            // once.
            if ((word & 0x8080808080808080ull) == 0) {
                at += sizeof word;
                continue;
            }
        }
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            ++at;
            continue;
        }
        // A valid multi-byte sequence is stepped over whole by cp.length and stays in the pending
        // run.
        const auto cp = utf8::decode(bytes, at);
        // Only a one-byte U+FFFD result counts as invalid; a real U+FFFD in the text is three
        // bytes long and is kept.
        if (cp.value == 0xFFFD && cp.length == 1) {
            text.append(bytes.substr(copied, at - copied));
            plat::appendUtf8(text, 0xFFFD);
            // The next run starts just past the bad byte, so the bytes after it are decoded
            // afresh.
            copied = at + 1;
        }
        at += cp.length;
    }
    if (copied == 0) {
        return std::string(bytes);
    }
    text.append(bytes.substr(copied));
    return text;
}

}  // namespace velt
