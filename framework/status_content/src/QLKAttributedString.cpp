/*
 * Keeps text as runs, each a stretch of bytes with one set of attributes, alongside the whole text
 * in text_, so the runs' texts always join to text_. Appending extends the last run when the
 * attributes are equal. The editing methods clamp their byte range to the text, cut runs at its
 * two edges with splitAt, change the runs in between and then normalize, which drops empty runs
 * and merges neighbours with equal attributes. The keyed form lists each run's text and attributes
 * under "runs", and fromValue rebuilds through append.
 */
#include "qlnkit/QLKAttributedString.h"

#include <algorithm>
#include <iterator>

#include "qlnkit/QLKColor.h"

namespace velt {

QLKAttributedString QLKAttributedString::attributedStringWithString(std::string text) {
    return attributedStringWithString(std::move(text), {});
}

QLKAttributedString QLKAttributedString::attributedStringWithString(std::string text,
                                                                    QLKAttributes attributes) {
    QLKAttributedString result;
    result.append(text, attributes);
    return result;
}

// The look is fixed: label font at size 12, opaque calibrated blue (0, 0, 1, 1) and a single
// underline.
QLKAttributedString QLKAttributedString::hyperlinkWithString(std::string text) {
    return attributedStringWithString(
        std::move(text),
        {{QLKFontAttributeName, plat::Value::Dict{{"role", "label"}, {"size", 12.0}}},
         {QLKForegroundColorAttributeName,
          QLKColor::crossPlatformColorWithRed(0.0, 0.0, 1.0, 1.0).toValue()},
         {QLKUnderlineStyleAttributeName, QLKUnderlineStyleSingle}});
}

void QLKAttributedString::append(std::string_view text, const QLKAttributes& attributes) {
    // Empty pieces are dropped, so appending never leaves an empty run.
    if (text.empty()) {
        return;
    }
    text_ += text;
    // With equal attributes, appending "a" then "b" gives one run "ab", not two.
    if (!runs_.empty() && runs_.back().attributes == attributes) {
        runs_.back().text += text;
    } else {
        runs_.push_back({std::string(text), attributes});
    }
}

void QLKAttributedString::append(const QLKAttributedString& other) {
    for (const QLKAttributedRun& run : other.runs_) {
        append(run.text, run.attributes);
    }
}

// Returns the index of the run that starts at `offset`, cutting a run in two when the offset falls
// inside it; an offset at or past the end gives runs_.size(). For runs "abc", "de" and offset 4,
// the second run becomes "d", "e" is inserted after it and 2 is returned.
std::size_t QLKAttributedString::splitAt(std::size_t offset) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        const std::size_t size = runs_[i].text.size();
        if (offset == start) {
            return i;
        }
        if (offset < start + size) {
            QLKAttributedRun tail{runs_[i].text.substr(offset - start), runs_[i].attributes};
            runs_[i].text.resize(offset - start);
            runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(tail));
            return i + 1;
        }
        start += size;
    }
    return runs_.size();
}

void QLKAttributedString::normalize() {
    std::vector<QLKAttributedRun> merged;
    merged.reserve(runs_.size());
    for (QLKAttributedRun& run : runs_) {
        if (run.text.empty()) {
            continue;
        }
        if (!merged.empty() && merged.back().attributes == run.attributes) {
            merged.back().text += run.text;
        } else {
            merged.push_back(std::move(run));
        }
    }
    runs_ = std::move(merged);
}

void QLKAttributedString::replaceCharacters(std::size_t location, std::size_t length,
                                            std::string_view text) {
    // A range past the end is clamped: for a text of 5 bytes, location 7 and length 3 become 5 and
    // 0, which appends.
    location = std::min(location, text_.size());
    length = std::min(length, text_.size() - location);
    // The attributes of the first replaced byte, or of the byte before an empty range (of the
    // first byte when the range is at the start).
    QLKAttributes attributes;
    // Inserting into an empty range at location 3 takes the attributes of byte 2, so the new text
    // continues the style before it; with no runs at all the attributes stay empty.
    const std::size_t source = length > 0 || location == 0 ? location : location - 1;
    std::size_t start = 0;
    for (const QLKAttributedRun& run : runs_) {
        if (source < start + run.text.size()) {
            attributes = run.attributes;
            break;
        }
        start += run.text.size();
    }
    // The start is split first; the second split only inserts after index `first`, so `first`
    // stays valid.
    const std::size_t first = splitAt(location);
    const std::size_t last = splitAt(location + length);
    runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(first),
                runs_.begin() + static_cast<std::ptrdiff_t>(last));
    // An empty replacement text still inserts a run here; normalize removes it.
    runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(first),
                 QLKAttributedRun{std::string(text), std::move(attributes)});
    text_.replace(location, length, text);
    normalize();
}

void QLKAttributedString::addAttributes(const QLKAttributes& attributes, std::size_t location,
                                        std::size_t length) {
    location = std::min(location, text_.size());
    length = std::min(length, text_.size() - location);
    const std::size_t first = splitAt(location);
    const std::size_t last = splitAt(location + length);
    // Only runs inside the range change; an attribute of the same name is overwritten.
    for (std::size_t i = first; i < last; ++i) {
        for (const auto& [name, value] : attributes) {
            runs_[i].attributes.insert_or_assign(name, value);
        }
    }
    normalize();
}

void QLKAttributedString::removeAttribute(std::string_view name, std::size_t location,
                                          std::size_t length) {
    location = std::min(location, text_.size());
    length = std::min(length, text_.size() - location);
    const std::size_t first = splitAt(location);
    const std::size_t last = splitAt(location + length);
    for (std::size_t i = first; i < last; ++i) {
        if (const auto it = runs_[i].attributes.find(name); it != runs_[i].attributes.end()) {
            runs_[i].attributes.erase(it);
        }
    }
    normalize();
}

QLKAttributedString QLKAttributedString::attributedStringByMappingAttributes(
    const QLKAttributeMap& map) const {
    QLKAttributedString result = *this;
    // A run holding `name` loses it and gains every attribute of `mapped`; runs without it stay as
    // they are. Later names of the map see what earlier ones set.
    for (const auto& [name, mapped] : map) {
        for (QLKAttributedRun& run : result.runs_) {
            if (const auto it = run.attributes.find(name); it != run.attributes.end()) {
                run.attributes.erase(it);
                for (const auto& [mappedName, value] : mapped) {
                    run.attributes.insert_or_assign(mappedName, value);
                }
            }
        }
        result.normalize();
    }
    return result;
}

plat::Value QLKAttributedString::toValue() const {
    plat::Value::Array runs;
    runs.reserve(runs_.size());
    for (const QLKAttributedRun& run : runs_) {
        runs.emplace_back(plat::Value::Dict{{"text", run.text}, {"attributes", run.attributes}});
    }
    return plat::Value::Dict{{"runs", std::move(runs)}};
}

// nullopt when "runs" is missing or not an array, or when any run lacks string text or dictionary
// attributes; going through append drops empty texts and merges equal neighbours.
std::optional<QLKAttributedString> QLKAttributedString::fromValue(const plat::Value& value) {
    const plat::Value* runs = value.find("runs");
    if (!runs || !runs->asArray()) {
        return std::nullopt;
    }
    QLKAttributedString result;
    for (const plat::Value& run : *runs->asArray()) {
        const plat::Value* text = run.find("text");
        const plat::Value* attributes = run.find("attributes");
        if (!text || !text->asString() || !attributes || !attributes->asDict()) {
            return std::nullopt;
        }
        result.append(*text->asString(), *attributes->asDict());
    }
    return result;
}

}  // namespace velt
