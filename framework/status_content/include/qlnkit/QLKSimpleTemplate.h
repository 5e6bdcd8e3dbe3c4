#pragma once
// Small message templates: tags mark parts of a text (a start text and an end text around a body),
// an enumerator cuts a template into chunks, and an engine renders the chunks into attributed
// text.
//
// The standard engine knows two tags, in this order: strong ("**" ... "**"), whose body is shown
// emphasised, and substitution ("[" ... "]"), whose body names a value the caller supplies. Its
// runs carry QLKTemplateNormalAttribute or QLKTemplateStrongAttribute (true); what a substitution
// yields is inserted as the caller made it and is never read as a template.
//
// Tags do not nest: a body is taken as it stands up to the tag's end text. An empty body yields no
// chunk; an unterminated tag takes the rest of the text.
//
// Threading: engines are immutable after construction and may render on any thread; an enumerator
// belongs to one thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qlnkit/QLKAttributedString.h"

namespace velt {

inline constexpr const char* QLKTemplateNormalAttribute = "TemplateNormalAttribute";
inline constexpr const char* QLKTemplateStrongAttribute = "TemplateStrongAttribute";

class QLKSimpleTemplateTag {
  public:
    static std::shared_ptr<const QLKSimpleTemplateTag> tagWithStart(std::string start,
                                                                    std::string end);
    // Both texts must be non-empty.
    QLKSimpleTemplateTag(std::string start, std::string end);

    const std::string& start() const { return start_; }
    const std::string& end() const { return end_; }

  private:
    std::string start_;
    std::string end_;
};

using QLKSimpleTemplateTagPtr = std::shared_ptr<const QLKSimpleTemplateTag>;

class QLKSimpleTemplateChunk {
  public:
    // `tag` nullptr: plain text.
    QLKSimpleTemplateChunk(QLKSimpleTemplateTagPtr tag, std::optional<std::string> content);

    const QLKSimpleTemplateTagPtr& tag() const { return tag_; }
    const std::optional<std::string>& content() const { return content_; }
    // Appends to the content, or sets it when there is none.
    void appendContent(std::string_view text);

  private:
    QLKSimpleTemplateTagPtr tag_;
    std::optional<std::string> content_;
};

// Cuts a template into chunks, in order: plain text up to a tag's start text, then the tag's body
// up to its end text, and so on. Start texts are tried in the order of `tags`.
class QLKSimpleTemplateEnumerator {
  public:
    QLKSimpleTemplateEnumerator(std::vector<QLKSimpleTemplateTagPtr> tags, std::string text);

    // The next chunk; nullopt at the end of the template.
    std::optional<QLKSimpleTemplateChunk> nextObject();

    const std::vector<QLKSimpleTemplateTagPtr>& tags() const { return tags_; }
    // The tag whose body is being read; nullptr outside tags.
    const QLKSimpleTemplateTagPtr& currentTag() const { return currentTag_; }
    // The first bytes of every tag's start text.
    const std::string& tagCharacterSet() const { return tagCharacterSet_; }
    // Where reading stands (a byte offset into the template).
    std::size_t scanLocation() const { return position_; }

  private:
    std::vector<QLKSimpleTemplateTagPtr> tags_;
    std::string text_;
    std::size_t position_ = 0;
    QLKSimpleTemplateTagPtr currentTag_;
    std::string tagCharacterSet_;
};

class QLKSimpleTemplateEngine {
  public:
    // Renders one chunk: (tag, nullptr for plain text; the chunk's content). nullopt adds nothing.
    using RenderBlock = std::function<std::optional<QLKAttributedString>(
        const QLKSimpleTemplateTagPtr& tag, const std::string& content)>;

    explicit QLKSimpleTemplateEngine(std::vector<QLKSimpleTemplateTagPtr> tags);
    virtual ~QLKSimpleTemplateEngine() = default;

    const std::vector<QLKSimpleTemplateTagPtr>& tags() const { return tags_; }

    // The block's results for the template's chunks, in order. nullopt for no template; empty
    // without a block.
    virtual std::optional<QLKAttributedString> renderTemplate(
        const std::optional<std::string>& templateText, const RenderBlock& block) const;

  private:
    std::vector<QLKSimpleTemplateTagPtr> tags_;
};

class QLKStandardTemplateEngine : public QLKSimpleTemplateEngine {
  public:
    // The two process-wide tags, made once.
    static const QLKSimpleTemplateTagPtr& strongTag();
    static const QLKSimpleTemplateTagPtr& substitutionTag();

    QLKStandardTemplateEngine();

    // Plain chunks as normal runs, strong chunks as strong runs, and for each substitution chunk
    // what `block` returns for (substitutionTag(), name) (nothing without a block). Then every
    // blank directly before a full stop is removed ("Secured with Quillon ." becomes "Secured with
    // Quillon."), except inside what a substitution yielded, which stays exactly as given.
    std::optional<QLKAttributedString> renderTemplate(
        const std::optional<std::string>& templateText, const RenderBlock& block) const override;
};

}  // namespace velt
