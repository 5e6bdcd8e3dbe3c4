// The popover's custom buttons from the keyboard: Tab reaches them in order, the focused one draws
// a ring in the highlight colour, Space and Return click.

#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <memory>

#include "ui/ActionButton.h"
#include "ui/HoverButton.h"
#include "uitest/widgets.h"

namespace {

using velt::ui::ActionButton;
using velt::ui::ActionButtonColors;
using velt::ui::ButtonTitle;
using velt::ui::HoverButton;

const QColor kHighlight(255, 140, 0);
const QColor kBackground(30, 90, 160);

void press(QWidget& widget, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent down(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(&widget, &down);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers);
    QApplication::sendEvent(&widget, &up);
}

struct Popover {
    QWidget window;
    HoverButton* region = new HoverButton(&window);
    ActionButton* connect = new ActionButton(&window);
    HoverButton* settings = new HoverButton(&window);
    int clicks[3] = {0, 0, 0};

    Popover() {
        QPalette palette = window.palette();
        palette.setColor(QPalette::Highlight, kHighlight);
        palette.setColor(QPalette::Window, kBackground);
        window.setPalette(palette);
        window.setAutoFillBackground(true);
        auto* layout = new QHBoxLayout(&window);
        int i = 0;
        for (HoverButton* b : {region, static_cast<HoverButton*>(connect), settings}) {
            b->normalTitle = ButtonTitle{QStringLiteral("Button"), std::nullopt, Qt::white};
            b->refresh();
            b->setMinimumSize(100, 32);
            layout->addWidget(b);
            QObject::connect(b, &HoverButton::clicked, [this, i] { ++clicks[i]; });
            ++i;
        }
        connect->setCornerRadius(5.5);
        connect->setColors(ActionButtonColors{std::nullopt, std::nullopt, std::nullopt,
                                              QColor(Qt::white), QColor(Qt::white),
                                              QColor(Qt::white)});
        window.show();
        QApplication::setActiveWindow(&window);
    }
};

// The contrast ratio of two colours, from their relative luminances (sRGB).
double contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour at the left edge's middle, where the ring lies (2 pixels wide, inside the edge).
QColor edge(QWidget& b) {
    return uitest::pixel(b, QPoint(1, b.height() / 2));
}

TEST(KeyboardFocusTest, TabWalksTheButtonsInOrderAndOnlyTheFocusedOneDrawsTheRing) {
    Popover p;
    p.settings->setFocus(Qt::TabFocusReason);
    std::vector<QWidget*> order;
    for (int i = 0; i < 4; ++i) {
        press(*QApplication::focusWidget(), Qt::Key_Tab);
        order.push_back(QApplication::focusWidget());
    }
    EXPECT_EQ(order, (std::vector<QWidget*>{p.region, p.connect, p.settings, p.region}));
    press(*QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), p.settings);

    for (HoverButton* b : {p.region, static_cast<HoverButton*>(p.connect), p.settings}) {
        b->setFocus(Qt::TabFocusReason);
        for (HoverButton* other : {p.region, static_cast<HoverButton*>(p.connect), p.settings}) {
            const QColor shown = edge(*other);
            if (other == b) {
                EXPECT_TRUE(uitest::near(shown, kHighlight, 40)) << shown.name().toStdString();
            } else {
                EXPECT_FALSE(uitest::near(shown, kHighlight, 40)) << shown.name().toStdString();
            }
        }
    }
    // A click does not give the focus, and focus the pointer or a window's activation gave shows no
    // ring: the ring is for the keyboard. A menu coming and going keeps it.
    p.window.setFocus();
    uitest::click(*p.region);
    EXPECT_FALSE(p.region->hasFocus());
    EXPECT_FALSE(uitest::near(edge(*p.region), kHighlight, 40));
    for (const Qt::FocusReason reason : {Qt::MouseFocusReason, Qt::ActiveWindowFocusReason}) {
        p.window.setFocus();
        p.region->setFocus(reason);
        ASSERT_TRUE(p.region->hasFocus());
        EXPECT_FALSE(uitest::near(edge(*p.region), kHighlight, 40)) << reason;
    }
    p.connect->setFocus(Qt::TabFocusReason);
    p.region->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(uitest::near(edge(*p.region), kHighlight, 40));
    p.connect->setFocus(Qt::PopupFocusReason);  // away to a menu and back
    p.region->setFocus(Qt::PopupFocusReason);
    EXPECT_TRUE(uitest::near(edge(*p.region), kHighlight, 40));
}

// The popover's "connecting" background is the highlight blue itself: the ring must still show,
// on that background and on a light and a dark one, at 1x and at 2x.
TEST(KeyboardFocusTest, TheRingStandsOutFromABackgroundOfItsOwnColour) {
    for (const QColor background :
         {QColor(0x30, 0x8c, 0xc6), QColor(Qt::white), QColor(0x20, 0x20, 0x20)}) {
        Popover p;
        QPalette palette = p.window.palette();
        palette.setColor(QPalette::Highlight, QColor(0x30, 0x8c, 0xc6));
        palette.setColor(QPalette::Window, background);
        p.window.setPalette(palette);
        // From another button: the window's activation gave the first one its focus already.
        p.settings->setFocus(Qt::TabFocusReason);
        p.region->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(p.region->hasFocus());
        for (const qreal ratio : {1.0, 2.0}) {
            QImage image(p.region->size() * ratio, QImage::Format_ARGB32);
            image.setDevicePixelRatio(ratio);
            image.fill(background);
            p.region->render(&image, {}, {}, QWidget::DrawChildren);
            // Across the left edge at mid-height: some pixel at 3:1 contrast with the background
            // or more (what a non-text mark needs to be seen).
            double best = 1;
            for (int x = 0; x < qRound(4 * ratio); ++x) {
                best =
                    std::max(best, contrast(image.pixelColor(x, image.height() / 2), background));
            }
            EXPECT_GE(best, 3.0) << background.name().toStdString() << " at " << ratio;
        }
    }
}

TEST(KeyboardFocusTest, SpaceAndReturnClickTheFocusedButtonOthersDoNot) {
    Popover p;
    struct Key {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int clicks;
    };
    const Key keys[] = {
        {Qt::Key_Space, Qt::NoModifier, 1},     {Qt::Key_Return, Qt::NoModifier, 1},
        {Qt::Key_Enter, Qt::KeypadModifier, 1}, {Qt::Key_Return, Qt::ControlModifier, 0},
        {Qt::Key_Escape, Qt::NoModifier, 0},    {Qt::Key_X, Qt::NoModifier, 0},
    };
    for (HoverButton* b : {p.region, static_cast<HoverButton*>(p.connect)}) {
        b->setFocus(Qt::TabFocusReason);
        const int index = b == p.region ? 0 : 1;
        for (const Key& k : keys) {
            const int before = p.clicks[index];
            press(*b, k.key, k.modifiers);
            EXPECT_EQ(p.clicks[index] - before, k.clicks) << k.key << " on " << index;
        }
    }
    EXPECT_EQ(p.clicks[2], 0);
    // A disabled button takes no key.
    p.settings->setFocus(Qt::TabFocusReason);
    p.settings->setEnabled(false);
    press(*p.settings, Qt::Key_Return);
    EXPECT_EQ(p.clicks[2], 0);
}

}  // namespace
