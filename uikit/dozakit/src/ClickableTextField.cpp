/*
 * A label that acts as a link: plain, non-selectable text under a pointing-hand cursor that emits
 * clicked on a left press, coloured by its link when one is set and otherwise by the "primaryText"
 * named colour for the current dark mode, which it follows through DarkMode::shared.
 */
#include "dozakit/ClickableTextField.h"

#include <QMouseEvent>

#include "dozakit/DarkMode.h"
#include "dozakit/NamedColors.h"

namespace dozakit {

ClickableTextField::ClickableTextField(QWidget* parent) : QLabel(parent) {
    // Whatever the text holds, it is never read as markup.
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setCursor(Qt::PointingHandCursor);
    connect(&DarkMode::shared(), &DarkMode::isDarkModeChanged, this,
            &ClickableTextField::modeDidChange);
    modeDidChange();
}

ClickableTextField::~ClickableTextField() = default;

void ClickableTextField::setLink(const Link& link) {
    link_ = link;
    setToolTip(link.url);
    applyColors();
}

void ClickableTextField::modeDidChange() {
    // White when the named colour is unknown.
    textColor_ =
        namedColor(u"primaryText", DarkMode::shared().isDarkMode()).value_or(QColor(Qt::white));
    applyColors();
}

void ClickableTextField::applyColors() {
    QPalette palette = this->palette();
    // Once a link is set its colour wins, even after later mode changes.
    palette.setColor(QPalette::WindowText, link_ ? link_->color : textColor_);
    setPalette(palette);
    if (link_) {
        setFont(link_->font);
    }
}

void ClickableTextField::mousePressEvent(QMouseEvent* event) {
    // Every press is accepted, so none reaches the parent, but only the left button emits clicked.
    event->accept();
    if (event->button() == Qt::LeftButton) {
        emit clicked();
    }
}

}  // namespace dozakit
