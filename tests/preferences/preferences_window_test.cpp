// The preferences window with panes of known sizes and the real panes: switching with its resize
// (the top edge kept at every step), titles, bringing it forward, Ctrl-W; the region browser of its
// Touch Bar over a region menu laid out as the transporter manager lays it out; the hot-key
// recorder with real key events; the General pane over a defaults file with damaged values.
// Widgets on the offscreen platform.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QMainWindow>
#include <QPalette>
#include <QToolBar>
#include <QVBoxLayout>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "plat/menu.h"
#include "plat/notification_center.h"
#include "plat/user_defaults.h"
#include "preferences/GeneralPane.h"
#include "preferences/HotKeyButton.h"
#include "preferences/HotKeyNames.h"
#include "preferences/PreferencesPanes.h"
#include "preferences/PreferencesWindowController.h"
#include "preferences/RegionTouchBar.h"
#include "preferences/SoundLibrary.h"
#include "statuswindow/StatusWindowController.h"
#include "testsupport/temp_dir.h"
#include "ui/DesktopEntryPoints.h"
#include "ui/KeyTable.h"
#include "ui/TouchBar.h"
#include "ui/TouchBarScrubber.h"
#include "uitest/widgets.h"
#include "velt/settings_table.h"

// The sound service's client (the General pane's preview) keeps its D-Bus connection until the
// process ends, past LeakSanitizer's look.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer reads this extern "C" hook by name and takes one suppression pattern per line.
    // This pattern excuses only leaks whose stack passes through libdbus-1, so leaks from anywhere
    // else are still reported.
    return "leak:libdbus-1.so\n";
}

namespace velt::ui {
namespace {

// A key pressed and released on `widget`, as the window system delivers it.
void keyClick(QWidget* widget, Qt::Key key, Qt::KeyboardModifiers modifiers) {
    // Only plain letter keys carry text, lowered as typing would give it. Qt::Key_A to Qt::Key_Z
    // equal the upper-case character codes, so Key_W gives "W" and then "w". With Ctrl held, or
    // for keys such as Tab or F5, the text stays empty, because such a press types no character.
    const QString text = key >= Qt::Key_A && key <= Qt::Key_Z && !(modifiers & Qt::ControlModifier)
                             ? QString(QChar(key)).toLower()
                             : QString();
    // The press and the release both go through sendEvent, which delivers them at once. The
    // widget's handlers have therefore run when keyClick returns, and callers check the result on
    // the next line without running the event loop.
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(widget, &release);
}

// A pane whose content has a fixed size, counting its appearances.
class SizedPane final : public PreferencesPane {
  public:
    // Title and size are fixed at construction. The controller reads preferredSize to work out the
    // content height it animates the frame to.
    SizedPane(QString title, QSize size) : title_(std::move(title)), size_(size) {}
    QString paneTitle() const override { return title_; }
    QSize preferredSize() const override { return size_; }
    // Each counter goes up once per call, so tests can check that the controller tells a pane of
    // every arrival and departure exactly once.
    void viewWillAppear() override { ++appeared; }
    void viewDidDisappear() override { ++disappeared; }
    int appeared = 0;
    int disappeared = 0;

  private:
    QString title_;
    QSize size_;
};

// The identifier doubles as the pane's title, and the real toolbar icon for that identifier is
// used. The factory captures identifier and size by value, so each call builds a new SizedPane
// with the same size.
PreferencesPaneItem sized(const std::string& identifier, QSize size) {
    return {identifier, QString::fromStdString(identifier), preferencesIcon(identifier),
            [identifier, size] {
                return std::make_unique<SizedPane>(QString::fromStdString(identifier), size);
            }};
}

// The four heights (300, 460, 200, 250) differ, so switching panes must both grow and shrink the
// window. Tests pass 0 when a switch should finish inside the call, with no animation to wait for.
std::unique_ptr<PreferencesWindowController> makeWindow(int durationMs) {
    PreferencesWindowController::Options options;
    options.panes = {sized(kPreferencesGeneral, {500, 300}),
                     sized(kPreferencesNetworks, {520, 460}), sized(kPreferencesRegion, {480, 200}),
                     sized(kPreferencesUpdates, {500, 250})};
    options.resizeDurationMs = durationMs;
    return std::make_unique<PreferencesWindowController>(std::move(options));
}

// The static_cast holds only for windows built by makeWindow, whose panes are all SizedPane.
SizedPane* sizedPane(PreferencesWindowController& window, const std::string& identifier) {
    return static_cast<SizedPane*>(window.pane(identifier));
}

// Records the window's geometry at every move and resize it goes through.
class GeometryRecorder final : public QObject {
  public:
    // The filter sits on the window itself, so it sees each Resize and Move event the frame
    // receives before the frame handles it. The recorder keeps a reference, so it must not outlive
    // the widget.
    explicit GeometryRecorder(QWidget& window) : window_(window) {
        window.installEventFilter(this);
    }
    std::vector<QRect> seen;

  protected:
    // Returning false passes every event on unchanged; the recorder only watches. It reads the
    // widget's whole geometry at each event, so every entry is a full rectangle whose top edge can
    // be compared.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Move) {
            seen.push_back(window_.geometry());
        }
        return false;
    }

  private:
    QWidget& window_;
};

// A 150 ms animation spreads the resize over several steps, which is what lets the recorder see
// intermediate geometries.
TEST(PreferencesWindowTest, SwitchingResizesOverTheAnimationKeepingTheTopEdgeAtEveryStep) {
    auto window = makeWindow(150);
    window->bringToFrontWithItem(std::string(kPreferencesGeneral));
    QMainWindow* frame = window->window();
    ASSERT_TRUE(frame->isVisible());
    EXPECT_EQ(frame->windowTitle(), "Quillon Preferences - General");
    // The frame height is the pane's preferred height plus the toolbar's size hint. For General
    // that is 300 + bar, the first height checked here.
    const int bar = frame->findChild<QToolBar*>("toolbar")->sizeHint().height();
    EXPECT_EQ(frame->geometry().height(), 300 + bar);
    const QRect start = frame->geometry();

    // Taller, then shorter: the window grows and shrinks at its bottom only.
    for (const auto& [identifier, height] : std::vector<std::pair<std::string, int>>{
             {kPreferencesNetworks, 460}, {kPreferencesRegion, 200}}) {
        SCOPED_TRACE(identifier);
        // A new recorder and connection are made for each switch, so the steps and the signal of
        // one switch never mix with the other's. The recorder is destroyed when the loop body
        // ends.
        GeometryRecorder recorder(*frame);
        QString shown;
        auto connection = QObject::connect(window.get(), &PreferencesWindowController::paneShown,
                                           [&](const QString& id) { shown = id; });
        // Networks (460) is taller than General (300), and Region (200) is shorter than Networks.
        // The two passes therefore cover one grow and one shrink.
        window->toolbarItemSelected(identifier);
        // The old pane has left; the new one comes only once the resize is done.
        EXPECT_EQ(window->currentPane(), nullptr);
        EXPECT_EQ(window->currentIdentifier(), identifier);
        // Runs the event loop until paneShown fires, which happens once the animation has
        // finished. If it never fires, processUntil returns false and the ASSERT ends the test
        // before a half-resized window is checked.
        ASSERT_TRUE(uitest::processUntil([&] { return !shown.isEmpty(); }));
        // Disconnecting here keeps the lambda from writing to this pass's `shown` after it goes
        // out of scope.
        QObject::disconnect(connection);
        EXPECT_EQ(shown.toStdString(), identifier);
        EXPECT_EQ(window->currentPane(), window->pane(identifier));
        EXPECT_EQ(frame->geometry().top(), start.top());
        EXPECT_EQ(frame->geometry().left(), start.left());
        EXPECT_EQ(frame->geometry().height(), height + bar);
        // More than two recorded geometries means the frame passed through in-between sizes rather
        // than jumping straight to the end.
        EXPECT_GT(recorder.seen.size(), 2u) << "the resize went in one step";
        // Every in-between step keeps the starting top edge, so all of the change in height
        // happens at the bottom.
        for (const QRect& step : recorder.seen) {
            EXPECT_EQ(step.top(), start.top());
        }
        EXPECT_EQ(
            frame->windowTitle(),
            QStringLiteral("Quillon Preferences - %1").arg(QString::fromStdString(identifier)));
    }
    // The panes were told in order: General left once, Networks came and went, Region came.
    EXPECT_EQ(sizedPane(*window, kPreferencesGeneral)->disappeared, 1);
    EXPECT_EQ(sizedPane(*window, kPreferencesNetworks)->appeared, 1);
    EXPECT_EQ(sizedPane(*window, kPreferencesNetworks)->disappeared, 1);
    EXPECT_EQ(sizedPane(*window, kPreferencesRegion)->appeared, 1);
    // Choosing the pane shown changes nothing.
    window->toolbarItemSelected(kPreferencesRegion);
    // Region was already current after the loop. Selecting it again must keep the same pane, and
    // its appeared count must stay at 1.
    EXPECT_EQ(window->currentPane(), window->pane(kPreferencesRegion));
    EXPECT_EQ(sizedPane(*window, kPreferencesRegion)->appeared, 1);
}

// Each icon is drawn at 32×32 and its non-transparent pixels are counted. More than 40 of the 1024
// must be drawn, so an icon that renders empty, or as a few stray pixels, fails.
TEST(PreferencesWindowTest, EveryPaneHasAToolbarIconThatDraws) {
    for (const char* identifier :
         {kPreferencesGeneral, kPreferencesNetworks, kPreferencesRegion, kPreferencesAccount,
          kPreferencesUpdates, kPreferencesAdvanced}) {
        const QImage image = preferencesIcon(identifier).pixmap(32, 32).toImage();
        ASSERT_FALSE(image.isNull()) << identifier;
        int drawn = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                drawn += qAlpha(image.pixel(x, y)) > 0;
            }
        }
        EXPECT_GT(drawn, 40) << identifier << " draws nothing";
    }
    // Diagnostics has no icon, matching the fact that it has no pane in makeWindow.
    EXPECT_TRUE(preferencesIcon(kPreferencesDiagnostics).isNull());
}

// On a dark palette the glyphs take its text colour, sharp at 2x; the light palette keeps their
// dark ink. The icon follows the palette in effect when it paints.
TEST(PreferencesWindowTest, ToolbarIconsFollowThePalettesTextColour) {
    // The application palette is saved and restored at the end, so later tests in the same process
    // do not paint under the dark palette set here.
    const QPalette before = QApplication::palette();
    // The mean lightness of the drawn pixels (fully opaque ones, the glyph's strokes).
    const auto inkLightness = [](const QIcon& icon, qreal ratio) {
        // Converting to ARGB32 makes pixel() return plain ARGB, whatever format the pixmap came
        // in. At ratio 2.0 the image must be 64 pixels wide, which is checked on the next line.
        const QImage image =
            icon.pixmap(QSize(32, 32), ratio).toImage().convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(image.width(), qRound(32 * ratio));
        double sum = 0;
        int count = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = QColor::fromRgba(image.pixel(x, y));
                // Only fully opaque pixels count, so anti-aliased edges do not pull the mean
                // toward mid-grey. If no pixel is opaque the lambda returns -1.0, which fails the
                // > 0.8 checks below.
                if (c.alpha() == 255) {
                    sum += c.lightnessF();
                    ++count;
                }
            }
        }
        return count > 0 ? sum / count : -1.0;
    };
    // The same QIcon object is painted under both palettes. Its colour must therefore be decided
    // when it paints, not when preferencesIcon created it.
    const QIcon icon = preferencesIcon(kPreferencesGeneral);
    QPalette light = before;
    light.setColor(QPalette::Window, Qt::white);
    light.setColor(QPalette::WindowText, Qt::black);
    QApplication::setPalette(light);
    // Under the white window, the strokes' mean lightness below 0.35 means dark ink.
    EXPECT_LT(inkLightness(icon, 1.0), 0.35);
    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(0x2d, 0x2d, 0x2d));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    QApplication::setPalette(dark);
    // Both ratios are checked on the dark palette, so the light strokes must also appear in the
    // 64×64 image drawn at 2x, not only in the 1x image.
    for (const qreal ratio : {1.0, 2.0}) {
        EXPECT_GT(inkLightness(icon, ratio), 0.8) << ratio;
        EXPECT_GT(inkLightness(preferencesIcon(kPreferencesUpdates), ratio), 0.8) << ratio;
    }
    QApplication::setPalette(before);
}

TEST(PreferencesWindowTest, BringingToFrontKeepsTheVisiblePaneAndStartsHiddenOnesOnGeneral) {
    // With a duration of 0, each switch finishes inside the call, so currentIdentifier can be
    // checked straight away.
    auto window = makeWindow(0);
    // Asked for an item that has no pane before anything was shown: the first pane, not a blank.
    window->bringToFrontWithItem(std::string(kPreferencesDiagnostics));
    // Diagnostics has no pane among the four, and nothing has been shown yet, so the controller
    // falls back to the first pane, General.
    EXPECT_EQ(window->currentIdentifier(), kPreferencesGeneral);
    window->bringToFrontWithItem(std::string(kPreferencesNetworks));
    EXPECT_EQ(window->currentIdentifier(), kPreferencesNetworks);
    // No pane of its own, unknown, or none given: the pane stays.
    for (const auto& item : std::vector<std::optional<std::string>>{
             std::string(kPreferencesDiagnostics), std::string("Nonsense"), std::nullopt}) {
        // None of these three items names an existing pane, so each one leaves Networks current.
        // The window must also still be visible afterwards.
        window->bringToFrontWithItem(item);
        EXPECT_EQ(window->currentIdentifier(), kPreferencesNetworks);
        EXPECT_TRUE(window->window()->isVisible());
    }
    window->bringToFront();
    EXPECT_EQ(window->currentIdentifier(), kPreferencesNetworks);
    // The toolbar action is found by its object name, which equals the pane identifier. It being
    // checked shows that the toolbar selection follows the current pane.
    const auto* check = window->window()->findChild<QAction*>(QString(kPreferencesNetworks));
    ASSERT_NE(check, nullptr);
    EXPECT_TRUE(check->isChecked());

    // Once the window is closed, the next bringToFront with no item starts over on General, and
    // the title follows. While the window was visible, Networks was kept instead.
    window->close();
    EXPECT_FALSE(window->window()->isVisible());
    window->bringToFront();
    EXPECT_EQ(window->currentIdentifier(), kPreferencesGeneral);
    EXPECT_EQ(window->window()->windowTitle(), "Quillon Preferences - General");
}

// makeWindow(0) removes the animation, so closing and reopening take effect within each call.
TEST(PreferencesWindowTest, CtrlWAloneClosesTheWindowAndThePaneIsTold) {
    auto window = makeWindow(0);
    window->bringToFrontWithItem(std::string(kPreferencesGeneral));
    QMainWindow* frame = window->window();
    auto* general = sizedPane(*window, kPreferencesGeneral);
    // Four near-misses of Ctrl+W: Ctrl with Shift, Ctrl with Alt, no modifier, and Alt alone.
    // keyClick gives the text "w" only in the last two, since Ctrl is absent there.
    for (const Qt::KeyboardModifiers other :
         {Qt::ControlModifier | Qt::ShiftModifier, Qt::ControlModifier | Qt::AltModifier,
          Qt::KeyboardModifiers(Qt::NoModifier), Qt::KeyboardModifiers(Qt::AltModifier)}) {
        keyClick(frame, Qt::Key_W, other);
        EXPECT_TRUE(frame->isVisible()) << other.toInt();
    }
    // The window never closed, so General was never told it disappeared.
    EXPECT_EQ(general->disappeared, 0);
    keyClick(frame, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(frame->isVisible());
    EXPECT_EQ(general->disappeared, 1);
    // Shown again on the same pane, it appears again; leaving it then is told once more only.
    window->bringToFrontWithItem(std::nullopt);
    // With no item, the window reopens on its last pane, General, which counts a second
    // appearance.
    EXPECT_EQ(general->appeared, 2);
    window->close();
    // Closing above told General it disappeared a second time. Reopening on Networks then leaves
    // General's appeared count at 2, because General is not shown.
    window->bringToFrontWithItem(std::string(kPreferencesNetworks));
    EXPECT_EQ(general->disappeared, 2);
    EXPECT_EQ(general->appeared, 2);
}

// The region menu as the transporter manager lays it out: a "Public" heading, the fastest target
// and a separator, a second "Public" heading with the continents, a "Private" heading.
std::shared_ptr<plat::MenuItem> target(const std::string& title) {
    // A target carries an action, here one that does nothing. The headings in regionMenu are made
    // from a title alone.
    return plat::MenuItem::make(title, [](plat::MenuItem&) {});
}

// The children go into a new menu titled like the item, which adds one level for the browser to
// step into. For example, Europe leads to Switzerland, which leads to Zurich and Geneva.
std::shared_ptr<plat::MenuItem> withSubmenu(const std::string& title,
                                            std::vector<std::shared_ptr<plat::MenuItem>> items) {
    auto item = plat::MenuItem::make(title);
    auto menu = std::make_shared<plat::Menu>(title);
    for (auto& child : items) {
        menu->addItem(child);
    }
    item->setSubmenu(menu);
    return item;
}

// The "Current" entry and its separator come before any heading, and the tests expect no category
// for them. With withFastest false, the first "Public" block is left out, and the browser then
// offers no category at all.
std::shared_ptr<plat::Menu> regionMenu(bool withFastest) {
    auto menu = std::make_shared<plat::Menu>();
    menu->addItem(target("Current: Zurich"));
    menu->addItem(plat::MenuItem::separatorItem());
    if (withFastest) {
        // The expected categories list this first "Public" heading, followed by Fastest Available,
        // as "Fastest". The second "Public" heading gives the "Public" category.
        menu->addItem(plat::MenuItem::make("Public"));
        menu->addItem(target("Fastest Available"));
        menu->addItem(plat::MenuItem::separatorItem());
    }
    menu->addItem(plat::MenuItem::make("Public"));
    menu->addItem(withSubmenu(
        "Europe",
        {withSubmenu("Switzerland", {target("Zurich"), target("Geneva")}), target("Germany")}));
    menu->addItem(target("Oceania"));
    menu->addItem(plat::MenuItem::separatorItem());
    menu->addItem(plat::MenuItem::make("Private"));
    menu->addItem(target("Office"));
    return menu;
}

struct Browser {
    // The closeWindow and changed callbacks capture this, so they refer to this Browser object's
    // counters and bar.
    explicit Browser(bool withFastest = true) {
        RegionTouchBar::Options options;
        auto menu = regionMenu(withFastest);
        // The menu is built once, and the provider returns the same shared_ptr on every call.
        options.regionMenu = [menu] { return menu; };
        options.closeWindow = [this] { ++closed; };
        // Each change builds a new TouchBar and stores it in bar, so shown(), press() and scrub()
        // always read the latest bar.
        options.changed = [this] { bar = browser->makeTouchBar(); };
        browser = std::make_shared<RegionTouchBar>(std::move(options));
        // browser is assigned before reset() runs, so the changed callback can call makeTouchBar
        // on it. The tests read bar right after construction and rely on it being filled this way.
        browser->reset();
    }
    // Spaces are skipped, so the list holds only the identifiers the tests compare, such as the
    // three category buttons.
    std::vector<std::string> shown() {
        std::vector<std::string> ids;
        for (const auto& item : bar->items()) {
            if (!item->isSpace()) {
                ids.push_back(item->identifier());
            }
        }
        return ids;
    }
    bool press(const std::string& identifier) { return bar->press(identifier); }
    // Finds the scrubber item, then the entry whose title matches, and selects it. Returns false
    // when the bar has no scrubber, for example on the category list or while confirming, or when
    // no entry has that title.
    bool scrub(const std::string& title) {
        auto item = std::dynamic_pointer_cast<CustomTouchBarItem>(
            bar->itemForIdentifier(kPreferencesScrubber));
        auto* scrubber = item ? dynamic_cast<TouchBarScrubber*>(item->view()) : nullptr;
        if (scrubber == nullptr) {
            return false;
        }
        for (std::size_t i = 0; i < scrubber->numberOfItems(); ++i) {
            if (scrubber->titleForItem(i) == title) {
                return scrubber->select(i);
            }
        }
        return false;
    }
    std::shared_ptr<RegionTouchBar> browser;
    std::shared_ptr<TouchBar> bar;
    int closed = 0;
};

// A category button's identifier is the Touch Bar prefix followed by the category name, for
// example the prefix then "Public".
std::string category(const std::string& key) {
    return std::string(kPreferencesTouchBarPrefix) + key;
}

// Each step is checked through the browser's own state (path, contents, confirming) and through
// the items the bar currently shows.
TEST(RegionTouchBarTest, WalksFromCategoriesToATargetAndBackOneLevelAtATime) {
    Browser b;
    EXPECT_EQ(b.browser->categories(), (std::vector<std::string>{"Fastest", "Public", "Private"}));
    EXPECT_EQ(b.shown(), (std::vector<std::string>{category("Fastest"), category("Public"),
                                                   category("Private")}));
    EXPECT_EQ(b.bar->customizationIdentifier(), kPreferencesTouchBar);
    // Pressing a category swaps the three buttons for the navigation group and a scrubber. The
    // scrubber lists the entries under that heading: Europe and Oceania, without Private's Office.
    ASSERT_TRUE(b.press(category("Public")));
    EXPECT_EQ(b.shown(),
              (std::vector<std::string>{kPreferencesNavigationGroup, kPreferencesScrubber}));
    EXPECT_EQ(b.browser->contentTitles(), (std::vector<std::string>{"Europe", "Oceania"}));
    // Choosing an entry that has a submenu steps into it, and pathTitles grows by one title for
    // each level.
    ASSERT_TRUE(b.scrub("Europe"));
    ASSERT_TRUE(b.scrub("Switzerland"));
    EXPECT_EQ(b.browser->pathTitles(),
              (std::vector<std::string>{"Public", "Europe", "Switzerland"}));
    // Choosing a target with no submenu starts confirming. The bar then holds a selection button
    // titled with the target and a cancel button.
    ASSERT_TRUE(b.scrub("Geneva"));
    EXPECT_TRUE(b.browser->isConfirming());
    EXPECT_EQ(b.shown(),
              (std::vector<std::string>{kPreferencesCurrentSelection, kPreferencesCancelButton}));
    auto confirm = std::dynamic_pointer_cast<CustomTouchBarItem>(
        b.bar->itemForIdentifier(kPreferencesCurrentSelection));
    EXPECT_EQ(confirm->button()->title(), "Geneva");

    // Cancel: back to the country's list.
    ASSERT_TRUE(b.press(kPreferencesCancelButton));
    EXPECT_FALSE(b.browser->isConfirming());
    EXPECT_EQ(b.browser->pathTitles(),
              (std::vector<std::string>{"Public", "Europe", "Switzerland"}));
    EXPECT_EQ(b.browser->contentTitles(), (std::vector<std::string>{"Zurich", "Geneva"}));
    // A navigation button cuts the path back to it.
    ASSERT_TRUE(b.press("Europe"));
    // The navigation button named after a title on the path cuts the path back to that title, and
    // the scrubber lists that level's entries again.
    EXPECT_EQ(b.browser->pathTitles(), (std::vector<std::string>{"Public", "Europe"}));
    EXPECT_EQ(b.browser->contentTitles(), (std::vector<std::string>{"Switzerland", "Germany"}));
    // The category's button returns to the categories.
    ASSERT_TRUE(b.press("Public"));
    EXPECT_TRUE(b.browser->pathTitles().empty());
    EXPECT_EQ(b.shown().size(), 3u);
    // esc closes the window from any state.
    ASSERT_TRUE(b.press(kPreferencesEscapeButton));
    // Esc reaches the window only through the closeWindow callback, which Browser counts.
    EXPECT_EQ(b.closed, 1);
}

// Each case picks a target directly inside its category. After cancelling, the path is just that
// category, and the list is that category's entries again.
TEST(RegionTouchBarTest, CancelFromATargetDirectlyInACategoryGoesBackToThatCategory) {
    struct Case {
        std::string category;
        std::string target;
        std::vector<std::string> list;
    };
    // Fastest holds one target, Public has a submenu next to a target, and Private has one target,
    // so each kind of top-level list is tried.
    for (const Case& c : std::vector<Case>{{"Fastest", "Fastest Available", {"Fastest Available"}},
                                           {"Public", "Oceania", {"Europe", "Oceania"}},
                                           {"Private", "Office", {"Office"}}}) {
        SCOPED_TRACE(c.target);
        Browser b;
        ASSERT_TRUE(b.press(category(c.category)));
        ASSERT_TRUE(b.scrub(c.target));
        ASSERT_TRUE(b.browser->isConfirming());
        ASSERT_TRUE(b.press(kPreferencesCancelButton));
        EXPECT_FALSE(b.browser->isConfirming());
        EXPECT_EQ(b.browser->pathTitles(), std::vector<std::string>{c.category});
        EXPECT_EQ(b.browser->contentTitles(), c.list);
        EXPECT_EQ(b.shown(),
                  (std::vector<std::string>{kPreferencesNavigationGroup, kPreferencesScrubber}));
        // And the same target can be chosen again from there.
        ASSERT_TRUE(b.scrub(c.target));
        // Confirming the same target again shows that cancelling left the scrubber with the same
        // entries, ready to be chosen from.
        EXPECT_TRUE(b.browser->isConfirming());
    }
}

// With no Fastest block, the browser offers no category and the bar shows nothing. Esc still has
// its replacement item, so the window can be closed.
TEST(RegionTouchBarTest, AMenuWithoutAFastestTargetOffersNoCategory) {
    Browser b(false);
    EXPECT_TRUE(b.browser->categories().empty());
    EXPECT_TRUE(b.shown().empty());
    EXPECT_EQ(b.bar->escapeKeyReplacementItemIdentifier(), kPreferencesEscapeButton);
}

// The bar the window offers is read after each switch, with the duration at 0 so the switch is
// already complete.
TEST(RegionTouchBarTest, TheWindowOffersTheBrowserOnlyOnTheRegionPane) {
    auto window = makeWindow(0);
    window->bringToFrontWithItem(std::string(kPreferencesGeneral));
    // General has no browser, so its bar has no default items.
    EXPECT_TRUE(window->touchBar()->defaultItemIdentifiers().empty());
    window->bringToFrontWithItem(std::string(kPreferencesRegion));
    // No transporter manager: the region pane's bar has no categories, but is the browser's.
    EXPECT_EQ(window->touchBar()->customizationIdentifier(), kPreferencesTouchBar);
    // Leaving Region drops the browser's bar. The bar for Updates carries no customization
    // identifier.
    window->bringToFrontWithItem(std::string(kPreferencesUpdates));
    EXPECT_TRUE(window->touchBar()->customizationIdentifier().empty());
}

// Each case compares the displayed string. A nullopt means the key has no name, and code 300
// matches no key.
TEST(HotKeyTableTest, NamesKeysAndCombinationsAsTheRecorderShowsThem) {
    using hotkey::stringRepresentationForHotKey;
    struct Case {
        std::uint32_t hotKey;
        std::optional<std::string> shown;
    };
    // Qt's Ctrl maps to the Command mask and ⌘, while Meta maps to the Control mask and ⌃, as the
    // recorder tests below show.
    const std::vector<Case> cases{
        {keys::kDefaultHotKey, "⌥⇧⌘C"},
        {keys::makeHotKey(0, keys::kAllModifierMasks), "⌃⌥⇧⌘A"},
        {keys::makeHotKey(36, keys::kCommandMask), "⌘⏎"},
        {keys::makeHotKey(48, keys::kCommandMask), "⌘Tab"},
        {keys::makeHotKey(49, keys::kCommandMask), "⌘Space"},
        {keys::makeHotKey(53, keys::kControlMask), "⌃⎋"},
        {keys::makeHotKey(122, keys::kShiftMask), "⇧F1"},
        {keys::makeHotKey(109, keys::kShiftMask), "⇧F10"},
        {keys::makeHotKey(103, keys::kShiftMask), "⇧F11"},
        {keys::makeHotKey(90, keys::kShiftMask), "⇧F20"},
        {keys::makeHotKey(18, keys::kOptionMask), "⌥1"},
        {keys::makeHotKey(44, keys::kOptionMask), "⌥/"},
        // No names: Delete, modifiers, volume, Help, Home, Page Up/Down, Forward Delete, End,
        // arrows.
        {keys::makeHotKey(51, keys::kCommandMask), std::nullopt},
        {keys::makeHotKey(55, keys::kCommandMask), std::nullopt},
        {keys::makeHotKey(63, keys::kCommandMask), std::nullopt},
        {keys::makeHotKey(72, keys::kCommandMask), std::nullopt},
        {keys::makeHotKey(114, keys::kCommandMask), std::nullopt},
        {keys::makeHotKey(117, keys::kCommandMask), std::nullopt},
        {keys::makeHotKey(119, keys::kCommandMask), std::nullopt},
        {keys::makeHotKey(121, keys::kCommandMask), std::nullopt},
        {keys::makeHotKey(124, keys::kCommandMask), std::nullopt},
        // A code no key has.
        {keys::makeHotKey(300, keys::kCommandMask), std::nullopt},
    };
    // The hot key is printed in hex when a case fails, so the failing key and modifier bits can be
    // read off.
    for (const Case& c : cases) {
        EXPECT_EQ(stringRepresentationForHotKey(c.hotKey), c.shown) << std::hex << c.hotKey;
    }
    // What may be stored: none, or named with a modifier and nothing else in the high half.
    EXPECT_TRUE(hotkey::isStorableHotKey(0));
    // The default combination is named and has modifiers, so it can be stored. Key 8 on its own,
    // with no modifier, cannot.
    EXPECT_TRUE(hotkey::isStorableHotKey(keys::kDefaultHotKey));
    EXPECT_FALSE(hotkey::isStorableHotKey(8));
    // The key is named and Command is set, but one more bit lies outside the modifier masks, so
    // the combination is refused.
    EXPECT_FALSE(hotkey::isStorableHotKey(keys::makeHotKey(8, keys::kCommandMask | 0x4000)));
    // Command is set, but key 124 has no name in the table above, so it cannot be stored.
    EXPECT_FALSE(hotkey::isStorableHotKey(keys::makeHotKey(124, keys::kCommandMask)));
}

// Every check goes through real key events sent to a shown button.
TEST(HotKeyButtonTest, RecordsOnlyACombinationWithANamedKeyAndAModifier) {
    HotKeyButton button;
    button.show();
    std::vector<std::uint32_t> changes;
    QObject::connect(&button, &HotKeyButton::hotKeyChanged,
                     [&](std::uint32_t hotKey) { changes.push_back(hotKey); });
    // setHotKey is followed by clear(), so the changes vector holds only what recording produces
    // afterwards.
    button.setHotKey(keys::kDefaultHotKey);
    EXPECT_EQ(button.text(), "⌥⇧⌘C");
    changes.clear();
    // The Value text must match the button's glyph text, so screen readers announce the same
    // combination the button shows.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&button);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Indicator);
    EXPECT_EQ(accessible->text(QAccessible::Description), "Hot key editor");
    EXPECT_EQ(accessible->text(QAccessible::Help),
              "Press this button to set a new global hot key.");
    EXPECT_EQ(accessible->text(QAccessible::Value), "⌥⇧⌘C");

    // Each recording starts with a click and ends after exactly one key, whether that key is
    // accepted or refused.
    const auto record = [&](Qt::Key key, Qt::KeyboardModifiers modifiers) {
        button.click();
        EXPECT_TRUE(button.isRecording());
        keyClick(&button, key, modifiers);
        EXPECT_FALSE(button.isRecording());
    };
    // Not recording: keys do nothing.
    keyClick(&button, Qt::Key_X, Qt::ControlModifier);
    // A key pressed while not recording is ignored.
    EXPECT_EQ(button.hotKey(), keys::kDefaultHotKey);
    // A letter without modifiers, an arrow with Ctrl, the same combination again: unchanged.
    record(Qt::Key_A, Qt::NoModifier);
    // Three refusals: a letter with no modifier, an arrow (which has no name), and the combination
    // already set. None of them changes the value or emits hotKeyChanged.
    record(Qt::Key_Right, Qt::ControlModifier);
    record(Qt::Key_C, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
    EXPECT_EQ(button.hotKey(), keys::kDefaultHotKey);
    EXPECT_EQ(button.text(), "⌥⇧⌘C");
    EXPECT_TRUE(changes.empty());
    // A new one.
    record(Qt::Key_F5, Qt::MetaModifier);
    // Meta+F5 is stored with the Control mask and shown as ⌃F5.
    EXPECT_EQ(button.hotKey(), keys::makeHotKey(96, keys::kControlMask));
    EXPECT_EQ(button.text(), "⌃F5");
    // Delete clears it.
    record(Qt::Key_Backspace, Qt::NoModifier);
    // Backspace with no modifier clears the hot key to 0 and the text to empty.
    EXPECT_EQ(button.hotKey(), 0u);
    EXPECT_TRUE(button.text().isEmpty());
    // Only the two accepted changes were emitted, in order. The refused presses added nothing.
    EXPECT_EQ(changes, (std::vector<std::uint32_t>{keys::makeHotKey(96, keys::kControlMask), 0}));
}

// Tab with Shift or Super is a combination like any other while recording: the focus stays, the
// key is taken. The tool tip names what a Linux keyboard presses for the glyphs of the title.
TEST(HotKeyButtonTest, RecordsTabCombinationsAndNamesTheLinuxKeysInItsToolTip) {
    // The checkboxes before and after the button give the focus somewhere to go, so the test can
    // tell whether Tab moved it.
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* before = new QCheckBox(QStringLiteral("before"), &window);
    auto* button = new HotKeyButton(&window);
    auto* after = new QCheckBox(QStringLiteral("after"), &window);
    layout->addWidget(before);
    layout->addWidget(button);
    layout->addWidget(after);
    window.show();
    // The window is made active so the focus checks below can report true on the offscreen
    // platform.
    QApplication::setActiveWindow(&window);
    button->setHotKey(keys::kDefaultHotKey);
    EXPECT_EQ(button->text(), "⌥⇧⌘C");
    // The tool tip spells the same combination in Linux key names: ⌘ as Ctrl, ⌥ as Alt, ⇧ as
    // Shift.
    EXPECT_EQ(button->toolTip(), "Ctrl+Alt+Shift+C");

    struct Press {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::uint32_t hotKey;
        const char* title;
        const char* keys;
    };
    // Qt delivers Shift+Tab as Key_Backtab. It must still record as the Tab key (48), with Shift
    // in the modifier mask.
    const Press presses[] = {
        {Qt::Key_Backtab, Qt::ShiftModifier, keys::makeHotKey(48, keys::kShiftMask), "⇧Tab",
         "Shift+Tab"},
        {Qt::Key_Tab, Qt::MetaModifier, keys::makeHotKey(48, keys::kControlMask), "⌃Tab",
         "Super+Tab"},
        {Qt::Key_Backtab, Qt::ShiftModifier | Qt::MetaModifier,
         keys::makeHotKey(48, keys::kShiftMask | keys::kControlMask), "⌃⇧Tab", "Shift+Super+Tab"},
    };
    for (const Press& p : presses) {
        button->click();
        ASSERT_TRUE(button->isRecording());
        // The button must keep the focus while recording, so the next key goes to it and not to
        // the focus chain.
        ASSERT_TRUE(button->hasFocus());
        keyClick(button, p.key, p.modifiers);
        EXPECT_EQ(button->hotKey(), p.hotKey) << p.keys;
        EXPECT_EQ(button->text(), QString::fromUtf8(p.title));
        EXPECT_EQ(button->toolTip(), QString::fromUtf8(p.keys));
        EXPECT_FALSE(button->isRecording());
        // The focus stays on the button after recording, so the Tab press was used as a
        // combination and not for moving focus.
        EXPECT_TRUE(button->hasFocus()) << p.keys;
    }
    // Not recording, Tab moves the focus as usual.
    keyClick(button, Qt::Key_Tab, Qt::NoModifier);
    // With recording over, plain Tab moves the focus on to the next checkbox.
    EXPECT_TRUE(after->hasFocus());
    // Cleared: no tool tip.
    button->setHotKey(0);
    // A cleared hot key has nothing to describe, so the tool tip is empty.
    EXPECT_TRUE(button->toolTip().isEmpty());

    // Meta-based combinations print as Super. The last row's key has no name, and value_or turns
    // the resulting nullopt into "".
    const std::pair<std::uint32_t, const char*> names[] = {
        {keys::makeHotKey(36, keys::kCommandMask), "Ctrl+Return"},
        {keys::makeHotKey(53, keys::kControlMask), "Super+Escape"},
        {keys::makeHotKey(122, keys::kShiftMask), "Shift+F1"},
        {keys::makeHotKey(49, keys::kOptionMask), "Alt+Space"},
        {keys::makeHotKey(0, keys::kAllModifierMasks), "Ctrl+Alt+Shift+Super+A"},
        {keys::makeHotKey(124, keys::kCommandMask), ""},
    };
    for (const auto& [hotKey, shown] : names) {
        EXPECT_EQ(hotkey::linuxKeysForHotKey(hotKey).value_or(""), shown) << std::hex << hotKey;
    }
}

// Each test gets its own temporary folder holding the defaults file and the sound folders, so no
// stored value carries over between tests.
class GeneralPaneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The registered defaults are what the pane falls back to, for example "Pop" as the sound
        // name in the tests below.
        defaults_ = std::make_unique<plat::UserDefaults>(dir_ / "defaults.json");
        defaults_->registerDefaults(registeredDefaults(true));
        std::filesystem::create_directories(dir_ / "user");
        std::filesystem::create_directories(dir_ / "system/sub");
        // Two folders, with "bell" and "Bell" differing only in case, and a file one level down in
        // sub/. The "missing" folder in the library's list is never created.
        for (const auto& file : {"user/Zap.wav", "user/bell.oga", "system/Bell.oga",
                                 "system/alarm.ogg", "system/sub/Hidden.oga"}) {
            // Each file holds one byte. Only names and extensions matter to the library.
            std::ofstream(dir_ / file) << "x";
        }
        sounds_ = std::make_unique<SoundLibrary>(
            std::vector<std::string>{dir_ / "user", dir_ / "missing", dir_ / "system"});
    }

    std::unique_ptr<GeneralPane> make() {
        GeneralPane::Options options;
        options.defaults = defaults_.get();
        options.center = &center_;
        options.sounds = sounds_.get();
        // Both callbacks append every call, so tests can check the exact sequence of registrations
        // and recording states.
        options.hotKeyChanged = [this](std::uint32_t hotKey) { registered_.push_back(hotKey); };
        options.hotKeyRecording = [this](bool on) { recording_.push_back(on); };
        return std::make_unique<GeneralPane>(std::move(options));
    }

    // dir_ is declared first, so it is destroyed last, after the defaults and the sound library
    // built on paths inside it.
    testsupport::TempDir dir_{"preferences-general"};
    std::unique_ptr<plat::UserDefaults> defaults_;
    std::unique_ptr<SoundLibrary> sounds_;
    plat::NotificationCenter center_;
    std::vector<std::uint32_t> registered_;
    std::vector<bool> recording_;
};

// The box follows the login item while the pane is open, whoever changes it: the desktop's
// settings writing or hiding the autostart entry, or removing it. The pane is made as the
// application makes it, over the desktop's real entry points in a temporary autostart folder.
TEST_F(GeneralPaneTest, StartAtLoginFollowsTheAutostartEntryChangedElsewhere) {
    // The autostart folder does not exist yet, so the box starts unchecked.
    const std::string folder = dir_ / "autostart";
    const std::string entry = folder + "/com.orvale.velt.agent.desktop";
    DesktopEntryPoints::Options desktopOptions;
    desktopOptions.defaults = defaults_.get();
    // Only the autostart parts of the entry points matter here. The other hooks return fixed
    // values or do nothing.
    desktopOptions.veltEnabled = [] { return false; };
    desktopOptions.setVeltEnabled = [](bool) {};
    desktopOptions.hasCredentials = [] { return false; };
    desktopOptions.bringPreferencesToFrontWithItem = [](const std::string&) {};
    desktopOptions.executable = QStringLiteral("/opt/Quillon.app/Contents/MacOS/Quillon");
    desktopOptions.autostartFolder = QString::fromStdString(folder);
    DesktopEntryPoints desktop(std::move(desktopOptions));

    PreferencesPaneContext context;
    context.defaults = defaults_.get();
    context.center = &center_;
    context.sounds = sounds_.get();
    // The context routes the pane's reads and writes through the desktop entry points. loginItem
    // gives the pane an object to follow while it is open.
    context.startAtLogin = [&desktop] { return desktop.startAtLogin(); };
    context.setStartAtLogin = [&desktop](bool on) { desktop.setStartAtLogin(on); };
    context.loginItem = &desktop;
    // The pane is built through generalPaneItem, the same factory path the window uses, and the
    // cast confirms it makes a GeneralPane.
    auto made = generalPaneItem(context).make();
    auto* pane = dynamic_cast<GeneralPane*>(made.get());
    ASSERT_NE(pane, nullptr);
    pane->show();
    QCheckBox* box = pane->startAtLoginCheckbox();
    ASSERT_FALSE(box->isChecked());

    // Runs events in slices of up to 20 ms, for at most 10 s, until the box reaches the wanted
    // state. The pane only notices a file change while events are processed.
    const auto follows = [box](bool checked) {
        QElapsedTimer timer;
        timer.start();
        while (box->isChecked() != checked && timer.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return box->isChecked() == checked;
    };
    std::filesystem::create_directories(folder);
    // Each ofstream truncates and rewrites the entry. Hidden=true in the second write must count
    // as off.
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=quillon\n";
    EXPECT_TRUE(follows(true));
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=quillon\nHidden=true\n";
    EXPECT_TRUE(follows(false));
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=quillon\n";
    ASSERT_TRUE(follows(true));
    // Deleting the file is the third kind of change the box must follow.
    std::filesystem::remove(entry);
    EXPECT_TRUE(follows(false));
    // Following it stored nothing; the box still writes the entry.
    EXPECT_FALSE(std::filesystem::exists(entry));
    // Until now the box only reflected the file and never recreated it. Clicking it is what writes
    // the entry.
    box->click();
    EXPECT_TRUE(std::filesystem::exists(entry));
    EXPECT_TRUE(desktop.startAtLogin());
}

// The global grab gives way while the recorder records (else the current combination never
// reaches it) and comes back when recording ends, however it ends.
TEST_F(GeneralPaneTest, RecordingSuspendsTheGlobalHotKeyUntilItEnds) {
    // Enabling the hot key first makes the recorder button usable.
    defaults_->setObject(plat::Value(true), kDefaultEnableHotKey);
    auto pane = make();
    HotKeyButton* button = pane->hotKeyButton();
    ASSERT_TRUE(button->isEnabled());
    button->click();
    EXPECT_EQ(recording_, std::vector<bool>({true}));
    // A press alone with no modifier is refused. Recording still ends, and the pane reports false
    // so the global grab returns.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QApplication::sendEvent(button, &press);
    EXPECT_FALSE(button->isRecording());
    EXPECT_EQ(recording_, std::vector<bool>({true, false}));
}

// The list is sorted case-insensitively and keeps both "bell" and "Bell". The file in the
// subfolder and the missing folder contribute nothing.
TEST_F(GeneralPaneTest, ListsTheSoundFoldersSortedWithDuplicatesAndKeepsTheChosenName) {
    EXPECT_EQ(sounds_->availableSounds(),
              (std::vector<std::string>{"alarm", "bell", "Bell", "Zap"}));
    auto pane = make();
    QComboBox* list = pane->selectSoundPopUp();
    // The registered "Pop" has no file here: it is shown first, chosen.
    ASSERT_EQ(list->count(), 5);
    EXPECT_EQ(list->currentText(), "Pop");
    // The registered "Pop" plus the four sounds make 5 entries. The list stays disabled until
    // sound is switched on.
    EXPECT_FALSE(list->isEnabled());
    pane->playSoundCheckbox()->click();
    EXPECT_EQ(defaults_->objectForKey(kDefaultNotifyWithSound), plat::Value(true));
    EXPECT_TRUE(list->isEnabled());
    list->setCurrentIndex(list->findText("Zap"));
    // setCurrentIndex does not emit activated, because only user interaction does. The signal is
    // emitted here to stand for a user's choice.
    Q_EMIT list->activated(list->currentIndex());
    EXPECT_EQ(defaults_->stringForKey(kDefaultNotifySoundName), "Zap");
    // The path keeps the file's extension and comes from the folder that holds "Zap".
    EXPECT_EQ(sounds_->pathForSound("Zap"), dir_ / "user/Zap.wav");
}

// Each case stores one bad value, then builds a new pane over it.
TEST_F(GeneralPaneTest, DamagedStoredValuesAreReplacedByTheRegisteredDefaults) {
    struct Case {
        const char* key;
        plat::Value stored;
    };
    // The bad values include wrong types, a key without a name, a number with no modifier, and a
    // name with parent-folder steps.
    for (const Case& c : std::vector<Case>{
             {kDefaultHotKey, plat::Value("Ctrl+C")},
             {kDefaultHotKey, plat::Value(keys::makeHotKey(124, keys::kCommandMask))},
             {kDefaultHotKey, plat::Value(std::int64_t{0x1FFFF0008})},
             {kDefaultHotKey, plat::Value(8)},
             {kDefaultNotifySoundName, plat::Value("../../../etc/passwd")},
             {kDefaultNotifySoundName, plat::Value(plat::Value::Array{})},
             {kDefaultEnableHotKey, plat::Value("yes")},
         }) {
        SCOPED_TRACE(c.key);
        defaults_->setObject(c.stored, c.key);
        auto pane = make();
        // Whatever key was damaged, the pane shows the registered values: the default combination,
        // "Pop", and the hot key turned off.
        EXPECT_EQ(pane->hotKeyButton()->hotKey(), keys::kDefaultHotKey);
        EXPECT_EQ(pane->hotKeyButton()->text(), "⌥⇧⌘C");
        EXPECT_EQ(pane->selectSoundPopUp()->currentText(), "Pop");
        EXPECT_FALSE(pane->hotKeyCheckbox()->isChecked());
        // The bad value is gone: the registered one shows through.
        EXPECT_EQ(defaults_->objectForKey(c.key), findSetting(c.key)->registered);
        // Nothing was registered on the strength of the bad value.
        EXPECT_TRUE(registered_.empty());
    }
}

// The hot-key button stays disabled until the checkbox turns the hot key on.
TEST_F(GeneralPaneTest, TheHotKeyAndTheIconLookAreStoredAndAnnounced) {
    auto pane = make();
    pane->show();
    EXPECT_FALSE(pane->hotKeyButton()->isEnabled());
    pane->hotKeyCheckbox()->click();
    EXPECT_EQ(defaults_->objectForKey(kDefaultEnableHotKey), plat::Value(true));
    ASSERT_TRUE(pane->hotKeyButton()->isEnabled());
    pane->hotKeyButton()->click();
    keyClick(pane->hotKeyButton(), Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
    // Ctrl+Shift+K records as key 40 with Command and Shift. That value is stored and passed to
    // hotKeyChanged exactly once.
    const std::uint32_t recorded = keys::makeHotKey(40, keys::kCommandMask | keys::kShiftMask);
    EXPECT_EQ(defaults_->objectForKey(kDefaultHotKey), plat::Value(recorded));
    EXPECT_EQ(registered_, std::vector<std::uint32_t>{recorded});

    int posted = 0;
    // The observer counts each posting of the settings-changed notification.
    auto token = center_.addObserver(kVeltInterfaceSettingsChanged, pane.get(),
                                     [&](const plat::Notification&) { ++posted; });
    pane->blackAndWhiteCheckbox()->click();
    EXPECT_EQ(defaults_->objectForKey(kDefaultBlackAndWhiteIcon), plat::Value(true));
    EXPECT_EQ(posted, 1);
    // Without the login item's hooks the choice is kept in the defaults.
    pane->startAtLoginCheckbox()->click();
    // make() wires no start-at-login hooks, so the click is stored under the "StartAtLogin" key in
    // the defaults.
    EXPECT_EQ(defaults_->objectForKey("StartAtLogin"), plat::Value(true));
}

}  // namespace
}  // namespace velt::ui
