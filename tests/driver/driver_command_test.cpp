// The driver's command lines: what each becomes, and the lines it refuses with the accepted form.
#include <gtest/gtest.h>

#include <string>

#include "driver/DriverCommand.h"

namespace {

using velt::DriverCommand;
using velt::DriverCommandError;
using Kind = DriverCommand::Kind;

// One row per accepted line: the raw input and the fields the parsed command must carry. The file
// field defaults to empty, so only the diagnostics-to-file row sets it and every other row also
// checks that no file was parsed.
struct CommandRow {
    const char* name;
    const char* line;
    Kind kind;
    const char* user;
    const char* password;
    const char* region;
    const char* file = "";
};

// Names a failing row by its test name alone, instead of gtest's byte dump of the struct.
void PrintTo(const CommandRow& row, std::ostream* os) {
    *os << row.name;
}

class Commands : public ::testing::TestWithParam<CommandRow> {};

// parseDriverCommand yields an optional holding either a DriverCommand or a DriverCommandError.
// Every row here is a real command, so an empty optional fails at once; if an error comes back,
// its message is streamed so the failure shows why the line was refused.
TEST_P(Commands, AreParsed) {
    const auto& c = GetParam();
    const auto parsed = velt::parseDriverCommand(c.line);
    ASSERT_TRUE(parsed);
    const auto* command = std::get_if<DriverCommand>(&*parsed);
    ASSERT_TRUE(command) << std::get<DriverCommandError>(*parsed).message;
    EXPECT_EQ(command->kind, c.kind);
    EXPECT_EQ(command->user, c.user);
    EXPECT_EQ(command->password, c.password);
    EXPECT_EQ(command->region, c.region);
    EXPECT_EQ(command->file, c.file);
}

// The lambda turns each row's name into the test suffix, so names must stay unique identifiers. In
// the CRLF row the leading blanks, the blank runs and the trailing "\r\n" all vanish, giving user
// "u" and password "p"; the diagnostics row keeps the blank inside its path but drops the ones
// around it.
INSTANTIATE_TEST_SUITE_P(
    DriverCommand, Commands,
    ::testing::Values(
        // The password is the rest of the line, its inner blanks kept.
        CommandRow{"SignInWithABlankInThePassword", "sign in user@quillon.example correct horse",
                   Kind::SignIn, "user@quillon.example", "correct horse", ""},
        CommandRow{"SignInWithRunsOfBlanksAndCRLF", "  sign   in  u  p  \r\n", Kind::SignIn, "u",
                   "p", ""},
        CommandRow{"Refresh", "refresh", Kind::Refresh, "", "", ""},
        CommandRow{"RegionsWithLineEnd", "regions\n", Kind::Regions, "", "", ""},
        CommandRow{"ConnectToTheCurrentRegion", "connect", Kind::Connect, "", "", ""},
        CommandRow{"ConnectToANamedRegion", "connect Test server", Kind::Connect, "", "",
                   "Test server"},
        CommandRow{"Status", "status", Kind::Status, "", "", ""},
        CommandRow{"Disconnect", "disconnect", Kind::Disconnect, "", "", ""},
        CommandRow{"QuitWithBlanksAround", "\tquit ", Kind::Quit, "", "", ""},
        CommandRow{"DiagnosticsPrinted", "diagnostics", Kind::Diagnostics, "", "", ""},
        CommandRow{"DiagnosticsToAFileWithABlank", "diagnostics  /tmp/my report.txt ",
                   Kind::Diagnostics, "", "", "", "/tmp/my report.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

// These lines give an empty optional rather than an error, even "# sign in a b", whose text after
// '#' would otherwise parse as a command.
TEST(DriverCommand, BlankAndCommentLinesAreNoCommand) {
    for (const char* line : {"", "   \t", "\n", "# sign in a b"}) {
        EXPECT_FALSE(velt::parseDriverCommand(line)) << line;
    }
}

// reason is a prefix that the error message must start with, not the whole message.
struct RefusalRow {
    const char* name;
    const char* line;
    const char* reason;
};

void PrintTo(const RefusalRow& row, std::ostream* os) {
    *os << row.name;
}

class Refusals : public ::testing::TestWithParam<RefusalRow> {};

// rfind(reason, 0) == 0 holds only when the message begins with reason. The second check requires
// the usage text with the sign in form, so every refusal also lists the accepted commands.
TEST_P(Refusals, SayWhyAndListTheAcceptedCommands) {
    const auto& c = GetParam();
    const auto parsed = velt::parseDriverCommand(c.line);
    ASSERT_TRUE(parsed);
    const auto* error = std::get_if<DriverCommandError>(&*parsed);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message.rfind(c.reason, 0), 0u) << error->message;
    EXPECT_NE(error->message.find("sign in <user> <password>"), std::string::npos);
}

// Command words are matched case-sensitively, so "Connect" is reported as unknown, exactly like
// "reboot".
INSTANTIATE_TEST_SUITE_P(
    DriverCommand, Refusals,
    ::testing::Values(
        RefusalRow{"SignInWithoutUser", "sign in", "sign in needs a user and a password"},
        RefusalRow{"SignInWithoutPassword", "sign in user", "sign in needs a user and a password"},
        RefusalRow{"SignWithoutIn", "sign user pass", "\"sign\" is followed by \"in\""},
        RefusalRow{"StatusWithAnArgument", "status now", "\"status\" takes no argument"},
        RefusalRow{"QuitWithAnArgument", "quit please", "\"quit\" takes no argument"},
        RefusalRow{"CommandsAreLowerCase", "Connect", "unknown command \"Connect\""},
        RefusalRow{"UnknownCommand", "reboot", "unknown command \"reboot\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
