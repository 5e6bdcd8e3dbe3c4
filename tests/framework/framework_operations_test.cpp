// The account and device operations against the service emulator over HTTPS, with the device's
// credentials, keys and certificates in a real gnome-keyring: the whole sign-in to certificate
// path, the decision tables of the operations against scripted answers, and what never reaches a
// log.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "emulator_world.h"
#include "fixture/main_loop.h"
#include "fixture/service_emulator.h"
#include "plat/base64.h"
#include "plat/run_loop.h"
#include "plat/task.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKAPIManager.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "qlnkit/QLKErrors.h"
#include "qlnkit/QLKHTTPSession.h"
#include "qlnkit/QLKLogger.h"
#include "testsupport/log_capture.h"
#include "testsupport/private_keyring.h"
#include "testsupport/temp_dir.h"

namespace velt {
namespace {

// Drives QLKAPIManager against a service emulator over HTTPS, with credentials, keys and
// certificates stored in a private keyring that every test wipes first. One EmulatorWorld is built
// for the whole suite, and SetUp builds fresh credentials, an account manager and an API manager
// for each test. Asynchronous operations complete through callbacks that run on the main loop;
// login and run pump that loop until the callback has fired. Tests cover the full path from
// sign-in to certificate and unregistering, tables of scripted service answers and their errors,
// operations refused without credentials, badly shaped answers, and a search of the logs for
// secrets.
const std::string kPassword = "correct horse";
const std::string kUser = "user@quillon.example";

// Set by SetUpTestSuite to a function-local static, so the emulator and its accounts are shared by
// every test and live until the process exits.
EmulatorWorld* world = nullptr;

class Operations : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static EmulatorWorld theWorld("quillon-ops");
        world = &theWorld;
    }

    void SetUp() override {
        plat::RunLoop::main();
        ASSERT_TRUE(testsupport::PrivateKeyring::shared().ready());
        // The keyring is emptied before each test, and the wipe must succeed, so no credentials or
        // keys carry over between tests.
        ASSERT_TRUE(testsupport::PrivateKeyring::shared().wipe());
        // Removes any failure scripted by an earlier test, so the emulator gives its normal
        // answers again.
        world->emulator->server().clearScripts();
        QLKAPIManager::sharedManager().setBrandName("Quillon");
        credentials = std::make_unique<DeviceCredentials>("Quillon ID", "Quillon Token");
        accounts = std::make_unique<QLKAccountManager>(plat::NotificationCenter::defaultCenter());
        // The stable-id callback always returns "stable-1"; the sign-in test checks for that value
        // in the request body.
        api = std::make_unique<QLKAPIManager>(QLKAPIManager::Dependencies{
            credentials.get(), &QLKHTTPSession::qlkSession(), accounts.get(),
            [] { return std::optional<std::string>("stable-1"); }, nullptr});
    }
    // Called at teardown, and also after each sign-in before credential state is checked.
    void TearDown() override { credentials->synchronize(); }

    struct Result {
        bool done = false;
        std::optional<plat::Error> error;
    };

    // Signs in and waits; the error, if any.
    std::optional<plat::Error> login(const std::string& email, const std::string& password) {
        Result r;
        // The completion's first argument is ignored; only the error is kept.
        api->loginWithEmail(email, password, [&](auto, std::optional<plat::Error> e) {
            r.done = true;
            r.error = std::move(e);
        });
        // runMainLoopUntil pumps the main loop until the callback has run. If it gives up, the
        // EXPECT records a failure and the error returned is nullopt.
        EXPECT_TRUE(fixture::runMainLoopUntil([&] { return r.done; }));
        credentials->synchronize();
        return r.error;
    }

    template <class Start>
    std::optional<plat::Error> run(Start start) {
        Result r;
        // start is given a callback that takes an optional error. Each operation's own completion
        // forwards its error into that callback.
        start([&](std::optional<plat::Error> e) {
            r.done = true;
            r.error = std::move(e);
        });
        EXPECT_TRUE(fixture::runMainLoopUntil([&] { return r.done; }));
        return r.error;
    }

    std::vector<plat::keychain::Item> items(const std::string& account) {
        plat::keychain::Attributes query;
        query.account = account;
        std::vector<plat::keychain::Item> found;
        // The query matches on the account attribute alone.
        QLKKeychainWrapper::keychain()->copyMatching(query, &found, 0);
        return found;
    }

    std::unique_ptr<DeviceCredentials> credentials;
    std::unique_ptr<QLKAccountManager> accounts;
    std::unique_ptr<QLKAPIManager> api;
};

TEST_F(Operations, SignInToCertificateAndUnregisterAgainstTheEmulator) {
    testsupport::ScopedLogCapture capture(true);
    // A captured log is used because the end of this test searches every record for secrets.
    ASSERT_EQ(login(kUser, kPassword), std::nullopt);
    ASSERT_TRUE(credentials->hasCredentials());
    const std::string token = *credentials->authToken();
    // One item holds both, in the shared group.
    const auto stored = items("Quillon Credentials");
    ASSERT_EQ(stored.size(), 1u);
    // One keychain item, in the expected access group, holds the credentials. Its data must
    // contain the auth token.
    EXPECT_EQ(stored[0].attributes.accessGroup, "ZR8KT3XW5P.com.stravik.quillon");
    EXPECT_NE(std::string(stored[0].data.begin(), stored[0].data.end()).find(token),
              std::string::npos);
    ASSERT_TRUE(accounts->hasStatus());
    EXPECT_EQ(accounts->status()->email, kUser);
    const auto signIn = world->emulator->server().requests().back();
    // The value from the stable-id callback, and the platform, reach the sign-in request body.
    EXPECT_NE(signIn.body.find("stable_id=stable-1"), std::string::npos);
    EXPECT_NE(signIn.body.find("platform=macos"), std::string::npos);

    // Account status.
    std::shared_ptr<QLKAccountStatusResponse> status;
    ASSERT_EQ(run([&](auto done) {
                  api->fetchAccountStatusWithCompletionBlock([&, done](auto r, auto e) {
                      status = r;
                      done(e);
                  });
              }),
              std::nullopt);
    ASSERT_TRUE(status && status->accountStatus());
    EXPECT_TRUE(status->accountStatus()->isVerified);
    // A successful status fetch also stores the account email in user defaults.
    EXPECT_EQ(plat::UserDefaults::standardUserDefaults().stringForKey(kVeltUserEmailKey), kUser);
    // The status request is sent without a Content-Type header.
    EXPECT_EQ(world->emulator->server().requests().back().headers.count("Content-Type"), 0u);

    // Device status.
    std::shared_ptr<plat::Value::Dict> device;
    ASSERT_EQ(run([&](auto done) {
                  api->fetchDeviceStatusWithCompletionBlock([&, done](auto r, auto e) {
                      device = r;
                      done(e);
                  });
              }),
              std::nullopt);
    ASSERT_TRUE(device);
    // asArray yields null unless "networks" is an array, so the ASSERT guards the size check.
    const auto* networks = device->at("networks").asArray();
    ASSERT_TRUE(networks);
    EXPECT_EQ(networks->size(), 3u);

    // A certificate for the first network, with its key pair kept in the keychain.
    QLKRSAKeyPair pair(*credentials->deviceID() + ".net-public");
    // The key pair is labelled with the device ID followed by the network name. It must hold keys
    // before it can be used in a certificate request.
    pair.generate();
    ASSERT_TRUE(pair.hasKey());
    std::shared_ptr<QLKDeviceCertificatesResponse> certificates;
    ASSERT_EQ(run([&](auto done) {
                  api->certificatesFromNetworkWithId("net-public", &pair,
                                                     [&, done](auto r, auto e) {
                                                         certificates = r;
                                                         done(e);
                                                     });
              }),
              std::nullopt);
    ASSERT_TRUE(certificates && certificates->entity());
    const QLKCertificateObject& entity = *certificates->entity();
    ASSERT_TRUE(entity.save());
    for (const auto* list :
         {&certificates->intermediates(), &certificates->anchors(), &certificates->extras()}) {
        ASSERT_FALSE(list->empty());
        // Every intermediate, anchor and extra chain entry must save, and must load back by its
        // normalized serial with the same bytes.
        for (const auto& chain : *list) {
            EXPECT_TRUE(chain.saveToSimpleKeychain());
            EXPECT_EQ(QLKKeychainWrapper::loadData(*chain.normalizedSerial(), false), chain.data());
        }
    }
    // A fresh object with the same label finds an identity, so the stored key pair and the saved
    // entity certificate are matched in the keychain.
    ASSERT_TRUE(QLKRSAKeyPair(*credentials->deviceID() + ".net-public").identityRef());
    const std::string pem = qlkUserAppSupportPath() + "/" + *entity.pemFileName();
    // openssl verify checks the saved PEM against the emulator's anchor and intermediates for this
    // network. Exit status 0 means the chain verifies.
    const auto verify = plat::Task::run(
        "/usr/bin/openssl", {"verify", "-CAfile", world->emulator->anchorFile("net-public"),
                             "-untrusted", world->emulator->intermediateFile("net-public"), pem});
    ASSERT_TRUE(verify);
    EXPECT_EQ(verify->status, 0) << verify->out << verify->err;
    ASSERT_TRUE(certificates->crls());
    EXPECT_EQ(certificates->crls()->size(), 2u);

    // Support.
    std::optional<std::vector<QLKSupportTopic>> topics;
    ASSERT_EQ(run([&](auto done) {
                  api->supportTopicsWithCompletionBlock([&, done](auto t, auto e) {
                      topics = t;
                      done(e);
                  });
              }),
              std::nullopt);
    ASSERT_TRUE(topics);
    EXPECT_EQ(topics->front(), QLKSupportTopic::topicWithCode("cant-connect", "I can't connect"));
    ASSERT_EQ(run([&](auto done) {
                  // With no second argument, the emulator records only the topic and the
                  // diagnostics text, as the report check below shows.
                  api->sendSupportRequestWithTopicCode("no-data", std::nullopt, "report text",
                                                       done);
              }),
              std::nullopt);
    const auto reports = world->emulator->supportReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (std::map<std::string, std::string>{{"topic", "no-data"},
                                                              {"diagnostics", "report text"}}));

    // Unregister: the service forgets the device, and its token stops working.
    const std::size_t devices = world->emulator->deviceCount();
    ASSERT_EQ(run([&](auto done) { api->unregisterDeviceWithCompletionBlock(done); }),
              std::nullopt);
    EXPECT_EQ(world->emulator->deviceCount(), devices - 1);
    // After unregistering, the old token is refused with HTTP 401.
    const auto again = run([&](auto done) {
        api->fetchAccountStatusWithCompletionBlock([done](auto, auto e) { done(e); });
    });
    ASSERT_TRUE(again);
    EXPECT_TRUE(isHttpStatus(*again, 401));

    // No secret reached a log: not the password, the token, the private key or its PEM file.
    const std::string privateKey = plat::base64Encode(*pair.privateKeyData());
    // The search covers both the shared log file and every captured system-log record.
    std::string logs = readFile(HVLogger::defaultLogsPath());
    for (const auto& record : capture.sink().records()) {
        logs += record.message + "\n";
    }
    // The private key is searched for by the first 40 characters of its base64 form.
    for (const std::string& secret : {kPassword, token, privateKey.substr(0, 40)}) {
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    }
}

TEST_F(Operations, AnUntrustedServerGivesCodeNineOnTheStatusFetch) {
    credentials->setDeviceIDAuthToken("dev", "token");
    // The CA file is swapped for one holding only the network's anchor, which the test expects not
    // to vouch for the server. The original value is restored before the assertions, so a failure
    // cannot leave the swapped file in place.
    const std::string ca = std::getenv("VELT_CA_FILE");
    ::setenv("VELT_CA_FILE", (world->home / "none.pem").c_str(), 1);
    std::ofstream(world->home / "none.pem") << readFile(world->emulator->anchorFile("net-public"));
    const auto error = run([&](auto done) {
        api->fetchAccountStatusWithCompletionBlock([done](auto, auto e) { done(e); });
    });
    ::setenv("VELT_CA_FILE", ca.c_str(), 1);
    ASSERT_TRUE(error);
    // The TLS failure is reported as error code 9, with a description naming the host.
    EXPECT_TRUE(isVeltErrorWithCode(*error, 9));
    EXPECT_EQ(error->localizedDescription(), "The certificate for www.quillon.example is invalid.");
}

struct SignIn {
    const char* name;
    std::string email;
    // When set, this replaces the emulator's answer to the device-registration POST.
    std::optional<fixture::ServiceServer::Failure> scripted;
    // Expected.
    std::optional<std::string> description;  // nullopt: success
    std::int64_t code;
    // Whether credentials and exactly one keychain item should remain after the sign-in.
    bool signedIn;
};

class SignInTable : public Operations, public ::testing::WithParamInterface<SignIn> {};

TEST_P(SignInTable, EachAnswerEndsTheSignInOnce) {
    const SignIn& row = GetParam();
    if (row.scripted) {
        world->emulator->server().script("POST", "/api/client/devices/", *row.scripted);
    }
    int calls = 0;
    std::optional<plat::Error> error;
    api->loginWithEmail(row.email, kPassword, [&](auto, auto e) {
        ++calls;
        error = e;
    });
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return calls > 0; }));
    // After the first callback, the loop runs once more for 20 ms so a duplicate completion would
    // have time to arrive before the count is checked.
    plat::RunLoop::main().runOnce(plat::kDefaultRunLoopMode, std::chrono::milliseconds(20));
    EXPECT_EQ(calls, 1);
    credentials->synchronize();
    // A sign-in that ends in an error can still leave the device signed in; the NotVerified row
    // expects exactly that.
    EXPECT_EQ(credentials->hasCredentials(), row.signedIn);
    EXPECT_EQ(items("Quillon Credentials").size(), row.signedIn ? 1u : 0u);
    if (!row.description) {
        EXPECT_FALSE(error);
        return;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), *row.description);
    EXPECT_EQ(error->code(), row.code);
}

using F = fixture::ServiceServer::Failure;
// Each email names a different emulator account. The Disabled and NotVerified rows still report
// code 200 alongside their error. The third F field is set only on the NotJSON row and the fourth
// only on the Offline row. Unknown errors carry code -1, including for well-formed JSON whose
// fields have the wrong types.
INSTANTIATE_TEST_SUITE_P(
    Answers, SignInTable,
    ::testing::Values(
        SignIn{"Verified", kUser, std::nullopt, std::nullopt, 0, true},
        SignIn{"WrongPassword", "nobody@quillon.example", std::nullopt, "Login failed", 400, false},
        SignIn{"Disabled", "gone@quillon.example", std::nullopt, "Account disabled", 200, false},
        SignIn{"NotVerified", "new@quillon.example", std::nullopt, "Account not verified", 200,
               true},
        // Without an account object the request's own error is reported.
        SignIn{"ServerError", kUser, F{503, "{}"},
               "The operation couldn’t be completed. (HTTP "
               "error 503.)",
               503, false},
        SignIn{"Offline", kUser, F{0, "", false, true}, "The network connection was lost.",
               plat::http::kURLErrorNetworkConnectionLost, false},
        SignIn{"NotJSON", kUser, F{0, "", true}, "Quillon encountered an unknown error.", -1,
               false},
        SignIn{"WrongShape", kUser, F{200, R"({"device_id": 5, "auth_token": ["x"]})"},
               "Quillon encountered an unknown error.", -1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Operations, SignUpAndResetMapTheServicesRefusals) {
    struct Row {
        std::string email;
        std::string password;
        std::optional<std::string> description;
    };
    // The rows cover an email already in use, an invalid address and a fresh account. Every
    // refusal must carry code 400, and the fresh address must succeed.
    for (const Row& row :
         {Row{kUser, "long enough", "Email In Use"}, Row{"x", "long enough", "Sign-Up Rejected"},
          Row{"fresh@quillon.example", "long enough", std::nullopt}}) {
        const auto error = run([&](auto done) {
            api->signupWithEmail(row.email, row.password, "Quillon",
                                 [done](auto, auto e) { done(e); });
        });
        EXPECT_EQ(error.has_value(), row.description.has_value()) << row.email;
        if (error && row.description) {
            EXPECT_EQ(error->localizedDescription(), *row.description);
            EXPECT_EQ(error->code(), 400);
        }
    }
    auto reset = [&](const std::string& email) {
        return run([&](auto done) {
            api->resetPasswordForEmail(email, [done](auto, auto e) { done(e); });
        });
    };
    EXPECT_EQ(reset(kUser), std::nullopt);
    const auto unknown = reset("nobody@quillon.example");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->localizedDescription(), "Email Not Found");
    EXPECT_EQ(unknown->localizedRecoverySuggestion(),
              "Make sure you entered your Quillon email address correctly.");
    // With the reset endpoint scripted to answer 500, the error must carry that HTTP status.
    world->emulator->server().script("POST", "/api/client/accounts/reset-password/", F{500, "{}"});
    const auto broken = reset(kUser);
    ASSERT_TRUE(broken);
    EXPECT_TRUE(isHttpStatus(*broken, 500));
}

TEST_F(Operations, AccountChangesReadTheServicesErrorsFirst) {
    ASSERT_EQ(login(kUser, kPassword), std::nullopt);
    struct Row {
        std::function<void(QLKAPIManager::ResultBlock<QLKAccountStatusResponse>)> start;
        std::optional<std::string> description;
        std::optional<std::string> suggestion;
    };
    // Each change with a bad address, a wrong current password or a short new password must come
    // back as a 400 with the service's own message and suggestion. The newsletter change succeeds.
    const std::vector<Row> rows = {
        {[&](auto done) { api->changeEmailTo("not-an-address", kPassword, done); }, "Email Error",
         "That email address is invalid or not permitted."},
        {[&](auto done) { api->changeEmailTo("other@quillon.example", "wrong", done); },
         "Password Error", "Make sure you've entered your current password correctly."},
        {[&](auto done) { api->changePasswordTo("short", kPassword, done); }, "Password Error",
         "This password is too short."},
        {[&](auto done) { api->changePasswordTo("a new long one", "wrong", done); },
         "Password Error", "Make sure you've entered your current password correctly."},
        {[&](auto done) { api->turnNewsletter(true, done); }, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        const auto error = run([&](auto done) { row.start([done](auto, auto e) { done(e); }); });
        ASSERT_EQ(error.has_value(), row.description.has_value());
        if (error) {
            EXPECT_EQ(error->localizedDescription(), *row.description);
            EXPECT_EQ(error->localizedRecoverySuggestion(), row.suggestion);
            EXPECT_EQ(error->code(), 400);
        }
    }
    // The successful newsletter change updates the account manager's stored status.
    EXPECT_TRUE(accounts->status()->isReceivingEmail);
}

// SetUp wiped the keyring and nobody signed in, so no operation has credentials to use.
TEST_F(Operations, WithoutCredentialsEveryOperationAnswers401AtOnceAndSendsNothing) {
    const std::size_t before = world->emulator->server().requestCount();
    std::vector<std::optional<plat::Error>> errors;
    const auto keep = [&](auto, auto e) { errors.push_back(e); };
    api->fetchAccountStatusWithCompletionBlock(keep);
    api->changeEmailTo("a@b", "p", keep);
    api->changePasswordTo("a", "b", keep);
    api->turnNewsletter(false, keep);
    api->fetchDeviceStatusWithCompletionBlock(keep);
    api->certificatesFromNetworkWithId("net-public", nullptr, keep);
    api->supportTopicsWithCompletionBlock(keep);
    api->unregisterDeviceWithCompletionBlock([&](auto e) { errors.push_back(e); });
    api->registerAPNToken("00", [&](auto e) { errors.push_back(e); });
    api->sendSupportRequestWithTopicCode("x", {}, {}, [&](auto e) { errors.push_back(e); });
    // The count is taken without pumping the loop, so ten errors means each completion ran before
    // its call returned.
    ASSERT_EQ(errors.size(), 10u);
    for (const auto& error : errors) {
        ASSERT_TRUE(error);
        EXPECT_TRUE(isVeltErrorWithCode(*error, 401));
        EXPECT_EQ(error->localizedDescription(), "An Error Has Occurred");
        EXPECT_EQ(error->localizedRecoverySuggestion(),
                  "Your Quillon email address or password appears to have changed. Please log in "
                  "again.");
    }
    // The request count is unchanged, so none of the ten calls reached the emulator.
    EXPECT_EQ(world->emulator->server().requestCount(), before);
}

TEST_F(Operations, AnswersOfTheWrongShapeAreErrorsAndStoreNothing) {
    ASSERT_EQ(login(kUser, kPassword), std::nullopt);
    // The three answers are a JSON array where an object is expected, a body that is not JSON, and
    // an empty 200 body. Each must give an error in the Cocoa error domain.
    for (const F& failure : {F{200, "[1, 2]"}, F{0, "", true}, F{200, ""}}) {
        world->emulator->server().script("GET", "/api/client/device/", failure);
        const auto error = run([&](auto done) {
            api->fetchDeviceStatusWithCompletionBlock([done](auto, auto e) { done(e); });
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");
    }

    // A certificate that is not for the pair is refused, and nothing of it is stored.
    QLKRSAKeyPair pair(*credentials->deviceID() + ".net-office");
    pair.generate();
    QLKRSAKeyPair other(*credentials->deviceID() + ".other");
    other.generate();
    std::shared_ptr<QLKDeviceCertificatesResponse> forOther;
    // Requesting with the other pair yields a real entity certificate whose key does not match the
    // one in pair.
    ASSERT_EQ(run([&](auto done) {
                  api->certificatesFromNetworkWithId("net-office", &other,
                                                     [&, done](auto r, auto e) {
                                                         forOther = r;
                                                         done(e);
                                                     });
              }),
              std::nullopt);
    const auto body = plat::Value(plat::Value::Dict{
        {"network", "net-office"},
        {"entity", plat::Value::Dict{{"data", plat::base64Encode(*forOther->entity()->data())},
                                     {"serial", "0a"},
                                     {"expires_at", 1}}}});
    // The scripted answer hands that other pair's entity certificate back for a request made with
    // pair.
    world->emulator->server().script("POST", "/api/client/device/cert/",
                                     F{200, plat::toJson(body)});
    const auto refused = run([&](auto done) {
        api->certificatesFromNetworkWithId("net-office", &pair, [done](auto, auto e) { done(e); });
    });
    ASSERT_TRUE(refused);
    // The mismatch is refused with code -1, and pair gets no identity, so nothing of the
    // certificate was stored.
    EXPECT_TRUE(isVeltErrorWithCode(*refused, -1));
    EXPECT_FALSE(pair.identityRef());

    // A pair without keys cannot make a request: the error comes at once.
    QLKRSAKeyPair none("no.keys");
    std::optional<plat::Error> immediate;
    // The "no.keys" pair was never generated, and the callback has run before the call returns.
    api->certificatesFromNetworkWithId("net-office", &none, [&](auto, auto e) { immediate = e; });
    ASSERT_TRUE(immediate);
    EXPECT_EQ(immediate->localizedDescription(), "Quillon encountered an unknown error.");
    EXPECT_EQ(immediate->localizedRecoverySuggestion(), "Please try again later.");
}

}  // namespace
}  // namespace velt
