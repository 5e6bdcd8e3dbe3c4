#pragma once
// Localized texts: key → text tables loaded from the bundle's resources.
//
// A missing key returns the key itself, as the platform's string tables do when looked up with an
// empty default, so an untranslated key shows itself.

#include <map>
#include <string>
#include <string_view>

namespace plat {

class Localizer {
  public:
    Localizer() = default;
    explicit Localizer(std::map<std::string, std::string, std::less<>> table)
        : table_(std::move(table)) {}

    // Loads "<key>" = "<text>"; lines (the strings-file form, with \" \\ \n escapes). Returns
    // false when the file cannot be read or does not parse; the table is then unchanged.
    bool loadStringsFile(const std::string& path);

    std::string localizedString(std::string_view key) const;

    // The process-wide table of the main bundle (its Resources folder's Localizable.strings,
    // loaded on first use when it exists).
    static Localizer& main();

  private:
    std::map<std::string, std::string, std::less<>> table_;
};

}  // namespace plat
