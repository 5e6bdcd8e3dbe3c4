// The driver's command lines: what each becomes, and the lines it refuses with the accepted form.
#include <gtest/gtest.h>

#include "driver/DriverCommand.h"

namespace {

using velt::DriverCommand;
using velt::DriverCommandError;
using Kind = DriverCommand::Kind;

TEST(DriverCommand, ParsesEachCommand) {
    struct Case {
        const char* line;
        Kind kind;
        const char* user;
        const char* password;
        const char* region;
    };
    for (const Case& c : {
             // The password is the rest of the line, its inner blanks kept.
             Case{"sign in user@quillon.example correct horse", Kind::SignIn,
                  "user@quillon.example", "correct horse", ""},
             Case{"  sign   in  u  p  \r\n", Kind::SignIn, "u", "p", ""},
             Case{"refresh", Kind::Refresh, "", "", ""},
             Case{"regions\n", Kind::Regions, "", "", ""},
             Case{"connect", Kind::Connect, "", "", ""},
             Case{"connect Test server", Kind::Connect, "", "", "Test server"},
             Case{"status", Kind::Status, "", "", ""},
             Case{"disconnect", Kind::Disconnect, "", "", ""},
             Case{"\tquit ", Kind::Quit, "", "", ""},
         }) {
        SCOPED_TRACE(c.line);
        const auto parsed = velt::parseDriverCommand(c.line);
        ASSERT_TRUE(parsed);
        const auto* command = std::get_if<DriverCommand>(&*parsed);
        ASSERT_TRUE(command) << std::get<DriverCommandError>(*parsed).message;
        EXPECT_EQ(command->kind, c.kind);
        EXPECT_EQ(command->user, c.user);
        EXPECT_EQ(command->password, c.password);
        EXPECT_EQ(command->region, c.region);
    }
}

TEST(DriverCommand, BlankAndCommentLinesAreNoCommand) {
    for (const char* line : {"", "   \t", "\n", "# sign in a b"}) {
        EXPECT_FALSE(velt::parseDriverCommand(line)) << line;
    }
}

TEST(DriverCommand, RefusesMalformedLinesSayingWhy) {
    struct Case {
        const char* line;
        const char* reason;
    };
    for (const Case& c : {
             Case{"sign in", "sign in needs a user and a password"},
             Case{"sign in user", "sign in needs a user and a password"},
             Case{"sign user pass", "\"sign\" is followed by \"in\""},
             Case{"status now", "\"status\" takes no argument"},
             Case{"quit please", "\"quit\" takes no argument"},
             Case{"Connect", "unknown command \"Connect\""},
             Case{"reboot", "unknown command \"reboot\""},
         }) {
        SCOPED_TRACE(c.line);
        const auto parsed = velt::parseDriverCommand(c.line);
        ASSERT_TRUE(parsed);
        const auto* error = std::get_if<DriverCommandError>(&*parsed);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message.rfind(c.reason, 0), 0u) << error->message;
        // Every refusal lists the accepted commands.
        EXPECT_NE(error->message.find("sign in <user> <password>"), std::string::npos);
    }
}

}  // namespace
