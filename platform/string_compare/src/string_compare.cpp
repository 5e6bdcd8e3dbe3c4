/*
 * Compares, sorts and searches UTF-8 text through ICU. Comparison and sorting share a per-thread
 * clone of one collator set to secondary strength, and fall back to plain byte order when no
 * collator could be made. Sorting turns each text into a collator sort key once and then orders
 * indices by those keys. Substring search does not use the collator: it case-folds, decomposes and
 * drops combining marks from both texts, then runs a plain UTF-16 search.
 */
#include "plat/string_compare.h"

#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>

namespace plat {
namespace {

// Collators are not safe to share between threads while comparing; each thread clones its own
// from one made for the default locale.
const icu::Collator* threadCollator() {
    // Built once on first use (static initialisation is thread-safe) and only ever cloned, never
    // used to compare.
    static const std::unique_ptr<icu::Collator> prototype = [] {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale locale = icu::Locale::getDefault();
        // The POSIX locale's tailoring orders every capital before every small letter.
        if (std::strcmp(locale.getVariant(), "POSIX") == 0) {
            locale = icu::Locale::getRoot();
        }
        std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
        // When the locale's collator cannot be built, root is tried; if that fails too the
        // prototype stays null and every caller falls back to byte order.
        if (U_FAILURE(status) || !collator) {
            status = U_ZERO_ERROR;
            collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        }
        if (collator) {
            // Secondary strength: letters and accents differ, case does not.
            collator->setStrength(icu::Collator::SECONDARY);
        }
        return collator;
    }();
    // Each thread clones on its first call; a null prototype gives a null collator here too.
    thread_local const std::unique_ptr<icu::Collator> mine(prototype ? prototype->clone()
                                                                     : nullptr);
    return mine.get();
}

// Case folded, decomposed and stripped of combining marks.
icu::UnicodeString folded(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    // Folding comes before decomposition: "Ü" folds to "ü", NFD splits that into "u" plus U+0308,
    // and the loop below drops U+0308, leaving "u".
    source.foldCase();
    if (U_FAILURE(status) || nfd == nullptr) {
        return source;
    }
    icu::UnicodeString decomposed = nfd->normalize(source, status);
    if (U_FAILURE(status)) {
        return source;
    }
    icu::UnicodeString out;
    for (int32_t i = 0; i < decomposed.length();) {
        UChar32 c = decomposed.char32At(i);
        // Keeps only base code points: combining class 0 and not a nonspacing mark.
        if (u_getCombiningClass(c) == 0 && u_charType(c) != U_NON_SPACING_MARK) {
            out.append(c);
        }
        // Advances one or two UTF-16 units, depending on whether c needed a surrogate pair.
        i += U16_LENGTH(c);
    }
    return out;
}

}  // namespace

int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b) {
    const icu::Collator* collator = threadCollator();
    if (collator == nullptr) {
        // Byte-order fallback, reduced to -1, 0 or 1 like the collator result.
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult result =
        collator->compareUTF8(icu::StringPiece(a.data(), int32_t(a.size())),
                              icu::StringPiece(b.data(), int32_t(b.size())), status);
    if (U_FAILURE(status)) {
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    return result == UCOL_LESS ? -1 : (result == UCOL_EQUAL ? 0 : 1);
}

void sortLocalizedCaseInsensitive(std::vector<std::string>& texts) {
    const icu::Collator* collator = threadCollator();
    if (collator == nullptr) {
        std::stable_sort(texts.begin(), texts.end());
        return;
    }
    std::vector<std::string> keys(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        icu::UnicodeString text = icu::UnicodeString::fromUTF8(
            icu::StringPiece(texts[i].data(), int32_t(texts[i].size())));
        // First call, with no buffer, returns the key's length; the second fills a buffer of that
        // size.
        int32_t length = collator->getSortKey(text, nullptr, 0);
        keys[i].resize(std::size_t(std::max(length, 0)));
        collator->getSortKey(text, reinterpret_cast<uint8_t*>(keys[i].data()), length);
    }
    // Sorts indices rather than the texts, stably, so texts with equal keys keep their input
    // order; std::string compares bytes as unsigned values, which is the order sort keys are built
    // for.
    std::vector<std::size_t> order(texts.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<std::string> sorted;
    sorted.reserve(texts.size());
    // Each text is moved out once, in sorted order, into the new vector.
    for (std::size_t i : order) {
        sorted.push_back(std::move(texts[i]));
    }
    texts = std::move(sorted);
}

bool containsIgnoringCaseAndDiacritics(std::string_view text, std::string_view needle) {
    // Checked before folding, because an empty search string would otherwise be found at index 0.
    if (needle.empty()) {
        return false;
    }
    return folded(text).indexOf(folded(needle)) >= 0;
}

}  // namespace plat
