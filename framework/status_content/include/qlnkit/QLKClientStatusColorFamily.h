#pragma once
// The tints of one status: seven colours that the status window paints its background, header and
// buttons with.
//
// The six families of the status rules start from a named colour of the application (all seven
// colours set to it) and then set some colours to fixed calibrated values. A family is a value:
// copying copies the seven colours. Keyed coding stores each colour under its property name
// ("primary", "primaryTop", ...) in its QLKColor keyed form and leaves nil colours out.
//
// Thread-compatible.

#include <array>
#include <optional>

#include "plat/value.h"
#include "qlnkit/QLKColor.h"

namespace velt {

class QLKClientStatusColorFamily {
  public:
    // "blue"; desaturated 36,119,167; button title white, hover white at alpha 0.5, pressed
    // 56,122,158; top 18,128,236; bottom 22,191,239 (components over 255).
    static QLKClientStatusColorFamily veltBlueColorFamily();
    // "gray"; hover and pressed 69,69,69; top 84,84,84; bottom 108,108,108.
    static QLKClientStatusColorFamily veltGrayColorFamily();
    // "green"; desaturated 97,138,104; hover 121,187,132; pressed 113,164,122; top 87,189,91;
    // bottom 127,210,102.
    static QLKClientStatusColorFamily veltGreenColorFamily();
    // "bottom_orange"; desaturated 165,149,69.
    static QLKClientStatusColorFamily veltOrangeColorFamily();
    // "red"; desaturated 151,89,77; hover 209,110,91; pressed 183,107,93; top 243,48,86;
    // bottom 251,82,81.
    static QLKClientStatusColorFamily veltRedColorFamily();
    // "black"; hover and pressed 69,69,69; top 84,84,84; bottom 108,108,108.
    static QLKClientStatusColorFamily veltBlackColorFamily();

    // All seven colours `primary`.
    explicit QLKClientStatusColorFamily(const QLKColor& primary);

    // Each colour read when the archive holds it (in keyed form), else nil.
    static QLKClientStatusColorFamily initWithCoder(const plat::Value::Dict& coder);
    void encodeWithCoder(plat::Value::Dict& coder) const;

    const std::optional<QLKColor>& primary() const { return primary_; }
    const std::optional<QLKColor>& primaryTop() const { return primaryTop_; }
    const std::optional<QLKColor>& primaryBottom() const { return primaryBottom_; }
    const std::optional<QLKColor>& desaturated() const { return desaturated_; }
    const std::optional<QLKColor>& buttonTitle() const { return buttonTitle_; }
    const std::optional<QLKColor>& buttonTitleHover() const { return buttonTitleHover_; }
    const std::optional<QLKColor>& buttonTitlePressed() const { return buttonTitlePressed_; }

    void setPrimaryTop(std::optional<QLKColor> color) { primaryTop_ = std::move(color); }
    void setPrimaryBottom(std::optional<QLKColor> color) { primaryBottom_ = std::move(color); }
    void setDesaturated(std::optional<QLKColor> color) { desaturated_ = std::move(color); }
    void setButtonTitle(std::optional<QLKColor> color) { buttonTitle_ = std::move(color); }
    void setButtonTitleHover(std::optional<QLKColor> color) {
        buttonTitleHover_ = std::move(color);
    }
    void setButtonTitlePressed(std::optional<QLKColor> color) {
        buttonTitlePressed_ = std::move(color);
    }

    bool operator==(const QLKClientStatusColorFamily&) const = default;

  private:
    QLKClientStatusColorFamily() = default;
    // The coding keys in property order, with the colour each names.
    struct CodingMember {
        const char* key;
        std::optional<QLKColor> QLKClientStatusColorFamily::*color;
    };
    static const std::array<CodingMember, 7>& codingMembers();

    std::optional<QLKColor> primary_;
    std::optional<QLKColor> primaryTop_;
    std::optional<QLKColor> primaryBottom_;
    std::optional<QLKColor> desaturated_;
    std::optional<QLKColor> buttonTitle_;
    std::optional<QLKColor> buttonTitleHover_;
    std::optional<QLKColor> buttonTitlePressed_;
};

}  // namespace velt
