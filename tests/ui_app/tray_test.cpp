// The menu-bar item over the real tray protocol: a QSystemTrayIcon registers with our
// StatusNotifierWatcher on a private bus, which reads its icon and title, clicks it and sees its
// new icons, under an X server of the test's own.

#include <gtest/gtest.h>

#include <unistd.h>
#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "plat/run_loop.h"
#include "testsupport/context_switches.h"
#include "tray_environment.h"
#include "ui/EngineLoop.h"
#include "ui/MenubarAssets.h"
#include "ui/MenubarController.h"

namespace {

using fixture::StatusNotifierWatcher;
using velt::ui::MenubarController;

// The popover's content: the appearance keys the icon depends on, a view, and what the popover
// told it.
class Content : public plat::Observable, public velt::ui::StatusContent {
  public:
    Content() { view_.setFixedSize(300, 200); }
    QWidget* view() override { return &view_; }
    plat::Observable& observable() override { return *this; }
    void viewWillAppear() override { ++appeared; }
    void viewDidAppear() override { ++shown; }
    void viewDidDisappear() override { ++disappeared; }

    plat::Value valueForKey(std::string_view key) const override {
        if (key == "isDarkMode") {
            return dark;
        }
        if (key == "isMenubarMonochrome") {
            return monochrome;
        }
        return {};
    }
    void setDark(bool value) {
        willChangeValueForKey("isDarkMode");
        dark = value;
        didChangeValueForKey("isDarkMode");
    }
    bool dark = false;
    bool monochrome = false;
    int appeared = 0;
    int shown = 0;
    int disappeared = 0;

  private:
    QWidget view_;
};

// Serves Qt's loop (and through it the platform loop) until `done` holds, bounded.
bool serveUntil(const std::function<bool()>& done, int limitMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    for (int round = 0; round < 1'000'000 && timer.elapsed() < limitMs; ++round) {
        if (done()) {
            return true;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

// Serves Qt's loop for `ms` (an observation window, for what must not happen).
void serveFor(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// How many pixels of the largest image are near `colour`.
int pixelsNear(const std::vector<StatusNotifierWatcher::Pixmap>& pixmaps, QColor colour) {
    const StatusNotifierWatcher::Pixmap* largest = nullptr;
    for (const auto& p : pixmaps) {
        if (largest == nullptr || p.width > largest->width) {
            largest = &p;
        }
    }
    int count = 0;
    for (std::size_t i = 0; largest != nullptr && i + 3 < largest->argb.size(); i += 4) {
        const auto* px = &largest->argb[i];
        if (px[0] > 200 && std::abs(px[1] - colour.red()) < 40 &&
            std::abs(px[2] - colour.green()) < 40 && std::abs(px[3] - colour.blue()) < 40) {
            ++count;
        }
    }
    return count;
}

// The shields of "menubar-check" and "menubar-cross".
const QColor kGreen(0x35, 0xa8, 0x53);
const QColor kGrey(0x8a, 0x90, 0x99);

class TrayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MenubarController::Options options;
        options.images = velt::ui::menubarAssetImage;
        menubar_ = std::make_unique<MenubarController>(std::move(options));
        menubar_->setContent(content_);
        menubar_->initMenubarIconCache();
        menubar_->initMenubarImageAnimation();
        menubar_->propagateStatusIconName("cross");
        menubar_->initStatusItem();
        ASSERT_TRUE(serveUntil([&] { return item().has_value(); })) << "no item registered";
    }
    void TearDown() override {
        menubar_.reset();
        serveUntil([&] { return watcher().items().empty(); });
    }

    static StatusNotifierWatcher& watcher() { return traytest::environment->watcher; }
    std::optional<StatusNotifierWatcher::Item> item() const {
        const auto items = watcher().items();
        return items.empty() ? std::nullopt : std::optional(items.back());
    }
    std::size_t newIcons() const { return watcher().newIcons(*item()).size(); }
    // Reads the pixmap from another thread while this one serves the item's answer.
    std::vector<StatusNotifierWatcher::Pixmap> pixmap() {
        std::optional<std::vector<StatusNotifierWatcher::Pixmap>> read;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            read = watcher().iconPixmap(*item());
            done = true;
        });
        serveUntil([&] { return done.load(); });
        reader.join();
        return read.value_or(std::vector<StatusNotifierWatcher::Pixmap>{});
    }

    Content content_;
    velt::ui::EngineLoop loop_{plat::RunLoop::main().pollFd(),
                               [] { plat::RunLoop::main().runOnce(plat::kDefaultRunLoopMode); }};
    std::unique_ptr<MenubarController> menubar_;
};

TEST_F(TrayTest, TheItemRegistersWithTheApplicationsTitleAndTheIconOfItsStatus) {
    std::optional<std::string> title;
    std::thread reader([&] { title = watcher().title(*item()); });
    serveUntil([&] { return title.has_value(); }, 5000);
    reader.join();
    EXPECT_EQ(title, "Quillon");
    const auto icon = pixmap();
    ASSERT_FALSE(icon.empty());
    EXPECT_GT(pixelsNear(icon, kGrey), 10);
    EXPECT_EQ(pixelsNear(icon, kGreen), 0);
}

TEST_F(TrayTest, AStatusChangeSendsANewIconAtOnce) {
    const std::size_t before = newIcons();
    menubar_->propagateStatusIconName("check");
    ASSERT_TRUE(serveUntil([&] { return newIcons() > before; }));
    const auto icon = pixmap();
    EXPECT_GT(pixelsNear(icon, kGreen), 10);
    EXPECT_EQ(pixelsNear(icon, kGrey), 0);
    // The same name again changes nothing.
    const std::size_t after = newIcons();
    menubar_->propagateStatusIconName("check");
    serveFor(200);
    EXPECT_EQ(newIcons(), after);
}

// The host's point places the popover, whatever the pointer says; (0, 0), which hosts send when
// they know no point, leaves the pointer's place. The host speaks in the X server's pixels, Qt in
// its scaled ones (QT_SCALE_FACTOR=2 runs it too). Each row, as parts of the screen: the pointer,
// the Activate point (none: (0, 0)) and whether the popover opens below it.
TEST_F(TrayTest, ActivateOpensThePopoverAtTheHostsPointElseAtThePointer) {
    struct Case {
        QPointF pointer;
        std::optional<QPointF> activate;
        bool below;
    };
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen->availableGeometry();
    const qreal ratio = screen->devicePixelRatio();
    const auto at = [&](const QPointF& part) {
        return QPoint(qRound(area.width() * part.x()), qRound(area.height() * part.y()));
    };
    const Case cases[] = {
        {{0.6, 0.02}, QPointF(0.3, 0.02), true},
        // A bottom panel: above the point.
        {{0.6, 0.02}, QPointF(0.45, 0.99), false},
        {{0.55, 0.02}, std::nullopt, true},
    };
    for (const Case& c : cases) {
        const QPoint pointer = at(c.pointer);
        const QPoint point = c.activate ? at(*c.activate) : pointer;
        const QPoint native = c.activate ? point * ratio : QPoint(0, 0);
        SCOPED_TRACE(testing::Message() << "activate " << native.x() << "," << native.y());
        QCursor::setPos(pointer);
        ASSERT_TRUE(serveUntil([&] { return QCursor::pos() == pointer; }));
        ASSERT_TRUE(watcher().activate(*item(), native.x(), native.y()));
        ASSERT_TRUE(serveUntil([&] { return menubar_->isOpen(); }));
        ASSERT_TRUE(serveUntil([&] { return menubar_->popover()->isVisible(); }));
        const QRect frame = menubar_->popover()->frameGeometry();
        EXPECT_LE(std::abs(frame.center().x() - point.x()), 2);
        if (c.below) {
            EXPECT_GT(frame.top(), point.y());
        } else {
            EXPECT_LT(frame.bottom(), point.y());
        }
        EXPECT_TRUE(area.contains(frame));
        // A close that comes from elsewhere; the next opening from code is at the pointer again.
        menubar_->closePopover();
        menubar_->toggleStatusView(std::nullopt);
        EXPECT_LE(std::abs(menubar_->popover()->frameGeometry().center().x() - pointer.x()), 2);
        menubar_->closePopover();
    }
}

TEST_F(TrayTest, ActivateOpensThePopoverAtTheClickAndASecondOneClosesIt) {
    // A click as a host reports it: the pointer on the item (mid-screen, where the popover fits
    // under it) and the same point in Activate, in the window system's pixels (twice Qt's units
    // at a scale of 2).
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QPoint click(screen->availableGeometry().center().x(), 10);
    QCursor::setPos(click);
    ASSERT_TRUE(serveUntil([&] { return QCursor::pos() == click; }));
    const int nativeX = qRound(click.x() * screen->devicePixelRatio());
    const int nativeY = qRound(click.y() * screen->devicePixelRatio());
    ASSERT_TRUE(watcher().activate(*item(), nativeX, nativeY));
    ASSERT_TRUE(serveUntil([&] { return menubar_->isOpen(); }));
    ASSERT_TRUE(serveUntil([&] { return menubar_->popover()->isVisible(); }));
    EXPECT_TRUE(content_.view()->isVisible());
    EXPECT_EQ(content_.appeared, 1);
    // Told once the first frame is on screen, once per opening.
    ASSERT_TRUE(serveUntil([&] { return content_.shown == 1; }));
    // It takes the focus, after that first frame.
    EXPECT_TRUE(serveUntil([&] { return menubar_->popover()->isActiveWindow(); }));
    EXPECT_TRUE(menubar_->popover()->wasActivated());
    // Under the click, inside the screen.
    const QRect frame = menubar_->popover()->frameGeometry();
    EXPECT_LE(std::abs(frame.center().x() - click.x()), 2);
    EXPECT_GE(frame.top(), 0);
    ASSERT_TRUE(watcher().activate(*item(), nativeX, nativeY));
    ASSERT_TRUE(serveUntil([&] { return !menubar_->isOpen(); }));
    EXPECT_FALSE(content_.view()->isVisible());
    EXPECT_EQ(content_.disappeared, 1);
    // The content outlives the popover and shows again in the next one.
    menubar_->toggleStatusView(std::nullopt);
    EXPECT_TRUE(menubar_->isOpen());
    EXPECT_EQ(content_.view()->window(), menubar_->popover());
    ASSERT_TRUE(serveUntil([&] { return content_.shown == 2; }));
    menubar_->closePopover();
}

// Escape closes the popover as a second click does; a key the popover does not use leaves it open.
TEST_F(TrayTest, EscapeClosesThePopover) {
    auto* control = new QPushButton(QStringLiteral("control"), content_.view());
    control->setFocusPolicy(Qt::TabFocus);
    menubar_->toggleStatusView(std::nullopt);
    ASSERT_TRUE(serveUntil([&] { return menubar_->popover()->isActiveWindow(); }));
    // The window holds the focus as it opens; the first Tab reaches the first control.
    EXPECT_EQ(QApplication::focusWidget(), menubar_->popover());
    const auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers) {
        QKeyEvent down(QEvent::KeyPress, key, modifiers);
        QApplication::sendEvent(menubar_->popover(), &down);
        QKeyEvent up(QEvent::KeyRelease, key, modifiers);
        QApplication::sendEvent(menubar_->popover(), &up);
    };
    press(Qt::Key_Tab, Qt::NoModifier);
    EXPECT_TRUE(control->hasFocus());
    press(Qt::Key_A, Qt::NoModifier);
    press(Qt::Key_Escape, Qt::ShiftModifier);
    EXPECT_TRUE(menubar_->isOpen());
    // From the focused control, which does not take Escape itself.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(control, &escape);
    EXPECT_FALSE(menubar_->isOpen());
    EXPECT_FALSE(content_.view()->isVisible());
    EXPECT_EQ(content_.disappeared, 1);
    delete control;
}

TEST_F(TrayTest, TheAnimationSendsAFrameEveryTenthOfASecondOnlyWhileItRuns) {
    const std::size_t before = newIcons();
    menubar_->startAnimatingStatus();
    ASSERT_TRUE(serveUntil([&] { return newIcons() >= before + 6; }, 5000));
    const auto times = watcher().newIcons(*item());
    // Frames of the same image (L L L L) send nothing; changes come at multiples of 0.1 s.
    const auto span = times.back() - times[before];
    EXPECT_GE(span, std::chrono::milliseconds(300));
    menubar_->stopAnimatingStatus();
    EXPECT_FALSE(menubar_->menubarImageAnimator().isAnimating());
    serveFor(100);
    const std::size_t stopped = newIcons();
    serveFor(400);
    EXPECT_EQ(newIcons(), stopped);
    EXPECT_GT(pixelsNear(pixmap(), kGrey), 10);
}

// The window system's activation changes arrive as events, in its order; they are given here in
// the order a close and a quick reopening produce them.
TEST_F(TrayTest, OnlyAPopoverThatWasActiveClosesWhenTheApplicationGoesInactive) {
    menubar_->observeApplicationState();
    const auto activated = [&] {
        QEvent activate(QEvent::WindowActivate);
        QCoreApplication::sendEvent(menubar_->popover(), &activate);
        emit qApp->applicationStateChanged(Qt::ApplicationActive);
    };
    menubar_->toggleStatusView(std::nullopt);
    activated();
    // Closed and opened again; then the deactivation that the closing caused arrives.
    menubar_->toggleStatusView(std::nullopt);
    menubar_->toggleStatusView(std::nullopt);
    emit qApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_TRUE(menubar_->isOpen());
    // The new popover becomes active, and the person turns to another application.
    activated();
    emit qApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_FALSE(menubar_->isOpen());
}

TEST_F(TrayTest, AtRestNothingWakesTheMainThread) {
    // Settled: the item registered and its icon read.
    serveFor(300);
    const auto task = std::filesystem::path("/proc/self/task") / std::to_string(::gettid());
    const auto before = testsupport::voluntarySwitchesIn(task);
    // Qt's loop sleeps until its one timer ends the wait; a polling timer of the item, the
    // animator or the engine's loop would wake it many times.
    QEventLoop wait;
    QTimer::singleShot(2000, &wait, &QEventLoop::quit);
    wait.exec();
    const auto after = testsupport::voluntarySwitchesIn(task);
    ASSERT_TRUE(before && after);
    EXPECT_LE(*after - *before, 3u);
    // While it animates, the frames do wake it (the count above can see wake-ups).
    menubar_->startAnimatingStatus();
    const auto animating = testsupport::voluntarySwitchesIn(task);
    QEventLoop frames;
    QTimer::singleShot(1000, &frames, &QEventLoop::quit);
    frames.exec();
    menubar_->stopAnimatingStatus();
    EXPECT_GE(*testsupport::voluntarySwitchesIn(task) - *animating, 5u);
}

TEST_F(TrayTest, ADarkBarGetsTheDarkVariant) {
    const std::size_t before = newIcons();
    content_.setDark(true);
    ASSERT_TRUE(serveUntil([&] { return newIcons() > before; }));
    // The artwork has no dark drawing of the colour icons: the plain one stays, and what was
    // asked for is kept in the cache under the dark descriptor.
    EXPECT_FALSE(menubar_->menubarImage().isNull());
    EXPECT_GT(pixelsNear(pixmap(), kGrey), 10);
}

}  // namespace
