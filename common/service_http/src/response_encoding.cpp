/*
 * Maps a response's charset name to a StringEncoding. The name is lowercased and compared with a
 * fixed table of IANA names and aliases. A missing or unlisted name gives ISO Latin 1 rather than
 * an error.
 */
#include "velt/response_encoding.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

namespace velt {

StringEncoding contentEncoding(const plat::http::Response& response) {
    auto name = response.textEncodingName();
    if (!name) {
        return StringEncoding::ISOLatin1;
    }
    std::string key = *name;
    // Each byte is lowercased through unsigned char, so bytes above 127 are not passed to tolower
    // as negative values. For example, "UTF-8" becomes "utf-8" and maps to UTF8.
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // IANA names and registered aliases of the encodings StringEncoding knows.
    static const std::pair<const char*, StringEncoding> kNames[] = {
        {"utf-8", StringEncoding::UTF8},
        {"utf8", StringEncoding::UTF8},
        {"us-ascii", StringEncoding::ASCII},
        {"ascii", StringEncoding::ASCII},
        {"iso-8859-1", StringEncoding::ISOLatin1},
        {"iso_8859-1", StringEncoding::ISOLatin1},
        {"latin1", StringEncoding::ISOLatin1},
        {"l1", StringEncoding::ISOLatin1},
        {"windows-1252", StringEncoding::WindowsCP1252},
        {"cp1252", StringEncoding::WindowsCP1252},
        {"utf-16", StringEncoding::UTF16},
        {"utf-16be", StringEncoding::UTF16BigEndian},
        {"utf-16le", StringEncoding::UTF16LittleEndian},
        {"macintosh", StringEncoding::MacOSRoman},
        {"x-mac-roman", StringEncoding::MacOSRoman},
    };
    // Matches must be exact after lowercasing, so a name with surrounding spaces or quotes matches
    // nothing.
    for (const auto& [candidate, encoding] : kNames) {
        if (key == candidate) {
            return encoding;
        }
    }
    // An unlisted name such as "shift_jis" also falls back to ISO Latin 1.
    return StringEncoding::ISOLatin1;
}

}  // namespace velt
