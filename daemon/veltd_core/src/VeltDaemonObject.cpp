/*
 * Dispatches remote calls, named by string, to a daemon object that is held only weakly. Small
 * helpers read and type-check positional arguments, turning bad input into std::invalid_argument.
 * Daemon calls that report an optional error go through answer(), which gives true on success or
 * throws CallFailed. Plain setters fall through to a null reply.
 */
#include "veltd/VeltDaemonObject.h"

#include <climits>
#include <stdexcept>

#include "veltd/VeltAgent.h"
#include "veltd/VeltD.h"
#include "veltd/VeltDaemonProtocol.h"

namespace velt {

namespace {

namespace names = protocol::daemon;

// An index past the end returns a shared static null, so a missing trailing argument is treated
// exactly like an explicit null.
const plat::Value& argument(const plat::Value::Array& args, std::size_t index) {
    static const plat::Value kNull;
    return index < args.size() ? args[index] : kNull;
}

// The index is zero-based but the message counts from one: index 0 is reported as "argument 1".
[[noreturn]] void badArgument(const std::string& method, std::size_t index, const char* expected) {
    throw std::invalid_argument(method + ": argument " + std::to_string(index + 1) + " is not " +
                                expected);
}

// A null or missing argument gives nullopt, and any other non-string value throws.
std::optional<std::string> optionalString(const std::string& method, const plat::Value::Array& args,
                                          std::size_t index) {
    const auto& v = argument(args, index);
    if (v.isNull()) {
        return std::nullopt;
    }
    if (v.asString() == nullptr) {
        badArgument(method, index, "a string");
    }
    return *v.asString();
}

// Unlike the optional helpers, null is rejected here. The bounds are inclusive and checked before
// the caller narrows the value; for example, setLoggingUid allows 0..UINT32_MAX, so -1 or
// 4294967296 throws instead of wrapping.
std::int64_t integer(const std::string& method, const plat::Value::Array& args, std::size_t index,
                     std::int64_t min, std::int64_t max) {
    const auto& v = argument(args, index);
    if (v.asInt() == nullptr || *v.asInt() < min || *v.asInt() > max) {
        badArgument(method, index, "an integer of the expected size");
    }
    return *v.asInt();
}

std::optional<plat::Value::Data> optionalData(const std::string& method,
                                              const plat::Value::Array& args, std::size_t index) {
    const auto& v = argument(args, index);
    if (v.isNull()) {
        return std::nullopt;
    }
    if (v.asData() == nullptr) {
        badArgument(method, index, "data");
    }
    return *v.asData();
}

// A null or missing argument gives an empty vector, so the daemon cannot tell null from an empty
// array. A single non-string element rejects the whole argument.
std::vector<std::string> strings(const std::string& method, const plat::Value::Array& args,
                                 std::size_t index) {
    const auto& v = argument(args, index);
    std::vector<std::string> out;
    if (v.isNull()) {
        return out;
    }
    if (v.asArray() == nullptr) {
        badArgument(method, index, "an array of strings");
    }
    for (const auto& item : *v.asArray()) {
        if (item.asString() == nullptr) {
            badArgument(method, index, "an array of strings");
        }
        out.push_back(*item.asString());
    }
    return out;
}

// A waiting call that failed: the error travels back to the caller as an error reply.
class CallFailed : public std::runtime_error {
  public:
    // Only the error's localized description survives into the exception message.
    explicit CallFailed(const plat::Error& error)
        : std::runtime_error(error.localizedDescription()) {}
};

// Success is reported as Value(true), which differs from the null Value that plain setters return
// at the end of invoke.
plat::Value answer(const std::optional<plat::Error>& error) {
    if (error) {
        throw CallFailed(*error);
    }
    return plat::Value(true);
}

}  // namespace

// The reference is weak, so this object does not keep the daemon alive.
VeltDaemonObject::VeltDaemonObject(std::weak_ptr<VeltD> veltd) : veltd_(std::move(veltd)) {}

const std::set<std::string>& VeltDaemonObject::methods() const {
    return protocol::veltDaemonMethods();
}

plat::Value VeltDaemonObject::invoke(plat::rpc::Connection& connection, const std::string& m,
                                     const plat::Value::Array& args) {
    // The pointer is locked afresh on each call; once the daemon is gone, every method fails with
    // this error.
    auto veltd = veltd_.lock();
    if (!veltd) {
        throw std::runtime_error("veltd is shutting down");
    }
    if (m == names::setLoggingUid) {
        veltd->setLoggingUid(static_cast<std::uint32_t>(integer(m, args, 0, 0, UINT32_MAX)));
    } else if (m == names::setAgentBundlePath) {
        veltd->setAgentBundlePath(optionalString(m, args, 0));
    } else if (m == names::setAgentDefaults) {
        // If the argument does not resolve to a remote object, nullptr is passed to the daemon
        // instead of a wrapper.
        auto remote = connection.remoteObject(argument(args, 0));
        veltd->setAgentDefaults(remote ? std::make_shared<RemoteAgentDefaults>(std::move(remote))
                                       : nullptr);
    } else if (m == names::setOpenvpnManagementSocket) {
        veltd->setOpenvpnManagementSocket(optionalString(m, args, 0));
    } else if (m == names::lockInterface) {
        return answer(veltd->lockInterface(optionalString(m, args, 0)));
    } else if (m == names::allowTrafficTo) {
        return answer(veltd->allowTrafficTo(strings(m, args, 0)));
    } else if (m == names::stopAllowingTrafficTo) {
        return answer(veltd->stopAllowingTrafficTo(strings(m, args, 0)));
    } else if (m == names::setRoutingExceptions) {
        veltd->setRoutingExceptions(strings(m, args, 0));
    } else if (m == names::setTargetFQDN) {
        // C++ leaves the order of evaluating function arguments unspecified, so when several
        // arguments are invalid, the one named in the error is not necessarily the first.
        veltd->setTargetFQDN(optionalString(m, args, 0),
                             static_cast<std::int32_t>(integer(m, args, 1, INT32_MIN, INT32_MAX)),
                             optionalString(m, args, 2), optionalString(m, args, 3),
                             optionalString(m, args, 4));
    } else if (m == names::setVPNPluginPath) {
        veltd->setVPNPluginPath(optionalString(m, args, 0), optionalString(m, args, 1));
    } else if (m == names::setLogLevel) {
        veltd->setLogLevel(static_cast<std::int32_t>(integer(m, args, 0, INT32_MIN, INT32_MAX)));
    } else if (m == names::setAnchors) {
        veltd->setAnchors(optionalData(m, args, 0));
    } else if (m == names::setCertificates) {
        veltd->setCertificates(optionalData(m, args, 0));
    } else if (m == names::setCertPrivateKey) {
        veltd->setCertPrivateKey(optionalData(m, args, 0));
    } else if (m == names::setExtras) {
        veltd->setExtras(optionalData(m, args, 0));
    } else if (m == names::setCRLPath) {
        veltd->setCRLPath(optionalString(m, args, 0));
    } else if (m == names::startOpenVPN) {
        auto remote = connection.remoteObject(argument(args, 0));
        veltd->startOpenVPN(remote ? std::make_shared<RemoteVeltAgent>(std::move(remote))
                                   : nullptr);
    } else if (m == names::resetConfigParameters) {
        veltd->resetConfigParameters();
    } else if (m == names::setAnchorVerification) {
        veltd->setAnchorVerification(optionalData(m, args, 0), optionalString(m, args, 1));
    } else if (m == names::systemDiagnostics) {
        auto report = veltd->systemDiagnostics();
        // If there is neither an error nor a report, an error with code -1 and the text "No
        // report" is built so the caller still receives a failure.
        if (report.error || !report.report) {
            throw CallFailed(report.error.value_or(
                plat::Error("kVeltErrorDomain", -1,
                            {{plat::kLocalizedDescriptionKey, plat::Value("No report")}})));
        }
        // This returns the report value itself, not true.
        return *report.report;
    } else if (m == names::resetVPNLogs) {
        veltd->resetVPNLogs();
    } else if (m == names::terminate) {
        veltd->terminate();
    } else {
        // An unknown name throws std::invalid_argument, the same exception type as a bad argument.
        throw std::invalid_argument("Not a VeltDaemon method: " + m);
    }
    // Setters without an error result reply with a null Value.
    return plat::Value();
}

}  // namespace velt
