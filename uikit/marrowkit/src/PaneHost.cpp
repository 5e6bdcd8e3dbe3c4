/*
 * Hosts preference panes in a main window: a fixed toolbar of checkable, mutually exclusive
 * actions, one per pane, selects a page of a stacked widget holding each pane's view. Toolbar
 * triggers and selectPane both go through showPane, while show, hide and window-state events go
 * through appear and disappear. appeared_ records whether the current pane has had viewWillAppear,
 * which keeps these paths from calling a pane twice in a row.
 */
#include "marrowkit/PaneHost.h"

#include <QAction>
#include <QActionGroup>
#include <QEvent>
#include <QHideEvent>
#include <QShowEvent>
#include <QStackedWidget>
#include <QToolBar>
#include <algorithm>

namespace marrowkit {

// The widgets are children of the window, so Qt destroys them with it; the toolbar cannot be
// moved, floated or hidden from its context menu.
PaneHostWindow::PaneHostWindow(QWidget* parent)
    : QMainWindow(parent),
      toolbar_(new QToolBar(this)),
      actions_(new QActionGroup(this)),
      stack_(new QStackedWidget(this)) {
    toolbar_->setObjectName(QStringLiteral("paneToolbar"));
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar_->setIconSize(QSize(32, 32));
    toolbar_->toggleViewAction()->setEnabled(false);
    addToolBar(Qt::TopToolBarArea, toolbar_);
    actions_->setExclusive(true);
    stack_->setObjectName(QStringLiteral("paneStack"));
    setCentralWidget(stack_);
    setUnifiedTitleAndToolBarOnMac(true);
}

PaneHostWindow::~PaneHostWindow() {
    if (appeared_) {
        disappear();
    }
    // The panes own their views: they go first, taking their views out of the stack.
    panes_.clear();
}

PreferencePane& PaneHostWindow::addPane(std::unique_ptr<PreferencePane> pane) {
    PreferencePane& added = *pane;
    const std::size_t index = panes_.size();
    panes_.push_back(std::move(pane));
    // The view is asked for at once, so each pane makes its view when it is added, not when it is
    // first selected.
    QWidget* view = added.view();
    // A view's size before it is laid out is its preferred size (its interface file's): the
    // window opens large enough for the largest pane.
    const QSize preferred = view->size();
    stack_->addWidget(view);
    // Resizing happens only while hidden and never shrinks: views of 400x300 and 500x200 with a
    // 60-pixel toolbar give a window of at least 500x360.
    if (!isVisible()) {
        resize(std::max(width(), preferred.width()),
               std::max(height(), preferred.height() + toolbar_->sizeHint().height()));
    }

    QAction* action = toolbar_->addAction(added.toolbarItemImage(), added.toolbarItemLabel());
    action->setObjectName(added.viewIdentifier());
    action->setCheckable(true);
    actions_->addAction(action);
    connect(action, &QAction::triggered, this, [this, index] { showPane(index); });

    if (index == 0) {
        action->setChecked(true);
        stack_->setCurrentIndex(0);
        setWindowTitle(added.toolbarItemLabel());
        if (isVisible() && !isMinimized()) {
            appear();
        }
    }
    return added;
}

bool PaneHostWindow::selectPane(const QString& identifier) {
    for (std::size_t i = 0; i < panes_.size(); ++i) {
        if (panes_[i]->viewIdentifier() == identifier) {
            showPane(i);
            return true;
        }
    }
    return false;
}

PreferencePane* PaneHostWindow::currentPane() const {
    return current_ < panes_.size() ? panes_[current_].get() : nullptr;
}

void PaneHostWindow::bringToFront() {
    if (isMinimized()) {
        showNormal();
    } else {
        QMainWindow::show();
    }
    raise();
    activateWindow();
}

void PaneHostWindow::showPane(std::size_t index) {
    if (index >= panes_.size()) {
        return;
    }
    // The action is checked even when the pane is already current, so selectPane keeps the toolbar
    // in step with the page.
    actions_->actions().at(static_cast<int>(index))->setChecked(true);
    if (index == current_) {
        return;
    }
    // Panes are told only while one has appeared; when the window is hidden or minimised, only the
    // index, title and page change, and showEvent or changeEvent tells the new pane later.
    PreferencePane* previous = appeared_ ? currentPane() : nullptr;
    if (previous != nullptr) {
        appeared_ = false;
        previous->viewWillDisappear();
    }
    current_ = index;
    PreferencePane& pane = *panes_[index];
    setWindowTitle(pane.toolbarItemLabel());
    if (previous != nullptr) {
        pane.viewWillAppear();
        appeared_ = true;
    }
    // The new pane hears viewWillAppear before its page is shown, and the old pane hears
    // viewDidDisappear only after its page is gone.
    stack_->setCurrentIndex(static_cast<int>(index));
    if (previous != nullptr) {
        previous->viewDidDisappear();
    }
}

void PaneHostWindow::appear() {
    PreferencePane* pane = currentPane();
    if (pane == nullptr || appeared_) {
        return;
    }
    pane->viewWillAppear();
    appeared_ = true;
}

void PaneHostWindow::disappear() {
    PreferencePane* pane = currentPane();
    if (pane == nullptr || !appeared_) {
        return;
    }
    appeared_ = false;
    pane->viewWillDisappear();
    pane->viewDidDisappear();
}

void PaneHostWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // A window shown minimised is not in sight; changeEvent tells the pane when it is restored.
    if (!isMinimized()) {
        appear();
    }
}

void PaneHostWindow::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    disappear();
}

void PaneHostWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Minimising and restoring are handled here; because appear and disappear return early when
    // already in that state, a restore that also brings a show event calls the pane once.
    if (event->type() == QEvent::WindowStateChange) {
        if (isMinimized()) {
            disappear();
        } else if (isVisible()) {
            appear();
        }
    }
}

}  // namespace marrowkit
