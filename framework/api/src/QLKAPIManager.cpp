/*
 * Runs the account, device, certificate, push-token, synced-preferences and support operations
 * against the service, each as one request on the API session whose answer ends in a single
 * result-block call. Most operations first call getErrorIfCredentialsNotFound(), then build a
 * typed request from the stored credentials and pass it to send<T>(), which always completes on
 * the main queue. Each operation's handler turns statuses and the service's per-field errors into
 * localized errors and logs failures through report(). On success it stores what the answer
 * carries: device ID and token, account status, or synced defaults. Collaborators come in through
 * Dependencies, so sharedManager() wires the process-wide ones and other instances can be built
 * with their own. Only the brand name is guarded by the mutex.
 */
#include "qlnkit/QLKAPIManager.h"

#include <cstdio>

#include "plat/localizer.h"
#include "plat/plain_json.h"
#include "plat/queues.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "qlnkit/QLKErrors.h"
#include "qlnkit/QLKHTTPSession.h"
#include "qlnkit/QLKLogger.h"
#include "qlnkit/QLKSyncedPrefsManager.h"
#include "qlnkit/QLKVeltURL.h"
#include "velt/SystemInformation.h"
#include "velt/hex.h"
#include "velt/null_safe.h"

namespace velt {

namespace {

// Class name passed to the logger with every error line from report().
constexpr const char* kClass = "QLKAPIManager";
// The platform's error of JSON that cannot be read.
constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
// Paired with the domain above, so an unreadable device description looks like the platform's own
// JSON read failure.
constexpr std::int64_t kPropertyListReadCorruptError = 3840;

// Looks the key up in the main localization table; used for texts that carry no brand placeholder
// and for message keys that arrive from the service.
std::string text(std::string_view key) {
    return plat::Localizer::main().localizedString(key);
}

// Both texts go through localizedBrandString before becoming the framework error, so the
// "[product]" wording in the messages below is handled there. The code is often the HTTP status,
// so callers can tell one refusal from another.
plat::Error error(std::int64_t code, std::string_view description, std::string_view suggestion) {
    return qlkErrorWithCode(code, localizedBrandString(description),
                            localizedBrandString(suggestion));
}

// The reason from the JSON parser, or the default set by the caller, goes under the
// underlying-error key, so the log keeps the detail while the description stays generic.
plat::Error parseError(const std::string& reason) {
    return plat::Error(kCocoaErrorDomain, kPropertyListReadCorruptError,
                       {{plat::kLocalizedDescriptionKey,
                         "The data couldn’t be read because it isn’t in the correct format."},
                        {plat::kUnderlyingErrorKey, reason}});
}

// The answer of the service could not be read as what the operation needs.
plat::Error wrongShapeError() {
    // Code -1 with only a description and no suggestion. Used when the transfer succeeded but
    // required members such as the account status or the device ID and token are missing.
    return qlkErrorWithCode(
        -1, {{plat::kLocalizedDescriptionKey, "The service's answer could not be read."}});
}

// The array under `key` of `errors`, and whether it is present at all.
bool hasMember(const std::optional<plat::Value::Dict>& errors, std::string_view key) {
    // False when the answer had no errors object. A key that is present but null counts as absent,
    // as nonNullObjectForKey decides it.
    return errors && nonNullObjectForKey(*errors, key).has_value();
}

// The first "message" text among the objects under `key`.
std::optional<std::string> firstMessage(const std::optional<plat::Value::Dict>& errors,
                                        std::string_view key) {
    // No errors object at all, so there is no message either.
    if (!errors) {
        return std::nullopt;
    }
    const auto list = nonNullObjectForKey(*errors, key);
    // A member that is not an array gives no message, even if it is a plain string.
    if (!list || !list->asArray()) {
        return std::nullopt;
    }
    for (const plat::Value& element : *list->asArray()) {
        // Elements without a string "message" are skipped. For example,
        // [{"code":"x"},{"message":"m"}] gives "m".
        if (const auto* message = element.find("message"); message && message->asString()) {
            return *message->asString();
        }
    }
    return std::nullopt;
}

}  // namespace

// Built once in a thread-safe way and never destroyed, so the `this` captured by the handlers
// below stays valid for the life of the process.
QLKAPIManager& QLKAPIManager::sharedManager() {
    static QLKAPIManager* const manager = new QLKAPIManager(Dependencies{
        &QLKDeviceCredentials::credentials(), &QLKHTTPSession::qlkSession(),
        &QLKAccountManager::sharedManager(), [] { return SystemInformation::uniqueID(); },
        [](const plat::Value::Dict& content) {
            // Synced-preferences answers go to the shared preferences manager.
            // setUpdateSyncedDefaults() can replace this step.
            QLKSyncedPrefsManager::sharedManager().updateDefaults(content);
        }});
    return *manager;
}

// Each operation uses the collaborators in dependencies_ rather than the singletons, so an
// instance built with other credentials or another session acts only on those.
QLKAPIManager::QLKAPIManager(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

std::string QLKAPIManager::brandName() const {
    // The brand name may be read and set from any thread, so both accessors take the mutex.
    std::lock_guard lock(mutex_);
    return brandName_;
}

void QLKAPIManager::setBrandName(std::string brandName) {
    std::lock_guard lock(mutex_);
    brandName_ = std::move(brandName);
}

void QLKAPIManager::setUpdateSyncedDefaults(std::function<void(const plat::Value::Dict&)> handler) {
    // Not guarded by the mutex. An empty function turns the defaults step off, because
    // updateClientSyncedPrefs checks it before calling it.
    dependencies_.updateSyncedDefaults = std::move(handler);
}

// Writes the context line at error level and then the error itself. Every failing path below calls
// this before completing.
void QLKAPIManager::report(const std::string& line, const plat::Error& error) const {
    QLKLogger::logOfType(QLKLogger::kError, kClass, line);
    QLKLogger::logError(error);
}

// Code 401 is the same code an expired sign-in would carry, so callers can treat missing local
// credentials and refused ones alike.
plat::Error QLKAPIManager::missingCredentialsError() {
    return error(401, "An Error Has Occurred",
                 "Your [product] email address or password appears to have changed. Please log "
                 "in again.");
}

// Returns nullopt when requests can go ahead. Otherwise it returns the keychain's own error, or
// the generic missing-credentials error.
std::optional<plat::Error> QLKAPIManager::getErrorIfCredentialsNotFound() const {
    if (dependencies_.credentials->hasCredentials()) {
        return std::nullopt;
    }
    // Credentials the keychain could not give are not a sign-out: its own error says so, and a
    // keychain that is back gives them now.
    if (auto unreachable = dependencies_.credentials->checkKeychain()) {
        report("Credentials not readable", *unreachable);
        return unreachable;
    }
    // Checked again after checkKeychain() because a keychain that is reachable again may now give
    // credentials that were unreadable at the first check.
    if (dependencies_.credentials->hasCredentials()) {
        return std::nullopt;
    }
    // Only reached when the keychain answered and still holds no credentials, which is the true
    // signed-out case.
    plat::Error missing = missingCredentialsError();
    report("Credentials not found", missing);
    return missing;
}

void QLKAPIManager::preconnect() const {
    // Opens a connection to the API origin ahead of time so the next request skips connection
    // set-up.
    dependencies_.session->session()->preconnect(QLKVeltURL::veltAPIBaseURLString());
}

// Runs the request on the API session; `done` gets the typed response object (made for every
// outcome), the status and the error on the main queue. A request that could not be built
// completes on the main queue with the bad-URL error.
template <class T, class Done>
void QLKAPIManager::send(std::optional<plat::http::Request> request, Done done) {
    // A request builder that failed, for example an address that is not a valid URL, still
    // completes. It does so asynchronously on the main queue, like a real answer, with a null
    // response, status 0 and the bad-URL error.
    if (!request) {
        plat::MainQueue::post([done = std::move(done)]() mutable {
            done(std::shared_ptr<T>(), 0,
                 std::optional(plat::http::urlError(plat::http::kURLErrorBadURL, "")));
        });
        return;
    }
    dependencies_.session->sendAsynchronousRequest(
        std::move(*request), QLKResponseClass::of<T>(),
        [done = std::move(done)](std::shared_ptr<QLKAPIResponse> response, std::int64_t status,
                                 std::optional<plat::Error> failure) mutable {
            // The session made the response object as QLKResponseClass::of<T>(), so the downcast
            // matches the actual type.
            done(std::static_pointer_cast<T>(std::move(response)), status, std::move(failure));
        });
}

void QLKAPIManager::loginWithEmail(const std::string& email, const std::string& password,
                                   ResultBlock<QLKRegisterDeviceResponse> completion) {
    // Sent with the login so the service can tie the new registration to this machine. It is
    // nullopt when no provider is set.
    auto stableID = dependencies_.stableID ? dependencies_.stableID() : std::nullopt;
    send<QLKRegisterDeviceResponse>(
        QLKRegisterDeviceRequest::requestWithUsername(email, password, stableID),
        [this, completion](std::shared_ptr<QLKRegisterDeviceResponse> response, std::int64_t status,
                           std::optional<plat::Error> failure) {
            // account is set only when an answer carried a status object, so each branch that
            // tests it also has a non-null response.
            const auto& account = response ? response->accountStatus() : std::nullopt;
            std::optional<plat::Error> result;
            // Checked before anything else, including the transport error, because a 400 from the
            // login means wrong credentials whatever else the answer holds.
            if (status == 400) {
                result = error(400, "Login failed",
                               "Check your username and password. If you've forgotten your "
                               "password, click Manage account and reset it.");
                report("loginWithEmail: Wrong username/password", *result);
            } else if (account && account->isDisabled) {
                // Only an answer that carries the account can say it is disabled or unverified.
                result = error(status, "Account disabled",
                               "Your account has been disabled. If you believe this to be an "
                               "error, please contact support.");
                report("loginWithEmail: Account disabled", *result);
            } else if (account && !account->isVerified) {
                // An unverified account still receives working credentials, so they are stored
                // even though the caller gets an error. For example, status 200 with isVerified
                // false saves the ID and token and completes with "Account not verified", code
                // 200.
                if (response->deviceID() && response->authToken()) {
                    dependencies_.credentials->setDeviceIDAuthToken(response->deviceID(),
                                                                    response->authToken());
                }
                result = error(status, "Account not verified",
                               "Your account has not been verified. Please check your email and "
                               "complete the account verification process.");
                report("loginWithEmail: Account not verified", *result);
            } else if (failure) {
                // Any other HTTP or transport error is passed on unchanged.
                result = failure;
                report("loginWithEmail: Error: " + failure->localizedDescription(), *result);
            } else if (!response->deviceID() || response->deviceID()->empty() ||
                       !response->authToken() || response->authToken()->empty()) {
                // A 2xx answer that lacks either value, or gives an empty one, cannot sign in. For
                // example, an empty authToken lands here rather than in the success branch.
                result = wrongShapeError();
                report("loginWithEmail: Error: " + result->localizedDescription(), *result);
            } else {
                // The only path that stores credentials and the account status and hands back the
                // response.
                dependencies_.credentials->setDeviceIDAuthToken(response->deviceID(),
                                                                response->authToken());
                if (account) {
                    dependencies_.accountManager->setStatus(account,
                                                            response->accountStatusContent());
                }
                completion(std::move(response), std::nullopt);
                return;
            }
            completion(nullptr, std::move(result));
        });
}

void QLKAPIManager::signupWithEmail(const std::string& email, const std::string& password,
                                    const std::string& brand,
                                    ResultBlock<QLKAPIResponse> completion) {
    send<QLKAPIResponse>(
        QLKAccountSignUpRequest::initWithEmail(email, password, brand),
        [this, completion](std::shared_ptr<QLKAPIResponse> response, std::int64_t status,
                           std::optional<plat::Error> failure) {
            // Any answer without an error counts as success, and the response is passed on as it
            // is.
            if (!failure) {
                completion(std::move(response), std::nullopt);
                return;
            }
            if (status == 400) {
                bool exists = false;
                // Status 400 means an HTTP answer arrived, and the session makes a response object
                // for every such answer, so response is not null here.
                if (const auto& errors = response->errors()) {
                    const auto list = nonNullObjectForKey(*errors, "email");
                    if (list && list->asArray() && !list->asArray()->empty()) {
                        const auto* code = list->asArray()->front().find("code");
                        // Only the first entry of the "email" array is checked.
                        // {"email":[{"code":"exists"}]} gives "Email In Use", while any other 400
                        // gives "Sign-Up Rejected".
                        exists = code && code->asString() && *code->asString() == "exists";
                    }
                }
                plat::Error refused =
                    exists ? error(400, "Email In Use",
                                   "If you've lost your password, go to the login screen to reset "
                                   "it.")
                           : error(400, "Sign-Up Rejected",
                                   "Our service rejected your request to create an account. Please "
                                   "try again later, or contact [product] support.");
                report("signupWithEmail: Could not sign up", refused);
                completion(nullptr, std::move(refused));
                return;
            }
            report("signupWithEmail: Error: " + failure->localizedDescription(), *failure);
            completion(nullptr, std::move(failure));
        });
}

void QLKAPIManager::resetPasswordForEmail(const std::string& email,
                                          ResultBlock<QLKAPIResponse> completion) {
    send<QLKAPIResponse>(
        QLKAccountResetPasswordRequest::initWithEmail(email),
        [this, completion](std::shared_ptr<QLKAPIResponse> response, std::int64_t,
                           std::optional<plat::Error> failure) {
            // The session's HTTP error carries the status as its code, and isHttpStatus matches
            // it. An unknown address gives 404, which is shown as its own message.
            if (failure && isHttpStatus(*failure, 404)) {
                plat::Error notFound =
                    error(404, "Email Not Found",
                          "Make sure you entered your [product] email address correctly.");
                report("resetPasswordForEmail: Invalid email", notFound);
                completion(nullptr, std::move(notFound));
            } else if (failure) {
                report("resetPasswordForEmail: Error: " + failure->localizedDescription(),
                       *failure);
                completion(nullptr, std::move(failure));
            } else {
                completion(std::move(response), std::nullopt);
            }
        });
}

void QLKAPIManager::fetchAccountStatusWithCompletionBlock(
    ResultBlock<QLKAccountStatusResponse> completion) {
    if (auto missing = getErrorIfCredentialsNotFound()) {
        completion(nullptr, std::move(missing));
        return;
    }
    send<QLKAccountStatusResponse>(
        QLKAccountStatusRequest::requestWithDevice(dependencies_.credentials->deviceID(),
                                                   dependencies_.credentials->authToken()),
        [this, completion](std::shared_ptr<QLKAccountStatusResponse> response, std::int64_t,
                           std::optional<plat::Error> failure) {
            // Success is only accepted when the answer carries an account status; otherwise it
            // becomes the wrong-shape error.
            if (!failure && !response->accountStatus()) {
                failure = wrongShapeError();
            }
            if (failure) {
                // An untrusted server certificate is replaced by the framework's error code 9, so
                // callers see the framework's error and not the raw transport one.
                if (failure->domain() == plat::http::kURLErrorDomain &&
                    failure->code() == plat::http::kURLErrorServerCertificateUntrusted) {
                    failure = qlkErrorWithCode(9);
                }
                report("fetchAccountStatus: Error: " + failure->localizedDescription(), *failure);
                completion(nullptr, std::move(failure));
                return;
            }
            // The status is passed to the account manager only together with its raw content,
            // since setStatus takes both.
            if (response->accountStatus() && response->accountStatusContent()) {
                dependencies_.accountManager->setStatus(response->accountStatus(),
                                                        response->accountStatusContent());
            }
            completion(std::move(response), std::nullopt);
        });
}

namespace {

// The end shared by the three account changes: a failure, or the new status handed over.
template <class Report>
void finishAccountChange(QLKAccountManager& manager,
                         std::shared_ptr<QLKAccountStatusResponse> response,
                         std::optional<plat::Error> failure, const std::string& line,
                         const Report& report,
                         const QLKAPIManager::ResultBlock<QLKAccountStatusResponse>& completion) {
    // The line ends in ": Error: ", and the failure's description is appended to it for the log.
    if (failure) {
        report(line + failure->localizedDescription(), *failure);
        completion(nullptr, std::move(failure));
        return;
    }
    if (response->accountStatus() && response->accountStatusContent()) {
        manager.setStatus(response->accountStatus(), response->accountStatusContent());
    }
    completion(std::move(response), std::nullopt);
}

}  // namespace

void QLKAPIManager::changeEmailTo(const std::string& email, const std::string& password,
                                  ResultBlock<QLKAccountStatusResponse> completion) {
    if (auto missing = getErrorIfCredentialsNotFound()) {
        completion(nullptr, std::move(missing));
        return;
    }
    send<QLKAccountStatusResponse>(
        QLKAccountUpdateRequest::emailChangeRequest(email, password, dependencies_.credentials),
        [this, completion](std::shared_ptr<QLKAccountStatusResponse> response, std::int64_t status,
                           std::optional<plat::Error> failure) {
            // Field errors are checked before the transport failure. A refusal naming a field
            // therefore gets a specific message instead of the generic HTTP "error" with the
            // response attached.
            const auto& errors = response ? response->errors() : std::nullopt;
            // A refusal of the new address wins over one of the password, so an answer that names
            // both reports the address.
            if (hasMember(errors, "email")) {
                plat::Error refused =
                    error(status, "Email Error", "That email address is invalid or not permitted.");
                report("changeEmailTo: Invalid email choice", refused);
                completion(nullptr, std::move(refused));
            } else if (hasMember(errors, "current_password")) {
                plat::Error refused =
                    error(status, "Password Error",
                          "Make sure you've entered your current password correctly.");
                report("changeEmailTo: Invalid password", refused);
                completion(nullptr, std::move(refused));
            } else {
                finishAccountChange(
                    *dependencies_.accountManager, std::move(response), std::move(failure),
                    "changeEmailTo: Error: ",
                    [this](const std::string& l, const plat::Error& e) { report(l, e); },
                    completion);
            }
        });
}

void QLKAPIManager::changePasswordTo(const std::string& password, const std::string& oldPassword,
                                     ResultBlock<QLKAccountStatusResponse> completion) {
    if (auto missing = getErrorIfCredentialsNotFound()) {
        completion(nullptr, std::move(missing));
        return;
    }
    send<QLKAccountStatusResponse>(
        QLKAccountUpdateRequest::passwordChangeRequest(password, oldPassword,
                                                       dependencies_.credentials),
        [this, completion](std::shared_ptr<QLKAccountStatusResponse> response, std::int64_t status,
                           std::optional<plat::Error> failure) {
            const auto& errors = response ? response->errors() : std::nullopt;
            // Here "password" names the new password, which the service refused, and
            // "current_password" names the old one, which did not match.
            if (hasMember(errors, "password")) {
                // The service's own words, looked up as a key; none when it sent none.
                const auto message = firstMessage(errors, "password");
                // The service's message serves as a localization key, which text() then looks up.
                // With no message the suggestion is empty and only the title appears.
                plat::Error refused = qlkErrorWithCode(
                    status, localizedBrandString("Password Error"), message ? text(*message) : "");
                report("changePasswordTo: Invalid password choice", refused);
                completion(nullptr, std::move(refused));
            } else if (hasMember(errors, "current_password")) {
                plat::Error refused =
                    error(status, "Password Error",
                          "Make sure you've entered your current password correctly.");
                report("changePasswordTo: Incorrect password", refused);
                completion(nullptr, std::move(refused));
            } else {
                finishAccountChange(
                    *dependencies_.accountManager, std::move(response), std::move(failure),
                    "changePasswordTo: Error: ",
                    [this](const std::string& l, const plat::Error& e) { report(l, e); },
                    completion);
            }
        });
}

// Has no field errors to map, so every outcome goes straight to the shared ending.
void QLKAPIManager::turnNewsletter(bool on, ResultBlock<QLKAccountStatusResponse> completion) {
    if (auto missing = getErrorIfCredentialsNotFound()) {
        completion(nullptr, std::move(missing));
        return;
    }
    send<QLKAccountStatusResponse>(
        QLKAccountUpdateRequest::newsletterChangeRequest(on, dependencies_.credentials),
        [this, completion](std::shared_ptr<QLKAccountStatusResponse> response, std::int64_t,
                           std::optional<plat::Error> failure) {
            finishAccountChange(
                *dependencies_.accountManager, std::move(response), std::move(failure),
                "turnNewsletter: Error: ",
                [this](const std::string& l, const plat::Error& e) { report(l, e); }, completion);
        });
}

void QLKAPIManager::fetchDeviceStatusWithCompletionBlock(
    ResultBlock<plat::Value::Dict> completion) {
    if (auto missing = getErrorIfCredentialsNotFound()) {
        completion(nullptr, std::move(missing));
        return;
    }
    // Asked for as a plain response so the raw bytes can be parsed here into a dictionary, instead
    // of into a typed object.
    send<QLKAPIResponse>(
        QLKDeviceStatusRequest::requestWithCredentials(dependencies_.credentials),
        [this, completion](std::shared_ptr<QLKAPIResponse> response, std::int64_t,
                           std::optional<plat::Error> failure) {
            if (failure) {
                report("fetchDeviceStatus: Error: " + failure->localizedDescription(), *failure);
                completion(nullptr, std::move(failure));
                return;
            }
            // A large description takes a while to parse: not on the main loop.
            plat::BackgroundQueue::post([this, response = std::move(response), completion] {
                // The default reason, used when the text parses as JSON but is not an object.
                // parsePlainJson may replace it with its own reason when parsing fails.
                std::string reason = "not a JSON object";
                const auto& data = response->data();
                auto json = plat::parsePlainJson(
                    std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                    &reason);
                std::shared_ptr<plat::Value::Dict> device;
                // Only an object at the top level is accepted, so an array or a single value leads
                // to the parse error.
                if (json && json->asDict()) {
                    device = std::make_shared<plat::Value::Dict>(std::move(*json->asDict()));
                }
                // Goes back to the main queue so this operation's completion runs on the same
                // queue as every other operation's.
                plat::MainQueue::post([this, device = std::move(device), reason, completion] {
                    if (!device) {
                        const plat::Error unreadable = parseError(reason);
                        report("Could not parse Device JSON", unreadable);
                        completion(nullptr, unreadable);
                        return;
                    }
                    completion(device, std::nullopt);
                });
            });
        });
}

void QLKAPIManager::certificatesFromNetworkWithId(
    const std::optional<std::string>& networkID, const QLKRSAKeyPair* keyPair,
    ResultBlock<QLKDeviceCertificatesResponse> completion) {
    if (auto missing = getErrorIfCredentialsNotFound()) {
        completion(nullptr, std::move(missing));
        return;
    }
    // The request carries the device credentials, the optional network and the key pair whose
    // public key the issued certificate must hold.
    auto request = QLKDeviceCertificatesRequest::requestWithCredentials(dependencies_.credentials,
                                                                        networkID, keyPair);
    // One error for every way this operation can fail after the credentials check: a request that
    // could not be built, or a certificate that does not match.
    const auto failed = [] {
        return qlkErrorWithCode(-1, text("Certificates request failed"),
                                text("Please try again later."));
    };
    // A request that could not be built fails right away with that error, instead of through
    // send's bad-URL path.
    if (!request) {
        completion(nullptr, failed());
        return;
    }
    // The public key is copied before sending, so the check in the handler does not depend on
    // keyPair still being alive.
    const Data publicKey = *keyPair->publicKeyData();
    send<QLKDeviceCertificatesResponse>(
        std::move(request), [this, completion, failed, publicKey, networkID](
                                std::shared_ptr<QLKDeviceCertificatesResponse> response,
                                std::int64_t, std::optional<plat::Error> failure) {
            if (failure) {
                report("certificatesFromNetworkWithId: Error: " + failure->localizedDescription(),
                       *failure);
                completion(nullptr, std::move(failure));
                return;
            }
            // The certificate must be for this network and carry this pair's public key: anything
            // else would be stored beside a key that cannot use it.
            const auto& entity = response->entity();
            const auto certificate =
                entity && entity->data()
                    ? plat::keychain::Certificate::createWithData(*entity->data())
                    : std::nullopt;
            // All four must hold: the data parses as a certificate, its public key equals the
            // pair's bytes, the answer's network ID equals the one asked for (nullopt only matches
            // nullopt), and the entity has a normalized serial.
            if (!certificate || certificate->publicKey().publicKeyData() != publicKey ||
                response->networkID() != networkID || !entity->normalizedSerial()) {
                const plat::Error refused = failed();
                report("certificatesFromNetworkWithId: the certificate does not fit the request",
                       refused);
                completion(nullptr, refused);
                return;
            }
            completion(std::move(response), std::nullopt);
        });
}

void QLKAPIManager::unregisterDeviceWithCompletionBlock(ErrorBlock completion) {
    if (auto missing = getErrorIfCredentialsNotFound()) {
        // The completion is optional here; without one, the result is only logged.
        if (completion) {
            completion(std::move(missing));
        }
        return;
    }
    send<QLKAPIResponse>(
        QLKUnregisterDeviceRequest::requestWithCredentials(dependencies_.credentials),
        [this, completion](std::shared_ptr<QLKAPIResponse>, std::int64_t,
                           std::optional<plat::Error> failure) {
            if (failure) {
                report("unregisterDevice: Error: " + failure->localizedDescription(), *failure);
            }
            if (completion) {
                completion(std::move(failure));
            }
        });
}

void QLKAPIManager::registerAPNToken(const std::string& token, ErrorBlock completion) {
    if (auto missing = getErrorIfCredentialsNotFound()) {
        if (completion) {
            completion(std::move(missing));
        }
        return;
    }
    auto request = QLKUpdateDeviceRequest::requestWithCredentials(dependencies_.credentials);
    // The push token is added to the update request before finalizeRequest() produces the request
    // that is sent.
    request.updateDevicePushToken(token);
    send<QLKAPIResponse>(
        request.finalizeRequest(), [this, completion](std::shared_ptr<QLKAPIResponse>, std::int64_t,
                                                      std::optional<plat::Error> failure) {
            if (failure) {
                report("registerAPNToken: Error: " + failure->localizedDescription(), *failure);
            }
            if (completion) {
                completion(std::move(failure));
            }
        });
}

void QLKAPIManager::updateClientSyncedPrefsWithCompletionBlock(
    std::function<void(std::shared_ptr<QLKClientSyncResponse>, std::optional<plat::Error>)>
        completion) {
    // Runs without the credentials check, so the request builder gets whatever the credentials
    // hold at the time.
    send<QLKClientSyncResponse>(
        QLKClientSyncRequest::request(dependencies_.credentials),
        [this, completion](std::shared_ptr<QLKClientSyncResponse> response, std::int64_t,
                           std::optional<plat::Error> failure) {
            // Content is applied whenever the answer has some, even if the answer also carries an
            // error. Completion then gets the response and the failure exactly as they came.
            if (response && response->content() && dependencies_.updateSyncedDefaults) {
                dependencies_.updateSyncedDefaults(*response->content());
            }
            if (completion) {
                completion(std::move(response), std::move(failure));
            }
        });
}

void QLKAPIManager::supportTopicsWithCompletionBlock(
    std::function<void(std::optional<std::vector<QLKSupportTopic>>, std::optional<plat::Error>)>
        completion) {
    if (auto missing = getErrorIfCredentialsNotFound()) {
        completion(std::nullopt, std::move(missing));
        return;
    }
    send<QLKSupportResponse>(
        QLKSupportRequest::requestSupportTopicsWithCredentials(dependencies_.credentials),
        [this, completion](std::shared_ptr<QLKSupportResponse> response, std::int64_t,
                           std::optional<plat::Error> failure) {
            if (failure) {
                report("supportTopics: Error: " + failure->localizedDescription(), *failure);
                completion(std::nullopt, std::move(failure));
                return;
            }
            // Passes on whatever list the response parsed, which may be nullopt.
            completion(response->topics(), std::nullopt);
        });
}

void QLKAPIManager::sendSupportRequestWithTopicCode(const std::optional<std::string>& topic,
                                                    const std::optional<std::string>& notes,
                                                    const std::optional<std::string>& diagnostics,
                                                    ErrorBlock completion) {
    // Unlike the other completion-only operations, this completion is called without a null check.
    if (auto missing = getErrorIfCredentialsNotFound()) {
        completion(std::move(missing));
        return;
    }
    send<QLKAPIResponse>(
        QLKSupportRequest::requestSupportWithCredentials(dependencies_.credentials, topic, notes,
                                                         diagnostics),
        [this, completion](std::shared_ptr<QLKAPIResponse>, std::int64_t,
                           std::optional<plat::Error> failure) {
            if (failure) {
                report("sendSupportRequestWithTopicCode: Error: " + failure->localizedDescription(),
                       *failure);
            }
            completion(std::move(failure));
        });
}

void QLKRegisterDeviceHelper::attemptToRegisterDeviceToken(const std::vector<std::uint8_t>& token) {
    QLKAPIManager& manager = QLKAPIManager::sharedManager();
    // Checks the shared credentials directly. Without them the token is dropped and only a console
    // line is printed, with no request.
    if (!QLKDeviceCredentials::credentials().hasCredentials()) {
        std::fprintf(stderr, "%s\n",
                     brandString("attemptToRegisterDeviceToken: an apple push notification device "
                                 "token was provided when no [product] account credentials were "
                                 "available. Fail silently.")
                         .c_str());
        return;
    }
    // The raw token bytes are sent as a hex string. The same string is captured so that a failure
    // message can name it.
    const std::string hex = hexString(token);
    manager.registerAPNToken(hex, [hex](std::optional<plat::Error> failure) {
        // Only failures are printed; a successful registration is silent.
        if (failure) {
            std::fprintf(stderr,
                         "didRegisterForRemoteNotificationsWithDeviceToken: finished registration "
                         "of apple push notification token %s with results: %s %s\n",
                         hex.c_str(), "(null)", failure->localizedDescription().c_str());
        }
    });
}

}  // namespace velt
