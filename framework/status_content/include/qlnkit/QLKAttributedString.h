#pragma once
// Attributed text free of any toolkit: UTF-8 text cut into runs, each run carrying its attributes
// (attribute name → Value). The user interface turns the runs into its own text formats; nothing
// here is ever read as markup.
//
// Runs always cover the whole text: adjacent runs with equal attributes are merged and empty runs
// dropped after every change, so two strings with the same text and the same attributes per byte
// compare equal. Locations and lengths count bytes of the UTF-8 text; the operations that take
// them expect boundaries between characters.
//
// A plain copyable value; thread-compatible.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/value.h"

namespace velt {

using QLKAttributes = plat::Value::Dict;
// Attribute name → attributes that replace it (attributedStringByMappingAttributes()).
using QLKAttributeMap = std::map<std::string, QLKAttributes, std::less<>>;

// Attributes of the text itself (beside the template attributes of QLKSimpleTemplate.h).
// Font: {"role": "label" | "system" | ..., "size": <points>, "bold": <flag, absent for NO>}.
inline constexpr const char* QLKFontAttributeName = "Font";
// Foreground colour: a QLKColor in its keyed form (QLKColor::toValue()).
inline constexpr const char* QLKForegroundColorAttributeName = "ForegroundColor";
// Underline: 1 for a single line.
inline constexpr const char* QLKUnderlineStyleAttributeName = "UnderlineStyle";
inline constexpr int QLKUnderlineStyleSingle = 1;

struct QLKAttributedRun {
    std::string text;
    QLKAttributes attributes;
    bool operator==(const QLKAttributedRun&) const = default;
};

class QLKAttributedString {
  public:
    QLKAttributedString() = default;
    // The text without attributes.
    static QLKAttributedString attributedStringWithString(std::string text);
    static QLKAttributedString attributedStringWithString(std::string text,
                                                          QLKAttributes attributes);
    // A link's look: the label font of size 12.0, pure blue (0, 0, 1), a single underline.
    static QLKAttributedString hyperlinkWithString(std::string text);

    const std::string& string() const { return text_; }
    const std::vector<QLKAttributedRun>& runs() const { return runs_; }
    std::size_t length() const { return text_.size(); }
    bool empty() const { return text_.empty(); }

    void append(std::string_view text, const QLKAttributes& attributes = {});
    void append(const QLKAttributedString& other);
    // Replaces the bytes [location, location + length) by `text`, which takes the attributes of
    // the first replaced byte (of the byte before an empty range; none in an empty string). The
    // range is clamped to the text.
    void replaceCharacters(std::size_t location, std::size_t length, std::string_view text);
    // Sets `attributes` over the range (each replaces an attribute of the same name).
    void addAttributes(const QLKAttributes& attributes, std::size_t location, std::size_t length);
    void removeAttribute(std::string_view name, std::size_t location, std::size_t length);

    // For each attribute name of `map`, in the map's order: every run carrying that attribute
    // loses it and gains the mapped attributes. The receiver is unchanged.
    QLKAttributedString attributedStringByMappingAttributes(const QLKAttributeMap& map) const;

    // Keyed form: {"runs": [{"text": <text>, "attributes": {...}}, ...]}; fromValue() gives
    // nullopt for anything else.
    plat::Value toValue() const;
    static std::optional<QLKAttributedString> fromValue(const plat::Value& value);

    bool operator==(const QLKAttributedString&) const = default;

  private:
    // Splits the run holding `offset` there; returns the index of the run that starts at it.
    std::size_t splitAt(std::size_t offset);
    void normalize();

    std::string text_;
    std::vector<QLKAttributedRun> runs_;
};

}  // namespace velt
