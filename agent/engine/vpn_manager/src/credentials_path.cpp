/*
 * Answers OpenVPN's request for a username and password. With no stored credentials the answer
 * starts as cancelled. With stored credentials it is signed in, unless an earlier authentication
 * failed; then the account status is fetched first, and a disabled account means not authorized.
 * credentialsResult offers the sign-in dialog for a cancelled answer while the VPN isn't off, then
 * clears the failure flag. applyCredentialsResult then stops the VPN for every answer except
 * signed in.
 */
#include "engine/QLNVPNManager.h"

#include "qlnkit/QLKLogger.h"
#include "qlnkit/QLKVeltURL.h"

#include "controller_keys.h"

namespace velt {

using namespace controller;

// The credentials OpenVPN asks for: the stored ones, the account's state, or the sign-in dialog.

void QLNVPNManager::vpnManagerRequiresUsernamePassword(OpenVPNManager&) {
    trace("vpnManagerRequiresUsernamePassword:");
    // A cancelled answer here becomes the sign-in dialog in credentialsResult unless the VPN is
    // off.
    if (!deps_.account->hasCredentials()) {
        credentialsResult(CredentialsAnswer::kCancelled);
        return;
    }
    if (!authFailed_) {
        credentialsResult(CredentialsAnswer::kSignedIn);
        return;
    }
    // Ask the service whether the account is still usable; the answer arrives on the main queue.
    std::weak_ptr<QLNVPNManager> weak = weak_from_this();
    deps_.account->fetchAccountStatus(
        [weak](std::optional<QLKAccountStatus> status, std::optional<plat::Error> error) {
            // If the manager is gone, the answer is dropped.
            auto self = weak.lock();
            if (!self) {
                return;
            }
            // On a fetch error only a network notice is shown. No answer is given and authFailed_
            // stays set.
            if (error) {
                self->deps_.notices->notifyNetworkError(*error);
                return;
            }
            self->credentialsResult(status && status->isDisabled ? CredentialsAnswer::kNotAuthorized
                                                                 : CredentialsAnswer::kSignedIn);
        });
}

void QLNVPNManager::credentialsResult(CredentialsAnswer result) {
    // The dialog is shown only while the VPN isn't off. Only its not-authorized or signed-in
    // answers mark the device's credentials as confirmed.
    if (vpnStatus_ != kOff && result == CredentialsAnswer::kCancelled) {
        trace("askForCredentials");
        result = deps_.screen->runCredentialsDialog();
        if (result == CredentialsAnswer::kNotAuthorized || result == CredentialsAnswer::kSignedIn) {
            deviceCredentialsConfirmed_ = true;
        }
    }
    // Cleared before applying, so the next request uses the stored credentials without a status
    // check.
    authFailed_ = false;
    applyCredentialsResult(result);
}

void QLNVPNManager::applyCredentialsResult(CredentialsAnswer result) {
    switch (result) {
        case CredentialsAnswer::kNotAuthorized: {
            stopVPN(kReasonSignIn);
            // A status already held is used at once. Otherwise it is fetched, and a fetch that
            // fails shows nothing.
            if (auto held = deps_.account->heldAccountStatus()) {
                deps_.notices->notifyNotAuthorized(*held);
                return;
            }
            std::weak_ptr<QLNVPNManager> weak = weak_from_this();
            deps_.account->fetchAccountStatus(
                [weak](std::optional<QLKAccountStatus> status, std::optional<plat::Error>) {
                    auto self = weak.lock();
                    if (self && status) {
                        self->deps_.notices->notifyNotAuthorized(*status);
                    }
                });
            return;
        }
        case CredentialsAnswer::kCancelled:
            stopVPN(kReasonSignIn);
            return;
        case CredentialsAnswer::kSignUp: {
            stopVPN(kReasonSignIn);
            if (auto url = QLKVeltURL::veltSiteSignUpURL()) {
                deps_.screen->openURL(url->string());
            }
            return;
        }
        case CredentialsAnswer::kSignedIn:
            return;
    }
}

}  // namespace velt
