/*
 * Root view of the support window: it holds pointers to the main controls, which the controller
 * fills in, and gives assistive technology a fixed reading order for them. Constructing one
 * installs, once per process, an accessibility factory that gives this class a RootAccessible.
 * That interface's children come from accessibilityChildren: the listed order, skipping null or
 * hidden controls, with the diagnostics field only while the disclosure is checked.
 */
#include "support/SupportWindowRootView.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "ui/OrderedChildrenAccessible.h"

namespace velt {

SupportWindowRootView::SupportWindowRootView(QWidget* parent) : QWidget(parent) {
    setObjectName("SupportWindowRootView");
    installSupportWindowAccessibility();
}

void SupportWindowRootView::setSupportTextAndShowEmail(const QString& text, bool /*showEmail*/) {
    if (supportLink) {
        supportLink->setText(text);
    }
}

std::vector<QWidget*> SupportWindowRootView::accessibilityChildren() const {
    // While the hide animation runs, the field is still visible but the button is already
    // unchecked, so the field is left out from the start of the hide.
    const bool disclosed = disclosureButton && disclosureButton->isChecked();
    const std::vector<QWidget*> order = {
        title,
        subtitle,
        typeOfProblemPopup,
        descriptionLabel,
        descriptionField,
        disclosureButton,
        includeDiagnosticsCheckbox,
        refreshDiagnosticsButton,
        disclosed ? diagnosticsField.data() : nullptr,
        supportLink,
        cancelButton,
        okButton,
    };
    std::vector<QWidget*> result;
    for (QWidget* widget : order) {
        // Ignored by assistive technology: a missing or hidden control.
        if (widget != nullptr && !widget->isHidden()) {
            result.push_back(widget);
        }
    }
    return result;
}

namespace {

class RootAccessible final : public OrderedChildrenAccessible {
  public:
    explicit RootAccessible(SupportWindowRootView* view)
        : OrderedChildrenAccessible(view, QAccessible::Pane) {}

  protected:
    std::vector<QAccessibleInterface*> orderedChildren() const override {
        std::vector<QAccessibleInterface*> result;
        for (QWidget* view :
             static_cast<SupportWindowRootView*>(widget())->accessibilityChildren()) {
            if (auto* element = QAccessible::queryAccessibleInterface(view)) {
                result.push_back(element);
            }
        }
        return result;
    }
};

// Matched by the namespaced class name Qt passes in. Any other object gets nullptr, so Qt falls
// back to its other factories or its default interfaces.
QAccessibleInterface* supportAccessibleFactory(const QString& className, QObject* object) {
    if (object != nullptr && object->isWidgetType() &&
        className == QLatin1String("velt::SupportWindowRootView")) {
        return new RootAccessible(static_cast<SupportWindowRootView*>(object));
    }
    return nullptr;
}

}  // namespace

void installSupportWindowAccessibility() {
    // A function-local static initializer runs once, even across threads, so further root views do
    // not install the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(supportAccessibleFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace velt
