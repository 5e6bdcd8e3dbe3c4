/*
 * Parses the answers shared by every management command. processResponseLine sends the first line
 * to processFirstLine, which settles one-line SUCCESS or ERROR answers, and every later line to
 * processSubsequentLine, which collects data lines until END. Subclasses only build their command
 * text; the state command parses the collected lines into OpenVPNState values on demand. Quoting
 * escapes backslash and double quote, so a value cannot leave its quotes.
 */
#include "engine/OpenVPNCommand.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "velt/credential_encoding.h"

namespace velt {

namespace {

constexpr std::string_view kSuccessPrefix = "SUCCESS: ";
constexpr std::string_view kErrorPrefix = "ERROR: ";

// The text up to the next comma (or the end); nullopt when that is empty.
std::optional<std::string> scanUpToComma(std::string_view text, std::size_t& at) {
    // find gives npos when no comma follows, and min clamps that to the end; for example, "a,b"
    // with at 2 gives comma 3 and the field "b".
    const auto comma = std::min(text.find(',', at), text.size());
    std::optional<std::string> field;
    // An empty field, such as two commas in a row, leaves the optional empty rather than holding
    // an empty string.
    if (comma > at) {
        field = std::string(text.substr(at, comma - at));
    }
    // at is left on the comma itself, and the caller steps over it with skipComma.
    at = comma;
    return field;
}

void skipComma(std::string_view text, std::size_t& at) {
    if (at < text.size() && text[at] == ',') {
        ++at;
    }
}

}  // namespace

OpenVPNState::OpenVPNState(std::string_view line) {
    // A line that is empty or all blanks puts at on the end, so from_chars sees an empty range and
    // date stays unset.
    std::size_t at = line.find_first_not_of(' ');
    at = at == std::string_view::npos ? line.size() : at;
    std::int64_t seconds = 0;
    const auto* begin = line.data() + at;
    // When no number is read, at does not move and the label is read from there. For example,
    // "5,AUTH,,a,b" gives date 5, label "AUTH", no message because that field is empty, and
    // address "a,b".
    const auto [end, ec] = std::from_chars(begin, line.data() + line.size(), seconds);
    if (ec == std::errc()) {
        date = plat::Value::Date{static_cast<double>(seconds)};
        at += static_cast<std::size_t>(end - begin);
    }
    skipComma(line, at);
    label = scanUpToComma(line, at);
    skipComma(line, at);
    message = scanUpToComma(line, at);
    skipComma(line, at);
    if (at < line.size()) {
        address = std::string(line.substr(at));
    }
}

void OpenVPNCommand::processResponseLine(const std::string& line) {
    // The check goes through the virtual, so a SIGTERM signal command throws on its first line
    // too.
    if (!isExpectingResponseData()) {
        throw OpenVPNCommandException("ResponseComplete",
                                      "This command is not expecting any more response data.");
    }
    // exchange marks the first line as seen and returns the old flag, so only the first call
    // reaches processFirstLine.
    const bool first = !std::exchange(firstLineSeen_, true);
    expectingResponseData_ = first ? processFirstLine(line) : processSubsequentLine(line);
}

bool OpenVPNCommand::processFirstLine(const std::string& line) {
    // Only a first line can be a status line. Any other first line makes the answer a data answer:
    // it counts as success and is handled as a data line, which may itself be END.
    if (line.starts_with(kSuccessPrefix) || line.starts_with(kErrorPrefix)) {
        success_ = line.starts_with(kSuccessPrefix);
        message_ = line.substr(success_ ? kSuccessPrefix.size() : kErrorPrefix.size());
        return false;
    }
    success_ = true;
    return processSubsequentLine(line);
}

bool OpenVPNCommand::processSubsequentLine(const std::string& line) {
    // Only trailing CR and LF are removed; a line made of nothing else is kept as an empty data
    // line.
    const auto end = line.find_last_not_of("\r\n");
    const std::string trimmed = end == std::string::npos ? std::string() : line.substr(0, end + 1);
    if (trimmed == "END") {
        return false;
    }
    responseLines_.push_back(trimmed);
    return true;
}

std::unique_ptr<OpenVPNStateCommand> OpenVPNStateCommand::enableStateCommand(bool on) {
    return std::make_unique<OpenVPNStateCommand>(on ? "on" : "off");
}

std::unique_ptr<OpenVPNStateCommand> OpenVPNStateCommand::getStateCommand(int count) {
    // For example, 1 sends "state 1", the latest report only, while 0 asks for all of them.
    return std::make_unique<OpenVPNStateCommand>(count == 0 ? "all" : std::to_string(count));
}

// The history is built once, from the lines collected when it is first asked for; the member is
// mutable so this const accessor can fill it.
const std::vector<OpenVPNState>& OpenVPNStateCommand::stateHistory() const {
    if (!stateHistory_) {
        stateHistory_.emplace();
        for (const auto& line : responseLines()) {
            stateHistory_->emplace_back(line);
        }
    }
    return *stateHistory_;
}

std::optional<OpenVPNState> OpenVPNStateCommand::currentState() const {
    const auto& history = stateHistory();
    if (history.empty()) {
        return std::nullopt;
    }
    return history.back();
}

std::unique_ptr<OpenVPNSignalCommand> OpenVPNSignalCommand::signalCommand(std::string signal) {
    return std::make_unique<OpenVPNSignalCommand>(std::move(signal));
}

bool OpenVPNSignalCommand::isExpectingResponseData() const {
    // A SIGTERM command expects nothing, so the wait for an answer ends right after the send; any
    // other signal waits for its one-line answer.
    return signal_ != "SIGTERM" && OpenVPNCommand::isExpectingResponseData();
}

std::string quotedManagementArgument(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + '"';
}

std::unique_ptr<OpenVPNEncodedUsernameCommand>
OpenVPNEncodedUsernameCommand::encodedUsernameCommand(std::string username, std::string type) {
    return std::make_unique<OpenVPNEncodedUsernameCommand>(std::move(username), std::move(type));
}

std::string OpenVPNEncodedUsernameCommand::commandString() const {
    return "username " + quotedManagementArgument(type_) + " " +
           quotedManagementArgument(username_);
}

std::unique_ptr<OpenVPNEncodedPasswordCommand>
OpenVPNEncodedPasswordCommand::encodedPasswordCommand(std::string password, std::string type) {
    return std::make_unique<OpenVPNEncodedPasswordCommand>(std::move(password), std::move(type));
}

std::string OpenVPNEncodedPasswordCommand::commandString() const {
    // The encoding leaves no quote, backslash or line break in the password's text.
    return "password " + quotedManagementArgument(type_) + " \"" +
           stringByEncodingVeltCredential(password_) + "\"";
}

std::string OpenVPNEncodedPasswordCommand::logString() const {
    // The log keeps the type but shows neither the password nor its encoding.
    return "password " + quotedManagementArgument(type_) + " \"<password>\"";
}

}  // namespace velt
