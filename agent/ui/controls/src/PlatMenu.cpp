/*
 * Copies a platform menu into a QMenu, recursing into submenus up to a fixed depth. Titles are
 * elided to titleWidth pixels, ampersands are doubled so Qt shows them rather than taking them as
 * mnemonics, and indentation adds four spaces per level. Each action, when triggered, calls the
 * source item's performAction.
 */
#include "ui/PlatMenu.h"

#include <QMenu>

#include "plat/menu.h"

namespace velt::ui {

namespace {

void fill(QMenu& target, const plat::Menu& source, int titleWidth, int depth) {
    for (const auto& item : source.items()) {
        if (item->isSeparatorItem()) {
            target.addSeparator();
            continue;
        }
        QString title = target.fontMetrics().elidedText(QString::fromStdString(item->title()),
                                                        Qt::ElideRight, titleWidth);
        title.replace(QLatin1Char('&'), QLatin1String("&&"));
        if (item->indentationLevel() > 0) {
            title.prepend(QString(item->indentationLevel() * 4, QLatin1Char(' ')));
        }
        // Past depth 16, an item with a submenu becomes a plain action.
        if (item->hasSubmenu() && depth < 16) {
            QMenu* sub = target.addMenu(title);
            fill(*sub, *item->submenu(), titleWidth, depth + 1);
            sub->setEnabled(item->isEnabled() || source.autoenablesItems());
            continue;
        }
        QAction* action = target.addAction(title);
        // With autoenabling, an item is enabled exactly when it has an action; otherwise it takes
        // its own flag.
        action->setEnabled(source.autoenablesItems() ? item->hasAction() : item->isEnabled());
        // Any state other than off, mixed included, is drawn as a checked item.
        if (item->state() != plat::ControlState::off) {
            action->setCheckable(true);
            action->setChecked(true);
        }
        // The action is the connection's context, so the connection ends when the action is
        // destroyed.
        QObject::connect(action, &QAction::triggered, action, [item] { item->performAction(); });
    }
}

}  // namespace

void fillQMenu(QMenu& target, const plat::Menu& source, int titleWidth) {
    fill(target, source, titleWidth, 0);
}

}  // namespace velt::ui
