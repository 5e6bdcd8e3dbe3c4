/*
 * Implements AccountServices by forwarding each call to one of three places: the EngineCommands
 * built over the options' delegate handle status, sign-in, sign-out and diagnostics; the delegate
 * itself answers for credentials, defaults and location services; and the options' prompts run
 * alerts, open URLs and activate the application. The delegate and prompts are used through the
 * stored options for every call, so both must stay valid for as long as this object lives.
 */
#include "account/AccountServices.h"
#include "engine/AppDelegate.h"
#include "engine/ConnectionNotices.h"
#include "engine/EnginePrompts.h"
#include "plat/notification_center.h"
#include "plat/run_loop.h"
#include "velt/DeviceCredentials.h"

namespace velt {

// commands_ is built from the stored options_ rather than the parameter. With no loop in the
// options, the commands run on plat::RunLoop::main().
AccountEngineServices::AccountEngineServices(Options options)
    : options_(options),
      commands_(std::make_unique<EngineCommands>(
          *options_.delegate, options_.loop ? *options_.loop : plat::RunLoop::main())) {}

AccountEngineServices::~AccountEngineServices() = default;

// The delegate's credentials are asked on each call and nothing is cached here, so the answer
// follows every sign-in and sign-out.
bool AccountEngineServices::hasCredentials() const {
    return options_.delegate->credentials().hasCredentials();
}

void AccountEngineServices::fetchAccountStatus(AccountStatusDone done) {
    commands_->fetchAccountStatus(std::move(done));
}

void AccountEngineServices::signIn(const std::string& email, const std::string& password,
                                   Done done) {
    commands_->signIn(email, password, std::move(done));
}

void AccountEngineServices::signOut() {
    commands_->signOut();
}

// Only the delegate is told here. Storing the choice in the defaults is left to the caller.
void AccountEngineServices::setLocationServicesEnabled(bool enabled) {
    options_.delegate->setLocationServicesEnabled(enabled);
}

void AccountEngineServices::diagnostics(std::function<void(std::string)> done) {
    commands_->diagnostics(std::move(done));
}

std::size_t AccountEngineServices::runModalAlert(const AlertRequest& alert) {
    return options_.prompts->runModalAlert(alert);
}

void AccountEngineServices::openURL(const std::string& url) {
    options_.prompts->openURL(url);
}

void AccountEngineServices::activateApplication() {
    options_.prompts->activateApplication();
}

plat::UserDefaults& AccountEngineServices::defaults() {
    return options_.delegate->defaults();
}

plat::NotificationCenter& AccountEngineServices::center() {
    // The credentials announce their changes on the process's centre.
    return plat::NotificationCenter::defaultCenter();
}

}  // namespace velt
