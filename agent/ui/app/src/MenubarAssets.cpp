#include "ui/MenubarAssets.h"

#include "ui/assets.h"

namespace velt::ui {

QIcon menubarAssetImage(const std::string& imageName, bool darkMode, bool selected) {
    if (selected) {
        return {};
    }
    const QString name = QString::fromStdString(imageName);
    const auto light = Assets::imagePath(name);
    if (!darkMode) {
        return light ? QIcon(*light) : QIcon();
    }
    // The look-up falls back to the light drawing itself; only a drawing of its own counts here.
    const auto dark = Assets::imagePath(name, ImageVariant{.dark = true});
    return dark && dark != light ? QIcon(*dark) : QIcon();
}

}  // namespace velt::ui
