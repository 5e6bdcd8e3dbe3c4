// The pane host window's promise to its panes: what each pane hears when the window is shown,
// hidden, minimised, restored, switched and destroyed, and that the calls always alternate.

#include "marrowkit/PaneHost.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QPointer>
#include <QStringList>
#include <QToolBar>

#include "uitest/widgets.h"

namespace {

// A pane that writes down what it hears, and checks the alternation itself.
class RecordingPane : public marrowkit::PreferencePane {
  public:
    // The journal is owned by the fixture and only pointed to here. Every pane appends to the same
    // list, so the order of calls across panes can be checked.
    RecordingPane(QString id, QStringList* journal) : id_(std::move(id)), journal_(journal) {}
    QString viewIdentifier() const override { return id_; }
    QString toolbarItemLabel() const override { return id_ + QStringLiteral(" label"); }
    QIcon toolbarItemImage() const override { return {}; }
    // The view is built once, on first request, and "load" is recorded only then. Its width is 300
    // + 100 × the length of the id: "a" gives 400 and "bb" gives 500, so the two panes differ in
    // size.
    QWidget* view() override {
        if (!view_) {
            view_ = std::make_unique<QLabel>(id_);
            view_->resize(300 + 100 * static_cast<int>(id_.size()), 200);
            journal_->append(id_ + QStringLiteral(" load"));
        }
        return view_.get();
    }
    // A second appear before a didDisappear fails here, so the test itself catches calls that do
    // not alternate.
    void viewWillAppear() override {
        EXPECT_FALSE(inSight_) << id_.toStdString() << ": appeared twice";
        inSight_ = true;
        journal_->append(id_ + QStringLiteral(" willAppear"));
    }
    // The flag is left set here; only didDisappear clears it. That lets the pair be checked as one
    // exit from sight.
    void viewWillDisappear() override {
        EXPECT_TRUE(inSight_) << id_.toStdString() << ": disappeared without appearing";
        journal_->append(id_ + QStringLiteral(" willDisappear"));
    }
    void viewDidDisappear() override {
        EXPECT_TRUE(inSight_);
        inSight_ = false;
        journal_->append(id_ + QStringLiteral(" didDisappear"));
    }
    bool inSight() const { return inSight_; }
    // Null until view() has been called once; after that, the label the pane owns.
    QWidget* loadedView() const { return view_.get(); }

  private:
    QString id_;
    QStringList* journal_;
    std::unique_ptr<QWidget> view_;
    bool inSight_ = false;
};

class PaneHostTest : public ::testing::Test {
  protected:
    // addPane takes ownership and returns the stored pane. It is cast back because these panes
    // were made as RecordingPane. a_ and b_ stay valid only while window_ lives.
    void SetUp() override {
        window_ = std::make_unique<marrowkit::PaneHostWindow>();
        a_ = static_cast<RecordingPane*>(
            &window_->addPane(std::make_unique<RecordingPane>(QStringLiteral("a"), &journal_)));
        b_ = static_cast<RecordingPane*>(
            &window_->addPane(std::make_unique<RecordingPane>(QStringLiteral("bb"), &journal_)));
    }
    // Returns what was recorded and leaves the journal empty, so each check sees only the calls
    // made since the previous take.
    QStringList take() { return std::exchange(journal_, {}); }
    void show() {
        window_->show();
        // Showing may finish later, so this waits until the window reports itself visible.
        ASSERT_TRUE(uitest::processUntil([&] { return window_->isVisible(); }));
    }

    // Declared before window_, so it is destroyed after it. The journal is therefore still alive
    // when the panes report during the window's destruction.
    QStringList journal_;
    std::unique_ptr<marrowkit::PaneHostWindow> window_;
    RecordingPane* a_ = nullptr;
    RecordingPane* b_ = nullptr;
};

TEST_F(PaneHostTest, PanesLoadWhenAddedAndTheFirstIsSelected) {
    // Both views load while the panes are added in SetUp, before the window is ever shown.
    EXPECT_EQ(take(), (QStringList{QStringLiteral("a load"), QStringLiteral("bb load")}));
    EXPECT_EQ(window_->currentPane(), a_);
    EXPECT_EQ(window_->windowTitle(), QStringLiteral("a label"));
    const QList<QAction*> actions = window_->toolbar()->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[1]->text(), QStringLiteral("bb label"));
    // The first toolbar action is checked because the first pane added becomes the current one.
    EXPECT_TRUE(actions[0]->isChecked());
    // Large enough for the larger pane.
    EXPECT_GE(window_->width(), 500);
}

TEST_F(PaneHostTest, ShowingHidingAndSwitchingTellTheRightPanes) {
    take();
    // While hidden, selecting changes only the current pane and the title.
    window_->selectPane(QStringLiteral("bb"));  // hidden: nobody hears anything
    EXPECT_EQ(take(), QStringList{});
    EXPECT_EQ(window_->windowTitle(), QStringLiteral("bb label"));

    show();
    // Showing an already visible window again must not repeat willAppear; the journal holds a
    // single entry.
    window_->show();
    EXPECT_EQ(take(), QStringList{QStringLiteral("bb willAppear")});

    window_->toolbar()->actions()[0]->trigger();
    EXPECT_EQ(window_->currentPane(), a_);
    // A switch tells the old pane it will disappear, then the new pane it will appear, and only
    // then that the old pane has disappeared.
    EXPECT_EQ(take(),
              (QStringList{QStringLiteral("bb willDisappear"), QStringLiteral("a willAppear"),
                           QStringLiteral("bb didDisappear")}));
    // Selecting the current pane reports success but sends no calls; an unknown id returns false.
    EXPECT_TRUE(window_->selectPane(QStringLiteral("a")));
    EXPECT_FALSE(window_->selectPane(QStringLiteral("none")));
    EXPECT_EQ(take(), QStringList{});

    // Minimising counts as leaving sight, so the pane hears the full pair.
    window_->showMinimized();
    ASSERT_TRUE(uitest::processUntil([&] { return window_->isMinimized(); }));
    EXPECT_EQ(take(),
              (QStringList{QStringLiteral("a willDisappear"), QStringLiteral("a didDisappear")}));
    window_->bringToFront();
    // The pane may hear its appear only after the window is restored, so the test waits on the
    // pane rather than on the window.
    ASSERT_TRUE(uitest::processUntil([&] { return a_->inSight(); }));
    EXPECT_EQ(take(), QStringList{QStringLiteral("a willAppear")});

    // Closing a shown window sends the same pair as minimising.
    window_->close();
    EXPECT_EQ(take(),
              (QStringList{QStringLiteral("a willDisappear"), QStringLiteral("a didDisappear")}));

    // Destroyed while in sight: the pane hears it leave, and its view goes with it first.
    show();
    take();
    // The QPointer becomes null when the label is deleted, so the test can observe the view's
    // deletion after the pane itself has gone.
    QPointer<QWidget> view = a_->loadedView();
    window_.reset();
    EXPECT_EQ(take(),
              (QStringList{QStringLiteral("a willDisappear"), QStringLiteral("a didDisappear")}));
    EXPECT_TRUE(view.isNull());
}

}  // namespace
