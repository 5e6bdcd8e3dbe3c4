/*
 * Builds the sheet's widgets once (a bold title, a wrapping subtitle, a thin bar and one
 * right-aligned button) and maps each status to its texts, indicator and button role. setStatus
 * stores a changed status and calls updateViews, which runs one of the three per-state updates and
 * resizes the dialog to fit. The email callback is asked again at each update, so the texts show
 * the account as it is at that moment. A click, Escape and the close button all emit
 * buttonPressed; hiding the sheet is left to whoever listens.
 */
#include "support/SupportProgressWindow.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "SupportTexts.h"
#include "velt/Theme.h"

namespace velt {

SupportProgressWindow::SupportProgressWindow(QWidget* parent,
                                             std::function<std::optional<std::string>()> email)
    : QDialog(parent), email_(std::move(email)) {
    setObjectName("SupportProgressWindow");
    // A sheet: modal to the support window alone.
    setWindowModality(Qt::WindowModal);
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 14);
    layout->setSpacing(8);
    titleField_ = new QLabel(this);
    titleField_->setObjectName("titleField");
    titleField_->setTextFormat(Qt::PlainText);
    QFont bold = titleField_->font();
    bold.setBold(true);
    titleField_->setFont(bold);
    subtitleField_ = new QLabel(this);
    subtitleField_->setObjectName("subtitleField");
    subtitleField_->setTextFormat(Qt::PlainText);
    subtitleField_->setWordWrap(true);
    // A fixed width; the height follows the texts of each state.
    setFixedWidth(420);
    progressIndicator_ = new QProgressBar(this);
    progressIndicator_->setObjectName("progressIndicator");
    progressIndicator_->setTextVisible(false);
    progressIndicator_->setMaximumHeight(8);
    button_ = new QPushButton(this);
    button_->setObjectName("button");
    // Auto-default off, so focus alone never makes the button the default; each state sets the
    // default itself.
    button_->setAutoDefault(false);
    layout->addWidget(titleField_);
    layout->addWidget(subtitleField_);
    layout->addWidget(progressIndicator_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(button_);
    layout->addLayout(buttons);
    connect(button_, &QPushButton::clicked, this, [this] { Q_EMIT buttonPressed(); });
    // Runs last because the updates dereference every widget; status_ starts at kWorking, so the
    // sheet opens showing the spinner and Cancel.
    updateViews();
}

void SupportProgressWindow::setStatus(std::int32_t status) {
    // An unchanged status returns early: no email lookup, no text reset and no resize.
    if (status == status_) {
        return;
    }
    status_ = status;
    updateViews();
}

void SupportProgressWindow::updateViews() {
    switch (status_) {
        case kWorking:
            updateForWorking();
            break;
        case kSent:
            updateForSuccess();
            break;
        case kFailed:
            updateForFailed();
            break;
        default:
            // An unknown status leaves every view and the size as they were, skipping adjustSize.
            return;
    }
    adjustSize();
}

void SupportProgressWindow::updateForWorking() {
    titleField_->setText(support::text("Sending report"));
    // With no address, the subtitle keeps whatever text it had (empty on the first showing).
    if (const auto email = email_ ? email_() : std::nullopt) {
        subtitleField_->setText(support::format("Logging in as %@", *email));
    }
    // A busy indicator: no range.
    progressIndicator_->setRange(0, 0);
    progressIndicator_->show();
    showCancelButton();
}

void SupportProgressWindow::updateForSuccess() {
    const auto email = email_ ? email_() : std::nullopt;
    titleField_->setText(email ? support::format("Report sent for %@", *email)
                               : support::text("Report sent"));
    subtitleField_->setText(
        support::text("While we're looking at this, you can also check out our support site at ") +
        QString::fromStdString(Theme::supportLink()) + ".");
    // A finite range stops the busy animation; the value (1 here, 0 on failure) is set though the
    // bar is hidden.
    progressIndicator_->setRange(0, 1);
    progressIndicator_->setValue(1);
    progressIndicator_->hide();
    showOKButton();
}

void SupportProgressWindow::updateForFailed() {
    titleField_->setText(support::text("There was an error sending the report"));
    subtitleField_->setText(support::text("You may need to disable [product] before sending. You "
                                          "can also check out our support site at ") +
                            QString::fromStdString(Theme::supportLink()) + ".");
    progressIndicator_->setRange(0, 1);
    progressIndicator_->setValue(0);
    progressIndicator_->hide();
    showOKButton();
}

void SupportProgressWindow::showOKButton() {
    button_->setText(support::text("OK"));
    // Return presses OK, and as default it also answers Return when the button lacks focus.
    button_->setShortcut(QKeySequence(Qt::Key_Return));
    button_->setDefault(true);
}

void SupportProgressWindow::showCancelButton() {
    button_->setText(support::text("Cancel"));
    button_->setShortcut(QKeySequence(Qt::Key_Escape));
    // Not the default while working, so Return never cancels a send; only Escape does.
    button_->setDefault(false);
}

void SupportProgressWindow::reject() {
    // Escape or the window's close button end the sheet as its one button does (Cancel while
    // working, OK after), never by hiding it behind the controller's back.
    Q_EMIT buttonPressed();
}

}  // namespace velt
