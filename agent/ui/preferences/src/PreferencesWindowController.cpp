/*
 * Runs the preferences window: a toolbar with one exclusive, checkable action per pane, and a
 * content area that shows one pane at a time. Impl builds the window and every pane on first use;
 * a switch resizes the window to the pane, animated when chosen from the toolbar with a positive
 * duration, and then makes it current. current_ is the shown pane, target_ the one being switched
 * to, and paneAppeared_ keeps viewWillAppear and viewDidDisappear paired across switches, closing
 * and reopening. The Touch Bar is rebuilt on each switch and activation: the region bar for the
 * region pane, an empty one otherwise.
 */
#include "preferences/PreferencesWindowController.h"

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMainWindow>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScreen>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>

#include "GlyphIcon.h"
#include "preferences/RegionTouchBar.h"
#include "qlnkit/QLKTransporterManager.h"
#include "ui/TouchBar.h"

// The resources of a static library register only when asked; this file is linked whenever the
// window is, so its start-up registers them.
static int registerPreferencesResources() {
    // Q_INIT_RESOURCE must be called outside any namespace, which is why this function sits at
    // file scope.
    Q_INIT_RESOURCE(preferences);
    return 0;
}
[[maybe_unused]] static const int preferencesResourcesRegistered = registerPreferencesResources();

namespace velt::ui {

PreferencesPane::PreferencesPane(QWidget* parent) : QWidget(parent) {}
PreferencesPane::~PreferencesPane() = default;

// The larger of the size hint and the minimum size hint in each dimension; windowSizeFor builds
// the window size from it.
QSize PreferencesPane::preferredSize() const {
    return sizeHint().expandedTo(minimumSizeHint());
}

// The base pane ignores the manager it is given, as it does in setTransporterManager.
void PreferencesPane::setCoreDataManager(QLKCoreDataManager*) {}

QIcon preferencesIcon(const std::string& identifier) {
    const QString path =
        QStringLiteral(":/preferences/%1.svg").arg(QString::fromStdString(identifier));
    // The glyphs are drawn in one dark slate ink.
    return glyphIcon(path, QStringLiteral("#3B4A54"));
}
void PreferencesPane::setTransporterManager(std::weak_ptr<QLKTransporterManager>) {}

namespace {

// The window: Ctrl-W closes it, closing tells the pane, activation resets the Touch Bar.
class PreferencesWindow final : public QMainWindow {
  public:
    // Set by Impl; each is checked before use, so an unset one is skipped.
    std::function<void()> willClose;
    std::function<void()> didBecomeMain;

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        // Exactly Ctrl and "w": Ctrl-Shift-W or Ctrl-Alt-W go on to the usual handling.
        if (event->key() == Qt::Key_W && event->modifiers() == Qt::ControlModifier) {
            close();
            return;
        }
        QMainWindow::keyPressEvent(event);
    }
    // The pane hears of the close before Qt closes the window; the window itself is kept, since
    // makeWindow turns WA_DeleteOnClose off.
    void closeEvent(QCloseEvent* event) override {
        if (willClose) {
            willClose();
        }
        QMainWindow::closeEvent(event);
    }
    bool event(QEvent* event) override {
        // Every activation, not only the first, resets the region bar.
        if (event->type() == QEvent::WindowActivate && didBecomeMain) {
            didBecomeMain();
        }
        return QMainWindow::event(event);
    }
};

}  // namespace

class PreferencesWindowController::Impl {
  public:
    // A pane's item, the pane once made, and its toolbar action; entries_ holds one per item in
    // toolbar order, and current_ and target_ point into it.
    struct Entry {
        PreferencesPaneItem item;
        std::unique_ptr<PreferencesPane> pane;
        QAction* action = nullptr;
    };

    Impl(PreferencesWindowController& owner, Options options)
        : owner_(owner), options_(std::move(options)) {
        RegionTouchBar::Options bar;
        // The transporter manager is held weakly; once it is gone, the region bar gets no menu.
        bar.regionMenu = [manager = options_.transporterManager]() -> std::shared_ptr<plat::Menu> {
            const auto transporter = manager.lock();
            return transporter ? transporter->transporterMenu() : nullptr;
        };
        bar.coreDataManager = options_.coreDataManager;
        bar.center = options_.center;
        bar.closeWindow = [this] { close(); };
        bar.changed = [this] { updateTouchBar(); };
        // Measures a title as drawn in the application font at 26 points.
        bar.titleWidth = [](const std::string& title) {
            QFont font = QApplication::font();
            font.setPointSizeF(26);
            return QFontMetricsF(font).horizontalAdvance(QString::fromStdString(title));
        };
        regionBar_ = std::make_shared<RegionTouchBar>(std::move(bar));
    }

    // A running resize is stopped before the entries and the window it refers to are destroyed.
    ~Impl() {
        if (animation_) {
            animation_->stop();
        }
        // The panes go before the window that holds the shown one.
        for (Entry& entry : entries_) {
            if (entry.pane) {
                // Unparenting the shown pane keeps the window from deleting it; the unique_ptr in
                // its entry deletes it instead.
                entry.pane->setParent(nullptr);
            }
        }
        entries_.clear();
    }

    // Builds the window and every pane on the first call.
    QMainWindow* window() {
        if (!window_) {
            makeWindow();
        }
        return window_.get();
    }

    Entry* find(const std::string& identifier) {
        // The first item with the identifier, in toolbar order.
        const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
            return e.item.identifier == identifier;
        });
        return it == entries_.end() ? nullptr : &*it;
    }

    void bringToFront() {
        if (window_ && window_->isVisible()) {
            bringToFrontWithItem(std::nullopt);
        } else {
            // A hidden window opens on General; a visible one keeps whatever pane it shows.
            bringToFrontWithItem(std::string(kPreferencesGeneral));
        }
    }

    void bringToFrontWithItem(const std::optional<std::string>& identifier) {
        window();
        Entry* entry = identifier ? find(*identifier) : nullptr;
        // A window that has never shown a pane shows its first one rather than an empty frame.
        if (entry == nullptr && current_ == nullptr && target_ == nullptr && !entries_.empty()) {
            entry = &entries_.front();
        }
        if (entry != nullptr) {
            // Managers are handed over before the switch, so the pane has them when viewWillAppear
            // runs.
            handManagers(*entry);
            entry->action->setChecked(true);
            // Never animated here: the window is about to appear at its new size.
            switchTo(*entry, false);
        }
        if (!window_->isVisible()) {
            // Only a window not yet shown is centred on the primary screen; a visible one stays
            // where it is.
            if (QScreen* screen = QGuiApplication::primaryScreen()) {
                QRect frame = window_->geometry();
                frame.moveCenter(screen->availableGeometry().center());
                window_->setGeometry(frame);
            }
        }
        // The pane shown when the window closed appears again with it.
        if (current_ != nullptr && !paneAppeared_) {
            paneAppeared_ = true;
            current_->pane->viewWillAppear();
        }
        window_->show();
        window_->raise();
        window_->activateWindow();
    }

    void close() {
        if (window_) {
            window_->close();
        }
    }

    void toolbarItemSelected(const std::string& identifier) {
        Entry* entry = find(identifier);
        if (entry == nullptr) {
            return;
        }
        handManagers(*entry);
        // Managers are handed over even on reselecting a pane; the switch is skipped for the pane
        // shown or the one already being switched to.
        if (entry == current_ || entry == target_) {
            return;
        }
        entry->action->setChecked(true);
        // Animated only when a positive duration is configured.
        switchTo(*entry, options_.resizeDurationMs > 0);
    }

    PreferencesPane* currentPane() const { return current_ ? current_->pane.get() : nullptr; }

    std::string currentIdentifier() const {
        const Entry* entry = target_ ? target_ : current_;
        return entry ? entry->item.identifier : std::string();
    }

    // Makes the window first so every pane exists; returns null for an unknown identifier.
    PreferencesPane* pane(const std::string& identifier) {
        window();
        Entry* entry = find(identifier);
        return entry ? entry->pane.get() : nullptr;
    }

    std::shared_ptr<TouchBar> touchBar() const { return touchBar_; }

  private:
    void makeWindow() {
        auto window = std::make_unique<PreferencesWindow>();
        window->setObjectName("PreferencesWindow");
        // Closing only hides the window; window_ keeps owning it, and reopening reuses it.
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->willClose = [this] { windowWillClose(); };
        window->didBecomeMain = [this] { windowDidBecomeMain(); };
        toolbar_ = new QToolBar(window.get());
        toolbar_->setObjectName("toolbar");
        toolbar_->setMovable(false);
        toolbar_->setFloatable(false);
        toolbar_->toggleViewAction()->setEnabled(false);
        toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        toolbar_->setIconSize(QSize(32, 32));
        toolbar_->setContextMenuPolicy(Qt::PreventContextMenu);
        window->addToolBar(Qt::TopToolBarArea, toolbar_);
        auto* group = new QActionGroup(toolbar_);
        group->setExclusive(true);
        auto* content = new QWidget(window.get());
        content->setObjectName("contentView");
        contentLayout_ = new QVBoxLayout(content);
        contentLayout_->setContentsMargins(0, 0, 0, 0);
        contentLayout_->setSpacing(0);
        window->setCentralWidget(content);
        window_ = std::move(window);

        entries_.reserve(options_.panes.size());
        for (PreferencesPaneItem& item : options_.panes) {
            Entry entry;
            entry.pane = item.make();
            // Every pane is made now, hidden, and stays out of the content view until setCurrent
            // adds it.
            entry.pane->hide();
            entry.action = toolbar_->addAction(item.icon, item.label);
            entry.action->setObjectName(QString::fromStdString(item.identifier));
            entry.action->setCheckable(true);
            group->addAction(entry.action);
            entry.item = std::move(item);
            entries_.push_back(std::move(entry));
        }
        // The items were moved into the entries, so the emptied list is cleared.
        options_.panes.clear();
        for (Entry& entry : entries_) {
            // The identifier is copied into each handler, so a click selects by name through
            // toolbarItemSelected.
            const std::string identifier = entry.item.identifier;
            QObject::connect(entry.action, &QAction::triggered, window_.get(),
                             [this, identifier] { toolbarItemSelected(identifier); });
        }
        updateTouchBar();
    }

    void handManagers(Entry& entry) {
        entry.pane->setCoreDataManager(options_.coreDataManager);
        entry.pane->setTransporterManager(options_.transporterManager);
    }

    // The window's size for a pane: the pane's preferred content under the toolbar.
    QSize windowSizeFor(const PreferencesPane& pane) const {
        const QSize content = pane.preferredSize();
        const QSize bar = toolbar_->sizeHint();
        // For example, a 400×300 pane under a toolbar hinting 500×60 gives a 500×360 window.
        return {std::max(content.width(), bar.width()), content.height() + bar.height()};
    }

    void switchTo(Entry& entry, bool animated) {
        // A resize still running is stopped and forgotten; its finished handler checks animation_
        // and so finishes nothing.
        if (animation_) {
            animation_->stop();
            animation_.clear();
        }
        // Polishing first applies the style, so preferredSize is measured as the pane will look.
        entry.pane->ensurePolished();
        const QRect old = window_->geometry();
        // Qt's y grows downwards: keeping top() keeps the top edge, the window grows or shrinks
        // at its bottom.
        const QRect frame(old.topLeft(), windowSizeFor(*entry.pane));
        // The old pane leaves, with viewDidDisappear, before the resize; during an animation no
        // pane is current and target_ names the incoming one.
        setCurrent(nullptr);
        target_ = &entry;
        if (!animated) {
            // The minimum size is dropped so the window can shrink to a smaller pane.
            window_->setMinimumSize(0, 0);
            window_->setGeometry(frame);
            finishSwitch(entry);
            return;
        }
        window_->setMinimumSize(0, 0);
        auto* animation = new QPropertyAnimation(window_.get(), "geometry", window_.get());
        animation->setDuration(options_.resizeDurationMs);
        animation->setStartValue(old);
        animation->setEndValue(frame);
        animation->setEasingCurve(QEasingCurve::InOutQuad);
        animation_ = animation;
        QObject::connect(animation, &QPropertyAnimation::finished, window_.get(),
                         [this, animation, entry = &entry] {
                             // Only the animation still recorded finishes the switch; a stopped or
                             // replaced one is ignored.
                             if (animation_ != animation) {
                                 return;
                             }
                             animation_.clear();
                             animation->deleteLater();
                             finishSwitch(*entry);
                         });
        animation->start();
    }

    void finishSwitch(Entry& entry) {
        target_ = nullptr;
        setCurrent(&entry);
        updateTouchBar();
        // paneShown is emitted only once the pane is current and the window has reached its size.
        Q_EMIT owner_.paneShown(QString::fromStdString(entry.item.identifier));
    }

    void setCurrent(Entry* entry) {
        if (entry != nullptr) {
            // The core-data manager is handed over on every call, even when the pane is already
            // current.
            entry->pane->setCoreDataManager(options_.coreDataManager);
        }
        if (entry == current_) {
            return;
        }
        if (current_ != nullptr) {
            current_->pane->hide();
            contentLayout_->removeWidget(current_->pane.get());
            // The old pane is unparented, so while it is not shown only its entry owns it.
            current_->pane->setParent(nullptr);
            // viewDidDisappear is sent only if the window closing has not already balanced the
            // pane's viewWillAppear.
            if (paneAppeared_) {
                paneAppeared_ = false;
                current_->pane->viewDidDisappear();
            }
        }
        current_ = entry;
        if (entry == nullptr) {
            return;
        }
        // viewWillAppear comes before the pane is added to the layout and shown.
        paneAppeared_ = true;
        entry->pane->viewWillAppear();
        entry->pane->setParent(contentLayout_->parentWidget());
        contentLayout_->addWidget(entry->pane.get());
        entry->pane->show();
        // The title holds the brand first, then the pane's own title.
        window_->setWindowTitle(QStringLiteral("%1 Preferences - %2")
                                    .arg(options_.brandName, entry->pane->paneTitle()));
    }

    // A pane leaves once: closing the window and then switching away tells it nothing more.
    void windowWillClose() {
        if (current_ != nullptr && paneAppeared_) {
            paneAppeared_ = false;
            current_->pane->viewDidDisappear();
        }
    }

    void windowDidBecomeMain() {
        regionBar_->reset();
        updateTouchBar();
    }

    void updateTouchBar() {
        // The region pane gets a bar from the region bar; any other pane, and a switch still in
        // progress, get an empty one.
        const bool region = current_ != nullptr && current_->item.identifier == kPreferencesRegion;
        touchBar_ = region ? regionBar_->makeTouchBar() : std::make_shared<TouchBar>();
    }

    PreferencesWindowController& owner_;
    Options options_;
    std::unique_ptr<PreferencesWindow> window_;
    QToolBar* toolbar_ = nullptr;
    QVBoxLayout* contentLayout_ = nullptr;
    std::vector<Entry> entries_;
    // Both point into entries_, which is filled only once in makeWindow after reserve, so the
    // pointers stay valid until the destructor.
    Entry* current_ = nullptr;
    Entry* target_ = nullptr;
    // The current pane was told viewWillAppear and not yet viewDidDisappear.
    bool paneAppeared_ = false;
    // QPointer clears itself if the animation is deleted, for example along with the window.
    QPointer<QPropertyAnimation> animation_;
    std::shared_ptr<RegionTouchBar> regionBar_;
    std::shared_ptr<TouchBar> touchBar_ = std::make_shared<TouchBar>();
};

// Impl keeps a reference back to the controller so it can emit paneShown.
PreferencesWindowController::PreferencesWindowController(Options options)
    : impl_(std::make_unique<Impl>(*this, std::move(options))) {}

PreferencesWindowController::~PreferencesWindowController() = default;

void PreferencesWindowController::bringToFront() {
    impl_->bringToFront();
}

void PreferencesWindowController::bringToFrontWithItem(
    const std::optional<std::string>& identifier) {
    impl_->bringToFrontWithItem(identifier);
}

void PreferencesWindowController::close() {
    impl_->close();
}

void PreferencesWindowController::toolbarItemSelected(const std::string& identifier) {
    impl_->toolbarItemSelected(identifier);
}

QMainWindow* PreferencesWindowController::window() {
    return impl_->window();
}

PreferencesPane* PreferencesWindowController::currentPane() const {
    return impl_->currentPane();
}

std::string PreferencesWindowController::currentIdentifier() const {
    return impl_->currentIdentifier();
}

PreferencesPane* PreferencesWindowController::pane(const std::string& identifier) {
    return impl_->pane(identifier);
}

std::shared_ptr<TouchBar> PreferencesWindowController::touchBar() const {
    return impl_->touchBar();
}

}  // namespace velt::ui
