#pragma once
// The system's error domains, the application's error texts and the error constructors and tests.
//
// An error of kVeltErrorDomain made here carries a text set (plat::Error::Texts) that gives codes
// 9, 5 and -1 fixed texts, which win over any texts in the user information. The application's
// set is VeltError::shared(); another component (the client service framework) passes its own set
// to the constructors. HTTP status errors are plain errors without a text set.
//
// Everything here is pure and callable from any thread; texts are looked up when asked for.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "plat/error.h"
#include "plat/value.h"

namespace plat {
class Localizer;
}

namespace velt {

inline constexpr const char* kVeltErrorDomain = "kVeltErrorDomain";
inline constexpr const char* kVeltValidationErrorDomain = "kVeltValidationErrorDomain";
inline constexpr const char* kVeltAccountStatusKey = "kVeltAccountStatusKey";
// User-information key: path of the file whose code signature failed (code 5).
inline constexpr const char* kVeltExecutablePath = "kVeltExecutablePath";
inline constexpr const char* HTTPErrorDomain = "HTTP";
// User-information key under which an HTTP status error carries the response itself.
inline constexpr const char* HTTPErrorResponseKey = "HTTPErrorResponseKey";

// The product web site's host (the one of the terms-of-service page), and its root address
// "https://<host>/", as the error texts name them.
std::string productSiteHost();
std::string productSiteRoot();

// The application's texts of kVeltErrorDomain errors. Texts are keys of `localizer`'s table (a
// missing key shows itself); "[product]" is replaced with the brand name where it stands.
//   9   "The certificate for <site host> is invalid." /
//       "It's likely that your configured DNS server is sending a bad response. Try visiting
//        https://<site host>/ in a web browser."
//   5   "Failed to load necessary components" /
//       "[product] client may have been modified or corrupted. Please download a new copy from
//        https://<site host>/." (branded)
//   -1  "[product] encountered an unknown error." (branded) / the user information's suggestion
// Other codes and other domains have no fixed texts.
class VeltError final : public plat::Error::Texts {
  public:
    // `localizer` must outlive this object; the process-wide table by default.
    explicit VeltError(const plat::Localizer& localizer);
    VeltError();

    std::optional<std::string> description(const plat::Error& error) const override;
    std::optional<std::string> recoverySuggestion(const plat::Error& error) const override;

    // The application's text set over the main bundle's table.
    static std::shared_ptr<const plat::Error::Texts> shared();

  private:
    const plat::Localizer& localizer_;
};

// An error of kVeltErrorDomain with `code` and `userInfo`, carrying `texts`.
plat::Error veltErrorWithCode(
    std::int64_t code, plat::Value::Dict userInfo = {},
    std::shared_ptr<const plat::Error::Texts> texts = VeltError::shared());
// The same with the platform's description and recovery-suggestion keys set.
plat::Error veltErrorWithCode(
    std::int64_t code, const std::string& description, const std::string& suggestion,
    std::shared_ptr<const plat::Error::Texts> texts = VeltError::shared());
// Code 5; user information {kVeltExecutablePath: path} when a path is given.
plat::Error invalidExecutableErrorForPath(
    const std::optional<std::string>& path,
    std::shared_ptr<const plat::Error::Texts> texts = VeltError::shared());
// A plain error of HTTPErrorDomain whose code is the HTTP status.
plat::Error httpErrorWithCode(std::int64_t status, plat::Value::Dict userInfo = {});

// True when the domain is kVeltErrorDomain and the code is `code`.
bool isVeltErrorWithCode(const plat::Error& error, std::int64_t code);
// True when the domain is HTTPErrorDomain and the code is `status`.
bool isHttpStatus(const plat::Error& error, std::int64_t status);

}  // namespace velt
