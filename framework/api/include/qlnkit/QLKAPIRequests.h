#pragma once
// The requests and responses of the service's account and device API.
//
// Requests: each constructor answers the whole request (method, address under "/api/", headers,
// form body) or nullopt when no valid address can be made. "Form" requests carry the form content
// type, "Basic" ones the device's authorization (QLKAPIRequest). Form fields are in no defined
// order.
//
// Responses read the service's answer with typed, null-safe getters: a member of the wrong type
// reads as missing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plat/http.h"
#include "plat/value.h"
#include "qlnkit/QLKAPIRequest.h"
#include "qlnkit/QLKAPIResponse.h"
#include "qlnkit/QLKAccountStatus.h"
#include "qlnkit/QLKCertificates.h"

namespace velt {

class DeviceCredentials;

// The fields of the device that the sign-in sends: client_version, lang, name, platform ("macos"),
// os_version ("major.minor.patch").
URLQuery deviceDescriptionForAPIQuery();
// The first of the user's preferred languages ("en-US" form), from the locale environment.
std::string preferredLanguage();
// The computer's display name: PRETTY_HOSTNAME of /etc/machine-info, else the host name.
std::string localizedHostName();

struct QLKRegisterDeviceRequest {
    // POST "client/devices/", form, no authorization: email, password, stable_id (when known),
    // the device description and push_token when given.
    static std::optional<plat::http::Request> requestWithUsername(
        const std::string& username, const std::string& password,
        const std::optional<std::string>& stableID,
        const std::optional<std::string>& pushToken = std::nullopt);
};

struct QLKAccountSignUpRequest {
    // POST "client/accounts/" with email, password, brand; no header set here.
    static std::optional<plat::http::Request> initWithEmail(const std::string& email,
                                                            const std::string& password,
                                                            const std::string& brand);
};

struct QLKAccountResetPasswordRequest {
    // POST "client/accounts/reset-password/", form: email.
    static std::optional<plat::http::Request> initWithEmail(const std::string& email);
};

struct QLKAccountStatusRequest {
    // GET "client/account/" with the Basic authorization only (no content type).
    static std::optional<plat::http::Request> requestWithDevice(
        const std::optional<std::string>& deviceID, const std::optional<std::string>& authToken);
};

struct QLKAccountUpdateRequest {
    // POST "client/account/", form, Basic.
    static std::optional<plat::http::Request> emailChangeRequest(
        const std::string& email, const std::string& password,
        const DeviceCredentials* credentials);
    static std::optional<plat::http::Request> passwordChangeRequest(
        const std::string& password, const std::string& currentPassword,
        const DeviceCredentials* credentials);
    static std::optional<plat::http::Request> newsletterChangeRequest(
        bool optIn, const DeviceCredentials* credentials);
};

struct QLKDeviceStatusRequest {
    // GET "client/device/", form, Basic.
    static std::optional<plat::http::Request> requestWithCredentials(
        const DeviceCredentials* credentials);
};

// POST "client/device/", form, Basic, with the fields set before finalizeRequest().
class QLKUpdateDeviceRequest {
  public:
    static QLKUpdateDeviceRequest requestWithCredentials(const DeviceCredentials* credentials);
    void updateDeviceID(const std::string& value) { fields_["stable_id"] = value; }
    void updateDeviceName(const std::string& value) { fields_["name"] = value; }
    void updateDevicePlatform(const std::string& value) { fields_["platform"] = value; }
    void updateDeviceOS(const std::string& value) { fields_["os_version"] = value; }
    void updateDeviceClient(const std::string& value) { fields_["client_version"] = value; }
    void updateDeviceLanguage(const std::string& value) { fields_["lang"] = value; }
    void updateDevicePushToken(const std::string& value) { fields_["push_token"] = value; }
    std::optional<plat::http::Request> finalizeRequest() const;

  private:
    const DeviceCredentials* credentials_ = nullptr;
    URLQuery fields_;
};

struct QLKUnregisterDeviceRequest {
    // DELETE "client/device/", form, Basic.
    static std::optional<plat::http::Request> requestWithCredentials(
        const DeviceCredentials* credentials);
};

struct QLKDeviceCertificatesRequest {
    // POST "client/device/cert/", form, Basic: network, csr (Base64 of the DER request of the
    // pair, one line). nullopt, after a warning, without a network id, a pair or a request.
    static std::optional<plat::http::Request> requestWithCredentials(
        const DeviceCredentials* credentials, const std::optional<std::string>& networkID,
        const QLKRSAKeyPair* keyPair);
};

struct QLKSupportRequest {
    // GET "client/support/topics/", form, Basic.
    static std::optional<plat::http::Request> requestSupportTopicsWithCredentials(
        const DeviceCredentials* credentials);
    // POST "client/support/reports/", form, Basic: topic, notes, diagnostics, each when given.
    static std::optional<plat::http::Request> requestSupportWithCredentials(
        const DeviceCredentials* credentials, const std::optional<std::string>& topic,
        const std::optional<std::string>& notes, const std::optional<std::string>& diagnostics);
};

struct QLKClientSyncRequest {
    // GET "client/account/prefs/", form, Basic with the shared credentials.
    static std::optional<plat::http::Request> request(const DeviceCredentials* credentials);
};

// ---- Responses ----

class QLKAccountStatusResponse : public QLKAPIResponse {
  public:
    const std::optional<QLKAccountStatus>& accountStatus() const { return accountStatus_; }
    const std::optional<QLKAccountStatusContent>& accountStatusContent() const {
        return accountStatusContent_;
    }

  protected:
    // The status from the object itself, its content from "content"; stores the e-mail address
    // in the user defaults ("VeltUserEmailKey") when there is one.
    void populateWithJSONObject(const plat::Value::Dict& object) override;
    std::optional<QLKAccountStatus> accountStatus_;
    std::optional<QLKAccountStatusContent> accountStatusContent_;
};

class QLKRegisterDeviceResponse : public QLKAccountStatusResponse {
  public:
    const std::optional<std::string>& deviceID() const { return deviceID_; }
    const std::optional<std::string>& authToken() const { return authToken_; }
    const std::optional<plat::Value::Dict>& preferences() const { return preferences_; }
    const std::optional<plat::Value::Dict>& device() const { return device_; }
    // Code 1, "Error communicating with [product] service" (the delegate form only).
    static plat::Error errorWithHTTPResponse(const std::optional<plat::http::Response>& response,
                                             const plat::http::Data& data);

  protected:
    // The account from the member "account"; writes no user default.
    void populateWithJSONObject(const plat::Value::Dict& object) override;

  private:
    std::optional<std::string> deviceID_;
    std::optional<std::string> authToken_;
    std::optional<plat::Value::Dict> preferences_;
    std::optional<plat::Value::Dict> device_;
};

class QLKDeviceCertificatesResponse : public QLKAPIResponse {
  public:
    const std::optional<std::string>& networkID() const { return networkID_; }
    const std::optional<QLKCertificateObject>& entity() const { return entity_; }
    const std::vector<QLKCertificateObject>& intermediates() const { return intermediates_; }
    const std::vector<QLKCertificateObject>& extras() const { return extras_; }
    const std::vector<QLKCertificateObject>& anchors() const { return anchors_; }
    const std::optional<plat::Value::Array>& crls() const { return crls_; }

  protected:
    void populateWithJSONObject(const plat::Value::Dict& object) override;

  private:
    std::optional<std::string> networkID_;
    std::optional<QLKCertificateObject> entity_;
    std::vector<QLKCertificateObject> intermediates_;
    std::vector<QLKCertificateObject> extras_;
    std::vector<QLKCertificateObject> anchors_;
    std::optional<plat::Value::Array> crls_;
};

struct QLKSupportTopic {
    std::string code;
    std::string topicDescription;
    // nullopt unless "code" and "description" are texts.
    static std::optional<QLKSupportTopic> topicFromDictionary(const plat::Value::Dict& dictionary);
    static std::vector<QLKSupportTopic> topicsFromArray(const plat::Value::Array& array);
    static QLKSupportTopic topicWithCode(std::string code, std::string description);
    bool operator==(const QLKSupportTopic&) const = default;
};

class QLKSupportResponse : public QLKAPIResponse {
  public:
    const std::vector<QLKSupportTopic>& topics() const { return topics_; }
    static plat::Error errorWithHTTPResponse(const std::optional<plat::http::Response>& response,
                                             const plat::http::Data& data);

  protected:
    void populateWithJSONObject(const plat::Value::Dict& object) override;

  private:
    std::vector<QLKSupportTopic> topics_;
};

class QLKClientSyncResponse : public QLKAPIResponse {
  public:
    const std::optional<plat::Value::Dict>& content() const { return content_; }

  protected:
    void populateWithJSONObject(const plat::Value::Dict& object) override { content_ = object; }

  private:
    std::optional<plat::Value::Dict> content_;
};

inline constexpr const char* kOSXVersionKey = "osx_version";
inline constexpr const char* kClientVersionKey = "velt_version";
inline constexpr const char* kIOSVersionKey = "ios_version";

struct QLKClientAppDetails {
    // {osx_version: "major.minor.patch", velt_version: the main bundle's version}, made once.
    static const URLQuery& clientAppDetailsDictionary();
};

// Adds status-request keys: bit 1 status=3, bit 2 preferences=1, bit 4 identity=1, bit 8
// content=1 with lang (the locale identifier, "_" as "-") and tz (the time zone's name).
void addVeltStatusRequestKeysForOptions(URLQuery& query, unsigned options,
                                        const std::string& localeIdentifier,
                                        const std::string& timeZoneName);

}  // namespace velt
