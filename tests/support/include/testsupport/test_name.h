#pragma once
// Names of the rows of TEST_P tables: a row described in words gets a test name made of them.

#include <cctype>
#include <string>
#include <string_view>

namespace testsupport {

// The words' letters and digits, each word starting with a capital: "same serial in capitals"
// gives "SameSerialInCapitals". An apostrophe is left out within its word ("error's" gives
// "Errors"); other characters separate words and are left out.
inline std::string testName(std::string_view words) {
    std::string name;
    bool wordStart = true;
    for (const char ch : words) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\'') {
            continue;
        }
        if (c < 0x80 && std::isalnum(c)) {
            name += static_cast<char>(wordStart ? std::toupper(c) : c);
            wordStart = false;
        } else {
            wordStart = true;
        }
    }
    return name;
}

}  // namespace testsupport
