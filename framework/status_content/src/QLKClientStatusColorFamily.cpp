/*
 * Builds the fixed colour families used for client status display, and converts a family to and
 * from a plain dictionary. Each factory starts from a family whose seven colours all equal one
 * named primary, then overrides some of them with RGB values. Grey and black go through one
 * helper, so they differ only in their primary. codingMembers pairs each dictionary key with a
 * member pointer, and initWithCoder and encodeWithCoder both walk that one table, so decoding and
 * encoding stay in step.
 */
#include "qlnkit/QLKClientStatusColorFamily.h"

namespace velt {
namespace {

// Takes 0–255 channels and scales them to the 0–1 range the colour expects; for example rgb(255,
// 255, 255, 0.5) gives red, green and blue of 1.0 with alpha 0.5.
QLKColor rgb(int red, int green, int blue, double alpha = 1.0) {
    return QLKColor::crossPlatformColorWithRed(red / 255.0, green / 255.0, blue / 255.0, alpha);
}

// The grey families share their button and gradient colours.
QLKClientStatusColorFamily grayFamilyNamed(const char* name) {
    // Desaturated and the plain button title stay equal to the named primary here, as the
    // constructor left them.
    QLKClientStatusColorFamily family(QLKColor::colorNamed(name));
    family.setButtonTitleHover(rgb(69, 69, 69));
    family.setButtonTitlePressed(rgb(69, 69, 69));
    family.setPrimaryTop(rgb(84, 84, 84));
    family.setPrimaryBottom(rgb(108, 108, 108));
    return family;
}

}  // namespace

QLKClientStatusColorFamily QLKClientStatusColorFamily::veltBlueColorFamily() {
    QLKClientStatusColorFamily family(QLKColor::colorNamed("blue"));
    family.setDesaturated(rgb(36, 119, 167));
    family.setButtonTitle(rgb(255, 255, 255));
    family.setButtonTitleHover(rgb(255, 255, 255, 0.5));
    family.setButtonTitlePressed(rgb(56, 122, 158));
    family.setPrimaryTop(rgb(18, 128, 236));
    family.setPrimaryBottom(rgb(22, 191, 239));
    return family;
}

QLKClientStatusColorFamily QLKClientStatusColorFamily::veltGrayColorFamily() {
    return grayFamilyNamed("gray");
}

QLKClientStatusColorFamily QLKClientStatusColorFamily::veltGreenColorFamily() {
    QLKClientStatusColorFamily family(QLKColor::colorNamed("green"));
    family.setDesaturated(rgb(97, 138, 104));
    family.setButtonTitleHover(rgb(121, 187, 132));
    family.setButtonTitlePressed(rgb(113, 164, 122));
    family.setPrimaryTop(rgb(87, 189, 91));
    family.setPrimaryBottom(rgb(127, 210, 102));
    return family;
}

QLKClientStatusColorFamily QLKClientStatusColorFamily::veltOrangeColorFamily() {
    // Only the desaturated colour is overridden, so the gradient ends and every button title stay
    // the named primary.
    QLKClientStatusColorFamily family(QLKColor::colorNamed("bottom_orange"));
    family.setDesaturated(rgb(165, 149, 69));
    return family;
}

QLKClientStatusColorFamily QLKClientStatusColorFamily::veltRedColorFamily() {
    QLKClientStatusColorFamily family(QLKColor::colorNamed("red"));
    family.setDesaturated(rgb(151, 89, 77));
    family.setButtonTitleHover(rgb(209, 110, 91));
    family.setButtonTitlePressed(rgb(183, 107, 93));
    family.setPrimaryTop(rgb(243, 48, 86));
    family.setPrimaryBottom(rgb(251, 82, 81));
    return family;
}

QLKClientStatusColorFamily QLKClientStatusColorFamily::veltBlackColorFamily() {
    return grayFamilyNamed("black");
}

// Every colour starts as the primary, so a factory need only set the ones that differ.
QLKClientStatusColorFamily::QLKClientStatusColorFamily(const QLKColor& primary)
    : primary_(primary),
      primaryTop_(primary),
      primaryBottom_(primary),
      desaturated_(primary),
      buttonTitle_(primary),
      buttonTitleHover_(primary),
      buttonTitlePressed_(primary) {}

const std::array<QLKClientStatusColorFamily::CodingMember, 7>&
QLKClientStatusColorFamily::codingMembers() {
    // Built once; the order here is the order in which members are written to a coder.
    static const std::array<CodingMember, 7> members{{
        {"primary", &QLKClientStatusColorFamily::primary_},
        {"primaryTop", &QLKClientStatusColorFamily::primaryTop_},
        {"primaryBottom", &QLKClientStatusColorFamily::primaryBottom_},
        {"desaturated", &QLKClientStatusColorFamily::desaturated_},
        {"buttonTitle", &QLKClientStatusColorFamily::buttonTitle_},
        {"buttonTitleHover", &QLKClientStatusColorFamily::buttonTitleHover_},
        {"buttonTitlePressed", &QLKClientStatusColorFamily::buttonTitlePressed_},
    }};
    return members;
}

QLKClientStatusColorFamily QLKClientStatusColorFamily::initWithCoder(
    const plat::Value::Dict& coder) {
    // Starts from a default family: a value that QLKColor::fromValue rejects sets that member to
    // empty, and an absent key leaves it as the default constructor made it, so one bad entry does
    // not fail the whole decode.
    QLKClientStatusColorFamily family;
    for (const CodingMember& member : codingMembers()) {
        if (const auto it = coder.find(member.key); it != coder.end()) {
            family.*member.color = QLKColor::fromValue(it->second);
        }
    }
    return family;
}

void QLKClientStatusColorFamily::encodeWithCoder(plat::Value::Dict& coder) const {
    for (const CodingMember& member : codingMembers()) {
        // Members that hold no colour are not written, so decoding the result leaves them as a
        // default family has them.
        if (const std::optional<QLKColor>& color = this->*member.color) {
            coder.insert_or_assign(member.key, color->toValue());
        }
    }
}

}  // namespace velt
