// The account status model: reading the service's account object, and the holder's
// announcements.

#include <gtest/gtest.h>

#include "plat/plain_json.h"
#include "qlnkit/QLKAccountStatus.h"
#include "velt/DeviceCredentials.h"

namespace velt {
namespace {

// Parses a JSON object literal into a dictionary; each literal passed here must parse to an
// object, since both results are dereferenced.
plat::Value::Dict object(const char* json) {
    return *plat::parsePlainJson(json)->asDict();
}

TEST(AccountStatus, AnEmptyObjectGivesAStatusWithNothingSet) {
    // An empty object gives a status equal to a default-constructed one, while a missing
    // dictionary gives no status at all.
    const auto status = QLKAccountStatus::initWithDictionary(object("{}"));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, QLKAccountStatus{});
    EXPECT_FALSE(QLKAccountStatus::initWithDictionary(std::nullopt));
    const auto content = QLKAccountStatusContent::initWithDictionary(object("{}"));
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, QLKAccountStatusContent{});
}

TEST(AccountStatus, FlagsAreReadAsThePlatformReadsBooleans) {
    struct Row {
        const char* json;
        bool expected;
    };
    // Each row is a JSON value for is_verified and the flag it must give: non-zero numbers and
    // strings such as true, yes or a signed number after a space read as true; zero, null, arrays
    // and strings like no, 0 or empty read as false.
    for (const Row& row :
         {Row{"true", true}, Row{"1", true}, Row{"\"true\"", true}, Row{"\" +007\"", true},
          Row{"\"yes\"", true}, Row{"0.5", true}, Row{"false", false}, Row{"0", false},
          Row{"\"no\"", false}, Row{"\"0\"", false}, Row{"\"\"", false}, Row{"null", false},
          Row{"[1]", false}}) {
        const auto status = QLKAccountStatus::initWithDictionary(
            object(("{\"is_verified\": " + std::string(row.json) + "}").c_str()));
        EXPECT_EQ(status->isVerified, row.expected) << row.json;
    }
}

TEST(AccountStatus, ContentReadsLocaleIconAndColour) {
    // The locale's hyphen becomes an underscore, a number where the detail string belongs reads as
    // missing, and a null subtitle stays unset.
    const auto content = QLKAccountStatusContent::initWithDictionary(object(
        R"({"lang": "pt-BR", "message": "m", "detail": 3,
            "icon": {"color": "#1D91D2", "title": "t", "subtitle": null}})"));
    ASSERT_TRUE(content);
    EXPECT_EQ(content->renderedLocale, "pt_BR");
    EXPECT_EQ(content->message, "m");
    EXPECT_FALSE(content->detail);
    ASSERT_TRUE(content->icon);
    // The colour is three hex bytes, each divided by 255, with alpha 1: 1D is 29, 91 is 145 and D2
    // is 210.
    EXPECT_EQ(content->icon->color, (RGBAColor{29 / 255.0, 145 / 255.0, 210 / 255.0, 1}));
    EXPECT_EQ(content->icon->title, "t");
    EXPECT_FALSE(content->icon->subtitle);
    // Only a hash followed by exactly six hex digits is accepted: no missing hash, no alpha pair,
    // no non-hex digit, no empty string.
    for (const char* bad : {"1D91D2", "#1D91D2FF", "#12345G", ""}) {
        EXPECT_FALSE(crossPlatformColorWithHexString(bad)) << bad;
    }
    // Converting to the platform value and back gives an equal content, which reading it out of a
    // notification's user information relies on.
    EXPECT_EQ(QLKAccountStatusContent::fromValue(content->toValue()), content);
}

TEST(AccountManager, AnnouncesChangesAndForgetsTheStatusWhenCredentialsChange) {
    plat::NotificationCenter center;
    QLKAccountManager manager(center);
    std::vector<plat::Value::Dict> posted;
    auto token =
        center.addObserver(QLKAccountStatusChangedNotification, nullptr,
                           [&](const plat::Notification& n) { posted.push_back(n.userInfo); });
    const auto status = QLKAccountStatus::initWithDictionary(object(R"({"email": "a@b"})"));
    const auto content = QLKAccountStatusContent::initWithDictionary(object(R"({"message": "x"})"));

    // A status without content is announced with empty user information; once content is set, both
    // are put under their keys.
    manager.setStatus(status, std::nullopt);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_TRUE(posted[0].empty());
    manager.setStatus(status, content);
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(QLKAccountStatus::fromValue(posted[1].at(QLKAccountStatusKey)), status);
    EXPECT_EQ(QLKAccountStatusContent::fromValue(posted[1].at(QLKAccountStatusContentKey)),
              content);
    EXPECT_TRUE(manager.hasStatus());

    // A credentials change clears the status and the content without posting another announcement,
    // so the count stays at two.
    center.post(kVeltCredentialsChangedNotification);
    EXPECT_FALSE(manager.hasStatus());
    EXPECT_FALSE(manager.hasStatusContent());
    EXPECT_EQ(posted.size(), 2u);
}

}  // namespace
}  // namespace velt
