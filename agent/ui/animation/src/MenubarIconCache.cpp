/*
 * Resolves menu-bar icons: the caller's flags become a Descriptor, the cache is checked first, and
 * on a miss the descriptor's generalization chain is walked through the injected lookup; only
 * non-null results are stored, under the descriptor first asked for.
 */
#include "ui/MenubarIconCache.h"

#include <utility>

namespace velt::ui {

Descriptor Descriptor::make(const std::string& baseName, bool selected, bool darkMode,
                            bool monochrome) {
    // The braces fill fields in declaration order (selected, darkMode, monochrome, baseName), not
    // in parameter order.
    return Descriptor{selected, darkMode, monochrome, baseName.empty() ? "check" : baseName};
}

std::string Descriptor::imageName() const {
    return "menubar-" + baseName + (monochrome ? "-monochrome" : "");
}

std::optional<Descriptor> Descriptor::generalized() const {
    if (monochrome) {
        return Descriptor{selected, darkMode, false, baseName};
    }
    if (darkMode) {
        return Descriptor{selected, false, false, baseName};
    }
    if (selected) {
        return Descriptor{false, false, false, baseName};
    }
    return std::nullopt;
}

std::size_t Descriptor::hash() const {
    // Flags span 0-7; for example selected and dark give 4 + 2 = 6.
    const std::size_t flags = (selected ? 4 : 0) + (darkMode ? 2 : 0) + (monochrome ? 1 : 0);
    return std::hash<std::string>()(baseName) ^ flags;
}

MenubarIconCache::MenubarIconCache(ImageLookup lookup) : lookup_(std::move(lookup)) {}

QIcon MenubarIconCache::imageForBaseName(const std::string& baseName, bool selected, bool darkMode,
                                         bool monochrome) {
    return imageForDescriptor(Descriptor::make(baseName, selected, darkMode, monochrome));
}

QIcon MenubarIconCache::imageForDescriptor(const Descriptor& descriptor) {
    if (const auto found = cache_.find(descriptor); found != cache_.end()) {
        return found->second;
    }
    QIcon image = loadImageForDesc(descriptor);
    if (!image.isNull()) {
        // A null icon is not stored, so the next call runs the chain again.
        cache_.emplace(descriptor, image);
    }
    return image;
}

QIcon MenubarIconCache::loadImageForDesc(const Descriptor& descriptor) const {
    // At most four steps: each one clears a flag.
    for (std::optional<Descriptor> step = descriptor; step; step = step->generalized()) {
        // For {selected, dark, monochrome, "cross"} this asks in turn for
        // "menubar-cross-monochrome" (dark, selected), then "menubar-cross" (dark, selected), then
        // "menubar-cross" (selected), then "menubar-cross" plain.
        QIcon image = lookup_(step->imageName(), step->darkMode, step->selected);
        if (!image.isNull()) {
            return image;
        }
    }
    return {};
}

}  // namespace velt::ui
