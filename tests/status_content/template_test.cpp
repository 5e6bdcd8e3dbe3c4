// Templates and attributed runs: how the enumerator cuts templates (tag order, unclosed and empty
// tags, adjacent and would-be nested markers), what the standard engine renders (substitutions,
// the blank before a full stop), and the attributed-string operations the user interface uses.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "qlnkit/QLKAttributedString.h"
#include "qlnkit/QLKColor.h"
#include "qlnkit/QLKSimpleTemplate.h"
#include "status_fixture.h"

namespace velt {
namespace {

// Expected run of plain template text in the normal style.
QLKAttributedRun N(std::string text) {
    return {std::move(text), {{QLKTemplateNormalAttribute, true}}};
}
// Expected run of text that stood between "**" markers.
QLKAttributedRun S(std::string text) {
    return {std::move(text), {{QLKTemplateStrongAttribute, true}}};
}
// Expected run of substituted text. The attribute is the one substitute() gives, so these runs
// show what came from the block rather than from the template.
QLKAttributedRun X(std::string text) {
    return {std::move(text), {{"Substituted", true}}};
}

// A template and the runs the standard engine must render from it.
struct RenderRow {
    const char* name;
    const char* text;
    std::vector<QLKAttributedRun> runs;
};

void PrintTo(const RenderRow& row, std::ostream* out) {
    *out << row.name;
}

// Substitutions: "x" gives "X", "dot" a blank and a full stop, "empty" an empty text, any other
// name nothing.
std::optional<QLKAttributedString> substitute(const QLKSimpleTemplateTagPtr& tag,
                                              const std::string& name) {
    // Only substitution chunks must reach this block: strong chunks are rendered by the engine
    // itself, and any strong chunk passed here would fail this check.
    EXPECT_EQ(tag, QLKStandardTemplateEngine::substitutionTag());
    if (name == "x") {
        return QLKAttributedString::attributedStringWithString("X", {{"Substituted", true}});
    }
    if (name == "dot") {
        // Text ending in a blank before a full stop, to show that clean-up is not applied to what
        // a substitution yields.
        return QLKAttributedString::attributedStringWithString("x .", {{"Substituted", true}});
    }
    if (name == "empty") {
        // An empty text, as distinct from nullopt: the name is known but yields no characters.
        return QLKAttributedString();
    }
    // Any other name is unknown and yields nothing at all.
    return std::nullopt;
}

// An unclosed tag takes the rest of the text, and an empty tag yields nothing. Inside a tag, other
// markers are plain text, and in a substitution they become part of the name. A single "*" or a
// lone "]" stays text, and "***x**" opens strong at its first two asterisks. Adjacent strong parts
// merge into one run. A blank before a full stop goes, even when it ends a strong run, but only
// one blank of two goes.
const RenderRow kRenderRows[] = {
    {"Plain", "plain text", {N("plain text")}},
    {"Empty", "", {}},
    {"StrongInTheMiddle", "a **b** c", {N("a "), S("b"), N(" c")}},
    {"UnterminatedStrongTakesTheRest", "a **b", {N("a "), S("b")}},
    {"SingleAsteriskStaysText", "a * b", {N("a * b")}},
    {"EmptyStrongYieldsNothing", "a****b", {N("ab")}},
    {"AdjacentStrongParts", "**a****b**", {S("ab")}},
    {"ThirdAsteriskBelongsToTheBody", "***x**", {S("*x")}},
    {"MarkersInsideStrongAreText", "**a [x] b**", {S("a [x] b")}},
    {"StrongInsideSubstitutionIsAName", "[**x]", {}},
    {"ClosingMarkerAloneIsText", "a]b", {N("a]b")}},
    {"Substitution", "a [x] b", {N("a "), X("X"), N(" b")}},
    {"UnterminatedSubstitutionTakesTheRest", "a [x", {N("a "), X("X")}},
    {"EmptySubstitutionYieldsNothing", "a [] b", {N("a  b")}},
    {"SubstitutionYieldingAnEmptyText", "a[empty]b", {N("ab")}},
    {"UnknownSubstitutionLeavesNoBlankBeforeTheFullStop", "with Q [unknown].", {N("with Q.")}},
    {"BlankBeforeFullStopAcrossRuns", "**a **.", {S("a"), N(".")}},
    {"TwoBlanksLoseOne", "a  .", {N("a .")}},
    {"WhatASubstitutionYieldsStaysAsGiven", "a [dot]", {N("a "), X("x .")}},
    {"MultibyteText",
     "\xC3\xA9 [x] \xE2\x80\x8F**\xC3\xBC**",
     {N("\xC3\xA9 "), X("X"), N(" \xE2\x80\x8F"), S("\xC3\xBC")}},
};

class StandardRendering : public ::testing::TestWithParam<RenderRow> {};

// Besides the runs, the flat string must be the runs' texts joined, so runs() and string() agree.
TEST_P(StandardRendering, GivesTheRuns) {
    const RenderRow& row = GetParam();
    const auto rendered = QLKStandardTemplateEngine().renderTemplate(row.text, substitute);
    ASSERT_TRUE(rendered);
    EXPECT_EQ(rendered->runs(), row.runs);
    std::string joined;
    for (const QLKAttributedRun& run : row.runs) {
        joined += run.text;
    }
    EXPECT_EQ(rendered->string(), joined);
}

INSTANTIATE_TEST_SUITE_P(Table, StandardRendering, ::testing::ValuesIn(kRenderRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a template there is no result. With no block, substitutions yield nothing while strong
// text still renders: "a [x] **b** ." gives "a  " with both blanks, since neither precedes a full
// stop, then strong "b", then "." once the blank before it goes.
TEST(TemplateEngines, NoTemplateGivesNothingAndNoBlockGivesAnEmptyOrUnsubstitutedText) {
    EXPECT_FALSE(QLKStandardTemplateEngine().renderTemplate(std::nullopt, substitute));
    const auto unsubstituted = QLKStandardTemplateEngine().renderTemplate("a [x] **b** .", nullptr);
    ASSERT_TRUE(unsubstituted);
    EXPECT_EQ(unsubstituted->runs(), (std::vector{N("a  "), S("b"), N(".")}));

    // The plain engine knows only the strong tag and takes every chunk's text from the block,
    // plain text included. With no block, the result is an empty text, not nothing.
    const QLKSimpleTemplateEngine simple({QLKStandardTemplateEngine::strongTag()});
    const auto empty = simple.renderTemplate("a **b**", nullptr);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // The plain engine does no clean-up of its own.
    const auto asIs = simple.renderTemplate(
        "a . **b**", [](const QLKSimpleTemplateTagPtr& tag, const std::string& content) {
            // The block gets a null tag for untagged text and wraps tagged content in angle
            // brackets, so "**b**" comes out as "<b>" and the blank before the full stop stays.
            return std::optional(QLKAttributedString::attributedStringWithString(
                tag ? "<" + content + ">" : content));
        });
    ASSERT_TRUE(asIs);
    EXPECT_EQ(asIs->string(), "a . <b>");
}

// A start text is looked for in the order the tags are given, so the first listed tag whose start
// matches wins.
TEST(TemplateEnumerator, TriesStartTextsInTagOrder) {
    const auto shortTag = QLKSimpleTemplateTag::tagWithStart("<", ">");
    const auto longTag = QLKSimpleTemplateTag::tagWithStart("<<", ">>");
    // Collects each chunk as its tag and content, with "(none)" for a chunk without content; the
    // guard stops after 100 chunks should the enumerator never end.
    const auto chunks = [](std::vector<QLKSimpleTemplateTagPtr> tags, std::string text) {
        QLKSimpleTemplateEnumerator enumerator(std::move(tags), std::move(text));
        std::vector<std::pair<const QLKSimpleTemplateTag*, std::string>> result;
        for (int guard = 0; guard < 100; ++guard) {
            const auto chunk = enumerator.nextObject();
            if (!chunk) {
                break;
            }
            result.emplace_back(chunk->tag().get(), chunk->content().value_or("(none)"));
        }
        return result;
    };
    using Chunks = std::vector<std::pair<const QLKSimpleTemplateTag*, std::string>>;
    // Long tag first: "<<" opens the long tag and ">>" closes it, and then "<d>" takes the short
    // one.
    EXPECT_EQ(
        chunks({longTag, shortTag}, "a<<b>>c<d>"),
        (Chunks{{nullptr, "a"}, {longTag.get(), "b"}, {nullptr, "c"}, {shortTag.get(), "d"}}));
    // Short tag first: "<" opens it, so the content "<b" runs to the first ">", and the second ">"
    // starts the plain chunk ">c".
    EXPECT_EQ(chunks({shortTag, longTag}, "a<<b>>c"),
              (Chunks{{nullptr, "a"}, {shortTag.get(), "<b"}, {nullptr, ">c"}}));

    QLKSimpleTemplateEnumerator enumerator(
        {longTag, shortTag, QLKStandardTemplateEngine::strongTag()}, "x<<y");
    // The set holds each tag's first character once, in tag order: "<" for both angle tags and "*"
    // for strong.
    EXPECT_EQ(enumerator.tagCharacterSet(), "<*");
    ASSERT_TRUE(enumerator.nextObject());
    // After the plain chunk "x", the enumerator has already read the start "<<" and reports the
    // long tag as current.
    EXPECT_EQ(enumerator.currentTag(), longTag);
    const auto body = enumerator.nextObject();
    ASSERT_TRUE(body);
    EXPECT_EQ(body->content(), "y");
    // The unclosed body runs to the end; after it no tag is current and no chunk follows.
    EXPECT_EQ(enumerator.currentTag(), nullptr);
    EXPECT_FALSE(enumerator.nextObject());
}

TEST(TemplateChunk, AppendsToItsContentOrStartsIt) {
    // A chunk can start with no content at all: the first appendContent starts it and later ones
    // add to it.
    QLKSimpleTemplateChunk chunk(nullptr, std::nullopt);
    chunk.appendContent("ab");
    chunk.appendContent("c");
    EXPECT_EQ(chunk.content(), "abc");
}

// Offsets and lengths are in bytes. From "ab"(A) + "cd"(B), replacing the two bytes "bc" at 1
// takes b's attributes, giving "aXY"(A) and "d"(B).
TEST(AttributedString, ReplacingTakesTheAttributesOfTheFirstReplacedByte) {
    QLKAttributedString text;
    text.append("ab", {{"A", true}});
    text.append("cd", {{"B", true}});
    text.replaceCharacters(1, 2, "XY");
    EXPECT_EQ(text.runs(),
              (std::vector<QLKAttributedRun>{{"aXY", {{"A", true}}}, {"d", {{"B", true}}}}));
    text.replaceCharacters(4, 0, "e");  // at the end: the attributes of the byte before
    EXPECT_EQ(text.string(), "aXYde");
    EXPECT_EQ(text.runs().back(), (QLKAttributedRun{"de", {{"B", true}}}));
    // A length of 100 runs past the end of "aXYde" and is cut at it, so "Yde" is removed.
    text.replaceCharacters(2, 100, "");  // clamped to the end
    EXPECT_EQ(text.runs(), (std::vector<QLKAttributedRun>{{"aX", {{"A", true}}}}));
}

TEST(AttributedString, AddsAndRemovesAttributesOverARange) {
    QLKAttributedString text = QLKAttributedString::attributedStringWithString("hello", {{"A", 1}});
    // Over "ell" the new attributes merge in, and A's 3 replaces A's 1. Once B is removed and A is
    // reset to 1 everywhere, the three runs become one, because adjacent runs with equal
    // attributes are joined.
    text.addAttributes({{"B", 2}, {"A", 3}}, 1, 3);
    EXPECT_EQ(text.runs(),
              (std::vector<QLKAttributedRun>{
                  {"h", {{"A", 1}}}, {"ell", {{"A", 3}, {"B", 2}}}, {"o", {{"A", 1}}}}));
    text.removeAttribute("B", 0, 5);
    text.addAttributes({{"A", 1}}, 0, 5);
    EXPECT_EQ(text.runs(), (std::vector<QLKAttributedRun>{{"hello", {{"A", 1}}}}));
}

// Each template attribute is replaced by the attributes mapped to it, and other attributes stay,
// so a run with both keeps both. The source string is left unchanged.
TEST(AttributedString, MapsTemplateAttributesToTheirLookAndLeavesTheRest) {
    QLKAttributedString message;
    message.append("Connected to ", {{QLKTemplateNormalAttribute, true}});
    message.append("Home", {{QLKTemplateStrongAttribute, true}});
    message.append(" (", {{"Other", 1}});
    message.append("x", {{QLKTemplateNormalAttribute, true}, {"Other", 1}});
    const QLKAttributedString before = message;
    const QLKAttributedString mapped = message.attributedStringByMappingAttributes(
        {{QLKTemplateNormalAttribute, {{"Font", "normal"}}},
         {QLKTemplateStrongAttribute, {{"Font", "bold"}, {"Other", 1}}}});
    EXPECT_EQ(mapped.runs(),
              (std::vector<QLKAttributedRun>{{"Connected to ", {{"Font", "normal"}}},
                                             {"Home", {{"Font", "bold"}, {"Other", 1}}},
                                             {" (", {{"Other", 1}}},
                                             {"x", {{"Font", "normal"}, {"Other", 1}}}}));
    EXPECT_EQ(message, before);
}

// A hyperlink is one run with a size-12 label font, a single underline and opaque blue text. Its
// keyed form survives a round trip, while a dictionary without runs, or with a run that is not a
// dictionary, gives nullopt.
TEST(AttributedString, KeyedFormRoundTripsAndRefusesOtherShapes) {
    QLKAttributedString link = QLKAttributedString::hyperlinkWithString("Support");
    ASSERT_EQ(link.runs().size(), 1u);
    const QLKAttributes& look = link.runs()[0].attributes;
    EXPECT_EQ(look.at(QLKFontAttributeName),
              plat::Value(plat::Value::Dict{{"role", "label"}, {"size", 12.0}}));
    EXPECT_EQ(look.at(QLKUnderlineStyleAttributeName), plat::Value(QLKUnderlineStyleSingle));
    EXPECT_EQ(QLKColor::fromValue(look.at(QLKForegroundColorAttributeName)),
              QLKColor::crossPlatformColorWithRed(0, 0, 1, 1));

    link.append(" page", {});
    EXPECT_EQ(QLKAttributedString::fromValue(link.toValue()), link);
    EXPECT_EQ(QLKAttributedString::fromValue(plat::Value::Dict{}), std::nullopt);
    EXPECT_EQ(QLKAttributedString::fromValue(
                  plat::Value::Dict{{"runs", plat::Value::Array{plat::Value("text")}}}),
              std::nullopt);
}

}  // namespace
}  // namespace velt
