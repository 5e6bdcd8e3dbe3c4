#pragma once
// The scan for runs of bytes that a JSON string holds as they are, shared by the codec's writer
// and reader.

#include <array>
#include <cstddef>

namespace plat::json_scan {

// Bytes of a string that are copied as they are: printable ASCII other than '"' and '\\'.
inline constexpr std::array<bool, 256> kPlainByte = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) {
        t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    }
    return t;
}();

// Length of the run of plain bytes at the start of [p, end), with the widest scan this processor
// runs (chosen once).
std::size_t plainRun(const unsigned char* p, const unsigned char* end);

}  // namespace plat::json_scan
