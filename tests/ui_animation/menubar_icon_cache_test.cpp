/*
 * Checks how menubar icons are named and found. A Descriptor holds a base name and selected, dark
 * and monochrome flags. Its imageName maps it to an image set name, and generalized drops one flag
 * at a time (monochrome, then dark, then selected) until the chain ends. MenubarIconCache walks
 * that chain through an injected look-up, returns the first image that exists and keeps it under
 * the descriptor asked for, keeping nothing on a miss. The Images fake stands in for the image
 * store and records each look-up, so tests check both the result and the order and number of
 * look-ups.
 */
#include "ui/MenubarIconCache.h"

#include <gtest/gtest.h>

#include <QPixmap>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using velt::ui::Descriptor;
using velt::ui::MenubarIconCache;

// "name", "name dark", "name selected", "name dark selected": the variants an image set has.
std::string variant(const std::string& name, bool dark, bool selected) {
    // Builds the key in the form the look-up is asked with: name, then dark, then selected, e.g.
    // "menubar-check" with both flags gives "menubar-check dark selected".
    return name + (dark ? " dark" : "") + (selected ? " selected" : "");
}

// Images that exist, each a distinct icon; every look-up is recorded.
class Images {
  public:
    explicit Images(const std::vector<std::string>& variants) {
        for (const auto& v : variants) {
            // Every icon is the same 4x4 black square, so icons are told apart by QIcon cacheKey,
            // not by pixels.
            QPixmap pixmap(4, 4);
            pixmap.fill(Qt::black);
            icons_[v] = QIcon(pixmap);
        }
    }
    MenubarIconCache::ImageLookup lookup() {
        // The returned function captures this, so an Images object must outlive any cache holding
        // it; a missing variant gives a null QIcon.
        return [this](const std::string& name, bool dark, bool selected) {
            const std::string key = variant(name, dark, selected);
            asked.push_back(key);
            const auto found = icons_.find(key);
            return found == icons_.end() ? QIcon() : found->second;
        };
    }
    // The variant an icon is, "" for a null icon.
    std::string which(const QIcon& icon) const {
        for (const auto& [key, value] : icons_) {
            // A null icon is skipped so that a miss always reads as the empty variant.
            if (!icon.isNull() && value.cacheKey() == icon.cacheKey()) {
                return key;
            }
        }
        return "";
    }
    std::vector<std::string> asked;

  private:
    std::map<std::string, QIcon> icons_;
};

TEST(Descriptor, NamesItsImageWithoutTheSelectedAndDarkFlags) {
    // Descriptor::make takes the base name, then selected, dark and monochrome; only monochrome
    // changes the image name, adding "-monochrome", while selected and dark are left to the
    // look-up.
    EXPECT_EQ(Descriptor::make("check", true, true, false).imageName(), "menubar-check");
    EXPECT_EQ(Descriptor::make("cross", false, true, true).imageName(), "menubar-cross-monochrome");
    EXPECT_EQ(Descriptor::make("", false, false, false).imageName(), "menubar-check");
}

TEST(Descriptor, GeneralizesMonochromeThenDarkThenSelectedThenEnds) {
    std::vector<Descriptor> chain;
    for (std::optional<Descriptor> d = Descriptor::make("velt", true, true, true); d;
         d = d->generalized()) {
        chain.push_back(*d);
        // Bounds the walk so that a chain that never ends fails the test instead of looping
        // forever.
        ASSERT_LE(chain.size(), 5u);
    }
    // The braced form lists selected, dark, monochrome, then the base name: with all three set the
    // chain drops monochrome, then dark, then selected, four descriptors in all.
    EXPECT_EQ(chain, (std::vector<Descriptor>{{true, true, true, "velt"},
                                              {true, true, false, "velt"},
                                              {true, false, false, "velt"},
                                              {false, false, false, "velt"}}));
    // Dark without selected goes to the base alone at once.
    EXPECT_EQ(Descriptor::make("velt", false, true, false).generalized(),
              Descriptor::make("velt", false, false, false));
}

TEST(Descriptor, EqualityAndHashFollowEveryFieldAsAKey) {
    const Descriptor base = Descriptor::make("check", false, false, false);
    // An empty base name compares equal to check, matching the image name it gets.
    EXPECT_EQ(base, Descriptor::make("", false, false, false));
    std::set<std::size_t> hashes;
    for (int flags = 0; flags < 8; ++flags) {
        const Descriptor d =
            Descriptor::make("check", (flags & 4) != 0, (flags & 2) != 0, (flags & 1) != 0);
        // Each flag toggles one hash bit, selected 4, dark 2, monochrome 1; e.g. selected with
        // monochrome is flags 5, so its hash is base.hash() ^ 5.
        EXPECT_EQ(d.hash(), base.hash() ^ static_cast<std::size_t>(flags));
        EXPECT_EQ(d == base, flags == 0);
        hashes.insert(d.hash());
    }
    EXPECT_EQ(hashes.size(), 8u);
    EXPECT_NE(Descriptor::make("cross", false, false, false), base);
}

struct CacheCase {
    const char* name;
    std::vector<std::string> available;
    Descriptor asked;
    std::string expected;  // the variant found, "" for none
};

class MenubarIconCacheTable : public ::testing::TestWithParam<CacheCase> {};

TEST_P(MenubarIconCacheTable, FindsTheMostSpecificImageThatExists) {
    const CacheCase& c = GetParam();
    Images images(c.available);
    MenubarIconCache cache(images.lookup());
    const QIcon first = cache.imageForDescriptor(c.asked);
    EXPECT_EQ(images.which(first), c.expected);
    // Look-ups made by the first request; the second request is measured against this count.
    const std::size_t lookups = images.asked.size();
    const QIcon second = cache.imageForDescriptor(c.asked);
    EXPECT_EQ(images.which(second), c.expected);
    if (c.expected.empty()) {
        // Nothing kept: the next request runs the chain again.
        EXPECT_EQ(cache.cachedCount(), 0u);
        // A miss repeats the whole chain: with all three flags set, as in UnknownBaseGivesNothing,
        // each request asks four variants, eight in total.
        EXPECT_EQ(images.asked.size(), 2 * lookups);
    } else {
        // Kept under the descriptor asked for: no second look-up.
        EXPECT_EQ(cache.cachedCount(), 1u);
        EXPECT_EQ(images.asked.size(), lookups);
    }
}

// Each case is named by its name field. For example, SelectedDarkKeepsSelected drops dark before
// selected, so it finds "menubar-velt selected" ahead of the plain image.
INSTANTIATE_TEST_SUITE_P(Cases, MenubarIconCacheTable,
                         ::testing::Values(CacheCase{"ExactVariant",
                                                     {"menubar-check", "menubar-check dark"},
                                                     Descriptor::make("check", false, true, false),
                                                     "menubar-check dark"},
                                           CacheCase{"MonochromeFallsBackToColour",
                                                     {"menubar-cross"},
                                                     Descriptor::make("cross", false, false, true),
                                                     "menubar-cross"},
                                           CacheCase{"MonochromeDarkFallsBackToColourDark",
                                                     {"menubar-cross", "menubar-cross dark"},
                                                     Descriptor::make("cross", false, true, true),
                                                     "menubar-cross dark"},
                                           CacheCase{
                                               "DarkFallsBackToPlain",
                                               {"menubar-ellipsis"},
                                               Descriptor::make("ellipsis", false, true, false),
                                               "menubar-ellipsis"},
                                           CacheCase{"SelectedDarkKeepsSelected",
                                                     {"menubar-velt", "menubar-velt selected"},
                                                     Descriptor::make("velt", true, true, false),
                                                     "menubar-velt selected"},
                                           CacheCase{"SelectedFallsBackToPlain",
                                                     {"menubar-velt"},
                                                     Descriptor::make("velt", true, false, false),
                                                     "menubar-velt"},
                                           CacheCase{"UnknownBaseGivesNothing",
                                                     {"menubar-check"},
                                                     Descriptor::make("nothing", true, true, true),
                                                     ""},
                                           CacheCase{"NoBaseNameMeansCheck",
                                                     {"menubar-check-monochrome"},
                                                     Descriptor::make("", false, false, true),
                                                     "menubar-check-monochrome"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MenubarIconCache, TriesTheChainInOrderAndStopsAtTheFirstFound) {
    Images images({"menubar-check dark selected", "menubar-check"});
    MenubarIconCache cache(images.lookup());
    // All three flags first try "menubar-check-monochrome dark selected", miss, then find the
    // colour variant; "menubar-check" exists too but is never asked, as the walk stops at the
    // first hit.
    EXPECT_EQ(images.which(cache.imageForBaseName("check", true, true, true)),
              "menubar-check dark selected");
    EXPECT_EQ(images.asked, (std::vector<std::string>{"menubar-check-monochrome dark selected",
                                                      "menubar-check dark selected"}));
}

}  // namespace
