#pragma once
// SupportWindowRootView: the support window's content view. Assistive technology reads its
// controls in a fixed order (title, subtitle, problem-type pop-up, description label and field,
// disclosure button, include-diagnostics check box, refresh button, the diagnostics field while
// the disclosure button is on, support link, cancel and OK buttons), hidden ones left out.
//
// Threading: the main thread.

#include <QPointer>
#include <QWidget>
#include <vector>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace velt {

class SupportWindowRootView final : public QWidget {
    Q_OBJECT

  public:
    explicit SupportWindowRootView(QWidget* parent = nullptr);

    // The support link's title; the flag has no effect (the e-mail line has its own outlet).
    void setSupportTextAndShowEmail(const QString& text, bool showEmail);

    // The accessible children in order, leaving out what is hidden and the diagnostics field
    // while the disclosure button is off.
    std::vector<QWidget*> accessibilityChildren() const;

    QPointer<QLabel> title;
    QPointer<QLabel> subtitle;
    QPointer<QComboBox> typeOfProblemPopup;
    QPointer<QLabel> descriptionLabel;
    QPointer<QAbstractButton> disclosureButton;
    QPointer<QCheckBox> includeDiagnosticsCheckbox;
    QPointer<QPushButton> refreshDiagnosticsButton;
    QPointer<QLabel> supportLink;
    QPointer<QPushButton> cancelButton;
    QPointer<QPushButton> okButton;
    QPointer<QWidget> descriptionField;
    QPointer<QWidget> diagnosticsField;
};

// Installs the accessible form of the root view (once per process; the window does it).
void installSupportWindowAccessibility();

}  // namespace velt
