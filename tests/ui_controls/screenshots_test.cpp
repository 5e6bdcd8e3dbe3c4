// Screenshots of every control in each of its states over the popover's colours, drawn with the
// application's artwork and colours, for people to look at.

#include <gtest/gtest.h>

#include <QPainter>
#include <functional>
#include <vector>

#include "ui/ActionButton.h"
#include "ui/ColoredCircleView.h"
#include "ui/HoverButton.h"
#include "ui/SolidColorView.h"
#include "ui/StatusItemView.h"
#include "ui/StatusWindowStyle.h"
#include "ui/assets.h"
#include "uitest/widgets.h"

namespace {

using velt::ui::ActionButton;
using velt::ui::ActionButtonColors;
using velt::ui::Assets;
using velt::ui::ButtonTitle;
using velt::ui::HoverButton;

// The enum's order matches kStateNames and the column index s, so static_cast<State>(s) picks the
// state drawn in column s.
enum class State { Normal, Hover, Pressed, Disabled };
const char* const kStateNames[] = {"normal", "hover", "pressed", "disabled"};

// Drives a button into a state with synthetic events: hover takes an enter, pressed an enter and
// then a press at the centre, disabled only setEnabled(false). Normal does nothing, so every cell
// needs a newly made button, which the caller provides.
void bringTo(QAbstractButton& b, State state) {
    if (state == State::Hover || state == State::Pressed) {
        uitest::enter(b);
    }
    if (state == State::Pressed) {
        uitest::press(b, b.rect().center());
    }
    if (state == State::Disabled) {
        b.setEnabled(false);
    }
}

// The popover's connect button over the blue family, and its hollow form.
std::unique_ptr<ActionButton> connectButton(bool hollow, bool dark) {
    auto b = std::make_unique<ActionButton>();
    b->resize(236, 40);
    b->setCornerRadius(5.5);
    auto& style = velt::ui::StatusWindowStyle::sharedStyle();
    const auto named = [dark](const char* name) {
        return Assets::color(QString::fromLatin1(name), dark);
    };
    // The hollow form fills the first three colour slots (one from the assets, two fixed greys)
    // that the filled form leaves empty, and both take their last three colours from the assets
    // for the chosen light or dark variant.
    if (hollow) {
        b->setColors(ActionButtonColors{
            named("actionbutton_normal_border_color"), QColor(148, 161, 167), QColor(163, 176, 181),
            named("actionbutton_hollow_fill_color"), named("actionbutton_hollow_highlight_color"),
            named("actionbutton_hollow_pressed_color")});
    } else {
        b->setColors(ActionButtonColors{
            std::nullopt, std::nullopt, std::nullopt, named("actionbutton_fill_color"),
            named("actionbutton_highlight_color"), named("actionbutton_pressed_color")});
    }
    // named() returns an optional that is dereferenced here without a check, so the primaryText
    // colour must exist for both variants.
    const QColor title = hollow ? *named("primaryText") : QColor(Qt::white);
    b->normalTitle =
        ButtonTitle{QStringLiteral("Secure my connection"), style.normalButtonFont(), title};
    // Hover shows the normal title unchanged; only the pressed title changes colour, and
    // setHighlightsByContents(true) lets that pressed content appear.
    b->hoverTitle = b->normalTitle;
    b->pressedTitle = ButtonTitle{QStringLiteral("Secure my connection"), style.normalButtonFont(),
                                  QColor(56, 122, 158)};
    b->setHighlightsByContents(true);
    b->setImagePosition(HoverButton::ImagePosition::NoImage);
    b->refresh();
    return b;
}

std::unique_ptr<HoverButton> imageButton(const char* name) {
    auto b = std::make_unique<HoverButton>();
    b->resize(32, 32);
    b->setIconSize(QSize(24, 24));
    b->setImagePosition(HoverButton::ImagePosition::ImageOnly);
    b->normalImage = Assets::image(QString::fromLatin1(name));
    // The hover image is looked up under the same asset name with "-hover" appended.
    b->hoverImage = Assets::image(QString::fromLatin1(name) + QStringLiteral("-hover"));
    b->hoverCursor = QCursor(Qt::PointingHandCursor);
    b->refresh();
    return b;
}

std::unique_ptr<HoverButton> accountButton(Qt::LayoutDirection direction) {
    auto b = std::make_unique<HoverButton>();
    b->resize(160, 24);
    b->setLayoutDirection(direction);
    b->setIconSize(QSize(12, 12));
    const QFont font = velt::ui::StatusWindowStyle::sharedStyle().smallButtonFont();
    // The variant carries the button's layout direction into each arrow image lookup below.
    const velt::ui::ImageVariant variant{false, false, direction};
    b->normalTitle = ButtonTitle{QStringLiteral("Manage account"), font, Qt::white};
    b->hoverTitle = ButtonTitle{QStringLiteral("Manage account"), font, QColor(255, 255, 255, 191)};
    // Pressing keeps the normal title; only the arrow image changes.
    b->pressedTitle = b->normalTitle;
    b->normalImage = Assets::image(u"status-window-account-arrow-normal", variant);
    b->hoverImage = Assets::image(u"status-window-account-arrow-hover", variant);
    b->pressedImage = Assets::image(u"status-window-account-arrow-pressed", variant);
    b->setHighlightsByContents(true);
    b->setImagePosition(HoverButton::ImagePosition::ImageTrailing);
    b->refresh();
    return b;
}

TEST(ControlScreenshotsTest, EveryControlInEachState) {
    // Each row names a control, the background it is shown over, and a factory, so every cell gets
    // a new button in its initial state.
    struct Row {
        QString label;
        QColor background;
        std::function<std::unique_ptr<QAbstractButton>()> make;
    };
    const QColor blue = *Assets::color(u"blue", false);
    const QColor panel = *Assets::color(u"status_window_background_color", false);
    const QColor darkPanel = *Assets::color(u"status_window_background_color", true);
    const std::vector<Row> rows = {
        {QStringLiteral("action"), panel, [] { return connectButton(false, false); }},
        {QStringLiteral("action, dark"), darkPanel, [] { return connectButton(false, true); }},
        {QStringLiteral("hollow"), panel, [] { return connectButton(true, false); }},
        {QStringLiteral("hollow, dark"), darkPanel, [] { return connectButton(true, true); }},
        {QStringLiteral("region"), blue,
         [] { return imageButton("status-window-transporter-button"); }},
        {QStringLiteral("settings"), blue, [] { return imageButton("status-window-gear-button"); }},
        {QStringLiteral("account"), blue, [] { return accountButton(Qt::LeftToRight); }},
        {QStringLiteral("account, rtl"), blue, [] { return accountButton(Qt::RightToLeft); }},
    };
    // A 110-pixel label column, then four 264-pixel state columns, rows 56 pixels tall below a
    // 24-pixel header; with the 8 rows the sheet is 110 + 4*264 = 1166 by 56*8 + 24 = 472 pixels.
    const int column = 264;
    const int height = 56;
    QImage sheet(110 + 4 * column, height * static_cast<int>(rows.size()) + 24,
                 QImage::Format_ARGB32);
    sheet.fill(QColor(250, 250, 250));
    QPainter painter(&sheet);
    for (int s = 0; s < 4; ++s) {
        painter.drawText(110 + s * column, 16, QString::fromLatin1(kStateNames[s]));
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // Row r starts at y = 24 + 56r, and its label is drawn at mid-height.
        const int y = 24 + static_cast<int>(r) * height;
        painter.setPen(Qt::black);
        painter.drawText(4, y + height / 2, rows[r].label);
        for (int s = 0; s < 4; ++s) {
            auto button = rows[r].make();
            bringTo(*button, static_cast<State>(s));
            // Each cell is a 254x50 background box (column - 10 by height - 6) with the button 8
            // pixels in from its left and centred vertically; a 40-pixel action button sits (50 -
            // 40) / 2 = 5 pixels below the box top.
            painter.fillRect(110 + s * column, y, column - 10, height - 6, rows[r].background);
            painter.drawImage(110 + s * column + 8, y + (height - 6 - button->height()) / 2,
                              uitest::grab(*button));
        }
    }
    // The fading background between two families, and the dot.
    painter.end();
    // The painter has been ended before saving so all drawing is in the sheet; the test only
    // checks that the saved file reads back as a non-null image.
    const QString path =
        uitest::saveScreenshot(sheet, QStringLiteral("controls"), QStringLiteral("buttons"));
    EXPECT_FALSE(QImage(path).isNull());
}

TEST(ControlScreenshotsTest, FadeAndDot) {
    velt::ui::SolidColorView view;
    view.resize(120, 60);
    view.setCornerRadius(6);
    // Setting red and then blue gives the view a change of colour to fade through; six frames are
    // grabbed with uitest::advance of 0.05 s between them.
    view.setAnimatedColor(*Assets::color(u"red", false));
    view.setAnimatedColor(*Assets::color(u"blue", false));
    QImage sheet(6 * 130, 104, QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    for (int step = 0; step < 6; ++step) {
        painter.drawImage(step * 130 + 5, 5, uitest::grab(view));
        // The label shows the time of each frame, step * 0.05, from "0 s" to "0.25 s".
        painter.drawText(step * 130 + 5, 72, QStringLiteral("%1 s").arg(step * 0.05));
        uitest::advance(plat::seconds(0.05));
    }
    velt::ui::ColoredCircleView dot;
    dot.resize(12, 12);
    dot.setColor(*Assets::color(u"green", false));
    painter.drawImage(5, 85, uitest::grab(dot));
    // The tray image view, plain and selected.
    for (const bool selected : {false, true}) {
        velt::ui::StatusItemView item;
        item.resize(24, 24);
        item.setImage(Assets::image(u"menubar-check"));
        item.setSelected(selected);
        // The plain item is drawn at x 30 and the selected one at x 60, both at y 76.
        painter.drawImage(selected ? 60 : 30, 76, uitest::grab(item));
    }
    painter.end();
    // After six advances of 0.05 s the fade must be over.
    EXPECT_FALSE(view.isFading());
    const QString path =
        uitest::saveScreenshot(sheet, QStringLiteral("controls"), QStringLiteral("fade-and-dot"));
    EXPECT_FALSE(QImage(path).isNull());
}

}  // namespace
