#pragma once
// A colour of the status content, free of any toolkit: either a named colour of the application
// ("blue", "bottom_orange", ...), which the user interface resolves from its colour table for the
// light or dark appearance, or calibrated red, green, blue and alpha components in 0-1.
//
// A plain copyable value; thread-compatible.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "plat/value.h"
#include "velt/Theme.h"

namespace velt {

class QLKColor {
  public:
    // A named colour of the application's colour table.
    static QLKColor colorNamed(std::string name);
    // Calibrated components in 0-1.
    static QLKColor crossPlatformColorWithRed(double red, double green, double blue, double alpha);
    // "#" and six hexadecimal digits: the red, green and blue bytes over 255, alpha 1.0. nullopt
    // for any other length and for text that is not hexadecimal throughout.
    static std::optional<QLKColor> crossPlatformColorWithHexString(std::string_view text);

    explicit QLKColor(RGBAColor components) : color_(components) {}

    bool isNamed() const { return std::holds_alternative<std::string>(color_); }
    // The colour's name; nullptr for a calibrated colour.
    const std::string* name() const { return std::get_if<std::string>(&color_); }
    // The components; nullptr for a named colour.
    const RGBAColor* components() const { return std::get_if<RGBAColor>(&color_); }

    // Keyed form: {"name": <text>} or {"red", "green", "blue", "alpha": <0-1>}.
    plat::Value toValue() const;
    // nullopt for anything that is neither form (a component outside 0-1 included).
    static std::optional<QLKColor> fromValue(const plat::Value& value);

    bool operator==(const QLKColor&) const = default;

  private:
    explicit QLKColor(std::string name) : color_(std::move(name)) {}

    std::variant<std::string, RGBAColor> color_;
};

}  // namespace velt
