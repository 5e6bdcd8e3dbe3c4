#pragma once
// Comparisons of UTF-8 texts as the user sees them, in the user's locale (the process's ICU
// default, taken from LANG / LC_ALL; the C and POSIX locales order as the root locale does, so that
// case is still ignored). Thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Locale order ignoring case (accents still count): negative, zero or positive.
int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b);

// Sorts by localizedCaseInsensitiveCompare (texts that compare equal keep their order). Faster
// than sorting with it for many texts: each text's collation key is made once.
void sortLocalizedCaseInsensitive(std::vector<std::string>& texts);

// Whether `needle` occurs in `text` when case and diacritics are ignored ("ZÜRICH" contains
// "zur"). An empty needle is never contained.
bool containsIgnoringCaseAndDiacritics(std::string_view text, std::string_view needle);

}  // namespace plat
