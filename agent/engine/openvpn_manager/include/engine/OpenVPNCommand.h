#pragma once
// One command of OpenVPN's management interface each: the line sent, the text logged in its place,
// and the parsing of OpenVPN's answer ("SUCCESS: ...", "ERROR: ...", or data lines ended by "END").
// OpenVPNState is one state report ("<time>,<label>,<message>,<address...>").
//
// Plain values, used on one thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "plat/value.h"

namespace velt {

// Misuse of a command, such as feeding an answer line to a command whose answer is complete.
class OpenVPNCommandException : public std::logic_error {
  public:
    OpenVPNCommandException(std::string name, const std::string& reason)
        : std::logic_error(reason), name_(std::move(name)) {}
    const std::string& name() const { return name_; }

  private:
    std::string name_;
};

class OpenVPNState {
  public:
    // Parses the text of one state line; a field that cannot be read stays nullopt.
    explicit OpenVPNState(std::string_view line);

    std::optional<plat::Value::Date> date;
    std::optional<std::string> label;    // "CONNECTED", "AUTH", ...
    std::optional<std::string> message;  // "SUCCESS", ...
    // The tunnel address and every field after it, commas included.
    std::optional<std::string> address;
};

class OpenVPNCommand {
  public:
    virtual ~OpenVPNCommand() = default;
    OpenVPNCommand(const OpenVPNCommand&) = delete;
    OpenVPNCommand& operator=(const OpenVPNCommand&) = delete;

    // The line to send, without its line end.
    virtual std::string commandString() const = 0;
    // What the log shows in place of the command (a secret left out).
    virtual std::string logString() const { return commandString(); }

    // Feeds one answer line. Throws OpenVPNCommandException ("ResponseComplete") once the answer
    // is complete.
    void processResponseLine(const std::string& line);
    virtual bool isExpectingResponseData() const { return expectingResponseData_; }

    bool success() const { return success_; }
    // The text after "SUCCESS: " or "ERROR: ".
    const std::string& message() const { return message_; }
    // The data lines of the answer, without "END".
    const std::vector<std::string>& responseLines() const { return responseLines_; }

  protected:
    OpenVPNCommand() = default;
    // Each returns whether more answer lines are expected.
    virtual bool processFirstLine(const std::string& line);
    virtual bool processSubsequentLine(const std::string& line);

  private:
    bool expectingResponseData_ = true;
    bool firstLineSeen_ = false;
    bool success_ = false;
    std::string message_;
    std::vector<std::string> responseLines_;
};

class OpenVPNStateCommand final : public OpenVPNCommand {
  public:
    // "state on" / "state off": a one-line answer.
    static std::unique_ptr<OpenVPNStateCommand> enableStateCommand(bool on);
    // "state <n>" ("state all" for 0): the last n state reports, ended by "END".
    static std::unique_ptr<OpenVPNStateCommand> getStateCommand(int count);
    explicit OpenVPNStateCommand(std::string arg) : arg_(std::move(arg)) {}

    std::string commandString() const override { return "state " + arg_; }
    // One state per data line of the answer, in order.
    const std::vector<OpenVPNState>& stateHistory() const;
    // The last of them.
    std::optional<OpenVPNState> currentState() const;

  private:
    std::string arg_;
    mutable std::optional<std::vector<OpenVPNState>> stateHistory_;
};

class OpenVPNSignalCommand final : public OpenVPNCommand {
  public:
    // "signal <name>"; OpenVPN gives no answer to SIGTERM.
    static std::unique_ptr<OpenVPNSignalCommand> signalCommand(std::string signal);
    explicit OpenVPNSignalCommand(std::string signal) : signal_(std::move(signal)) {}
    std::string commandString() const override { return "signal " + signal_; }
    bool isExpectingResponseData() const override;

  private:
    std::string signal_;
};

// Management arguments are quoted with backslash and double quote escaped, so a name cannot close
// the quotes. A line break cannot be escaped at all: the manager refuses to send a command holding
// one (see OpenVPNManager::sendCommand).
class OpenVPNEncodedUsernameCommand final : public OpenVPNCommand {
  public:
    // username "<type>" "<name>".
    static std::unique_ptr<OpenVPNEncodedUsernameCommand> encodedUsernameCommand(
        std::string username, std::string type);
    OpenVPNEncodedUsernameCommand(std::string username, std::string type)
        : username_(std::move(username)), type_(std::move(type)) {}
    std::string commandString() const override;

  private:
    std::string username_;
    std::string type_;
};

class OpenVPNEncodedPasswordCommand final : public OpenVPNCommand {
  public:
    // password "<type>" "<password in the credential encoding>"; logged with "<password>".
    static std::unique_ptr<OpenVPNEncodedPasswordCommand> encodedPasswordCommand(
        std::string password, std::string type);
    OpenVPNEncodedPasswordCommand(std::string password, std::string type)
        : password_(std::move(password)), type_(std::move(type)) {}
    std::string commandString() const override;
    std::string logString() const override;

  private:
    std::string password_;
    std::string type_;
};

// `text` in double quotes, each backslash and double quote in it escaped with a backslash.
std::string quotedManagementArgument(std::string_view text);

}  // namespace velt
