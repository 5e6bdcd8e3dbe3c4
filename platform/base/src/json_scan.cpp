#include "json_scan.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace plat::json_scan {

namespace {

// A byte is special (not plain, see kPlainByte) when it is '"', '\\' or, compared as signed,
// below 0x20 (which takes in the bytes from 0x80 up). The scans below look at many bytes at a
// time while none is special: strings on the link can be large, and a byte-by-byte scan would
// dominate their cost.

// The rest of a run from `q`, a byte at a time; answers the run's length from `p`.
std::size_t plainRunBytes(const unsigned char* p, const unsigned char* q,
                          const unsigned char* end) {
    while (q != end && kPlainByte[*q]) {
        ++q;
    }
    return static_cast<std::size_t>(q - p);
}

#if defined(__x86_64__)
// 0xff in each byte of the 32 at `at` that is special.
__attribute__((target("avx2"), always_inline)) inline __m256i specialBytesAvx2(
    const unsigned char* at) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    return _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), x),
                           _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('"')),
                                           _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\\'))));
}

__attribute__((target("avx2"))) std::size_t plainRunAvx2(const unsigned char* p,
                                                         const unsigned char* end) {
    const unsigned char* q = p;
    while (end - q >= 128) {
        const __m256i any =
            _mm256_or_si256(_mm256_or_si256(specialBytesAvx2(q), specialBytesAvx2(q + 32)),
                            _mm256_or_si256(specialBytesAvx2(q + 64), specialBytesAvx2(q + 96)));
        if (!_mm256_testz_si256(any, any)) {
            break;
        }
        q += 128;
    }
    while (end - q >= 32) {
        const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(specialBytesAvx2(q)));
        if (mask != 0) {
            return static_cast<std::size_t>(q - p) + static_cast<std::size_t>(__builtin_ctz(mask));
        }
        q += 32;
    }
    return plainRunBytes(p, q, end);
}
#endif

// Eight bytes at a time in a 64-bit word.
std::size_t plainRunWords(const unsigned char* p, const unsigned char* end) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    // Whether some byte of `w` is zero / below `n` (n <= 128): exact as a yes-or-no answer.
    const auto hasZero = [](std::uint64_t w) { return (w - kOnes) & ~w & kHighs; };
    const auto hasBelow = [](std::uint64_t w, std::uint64_t n) {
        return (w - kOnes * n) & ~w & kHighs;
    };
    const unsigned char* q = p;
    while (end - q >= 8) {
        std::uint64_t w;
        std::memcpy(&w, q, sizeof w);
        if (((w & kHighs) | hasBelow(w, 0x20) | hasZero(w ^ (kOnes * '"')) |
             hasZero(w ^ (kOnes * '\\'))) != 0) {
            break;
        }
        q += 8;
    }
    return plainRunBytes(p, q, end);
}

}  // namespace

std::size_t plainRun(const unsigned char* p, const unsigned char* end) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        return plainRunAvx2(p, end);
    }
#endif
    return plainRunWords(p, end);
}

}  // namespace plat::json_scan
