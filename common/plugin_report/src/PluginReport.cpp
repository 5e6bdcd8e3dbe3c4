/*
 * Converts between OpenVPN's event arguments, the Report struct and the JSON datagram text. The
 * plug-in side calls fromOpenVPN and then encode, which goes through toValue; the server side
 * calls decode. Decoding is lenient: only a text that is not an object, or a missing or
 * non-integer type, rejects the datagram, while malformed members are dropped.
 */
#include "velt/PluginReport.h"

#include <utility>

#include "plat/text.h"

namespace velt::pluginreport {

Report fromOpenVPN(int type, const std::vector<std::string>& argv,
                   const std::vector<std::string>& envp, std::optional<int> result) {
    Report report;
    report.type = type;
    for (const std::string& argument : argv) {
        if (plat::isValidUtf8(argument))
            report.argv.push_back(argument);
    }
    // The UTF-8 check covers the whole entry, so a bad name or a bad value drops it. The split is
    // at the first '=', so "A=b=c" gives name A and value b=c, and insert_or_assign lets a later A
    // entry replace that one.
    for (const std::string& entry : envp) {
        const auto equals = entry.find('=');
        if (equals == std::string::npos || !plat::isValidUtf8(entry))
            continue;
        report.envp.insert_or_assign(entry.substr(0, equals), entry.substr(equals + 1));
    }
    report.result = result;
    return report;
}

plat::Value toValue(const Report& report) {
    plat::Value::Array arguments(report.argv.begin(), report.argv.end());
    plat::Value::Dict environment;
    for (const auto& [name, value] : report.envp)
        environment.emplace(name, plat::Value(value));
    plat::Value::Dict value{{"type", plat::Value(report.type)},
                            {"argv", plat::Value(std::move(arguments))},
                            {"envp", plat::Value(std::move(environment))}};
    // The key is left out rather than written as null, so decode gives back an absent result.
    if (report.result)
        value.emplace("result", plat::Value(*report.result));
    return plat::Value(std::move(value));
}

std::string encode(const Report& report) {
    return plat::toJson(toValue(report));
}

std::optional<Report> decode(std::string_view text, DecodeError* error) {
    auto fail = [error](DecodeError e) -> std::optional<Report> {
        if (error)
            *error = e;
        return std::nullopt;
    };
    const auto value = plat::fromJson(text);
    if (!value || !value->asDict())
        return fail(DecodeError::NotAnObject);
    const plat::Value* type = value->find("type");
    if (!type || !type->asInt())
        return fail(DecodeError::NoIntegerType);
    Report report;
    report.type = *type->asInt();
    if (const plat::Value* a = value->find("argv"); a && a->asArray()) {
        for (const auto& item : *a->asArray()) {
            if (const auto* s = item.asString())
                report.argv.push_back(*s);
        }
    }
    if (const plat::Value* e = value->find("envp"); e && e->asDict()) {
        for (const auto& [name, item] : *e->asDict()) {
            if (const auto* s = item.asString())
                report.envp.emplace(name, *s);
        }
    }
    // intValue() has no integer for a number out of range, so 1e300 becomes 1; a string or null
    // leaves result absent.
    if (const plat::Value* r = value->find("result"); r && r->isNumber())
        report.result = r->intValue().value_or(1);
    return report;
}

}  // namespace velt::pluginreport
