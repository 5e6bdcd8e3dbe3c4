#pragma once
// The preferences window's toolbar items of the Account and Advanced panes. Each pane is made
// with the window and uses `services`, which must outlive the window.
//
// Threading: the main thread.

#include "preferences/PreferencesWindowController.h"

namespace velt {

class AccountServices;

ui::PreferencesPaneItem accountPaneItem(AccountServices& services);
ui::PreferencesPaneItem advancedPaneItem(AccountServices& services);

}  // namespace velt
