/*
 * Builds the Updates preferences pane: a selectable version-and-build label, a beta opt-in
 * checkbox and a Check Now button. viewWillAppear reads the update-scope user default to set the
 * checkbox. A click writes or removes that default and switches the updater's feed between beta
 * and standard. Both the defaults and the updater come from options_.
 */
#include "preferences/UpdatesPane.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>

#include "engine/AppDelegate.h"
#include "plat/user_defaults.h"
#include "preferences/CheckedDefaults.h"
#include "preferences/UpdateChecker.h"
#include "velt/Theme.h"

namespace velt::ui {

UpdatesPane::UpdatesPane(Options options, QWidget* parent)
    : PreferencesPane(parent), options_(std::move(options)) {
    setObjectName("UpdatesPrefsController");
    auto* form = new QFormLayout(this);
    form->setContentsMargins(40, 24, 40, 28);
    form->setVerticalSpacing(12);
    form->setHorizontalSpacing(16);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    versionLabel_ =
        new QLabel(QStringLiteral("%1 (%2)").arg(QString::fromStdString(options_.version),
                                                 QString::fromStdString(options_.build)),
                   this);
    versionLabel_->setObjectName("versionLabel");
    versionLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(QStringLiteral("Version:"), versionLabel_);
    includeBeta_ =
        new QCheckBox(QStringLiteral("Update to beta builds, which may be unstable"), this);
    includeBeta_->setObjectName("includeBetaButton");
    // An empty label places the checkbox in the field column, under the version text.
    form->addRow(QString(), includeBeta_);
    checkNow_ = new QPushButton(QStringLiteral("Check Now"), this);
    checkNow_->setObjectName("checkNowButton");
    form->addRow(QString(), checkNow_);
    // QCheckBox::clicked fires only on user clicks, not on setChecked, so viewWillAppear's refresh
    // never rewrites the default or the feed.
    connect(includeBeta_, &QCheckBox::clicked, this, &UpdatesPane::didSelectIncludeBetas);
    connect(checkNow_, &QPushButton::clicked, this,
            [this] { options_.updater->checkForUpdates(); });
}

UpdatesPane::~UpdatesPane() = default;

void UpdatesPane::viewWillAppear() {
    const plat::Value scope = checkedDefault(*options_.defaults, kDefaultUpdateScope,
                                             [](const plat::Value& v) { return v.isNumber(); });
    const auto* number = scope.asInt();
    const double* real = scope.asDouble();
    // Checked for any number other than 100, whether stored as int or double: 50 from
    // didSelectIncludeBetas checks it, and a missing key leaves both pointers null and unchecks
    // it.
    includeBeta_->setChecked((number != nullptr && *number != 100) ||
                             (real != nullptr && *real != 100));
}

void UpdatesPane::didSelectIncludeBetas(bool on) {
    if (on) {
        options_.defaults->setObject(50, kDefaultUpdateScope);
        options_.updater->setFeedURL(Theme::updateFeedBetaURL());
    } else {
        // Removing the key rather than storing a value makes viewWillAppear find no number, so the
        // box reads unchecked.
        options_.defaults->removeObjectForKey(kDefaultUpdateScope);
        options_.updater->setFeedURL(Theme::updateFeedURL());
    }
}

}  // namespace velt::ui
