#include "account/AccountPanes.h"

#include <QIcon>

#include "AccountText.h"
#include "account/AccountStatusPrefsController.h"
#include "account/AdvancedPrefsController.h"

// The toolbar icons of a static library register only when asked; this file is linked whenever
// the items are made.
static int registerAccountResources() {
    Q_INIT_RESOURCE(account);
    return 0;
}
[[maybe_unused]] static const int accountResourcesRegistered = registerAccountResources();

namespace velt {

ui::PreferencesPaneItem accountPaneItem(AccountServices& services) {
    return {ui::kPreferencesAccount, account::text("Account"),
            QIcon(QStringLiteral(":/account/images/preferences-account.svg")),
            [&services] { return std::make_unique<AccountStatusPrefsController>(services); }};
}

ui::PreferencesPaneItem advancedPaneItem(AccountServices& services) {
    return {ui::kPreferencesAdvanced, account::text("Advanced"),
            QIcon(QStringLiteral(":/account/images/preferences-advanced.svg")),
            [&services] { return std::make_unique<AdvancedPrefsController>(services); }};
}

}  // namespace velt
