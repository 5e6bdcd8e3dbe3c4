/*
 * Splits template text into chunks of plain text and tagged bodies, and renders them into an
 * attributed string. The enumerator walks the text once, yielding a plain chunk up to the next tag
 * start and then the body up to that tag's end text. The engine passes each chunk to a caller
 * block and joins what it returns. The standard engine knows two tags, ** for strong text and [ ]
 * for substitutions; it styles plain and strong chunks itself, hands substitutions to the caller,
 * then removes a space left before a full stop.
 */
#include "qlnkit/QLKSimpleTemplate.h"

#include <cassert>
#include <utility>

namespace velt {
namespace {

// The length of the UTF-8 character starting at `at` (1 for a byte that starts none), so that
// plain text is taken a character at a time.
std::size_t characterLength(const std::string& text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // For example, é is C3 A9: the lead C3 expects two bytes and A9 is a continuation, so the
    // length is 2. A sequence cut short counts only the bytes actually present.
    const std::size_t expected = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::size_t length = 1;
    while (length < expected && at + length < text.size() &&
           (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80) {
        ++length;
    }
    return length;
}

}  // namespace

std::shared_ptr<const QLKSimpleTemplateTag> QLKSimpleTemplateTag::tagWithStart(std::string start,
                                                                               std::string end) {
    return std::make_shared<const QLKSimpleTemplateTag>(std::move(start), std::move(end));
}

QLKSimpleTemplateTag::QLKSimpleTemplateTag(std::string start, std::string end)
    : start_(std::move(start)), end_(std::move(end)) {
    // An empty start or end could never be consumed, so both must be non-empty.
    assert(!start_.empty() && !end_.empty());
}

QLKSimpleTemplateChunk::QLKSimpleTemplateChunk(QLKSimpleTemplateTagPtr tag,
                                               std::optional<std::string> content)
    : tag_(std::move(tag)), content_(std::move(content)) {}

// Content stays unset until the first append, which the enumerator uses to tell whether a plain
// chunk got any text.
void QLKSimpleTemplateChunk::appendContent(std::string_view text) {
    if (content_) {
        *content_ += text;
    } else {
        content_ = std::string(text);
    }
}

QLKSimpleTemplateEnumerator::QLKSimpleTemplateEnumerator(std::vector<QLKSimpleTemplateTagPtr> tags,
                                                         std::string text)
    : tags_(std::move(tags)), text_(std::move(text)) {
    // Only the first byte of each tag start is kept, so plain text can be skipped up to the next
    // byte that could begin a tag.
    for (const QLKSimpleTemplateTagPtr& tag : tags_) {
        if (!tag->start().empty() && tagCharacterSet_.find(tag->start()[0]) == std::string::npos) {
            tagCharacterSet_ += tag->start()[0];
        }
    }
}

// For example, "a [x] b" yields plain "a ", then the [ ] tag with body "x", then plain " b".
// Inside a tag nothing else is parsed: "**[x]**" gives a strong chunk whose body is "[x]".
std::optional<QLKSimpleTemplateChunk> QLKSimpleTemplateEnumerator::nextObject() {
    // Each pass either returns or consumes text (a tag's start text, a body, plain text), so the
    // loop ends with the template.
    while (position_ < text_.size()) {
        if (currentTag_) {
            // An unclosed tag takes the rest of the template as its body; an empty body, as in
            // "[]", yields no chunk.
            const std::size_t end = text_.find(currentTag_->end(), position_);
            const std::size_t bodyEnd = end == std::string::npos ? text_.size() : end;
            std::string body = text_.substr(position_, bodyEnd - position_);
            position_ = end == std::string::npos ? text_.size() : end + currentTag_->end().size();
            QLKSimpleTemplateTagPtr tag = std::exchange(currentTag_, nullptr);
            if (!body.empty()) {
                return QLKSimpleTemplateChunk(std::move(tag), std::move(body));
            }
            continue;
        }
        // Plain text runs until a tag start is found; that start text is consumed here, and the
        // body is read on the next pass.
        QLKSimpleTemplateChunk plain(nullptr, std::nullopt);
        while (position_ < text_.size()) {
            const std::size_t next =
                std::min(text_.find_first_of(tagCharacterSet_, position_), text_.size());
            if (next > position_) {
                plain.appendContent(std::string_view(text_).substr(position_, next - position_));
                position_ = next;
            }
            if (position_ == text_.size()) {
                break;
            }
            // Tags are tried in list order, and the first whose start matches wins.
            for (const QLKSimpleTemplateTagPtr& tag : tags_) {
                if (text_.compare(position_, tag->start().size(), tag->start()) == 0) {
                    currentTag_ = tag;
                    break;
                }
            }
            if (currentTag_) {
                position_ += currentTag_->start().size();
                break;
            }
            // The byte could begin a tag but none matches, as a lone * does with the ** tag, so
            // one whole character is taken as plain text.
            const std::size_t length = characterLength(text_, position_);
            plain.appendContent(std::string_view(text_).substr(position_, length));
            position_ += length;
        }
        if (plain.content()) {
            return plain;
        }
    }
    return std::nullopt;
}

QLKSimpleTemplateEngine::QLKSimpleTemplateEngine(std::vector<QLKSimpleTemplateTagPtr> tags)
    : tags_(std::move(tags)) {}

std::optional<QLKAttributedString> QLKSimpleTemplateEngine::renderTemplate(
    const std::optional<std::string>& templateText, const RenderBlock& block) const {
    // No template gives no result; a missing block gives an empty string rather than none.
    if (!templateText) {
        return std::nullopt;
    }
    QLKAttributedString result;
    if (!block) {
        return result;
    }
    QLKSimpleTemplateEnumerator chunks(tags_, *templateText);
    // Plain chunks reach the block with a null tag; a chunk for which the block returns nothing
    // adds no text.
    while (const std::optional<QLKSimpleTemplateChunk> chunk = chunks.nextObject()) {
        if (const std::optional<QLKAttributedString> rendered =
                block(chunk->tag(), chunk->content().value_or(std::string()))) {
            result.append(*rendered);
        }
    }
    return result;
}

const QLKSimpleTemplateTagPtr& QLKStandardTemplateEngine::strongTag() {
    // Tags are told apart by pointer, so these single instances are the ones that both the
    // constructor and renderTemplate compare against.
    static const QLKSimpleTemplateTagPtr tag = QLKSimpleTemplateTag::tagWithStart("**", "**");
    return tag;
}

const QLKSimpleTemplateTagPtr& QLKStandardTemplateEngine::substitutionTag() {
    static const QLKSimpleTemplateTagPtr tag = QLKSimpleTemplateTag::tagWithStart("[", "]");
    return tag;
}

QLKStandardTemplateEngine::QLKStandardTemplateEngine()
    : QLKSimpleTemplateEngine({strongTag(), substitutionTag()}) {}

std::optional<QLKAttributedString> QLKStandardTemplateEngine::renderTemplate(
    const std::optional<std::string>& templateText, const RenderBlock& block) const {
    // Byte ranges of what substitutions yielded: the blank clean-up leaves them alone.
    std::vector<std::pair<std::size_t, std::size_t>> substituted;
    // offset is the length of the result so far; it stays in step because the base engine appends
    // each returned piece in order.
    std::size_t offset = 0;
    std::optional<QLKAttributedString> result = QLKSimpleTemplateEngine::renderTemplate(
        templateText,
        [&](const QLKSimpleTemplateTagPtr& tag,
            const std::string& content) -> std::optional<QLKAttributedString> {
            std::optional<QLKAttributedString> piece;
            if (!tag) {
                piece = QLKAttributedString::attributedStringWithString(
                    content, {{QLKTemplateNormalAttribute, true}});
            } else if (tag == strongTag()) {
                piece = QLKAttributedString::attributedStringWithString(
                    content, {{QLKTemplateStrongAttribute, true}});
            } else if (tag == substitutionTag() && block) {
                piece = block(tag, content);
                if (piece && !piece->empty()) {
                    substituted.emplace_back(offset, offset + piece->length());
                }
            }
            if (piece) {
                offset += piece->length();
            }
            return piece;
        });
    if (!result) {
        return result;
    }
    const auto isSubstituted = [&](std::size_t at) {
        for (const auto& [begin, end] : substituted) {
            if (at >= begin && at < end) {
                return true;
            }
        }
        return false;
    };
    // A space directly before a full stop is removed unless either character came from a
    // substitution; for example, "on [via]." with no destination renders "on ." and becomes "on.".
    std::vector<std::size_t> blanks;
    const std::string& text = result->string();
    for (std::size_t at = text.find(" ."); at != std::string::npos; at = text.find(" .", at + 2)) {
        if (!isSubstituted(at) && !isSubstituted(at + 1)) {
            blanks.push_back(at);
        }
    }
    // Removed from the back so that earlier positions stay valid.
    for (auto it = blanks.rbegin(); it != blanks.rend(); ++it) {
        result->replaceCharacters(*it, 1, "");
    }
    return result;
}

}  // namespace velt
