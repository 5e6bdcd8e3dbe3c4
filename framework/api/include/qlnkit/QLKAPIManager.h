#pragma once
// The framework's facade of the service's account and device API.
//
// Each operation builds its request, runs it on the API session, turns the answer into a result or
// an error with user-facing texts, stores what the system keeps (the device credentials, the
// account status) and calls its completion once: on the main queue, except that an operation
// needing credentials when there are none, and a certificate request that cannot be built, call
// it at once on the caller's thread. Every failure is logged (class "QLKAPIManager": a line, then
// the error). Operations are started on the main thread.
//
// An answer of the wrong shape (a sign-in without device id and token, a device description that
// is no object, a certificate that is not the key pair's) is an error, never a crash.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plat/error.h"
#include "plat/value.h"
#include "qlnkit/QLKAPIRequests.h"

namespace velt {

class DeviceCredentials;
class QLKAccountManager;
class QLKHTTPSession;

class QLKAPIManager {
  public:
    template <class T>
    using ResultBlock = std::function<void(std::shared_ptr<T> result, std::optional<plat::Error>)>;
    using ErrorBlock = std::function<void(std::optional<plat::Error>)>;

    // What the facade works with; the shared instance takes the process's own.
    struct Dependencies {
        DeviceCredentials* credentials = nullptr;
        QLKHTTPSession* session = nullptr;
        QLKAccountManager* accountManager = nullptr;
        // The install identifier sent as "stable_id".
        std::function<std::optional<std::string>()> stableID;
        // Receives the "content" of a synced-preferences fetch (the synced-preferences manager).
        std::function<void(const plat::Value::Dict&)> updateSyncedDefaults;
    };

    // Made once, thread-safely, with the shared credentials, API session and account manager;
    // fetched synced preferences go to the shared synced-preferences manager.
    static QLKAPIManager& sharedManager();
    explicit QLKAPIManager(Dependencies dependencies);

    // The product's display name, set by the application at launch; replaces "[product]" in the
    // framework's texts. Thread-safe.
    std::string brandName() const;
    void setBrandName(std::string brandName);
    void setUpdateSyncedDefaults(std::function<void(const plat::Value::Dict&)> handler);

    // nullopt when the credentials hold both values (after the keychain work they missed ran
    // again); the keychain's error when it cannot be reached; else the 401 error. Errors are
    // logged.
    std::optional<plat::Error> getErrorIfCredentialsNotFound() const;
    // The 401 error of an operation that needs credentials when there are none.
    static plat::Error missingCredentialsError();

    // Connects the API session to the service ahead of its first request (the resolver, TLS
    // and its certificate authorities warmed; no request sent): for a start-up that will ask the
    // service once the keychain has given the credentials. Any thread; returns at once.
    void preconnect() const;

    void loginWithEmail(const std::string& email, const std::string& password,
                        ResultBlock<QLKRegisterDeviceResponse> completion);
    void signupWithEmail(const std::string& email, const std::string& password,
                         const std::string& brand, ResultBlock<QLKAPIResponse> completion);
    void resetPasswordForEmail(const std::string& email, ResultBlock<QLKAPIResponse> completion);
    void fetchAccountStatusWithCompletionBlock(ResultBlock<QLKAccountStatusResponse> completion);
    void changeEmailTo(const std::string& email, const std::string& password,
                       ResultBlock<QLKAccountStatusResponse> completion);
    void changePasswordTo(const std::string& password, const std::string& oldPassword,
                          ResultBlock<QLKAccountStatusResponse> completion);
    void turnNewsletter(bool on, ResultBlock<QLKAccountStatusResponse> completion);
    // The completion gets the device description (a JSON object), parsed on a background queue.
    void fetchDeviceStatusWithCompletionBlock(ResultBlock<plat::Value::Dict> completion);
    void certificatesFromNetworkWithId(const std::optional<std::string>& networkID,
                                       const QLKRSAKeyPair* keyPair,
                                       ResultBlock<QLKDeviceCertificatesResponse> completion);
    void unregisterDeviceWithCompletionBlock(ErrorBlock completion = nullptr);
    void registerAPNToken(const std::string& token, ErrorBlock completion);
    // Both passed as received.
    void updateClientSyncedPrefsWithCompletionBlock(
        std::function<void(std::shared_ptr<QLKClientSyncResponse>, std::optional<plat::Error>)>
            completion);
    void supportTopicsWithCompletionBlock(
        std::function<void(std::optional<std::vector<QLKSupportTopic>>, std::optional<plat::Error>)>
            completion);
    void sendSupportRequestWithTopicCode(const std::optional<std::string>& topic,
                                         const std::optional<std::string>& notes,
                                         const std::optional<std::string>& diagnostics,
                                         ErrorBlock completion);

  private:
    template <class T, class Done>
    void send(std::optional<plat::http::Request> request, Done done);
    void report(const std::string& line, const plat::Error& error) const;

    Dependencies dependencies_;
    mutable std::mutex mutex_;
    std::string brandName_;
};

// Sends a push token ("push_token", lower-case hexadecimal of `token`) when credentials exist;
// otherwise writes a console line and sends nothing.
struct QLKRegisterDeviceHelper {
    static void attemptToRegisterDeviceToken(const std::vector<std::uint8_t>& token);
};

}  // namespace velt
