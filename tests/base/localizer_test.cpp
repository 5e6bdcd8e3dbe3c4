/*
 * Checks plat::Localizer, which maps keys to translated strings and returns the key itself when no
 * entry exists. Tables come from a map given to the constructor or from .strings files read by
 * loadStringsFile(). A file adds to the table, and a later entry for the same key wins. A file
 * with any syntax error is refused as a whole, leaving the table as it was. Localizer::main()
 * loads the bundle's English table on first use, so the one test that touches it sets the bundle
 * root first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "plat/localizer.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace plat {
namespace {

// Creates missing parent folders, and writes in binary mode so the bytes reach the file exactly as
// given.
void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(Localizer, MissingKeyReturnsTheKey) {
    const Localizer l(std::map<std::string, std::string, std::less<>>{{"Known", "Bekannt"}});
    EXPECT_EQ(l.localizedString("Known"), "Bekannt");
    EXPECT_EQ(l.localizedString("Connect to [product]"), "Connect to [product]");
    // An empty table with an empty key still follows the rule and returns the empty key.
    EXPECT_EQ(Localizer().localizedString(""), "");
}

TEST(Localizer, ParsesStringsFilesWithEscapesAndComments) {
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/Localizable.strings";
    writeFile(path,
              "\xEF\xBB\xBF/* Header comment\n   over lines */\n"
              "\"Plain\" = \"Text\";\n"
              "// line comment \"Not\" = \"Loaded\";\n"
              "\"Quote \\\"q\\\"\" = \"Back\\\\slash\\nnew\\tline\";\n"
              "  \"Spaced\"=\"x\" ;/* trailing */\n"
              "\"Apostrophe\" = \"couldn\\U2019t \\u00e9 \\ud83d\\ude00\";\n"
              "\"Comment chars\" = \"a // b /* c */\";\n"
              "\"Plain\" = \"Later wins\";\n");
    Localizer l;
    ASSERT_TRUE(l.loadStringsFile(path));
    EXPECT_EQ(l.localizedString("Plain"), "Later wins");
    EXPECT_EQ(l.localizedString("Quote \"q\""), "Back\\slash\nnew\tline");
    EXPECT_EQ(l.localizedString("Spaced"), "x");
    // The two surrogate escapes combine into the one code point written in the expected string.
    EXPECT_EQ(l.localizedString("Apostrophe"), "couldn\u2019t \u00e9 \U0001F600");
    EXPECT_EQ(l.localizedString("Comment chars"), "a // b /* c */");
    // The entry after "//" was never loaded, so the lookup falls back to the key.
    EXPECT_EQ(l.localizedString("Not"), "Not");
}

struct BadFileCase {
    const char* name;
    const char* text;
    friend void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }
};

class LocalizerBadFile : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(LocalizerBadFile, IsRefusedAndLeavesTheTableUnchanged) {
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/bad.strings";
    // Every bad file starts with a valid entry, followed by the row's broken text.
    writeFile(path, std::string("\"Fresh\" = \"Neu\";\n") + GetParam().text);
    Localizer l(std::map<std::string, std::string, std::less<>>{{"Old", "Alt"}});
    EXPECT_FALSE(l.loadStringsFile(path));
    EXPECT_EQ(l.localizedString("Old"), "Alt");
    // Nothing of the bad file is applied, not even its good first entry.
    EXPECT_EQ(l.localizedString("Fresh"), "Fresh");
}

// Each row breaks one rule of the syntax: a missing ';' or '=', an unclosed string or comment, an
// unknown or short escape, a lone low surrogate, an unquoted key, or a key with no value.
INSTANTIATE_TEST_SUITE_P(Table, LocalizerBadFile,
                         ::testing::Values(BadFileCase{"MissingSemicolon", "\"a\" = \"b\"\n"},
                                           BadFileCase{"MissingEquals", "\"a\" \"b\";\n"},
                                           BadFileCase{"UnterminatedString", "\"a\" = \"b;\n"},
                                           BadFileCase{"UnterminatedComment", "/* never closed\n"},
                                           BadFileCase{"UnknownEscape", "\"a\" = \"\\q\";\n"},
                                           BadFileCase{"ShortUnicodeEscape",
                                                       "\"a\" = \"\\u12\";\n"},
                                           BadFileCase{"LoneSurrogate", "\"a\" = \"\\udc00\";\n"},
                                           BadFileCase{"UnquotedKey", "a = \"b\";\n"},
                                           BadFileCase{"DanglingKey", "\"a\"\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Localizer, MissingFileIsAFailure) {
    Localizer l;
    EXPECT_FALSE(l.loadStringsFile("/nonexistent/Localizable.strings"));
}

TEST(Localizer, LaterFilesAddToTheTable) {
    testsupport::TempDir dir;
    writeFile(dir.path() + "/a.strings", "\"A\" = \"1\"; \"B\" = \"2\";");
    writeFile(dir.path() + "/b.strings", "\"B\" = \"3\";");
    Localizer l;
    ASSERT_TRUE(l.loadStringsFile(dir.path() + "/a.strings"));
    ASSERT_TRUE(l.loadStringsFile(dir.path() + "/b.strings"));
    EXPECT_EQ(l.localizedString("A"), "1");
    // The second file replaced B but kept A from the first.
    EXPECT_EQ(l.localizedString("B"), "3");
}

// The process-wide table is loaded once, on first use; this is the only test in this program
// that touches it.
TEST(Localizer, MainLoadsTheEnglishTableOfTheBundle) {
    testsupport::TempDir dir;
    writeFile(dir.path() + "/Resources/en.lproj/Localizable.strings",
              "\"Connect\" = \"Verbinden\";");
    // A top-level file is also written, and the expectation below shows the en.lproj table is the
    // one read.
    writeFile(dir.path() + "/Resources/Localizable.strings", "\"Connect\" = \"Top level\";");
    // Must be set before the first call to main(), because the table is loaded only then.
    testsupport::ScopedEnv env("VELT_BUNDLE_ROOT", dir.path());
    EXPECT_EQ(Localizer::main().localizedString("Connect"), "Verbinden");
    EXPECT_EQ(Localizer::main().localizedString("Missing"), "Missing");
}

}  // namespace
}  // namespace plat
