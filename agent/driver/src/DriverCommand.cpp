/*
 * Turns one input line into a DriverCommand or a DriverCommandError. The line is trimmed, blank
 * and '#' lines give nullopt, and the first word picks the command. sign in, connect and
 * diagnostics take what follows as their arguments. The five plain commands refuse any argument.
 * Every error message ends with the list of accepted commands, which usage() appends.
 */
#include "driver/DriverCommand.h"

#include <array>
#include <utility>

namespace velt {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    // find_last_not_of cannot be npos here, since at least one non-blank exists; e.g. "  ab \n"
    // gives first 2 and last 3, so substr(2, 2) is "ab".
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Splits off the first word; `rest` keeps the remainder without its leading blanks.
std::string_view firstWord(std::string_view text, std::string_view& rest) {
    const auto end = text.find_first_of(kBlanks);
    const auto word = text.substr(0, end);
    // With no blank the whole text is the word and rest is empty; e.g. "sign in bob" gives the
    // word "sign" and rest "in bob".
    rest = end == std::string_view::npos ? std::string_view{} : trimmed(text.substr(end));
    return word;
}

DriverCommandError usage(std::string_view what) {
    return {std::string(what) +
            "; commands: sign in <user> <password>, refresh, regions, connect [<region>], status, "
            "disconnect, diagnostics [<file>], quit"};
}

}  // namespace

std::string describeError(const plat::Error& error) {
    return error.domain() + " " + std::to_string(error.code()) + ": " +
           error.localizedDescription();
}

std::optional<std::variant<DriverCommand, DriverCommandError>> parseDriverCommand(
    std::string_view line) {
    line = trimmed(line);
    if (line.empty() || line.front() == '#') {
        return std::nullopt;
    }
    std::string_view rest;
    const auto word = firstWord(line, rest);
    DriverCommand command;
    if (word == "sign") {
        std::string_view afterIn;
        if (firstWord(rest, afterIn) != "in") {
            return usage("\"sign\" is followed by \"in\"");
        }
        std::string_view password;
        // The password is everything after the user, trimmed only at its ends, so inner blanks
        // stay: "sign in bob my pass" gives user "bob" and password "my pass".
        const auto user = firstWord(afterIn, password);
        if (user.empty() || password.empty()) {
            return usage("sign in needs a user and a password");
        }
        command.kind = DriverCommand::Kind::SignIn;
        command.user = user;
        command.password = password;
        return command;
    }
    if (word == "connect") {
        command.kind = DriverCommand::Kind::Connect;
        // The rest of the line, inner blanks included, is the region; it is empty when only
        // "connect" was typed.
        command.region = rest;
        return command;
    }
    if (word == "diagnostics") {
        command.kind = DriverCommand::Kind::Diagnostics;
        command.file = rest;
        return command;
    }
    static constexpr std::array<std::pair<std::string_view, DriverCommand::Kind>, 5> kPlain{{
        {"refresh", DriverCommand::Kind::Refresh},
        {"regions", DriverCommand::Kind::Regions},
        {"status", DriverCommand::Kind::Status},
        {"disconnect", DriverCommand::Kind::Disconnect},
        {"quit", DriverCommand::Kind::Quit},
    }};
    for (const auto& [name, kind] : kPlain) {
        if (word == name) {
            // A plain command with anything after it is refused, e.g. "quit now", rather than
            // being read as quit.
            if (!rest.empty()) {
                return usage(std::string("\"").append(name) + "\" takes no argument");
            }
            command.kind = kind;
            return command;
        }
    }
    // Words are compared exactly and case-sensitively, so "Quit" or "Sign" end here.
    return usage("unknown command \"" + std::string(word) + "\"");
}

}  // namespace velt
