/*
 * Builds the HTTP requests for the account, device, certificate, support and sync endpoints, and
 * parses the JSON answers to several of them. Most builders go through form, which returns nullopt
 * when the endpoint URL is missing. Otherwise it attaches credentials through QLKAPIRequest, sets
 * the method and adds an optional form body. Sign-up and account status build a bare request
 * instead. Device registration adds a description of this machine taken from the environment,
 * system files and bundle. The response classes fill their members from a parsed JSON dictionary,
 * leaving members empty or unchanged when keys are absent.
 */
#include "qlnkit/QLKAPIRequests.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "plat/bundle.h"
#include "plat/system_info.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKErrors.h"
#include "qlnkit/QLKLogger.h"
#include "qlnkit/QLKVeltURL.h"
#include "velt/DeviceCredentials.h"
#include "velt/base64.h"
#include "velt/basic_auth.h"
#include "velt/null_safe.h"
#include "velt/url_arguments.h"

namespace velt {

namespace {

using Request = std::optional<plat::http::Request>;

// A form request (method, address, credentials) with `fields` as its body.
Request form(const char* method, const std::optional<plat::http::Url>& url,
             const DeviceCredentials* credentials, const std::optional<URLQuery>& fields = {}) {
    // Callers pass a URL getter's result straight in, so a missing endpoint address becomes a
    // missing request here.
    if (!url) {
        return std::nullopt;
    }
    // A null credentials pointer gives a request without credentials. The QLKAPIRequest is
    // returned as the optional plain request type.
    QLKAPIRequest request(*url, credentials);
    request.method = method;
    // GET and DELETE callers pass no fields, so their requests get no body at all, not an empty
    // form.
    if (fields) {
        request.setBodyWithParameters(*fields);
    }
    return request;
}

std::string osVersion() {
    const plat::OSVersion v = plat::SystemInfo::operatingSystemVersion();
    // Always three numeric parts, for example 14.2.0 when the patch level is zero.
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

plat::Error communicationError() {
    return qlkErrorWithCode(1, localizedBrandString("Error communicating with [product] service"),
                            localizedBrandString("We were unable to contact the [product] service. "
                                                 "Please try again soon."));
}

}  // namespace

std::string preferredLanguage() {
    // The first variable that is set and non-empty decides. If it is C or POSIX the result is en,
    // and the later variables are not looked at.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') {
            continue;
        }
        std::string text(value);
        // Keeps the first colon-separated entry, then drops the codeset and the modifier. So
        // en_US.UTF-8 becomes en_US and then en-US after the replace below, de_DE@euro becomes
        // de-DE, and fr:en becomes fr.
        text = text.substr(0, text.find(':'));
        text = text.substr(0, text.find('.'));
        text = text.substr(0, text.find('@'));
        if (text.empty() || text == "C" || text == "POSIX") {
            return "en";
        }
        std::replace(text.begin(), text.end(), '_', '-');
        return text;
    }
    return "en";
}

std::string localizedHostName() {
    // If the file is missing or unreadable the loop sees no lines, and the kernel host name is
    // used.
    std::ifstream info("/etc/machine-info");
    for (std::string line; std::getline(info, line);) {
        // rfind at position 0 is a prefix test, and 16 is the length of PRETTY_HOSTNAME=. A quoted
        // value such as "Kitchen PC" loses its quotes. An empty value keeps the search going.
        if (line.rfind("PRETTY_HOSTNAME=", 0) == 0) {
            std::string name = line.substr(16);
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
                name = name.substr(1, name.size() - 2);
            }
            if (!name.empty()) {
                return name;
            }
        }
    }
    // The buffer is zero-filled and gethostname is given one byte less than its size, so the last
    // byte stays a terminator. If nothing is written the result is an empty string.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

// Each call reads everything afresh, so the values reflect the moment the request is built. This
// uses version, while clientAppDetailsDictionary uses shortVersion.
URLQuery deviceDescriptionForAPIQuery() {
    return URLQuery{{"client_version", plat::Bundle::main().version},
                    {"lang", preferredLanguage()},
                    {"name", localizedHostName()},
                    {"platform", "macos"},
                    {"os_version", osVersion()}};
}

Request QLKRegisterDeviceRequest::requestWithUsername(const std::string& username,
                                                      const std::string& password,
                                                      const std::optional<std::string>& stableID,
                                                      const std::optional<std::string>& pushToken) {
    // The device description is merged with the login fields. stable_id and push_token are added
    // only when given, and the credentials pointer is null because the body carries the username
    // and password.
    URLQuery fields = deviceDescriptionForAPIQuery();
    fields["email"] = username;
    fields["password"] = password;
    if (stableID) {
        fields["stable_id"] = *stableID;
    }
    if (pushToken) {
        fields["push_token"] = *pushToken;
    }
    return form("POST", QLKVeltURL::registerDeviceURL(), nullptr, fields);
}

Request QLKAccountSignUpRequest::initWithEmail(const std::string& email,
                                               const std::string& password,
                                               const std::string& brand) {
    const auto url = QLKVeltURL::createAccountURL();
    if (!url) {
        return std::nullopt;
    }
    // A bare request, not a QLKAPIRequest, so no client credentials are attached.
    plat::http::Request request;
    request.method = "POST";
    request.url = url->string();
    request.body =
        URLQueryData(URLQuery{{"email", email}, {"password", password}, {"brand", brand}});
    return request;
}

Request QLKAccountResetPasswordRequest::initWithEmail(const std::string& email) {
    return form("POST", QLKVeltURL::resetAccountPasswordURL(), nullptr, URLQuery{{"email", email}});
}

Request QLKAccountStatusRequest::requestWithDevice(const std::optional<std::string>& deviceID,
                                                   const std::optional<std::string>& authToken) {
    const auto url = QLKVeltURL::accountQueryURL();
    if (!url) {
        return std::nullopt;
    }
    // The method is left at the request's default. Authentication comes from addBasicAuth with the
    // separate optional ID and token, not from a DeviceCredentials object.
    plat::http::Request request;
    request.url = url->string();
    addBasicAuth(request.headers, deviceID, authToken);
    return request;
}

Request QLKAccountUpdateRequest::emailChangeRequest(const std::string& email,
                                                    const std::string& password,
                                                    const DeviceCredentials* credentials) {
    // The email change, password change and newsletter change all POST to the account URL. The
    // first two also send the current password.
    return form("POST", QLKVeltURL::accountQueryURL(), credentials,
                URLQuery{{"email", email}, {"current_password", password}});
}

Request QLKAccountUpdateRequest::passwordChangeRequest(const std::string& password,
                                                       const std::string& currentPassword,
                                                       const DeviceCredentials* credentials) {
    return form("POST", QLKVeltURL::accountQueryURL(), credentials,
                URLQuery{{"password", password}, {"current_password", currentPassword}});
}

Request QLKAccountUpdateRequest::newsletterChangeRequest(bool optIn,
                                                         const DeviceCredentials* credentials) {
    // The flag is sent as the literal text true or false.
    return form("POST", QLKVeltURL::accountQueryURL(), credentials,
                URLQuery{{"email_opt_in", optIn ? "true" : "false"}});
}

Request QLKDeviceStatusRequest::requestWithCredentials(const DeviceCredentials* credentials) {
    return form("GET", QLKVeltURL::deviceQueryURL(), credentials);
}

QLKUpdateDeviceRequest QLKUpdateDeviceRequest::requestWithCredentials(
    const DeviceCredentials* credentials) {
    // Only the pointer is kept, so the DeviceCredentials object must outlive this builder until
    // finalizeRequest runs.
    QLKUpdateDeviceRequest request;
    request.credentials_ = credentials;
    return request;
}

Request QLKUpdateDeviceRequest::finalizeRequest() const {
    // Uses fields_ as it stands at this call, so any field changes must come first.
    return form("POST", QLKVeltURL::deviceQueryURL(), credentials_, fields_);
}

Request QLKUnregisterDeviceRequest::requestWithCredentials(const DeviceCredentials* credentials) {
    return form("DELETE", QLKVeltURL::deviceQueryURL(), credentials);
}

Request QLKDeviceCertificatesRequest::requestWithCredentials(
    const DeviceCredentials* credentials, const std::optional<std::string>& networkID,
    const QLKRSAKeyPair* keyPair) {
    // Each failed precondition is logged as a warning and yields no request; the lambda's
    // std::nullopt converts to the Request return type.
    const auto warn = [](const char* text) {
        QLKLogger::logOfType(QLKLogger::kWarning, "QLKDeviceCertificatesRequest", text);
        return std::nullopt;
    };
    if (!networkID) {
        return warn("QLKDeviceCertificatesRequest: networkID was nil when trying to initialize.");
    }
    if (keyPair == nullptr) {
        return warn("QLKDeviceCertificatesRequest: keyPair was nil when trying to initialize.");
    }
    // The checks run in order: network ID, then key pair, then CSR. Only the first missing piece
    // is logged.
    const auto csr = QLKCertificateSigningRequest::csrWithKeyPair(keyPair);
    if (!csr) {
        return warn("QLKDeviceCertificatesRequest: csr was nil when trying to initialize.");
    }
    // The CSR bytes go base64-encoded in the form body, next to the network ID.
    return form("POST", QLKVeltURL::deviceCertificatesURL(), credentials,
                URLQuery{{"network", *networkID}, {"csr", base64Encoding(*csr)}});
}

Request QLKSupportRequest::requestSupportTopicsWithCredentials(
    const DeviceCredentials* credentials) {
    return form("GET", QLKVeltURL::supportTopicsURL(), credentials);
}

Request QLKSupportRequest::requestSupportWithCredentials(
    const DeviceCredentials* credentials, const std::optional<std::string>& topic,
    const std::optional<std::string>& notes, const std::optional<std::string>& diagnostics) {
    // An absent topic, notes or diagnostics value is left out of the form. With none given, the
    // POST still gets a body built from an empty field set.
    URLQuery fields;
    if (topic) {
        fields["topic"] = *topic;
    }
    if (notes) {
        fields["notes"] = *notes;
    }
    if (diagnostics) {
        fields["diagnostics"] = *diagnostics;
    }
    return form("POST", QLKVeltURL::supportReportURL(), credentials, fields);
}

Request QLKClientSyncRequest::request(const DeviceCredentials* credentials) {
    return form("GET", QLKVeltURL::syncedPreferencesURL(), credentials);
}

// ---- Responses ----

void QLKAccountStatusResponse::populateWithJSONObject(const plat::Value::Dict& object) {
    // The status is read from the whole object, and its content from the nested content
    // dictionary.
    accountStatus_ = QLKAccountStatus::initWithDictionary(object);
    accountStatusContent_ =
        QLKAccountStatusContent::initWithDictionary(copyOf(dictMember(object, "content")));
    // When the parsed status has an email, it is written under kVeltUserEmailKey each time such a
    // response is parsed.
    if (accountStatus_ && accountStatus_->email) {
        plat::UserDefaults::standardUserDefaults().setObject(*accountStatus_->email,
                                                             kVeltUserEmailKey);
    }
}

void QLKRegisterDeviceResponse::populateWithJSONObject(const plat::Value::Dict& object) {
    // Missing or wrongly typed keys leave the matching members empty; they do not fail the parse.
    deviceID_ = stringMember(object, "device_id");
    authToken_ = stringMember(object, "auth_token");
    preferences_ = copyOf(dictMember(object, "prefs"));
    device_ = copyOf(dictMember(object, "device"));
    const auto* account = dictMember(object, "account");
    accountStatus_ = QLKAccountStatus::initWithDictionary(copyOf(account));
    // Here content is looked up inside account, not at the top level. Without an account
    // dictionary it is nullopt.
    accountStatusContent_ =
        account
            ? QLKAccountStatusContent::initWithDictionary(copyOf(dictMember(*account, "content")))
            : std::nullopt;
}

plat::Error QLKRegisterDeviceResponse::errorWithHTTPResponse(
    const std::optional<plat::http::Response>&, const plat::http::Data&) {
    // The response and body are ignored. Every failure becomes the same communication error with
    // code 1.
    return communicationError();
}

void QLKDeviceCertificatesResponse::populateWithJSONObject(const plat::Value::Dict& object) {
    networkID_ = stringMember(object, "network");
    // entity_ is only assigned when the key is present, so an answer without it leaves the earlier
    // value in place.
    if (const auto* entity = dictMember(object, "entity")) {
        entity_ = QLKCertificateObject::objectFromDictionary(*entity);
    }
    // A missing array gives an empty list rather than an error.
    const auto list = [&](const char* key) {
        const auto* array = arrayMember(object, key);
        return array ? QLKCertificateObject::objectsFromArray(*array)
                     : std::vector<QLKCertificateObject>{};
    };
    intermediates_ = list("intermediates");
    extras_ = list("extras");
    anchors_ = list("anchors");
    // CRLs are kept as the raw JSON array, not parsed into certificate objects.
    crls_ = copyOf(arrayMember(object, "crls"));
}

std::optional<QLKSupportTopic> QLKSupportTopic::topicFromDictionary(
    const plat::Value::Dict& dictionary) {
    auto code = stringMember(dictionary, "code");
    auto description = stringMember(dictionary, "description");
    // Both strings are required; if either is missing the dictionary gives no topic.
    if (!code || !description) {
        return std::nullopt;
    }
    return topicWithCode(std::move(*code), std::move(*description));
}

std::vector<QLKSupportTopic> QLKSupportTopic::topicsFromArray(const plat::Value::Array& array) {
    std::vector<QLKSupportTopic> topics;
    // Elements that are not dictionaries, and incomplete topics, are skipped. The rest keep their
    // order.
    for (const plat::Value& element : array) {
        if (const auto* dictionary = element.asDict()) {
            if (auto topic = topicFromDictionary(*dictionary)) {
                topics.push_back(std::move(*topic));
            }
        }
    }
    return topics;
}

QLKSupportTopic QLKSupportTopic::topicWithCode(std::string code, std::string description) {
    return QLKSupportTopic{std::move(code), std::move(description)};
}

void QLKSupportResponse::populateWithJSONObject(const plat::Value::Dict& object) {
    // Without a topics array, topics_ keeps its current contents.
    if (const auto* topics = arrayMember(object, "topics")) {
        topics_ = QLKSupportTopic::topicsFromArray(*topics);
    }
}

plat::Error QLKSupportResponse::errorWithHTTPResponse(const std::optional<plat::http::Response>&,
                                                      const plat::http::Data&) {
    // Same fixed communication error as device registration, whatever the status or body.
    return communicationError();
}

const URLQuery& QLKClientAppDetails::clientAppDetailsDictionary() {
    // A function-local static, so it is built once on first call, even with concurrent callers.
    // The OS version is captured then and reused for the rest of the process.
    static const URLQuery details{{kOSXVersionKey, osVersion()},
                                  {kClientVersionKey, plat::Bundle::main().shortVersion}};
    return details;
}

void addVeltStatusRequestKeysForOptions(URLQuery& query, unsigned options,
                                        const std::string& localeIdentifier,
                                        const std::string& timeZoneName) {
    // options is a bit set: 1 adds status, 2 adds preferences, 4 adds identity, and 8 adds content
    // with language and time zone. For example, options 9 with locale en_US and time zone
    // Europe/Paris adds status=3, content=1, lang=en-US and tz=Europe/Paris.
    if ((options & 1u) != 0) {
        query["status"] = "3";
    }
    if ((options & 2u) != 0) {
        query["preferences"] = "1";
    }
    if ((options & 4u) != 0) {
        query["identity"] = "1";
    }
    if ((options & 8u) != 0) {
        std::string lang = localeIdentifier;
        // Underscores become hyphens, the same form preferredLanguage produces.
        std::replace(lang.begin(), lang.end(), '_', '-');
        query["content"] = "1";
        query["lang"] = lang;
        query["tz"] = timeZoneName;
    }
}

}  // namespace velt
