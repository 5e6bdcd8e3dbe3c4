#pragma once
// The framework's error texts and helpers.
//
// Errors of kVeltErrorDomain made by the framework carry the framework's text set: codes 9, 5 and
// -1 have fixed texts, looked up in the main bundle's table and branded with the API facade's
// brand name; every other code shows the texts of its user information. The domains, keys and
// the other constructors are the common library's (velt/VeltErrors.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plat/error.h"
#include "velt/VeltErrors.h"

namespace velt {

// The framework's text set of kVeltErrorDomain errors.
std::shared_ptr<const plat::Error::Texts> frameworkErrorTexts();

// Every "[product]" in `text` replaced with QLKAPIManager's brand name.
std::string brandString(std::string_view text);
// `key` looked up in the main bundle's table (a missing key gives the key), then branded.
std::string localizedBrandString(std::string_view key);

// veltErrorWithCode with the framework's texts.
plat::Error qlkErrorWithCode(std::int64_t code, plat::Value::Dict userInfo = {});
plat::Error qlkErrorWithCode(std::int64_t code, const std::string& description,
                             const std::string& suggestion);
plat::Error qlkInvalidExecutableErrorForPath(const std::optional<std::string>& path);

}  // namespace velt
