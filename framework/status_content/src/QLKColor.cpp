/*
 * Wraps a colour that is either named or given by four RGBA components, and converts it to and
 * from a plain dictionary: {"name": ...} for a named colour, or red, green, blue and alpha entries
 * otherwise.
 */
#include "qlnkit/QLKColor.h"

#include "qlnkit/QLKAccountStatus.h"

namespace velt {

QLKColor QLKColor::colorNamed(std::string name) {
    return QLKColor(std::move(name));
}

QLKColor QLKColor::crossPlatformColorWithRed(double red, double green, double blue, double alpha) {
    return QLKColor(RGBAColor{red, green, blue, alpha});
}

std::optional<QLKColor> QLKColor::crossPlatformColorWithHexString(std::string_view text) {
    if (const auto components = velt::crossPlatformColorWithHexString(text)) {
        return QLKColor(*components);
    }
    return std::nullopt;
}

plat::Value QLKColor::toValue() const {
    if (const std::string* colorName = name()) {
        return plat::Value::Dict{{"name", *colorName}};
    }
    // A colour without a name is taken to hold components.
    const RGBAColor& c = *components();
    return plat::Value::Dict{
        {"red", c.red}, {"green", c.green}, {"blue", c.blue}, {"alpha", c.alpha}};
}

// Accepts only what toValue writes: a dictionary whose sole entry is a string name, or exactly
// four entries, red, green, blue and alpha, each a number from 0 to 1. The negated range test also
// rejects NaN; an alpha of 2, a fifth key or a missing channel gives no colour.
std::optional<QLKColor> QLKColor::fromValue(const plat::Value& value) {
    const plat::Value::Dict* dict = value.asDict();
    if (!dict) {
        return std::nullopt;
    }
    if (const plat::Value* colorName = value.find("name")) {
        if (const std::string* text = colorName->asString(); text && dict->size() == 1) {
            return colorNamed(*text);
        }
        return std::nullopt;
    }
    if (dict->size() != 4) {
        return std::nullopt;
    }
    double parts[4];
    const char* const keys[4] = {"red", "green", "blue", "alpha"};
    for (int i = 0; i < 4; ++i) {
        const plat::Value* part = value.find(keys[i]);
        const std::optional<double> number =
            part && part->isNumber() ? part->doubleValue() : std::nullopt;
        if (!number || !(*number >= 0.0 && *number <= 1.0)) {
            return std::nullopt;
        }
        parts[i] = *number;
    }
    return crossPlatformColorWithRed(parts[0], parts[1], parts[2], parts[3]);
}

}  // namespace velt
