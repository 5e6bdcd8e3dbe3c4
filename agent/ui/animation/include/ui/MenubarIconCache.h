#pragma once
// The menu-bar icons by base name and appearance.
//
// A Descriptor names the icon wanted: its base name ("check" when none is given), whether the
// popover is open (selected), whether the bar is dark and whether the person chose the
// black-and-white icon. Its image name is "menubar-<base>" or "menubar-<base>-monochrome"; the
// selected and dark flags choose among the variants of that name. When no image answers a
// descriptor, the cache tries the more general one:
//   monochrome                  -> the same without monochrome
//   dark (not monochrome)       -> the same base and selected flag, not dark
//   selected (neither)          -> the base alone
//   the base alone              -> none: the chain ends and the answer is a null icon.
// A found image is kept under the descriptor first asked for, so the chain runs once per
// descriptor; a descriptor that found nothing is not kept (artwork installed later is found).
//
// Threading: one thread (the main thread).

#include <QIcon>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

namespace velt::ui {

struct Descriptor {
    bool selected = false;
    bool darkMode = false;
    bool monochrome = false;
    std::string baseName = "check";

    // An empty base name stands for "check".
    static Descriptor make(const std::string& baseName, bool selected, bool darkMode,
                           bool monochrome);

    std::string imageName() const;
    std::optional<Descriptor> generalized() const;
    // The base name's hash XOR the flags (4 selected, 2 dark, 1 monochrome).
    std::size_t hash() const;
    bool operator==(const Descriptor&) const = default;
};

struct DescriptorHash {
    std::size_t operator()(const Descriptor& d) const { return d.hash(); }
};

class MenubarIconCache {
  public:
    // The application's image of that name in exactly that variant (dark, selected); a null icon
    // when there is none. It must not fall back to another variant itself: the chain does.
    using ImageLookup =
        std::function<QIcon(const std::string& imageName, bool darkMode, bool selected)>;

    explicit MenubarIconCache(ImageLookup lookup);

    QIcon imageForBaseName(const std::string& baseName, bool selected, bool darkMode,
                           bool monochrome);
    QIcon imageForDescriptor(const Descriptor& descriptor);
    // The chain, uncached.
    QIcon loadImageForDesc(const Descriptor& descriptor) const;
    std::size_t cachedCount() const { return cache_.size(); }

  private:
    ImageLookup lookup_;
    std::unordered_map<Descriptor, QIcon, DescriptorHash> cache_;
};

}  // namespace velt::ui
