#pragma once
// The commands of quillon-engine, the program that runs the engine without the user interface:
// one command a line, from its standard input.
//
//   sign in <user> <password>   (the password is the rest of the line, blanks included)
//   refresh | regions | connect [<region>] | status | disconnect | quit
//   diagnostics [<file>]        (the support report, written to the file or printed)
//
// Blank lines and lines starting with '#' are no command.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "plat/error.h"

namespace velt {

struct DriverCommand {
    enum class Kind { SignIn, Refresh, Regions, Connect, Status, Disconnect, Quit, Diagnostics };
    Kind kind = Kind::Status;
    std::string user;
    std::string password;
    // Connect: the region's name, or empty for the current one.
    std::string region;
    // Diagnostics: the file to write the report to (the rest of the line), or empty to print it.
    std::string file;
};

// Why a line is no valid command, in a sentence that names the accepted form.
struct DriverCommandError {
    std::string message;
};

// nullopt for a blank or comment line.
std::optional<std::variant<DriverCommand, DriverCommandError>> parseDriverCommand(
    std::string_view line);

// "<domain> <code>: <description>", as the driver prints an error.
std::string describeError(const plat::Error& error);

}  // namespace velt
