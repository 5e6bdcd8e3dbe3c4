#pragma once
// What the Account and Advanced panes and the sign-in dialog need of the application: the
// account's status and sign-in and sign-out through the engine's commands, location services and
// the diagnostics report through the application delegate, alerts and addresses through the
// screen, and the user defaults and notification centre the engine uses.
//
// AccountEngineServices is the application's implementation over the engine's seam; tests use it
// over a recording screen, so the service, the keychain and the engine's order are real.
//
// Threading: the main thread. Completions run later on the main loop, never inside the call.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/EngineCommands.h"
#include "plat/error.h"

namespace plat {
class NotificationCenter;
class RunLoop;
class UserDefaults;
}  // namespace plat

namespace velt {

class AppDelegate;
class EnginePrompts;
struct AlertRequest;

class AccountServices {
  public:
    using Done = EngineCommands::Done;
    using AccountStatusDone = EngineCommands::AccountStatusDone;
    virtual ~AccountServices() = default;

    // The device holds the service's credentials (someone is signed in).
    virtual bool hasCredentials() const = 0;
    // The account's status from the service.
    virtual void fetchAccountStatus(AccountStatusDone done) = 0;
    // Signs in; `done` gets nullopt once the credentials are stored.
    virtual void signIn(const std::string& email, const std::string& password, Done done) = 0;
    // The application's sign-out, in its order: the service forgets the device (not awaited),
    // the stored device and its revocation-list timer go, the e-mail address and the account
    // status are cleared, then the credentials (kVeltCredentialsChangedNotification follows).
    virtual void signOut() = 0;
    // Starts or drops location updates.
    virtual void setLocationServicesEnabled(bool enabled) = 0;
    // The support report's text.
    virtual void diagnostics(std::function<void(std::string report)> done) = 0;
    // Runs an alert until dismissed; the index of the button chosen.
    virtual std::size_t runModalAlert(const AlertRequest& alert) = 0;
    virtual void openURL(const std::string& url) = 0;
    virtual void activateApplication() = 0;
    virtual plat::UserDefaults& defaults() = 0;
    // Where kVeltCredentialsChangedNotification is posted.
    virtual plat::NotificationCenter& center() = 0;
};

class AccountEngineServices final : public AccountServices {
  public:
    struct Options {
        AppDelegate* delegate = nullptr;   // required
        EnginePrompts* prompts = nullptr;  // required
        // nullptr: the main loop.
        plat::RunLoop* loop = nullptr;
    };
    // The delegate, the prompts and the loop outlive the services.
    explicit AccountEngineServices(Options options);
    ~AccountEngineServices() override;

    bool hasCredentials() const override;
    void fetchAccountStatus(AccountStatusDone done) override;
    void signIn(const std::string& email, const std::string& password, Done done) override;
    void signOut() override;
    void setLocationServicesEnabled(bool enabled) override;
    void diagnostics(std::function<void(std::string report)> done) override;
    std::size_t runModalAlert(const AlertRequest& alert) override;
    void openURL(const std::string& url) override;
    void activateApplication() override;
    plat::UserDefaults& defaults() override;
    plat::NotificationCenter& center() override;

  private:
    Options options_;
    std::unique_ptr<EngineCommands> commands_;
};

}  // namespace velt
