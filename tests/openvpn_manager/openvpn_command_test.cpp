// Management commands: the lines sent and logged, answer parsing, and state reports.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/OpenVPNCommand.h"
#include "engine/OpenVPNManager.h"

namespace {

using velt::OpenVPNCommand;
using velt::OpenVPNState;
using velt::OpenVPNStateCommand;

struct StateCase {
    const char* name;
    std::string line;
    std::optional<double> date;
    std::optional<std::string> label, message, address;
};

void PrintTo(const StateCase& c, std::ostream* os) {
    *os << c.name;
}

class StateLines : public ::testing::TestWithParam<StateCase> {};

TEST_P(StateLines, ReadEachFieldAndLeaveUnreadableOnesEmpty) {
    const auto& c = GetParam();
    const OpenVPNState state(c.line);
    ASSERT_EQ(state.date.has_value(), c.date.has_value());
    if (c.date) {
        EXPECT_EQ(state.date->secondsSince1970, *c.date);
    }
    EXPECT_EQ(state.label, c.label);
    EXPECT_EQ(state.message, c.message);
    EXPECT_EQ(state.address, c.address);
}

INSTANTIATE_TEST_SUITE_P(
    OpenVPNStateParsing, StateLines,
    ::testing::Values(
        StateCase{"Connected", "1700000000,CONNECTED,SUCCESS,10.8.0.2,198.18.0.1,1194,,",
                  1700000000.0, "CONNECTED", "SUCCESS", "10.8.0.2,198.18.0.1,1194,,"},
        StateCase{"AuthWithEmptyFields", "1700000001,AUTH,,,,,,", 1700000001.0, "AUTH",
                  std::nullopt, ",,,,"},
        StateCase{"AssignIP", "1700000002,ASSIGN_IP,,10.8.0.2,,,,", 1700000002.0, "ASSIGN_IP",
                  std::nullopt, "10.8.0.2,,,,"},
        StateCase{"ExitingWithItsReason", "1700000003,EXITING,management-exit,,,", 1700000003.0,
                  "EXITING", "management-exit", ",,"},
        StateCase{"OnlyDateAndLabel", "1700000004,WAIT", 1700000004.0, "WAIT", std::nullopt,
                  std::nullopt},
        StateCase{"UnreadableDate", "notanumber,AUTH,x", std::nullopt, "notanumber", "AUTH", "x"},
        StateCase{"EmptyLine", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        StateCase{"EmptyLabel", "1700000005,,,", 1700000005.0, std::nullopt, std::nullopt,
                  std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenVPNStateLabels, MapToTheConnectionStatus) {
    using S = velt::ConnectionCodes;
    const std::vector<std::pair<std::optional<std::string>, velt::ConnectionStatus>> table = {
        {"RESOLVE", S::kConnecting},
        {"TCP_CONNECT", S::kConnecting},
        {"CONNECTING", S::kConnecting},
        {"WAIT", S::kConnecting},
        {"AUTH", S::kAuthenticating},
        {"GET_CONFIG", S::kGettingConfiguration},
        {"ASSIGN_IP", S::kGettingConfiguration},
        {"ADD_ROUTES", S::kGettingConfiguration},
        {"CONNECTED", S::kConnected},
        {"RECONNECTING", S::kReconnecting},
        {"EXITING", S::kOff},
        {"AUTH_PENDING", S::kOff},
        {"connected", S::kOff},
        {"", S::kOff},
        {std::nullopt, S::kOff},
    };
    for (const auto& [label, status] : table) {
        EXPECT_EQ(velt::OpenVPNManager::statusForStateLabel(label), status)
            << label.value_or("nil");
    }
}

TEST(OpenVPNCommands, SendAndLogTheirLinesWithArgumentsQuoted) {
    using velt::OpenVPNEncodedPasswordCommand;
    using velt::OpenVPNEncodedUsernameCommand;
    using velt::OpenVPNSignalCommand;
    struct Row {
        std::unique_ptr<OpenVPNCommand> command;
        std::string sent;
        std::string logged;
        bool expectsAnswer;
    };
    std::vector<Row> rows;
    rows.push_back({OpenVPNStateCommand::enableStateCommand(true), "state on", "state on", true});
    rows.push_back(
        {OpenVPNStateCommand::enableStateCommand(false), "state off", "state off", true});
    rows.push_back({OpenVPNStateCommand::getStateCommand(1), "state 1", "state 1", true});
    rows.push_back({OpenVPNStateCommand::getStateCommand(0), "state all", "state all", true});
    rows.push_back({OpenVPNSignalCommand::signalCommand("SIGTERM"), "signal SIGTERM",
                    "signal SIGTERM", false});
    rows.push_back(
        {OpenVPNSignalCommand::signalCommand("SIGHUP"), "signal SIGHUP", "signal SIGHUP", true});
    rows.push_back(
        {OpenVPNEncodedUsernameCommand::encodedUsernameCommand("ann@example.com", "Auth"),
         R"(username "Auth" "ann@example.com")", R"(username "Auth" "ann@example.com")", true});
    // A quote or a trailing backslash cannot end the quoted text early.
    rows.push_back({OpenVPNEncodedUsernameCommand::encodedUsernameCommand(R"(a"b\)", R"(A"\)"),
                    R"(username "A\"\\" "a\"b\\")", R"(username "A\"\\" "a\"b\\")", true});
    rows.push_back({OpenVPNEncodedPasswordCommand::encodedPasswordCommand("pa\"ss\nword", "Auth"),
                    R"(password "Auth" "__NGTV_VFGT55__cGEic3MKd29yZA--")",
                    R"(password "Auth" "<password>")", true});
    for (const auto& row : rows) {
        EXPECT_EQ(row.command->commandString(), row.sent);
        EXPECT_EQ(row.command->logString(), row.logged);
        EXPECT_EQ(row.command->isExpectingResponseData(), row.expectsAnswer) << row.sent;
    }
}

TEST(OpenVPNCommandAnswers, OneLineAnswersEndAtOnce) {
    auto ok = OpenVPNStateCommand::enableStateCommand(true);
    ok->processResponseLine("SUCCESS: real-time state notification set to ON");
    EXPECT_FALSE(ok->isExpectingResponseData());
    EXPECT_TRUE(ok->success());
    EXPECT_EQ(ok->message(), "real-time state notification set to ON");
    try {
        ok->processResponseLine("SUCCESS: again");
        ADD_FAILURE() << "a complete answer took another line";
    } catch (const velt::OpenVPNCommandException& e) {
        EXPECT_EQ(e.name(), "ResponseComplete");
        EXPECT_STREQ(e.what(), "This command is not expecting any more response data.");
    }

    auto failed = OpenVPNStateCommand::getStateCommand(1);
    failed->processResponseLine("ERROR: unknown command, enter 'help' for more options");
    EXPECT_FALSE(failed->isExpectingResponseData());
    EXPECT_FALSE(failed->success());
    EXPECT_EQ(failed->message(), "unknown command, enter 'help' for more options");
    EXPECT_FALSE(failed->currentState());
}

TEST(OpenVPNCommandAnswers, DataAnswersRunToEndAndGiveTheStateHistory) {
    auto command = OpenVPNStateCommand::getStateCommand(0);
    for (const std::string line : {"1700000000,AUTH,,,,,,", "1700000001,GET_CONFIG,,,,,,",
                                   "1700000002,CONNECTED,SUCCESS,10.8.0.2,198.18.0.1,1194,,\r"}) {
        command->processResponseLine(line);
        EXPECT_TRUE(command->isExpectingResponseData());
    }
    command->processResponseLine("END\r\n");
    EXPECT_FALSE(command->isExpectingResponseData());
    EXPECT_TRUE(command->success());
    ASSERT_EQ(command->responseLines().size(), 3u);
    EXPECT_EQ(command->responseLines()[2],
              "1700000002,CONNECTED,SUCCESS,10.8.0.2,198.18.0.1,1194,,");
    ASSERT_EQ(command->stateHistory().size(), 3u);
    EXPECT_EQ(command->stateHistory()[1].label, "GET_CONFIG");
    ASSERT_TRUE(command->currentState());
    EXPECT_EQ(command->currentState()->label, "CONNECTED");
    EXPECT_EQ(command->currentState()->address, "10.8.0.2,198.18.0.1,1194,,");

    // An empty answer gives no current state.
    auto empty = OpenVPNStateCommand::getStateCommand(1);
    empty->processResponseLine("END");
    EXPECT_TRUE(empty->success());
    EXPECT_FALSE(empty->currentState());
}

}  // namespace
