// The diagnostics pane in its host window: the two logs, their refresh on the run loop's clock
// while the pane is in sight, the log level, clearing, and the support archive read back with
// Python's zipfile.

#include "dozakit/DiagnosticsController.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <atomic>
#include <thread>

#include "pane_fixture.h"
#include "plat/clock.h"
#include "uitest/widgets.h"

namespace {

// Qt's file dialog keeps its history in the user's configuration folder: a folder of the program's
// own, set before any dialog (or other QSettings user) is made.
class ConfigurationFolder : public ::testing::Environment {
  public:
    // A fresh temporary folder becomes XDG_CONFIG_HOME for the whole run. TearDown restores the
    // variable before deleting the folder it names.
    void SetUp() override {
        folder_ = std::make_unique<testsupport::TempDir>("dozakit-config");
        env_ = std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", folder_->path());
    }
    void TearDown() override {
        env_.reset();
        folder_.reset();
    }

  private:
    std::unique_ptr<testsupport::TempDir> folder_;
    std::unique_ptr<testsupport::ScopedEnv> env_;
};

// Registered during static initialisation, so gtest runs SetUp before the first test and owns the
// environment afterwards.
[[maybe_unused]] ::testing::Environment* const configurationFolder =
    ::testing::AddGlobalTestEnvironment(new ConfigurationFolder);

// What the two text views show when a log has nothing to show.
const QString kNoApplication = QStringLiteral("No application diagnostics were found.");
const QString kNoHelper = QStringLiteral("No helper diagnostics were found.");

class DiagnosticsPaneTest : public panetest::PaneFixture {
  protected:
    void SetUp() override {
        // The version label reads these two application properties, and TearDown clears them
        // again.
        qApp->setProperty("CFBundleShortVersionString", QStringLiteral("3.2.0"));
        qApp->setProperty("CFBundleVersion", QStringLiteral("812"));
        window_ = std::make_unique<marrowkit::PaneHostWindow>();
        // The window owns the pane. pane_ is a plain pointer that stays valid only until window_
        // is reset.
        pane_ = static_cast<dozakit::DiagnosticsController*>(
            &window_->addPane(std::make_unique<dozakit::DiagnosticsController>(
                QStringLiteral("Quillon"), QString::fromLatin1(kHelperID), manager_)));
    }
    void TearDown() override {
        // The window goes first, so the pane is destroyed before its properties are cleared.
        window_.reset();
        qApp->setProperty("CFBundleShortVersionString", QVariant());
        qApp->setProperty("CFBundleVersion", QVariant());
    }

    // The manager's log, under the fixture's root folder.
    QString appLog() const { return rootPath(QStringLiteral("state/Logs/VPNManager.log")); }
    QString helperLog(const QString& name) const {
        return helperFolder() + QLatin1Char('/') + name;
    }
    QString appText() const { return pane_->applicationTextView()->toPlainText(); }
    QString helperText() const { return pane_->helperTextView()->toPlainText(); }

    void show() {
        window_->show();
        // Runs the event loop until the window is visible.
        ASSERT_TRUE(uitest::processUntil([&] { return window_->isVisible(); }));
    }

    // Runs `python3` over the archive and returns {name: text} of its entries, in archive order.
    static QJsonArray readZip(const QString& path) {
        QProcess python;
        python.start(QStringLiteral("python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import json, sys, zipfile\n"
                                     "z = zipfile.ZipFile(sys.argv[1])\n"
                                     "assert z.testzip() is None\n"
                                     "print(json.dumps([[i.filename, i.compress_type,"
                                     " z.read(i).decode()] for i in z.infolist()]))"),
                      path});
        // Each printed entry is [name, compression method, text]. testzip checks every entry's
        // CRC, so a damaged archive fails the script and the exit-code check. The script is
        // allowed 20 seconds.
        EXPECT_TRUE(python.waitForFinished(20000));
        EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
        // Output that does not parse gives an empty array, which the callers' size checks catch.
        return QJsonDocument::fromJson(python.readAllStandardOutput()).array();
    }

    // Opens the save dialog with the archive button and answers it with `path` (or cancels).
    QFileDialog* openSavePanel() {
        // The click opens the save dialog under the window. It is found by object name, and the
        // result is null if no dialog opened.
        uitest::click(*pane_->archiveForSupportButton());
        QFileDialog* panel = window_->findChild<QFileDialog*>(QStringLiteral("archiveSavePanel"));
        return panel;
    }

    std::unique_ptr<marrowkit::PaneHostWindow> window_;
    dozakit::DiagnosticsController* pane_ = nullptr;
};

TEST_F(DiagnosticsPaneTest, LoadsItsTextsAndTheHostsVersionAsItAppears) {
    show();
    EXPECT_EQ(pane_->viewIdentifier(), QStringLiteral("Diagnostics"));
    EXPECT_EQ(window_->windowTitle(), QStringLiteral("Diagnostics"));
    EXPECT_FALSE(pane_->toolbarItemImage().isNull());
    EXPECT_EQ(pane_->tabView()->tabText(0), QStringLiteral("Application"));
    EXPECT_EQ(pane_->tabView()->tabText(1), QStringLiteral("Helper"));
    EXPECT_EQ(pane_->diagnosticLevelLabel()->text(), QStringLiteral("Diagnostics Level:"));
    EXPECT_EQ(pane_->clearLogsButton()->text(), QStringLiteral("Clear"));
    EXPECT_EQ(pane_->archiveForSupportButton()->text(), QStringLiteral("Archive For Support"));
    const QComboBox& popup = *pane_->diagnosticsLevelPopup();
    ASSERT_EQ(popup.count(), 3);
    EXPECT_EQ(popup.itemText(0), QStringLiteral("Off"));
    EXPECT_EQ(popup.itemText(1), QStringLiteral("Normal"));
    EXPECT_EQ(popup.itemText(2), QStringLiteral("Advanced"));
    // The label shows the product name, then the short version, then the build in brackets, from
    // the properties set in SetUp.
    EXPECT_EQ(pane_->versionLabel()->text(), QStringLiteral("Quillon Version 3.2.0 (812)"));
    // Nothing logged yet: both placeholders.
    EXPECT_EQ(appText(), kNoApplication);
    EXPECT_EQ(helperText(), kNoHelper);
}

TEST_F(DiagnosticsPaneTest, RefreshesBothLogsEveryThreeSecondsOnlyWhileInSight) {
    // Both logs exist before the pane first appears, so the first reading happens on showing.
    writeFile(appLog(), "app 1\n");
    writeFile(helperLog(QStringLiteral("diagnostics-2026-12-01.log")), "helper 1\n");
    show();
    EXPECT_EQ(appText(), QStringLiteral("app 1\n"));
    EXPECT_EQ(helperText(), QStringLiteral("helper 1\n"));
    // isReloadScheduled reports whether the repeating refresh timer is running.
    EXPECT_TRUE(pane_->isReloadScheduled());

    appendFile(appLog(), "app 2\n");
    appendFile(helperLog(QStringLiteral("diagnostics-2026-12-01.log")), "helper 2\n");
    // The clock is advanced 2.9 and then 0.1 seconds: nothing is read before three seconds, and
    // both logs are re-read exactly at three.
    uitest::advance(plat::seconds(2.9));
    EXPECT_EQ(appText(), QStringLiteral("app 1\n"));
    uitest::advance(plat::seconds(0.1));
    EXPECT_EQ(appText(), QStringLiteral("app 1\napp 2\n"));
    EXPECT_EQ(helperText(), QStringLiteral("helper 1\nhelper 2\n"));

    // Again three seconds later: it repeats.
    appendFile(appLog(), "app 3\n");
    uitest::advance(plat::seconds(3.0));
    EXPECT_EQ(appText(), QStringLiteral("app 1\napp 2\napp 3\n"));

    // Hidden: the timer is gone and the views stay as they were.
    window_->hide();
    EXPECT_FALSE(pane_->isReloadScheduled());
    appendFile(appLog(), "app 4\n");
    uitest::advance(plat::seconds(9.0));
    EXPECT_EQ(appText(), QStringLiteral("app 1\napp 2\napp 3\n"));

    // Shown again: read at once, and the timer runs again.
    show();
    // Showing again reads both logs at once, before any timer fires.
    EXPECT_EQ(appText(), QStringLiteral("app 1\napp 2\napp 3\napp 4\n"));
    EXPECT_TRUE(pane_->isReloadScheduled());
}

TEST_F(DiagnosticsPaneTest, AnAppearanceTwiceLeavesNoTimerBehindOnceHidden) {
    writeFile(appLog(), "app 1\n");
    // The appearance methods are called directly: two appearances and then one disappearance.
    pane_->viewWillAppear();
    pane_->viewWillAppear();
    pane_->viewWillDisappear();
    appendFile(appLog(), "app 2\n");
    // Six seconds pass in two steps. A timer left over from the second appearance would have read
    // "app 2".
    uitest::advance(plat::seconds(3.0));
    uitest::advance(plat::seconds(3.0));
    EXPECT_EQ(appText(), QStringLiteral("app 1\n"));
    EXPECT_FALSE(pane_->isReloadScheduled());
}

// Each case rebuilds the helper folder. The shown log is whichever entry sorts last by name, files
// and folders alike.
TEST_F(DiagnosticsPaneTest, TheHelperLogIsTheFolderEntryThatSortsLast) {
    struct Case {
        const char* name;
        std::vector<std::pair<QString, QByteArray>> files;
        std::vector<QString> folders;
        QString shown;
    };
    // As strings, "diag-9" sorts after "diag-10", and a hidden file counts as an entry. An empty
    // last file, or a folder sorting last, gives the placeholder rather than an earlier file.
    const std::vector<Case> cases = {
        {"two logs: b.log", {{"a.log", "from a\n"}, {"b.log", "from b\n"}}, {}, "from b\n"},
        {"string order, not numbers", {{"diag-10", "ten\n"}, {"diag-9", "nine\n"}}, {}, "nine\n"},
        {"only a hidden file", {{".hidden", "hidden\n"}}, {}, "hidden\n"},
        {"empty newest file", {{"a.log", "older\n"}, {"b.log", ""}}, {}, kNoHelper},
        {"a folder sorts last", {{"a.log", "older\n"}}, {"z-folder"}, kNoHelper},
        {"empty folder", {}, {"."}, kNoHelper},
        {"no folder", {}, {}, kNoHelper},
    };
    show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(helperFolder()).removeRecursively();
        for (const auto& [name, text] : c.files) {
            writeFile(helperLog(name), text);
        }
        for (const QString& folder : c.folders) {
            // "." makes the helper folder itself and leaves it empty.
            QDir().mkpath(helperLog(folder));
        }
        // The pane re-reads directly here, rather than waiting for the timer.
        pane_->reloadDiagnostics();
        EXPECT_EQ(helperText(), c.shown);
    }
}

TEST_F(DiagnosticsPaneTest, AnEmptyOrUnreadableApplicationLogShowsThePlaceholder) {
    show();
    // An empty application log is treated as no log.
    writeFile(appLog(), "");
    pane_->reloadDiagnostics();
    EXPECT_EQ(appText(), kNoApplication);

    writeFile(appLog(), "readable\n");
    pane_->reloadDiagnostics();
    EXPECT_EQ(appText(), QStringLiteral("readable\n"));

    // Not UTF-8: read as Latin-1 rather than dropped.
    writeFile(appLog(), "caf\xe9\n");
    pane_->reloadDiagnostics();
    EXPECT_EQ(appText(), QStringLiteral("caf\u00e9\n"));
}

TEST_F(DiagnosticsPaneTest, ARefreshFollowsTheEndOnlyWhenTheViewWasAtItsEnd) {
    QByteArray lines;
    // 400 lines, so the view has to scroll in a 640 by 460 window.
    for (int i = 0; i < 400; ++i) {
        lines += "line " + QByteArray::number(i) + "\n";
    }
    writeFile(appLog(), lines);
    window_->resize(640, 460);
    show();
    QScrollBar& bar = *pane_->applicationTextView()->verticalScrollBar();
    ASSERT_GT(bar.maximum(), 0);

    // At the end: new lines keep it at the (new) end.
    bar.setValue(bar.maximum());
    const int oldEnd = bar.maximum();
    appendFile(appLog(), "more 1\nmore 2\nmore 3\n");
    uitest::advance(plat::seconds(3.0));
    EXPECT_GT(bar.maximum(), oldEnd);
    // After the refresh the view sits at the new, larger end.
    EXPECT_EQ(bar.value(), bar.maximum());

    // Scrolled up: the refresh replaces the text and leaves the view where the user put it.
    bar.setValue(40);
    appendFile(appLog(), "more 4\n");
    uitest::advance(plat::seconds(3.0));
    EXPECT_TRUE(appText().endsWith(QStringLiteral("more 4\n")));
    EXPECT_EQ(bar.value(), 40);
}

TEST_F(DiagnosticsPaneTest, TheLevelPopupMapsManagerLevelsAndTags) {
    struct Case {
        int managerLevel;
        int shownIndex;
    };
    // Levels 0 and 10 show as Off and Normal, while 30 and any other value (20 and 7 here) show as
    // Advanced. Hiding and showing again re-reads the manager's level.
    for (const Case& c : {Case{0, 0}, Case{10, 1}, Case{30, 2}, Case{20, 2}, Case{7, 2}}) {
        SCOPED_TRACE(c.managerLevel);
        manager_->setLogLevel(c.managerLevel);
        window_->hide();
        show();
        EXPECT_EQ(pane_->diagnosticsLevelPopup()->currentIndex(), c.shownIndex);
    }

    struct Choice {
        int index;
        int written;
    };
    QComboBox& popup = *pane_->diagnosticsLevelPopup();
    // Choices write index 2 back as level 30, index 1 as 10 and index 0 as 0.
    for (const Choice& c : {Choice{2, 30}, Choice{1, 10}, Choice{0, 0}}) {
        SCOPED_TRACE(c.index);
        popup.setCurrentIndex(c.index);
        // setCurrentIndex alone does not emit activated, so the signal is sent here as a user's
        // choice would send it.
        Q_EMIT popup.activated(c.index);
        EXPECT_EQ(manager_->logLevel(), c.written);
    }

    // The level change is logged by the manager and shown at once (no wait for the timer).
    popup.setCurrentIndex(2);
    Q_EMIT popup.activated(2);
    // The manager's line appears in the application view straight after the choice.
    EXPECT_TRUE(appText().contains(QStringLiteral("Log level set to 30")))
        << appText().toStdString();

    // Nothing selected: nothing written.
    popup.setCurrentIndex(-1);
    // changeDiagnosticsLevel is called directly with index -1, and the level stays at the 30
    // written before.
    pane_->changeDiagnosticsLevel(&popup);
    EXPECT_EQ(manager_->logLevel(), 30);
}

TEST_F(DiagnosticsPaneTest, ClearEmptiesBothLogsAndShowsThePlaceholders) {
    writeFile(appLog(), "app\n");
    writeFile(helperLog(QStringLiteral("diagnostics-2026-12-01.log")), "old helper\n");
    // Two helper logs; the one sorting later is the one shown.
    writeFile(helperLog(QStringLiteral("diagnostics-2026-12-02.log")), "new helper\n");
    show();
    ASSERT_EQ(helperText(), QStringLiteral("new helper\n"));

    uitest::click(*pane_->clearLogsButton());
    EXPECT_EQ(appText(), kNoApplication);
    EXPECT_EQ(helperText(), kNoHelper);
    // Clear truncates the files themselves, including the older helper log, not only the one
    // shown.
    EXPECT_EQ(readFile(appLog()), QByteArray());
    EXPECT_EQ(readFile(helperLog(QStringLiteral("diagnostics-2026-12-01.log"))), QByteArray());

    // What is logged afterwards shows at the next refresh.
    manager_->installHelperAndConnectOnInstall(true);
    uitest::advance(plat::seconds(3.0));
    EXPECT_TRUE(appText().contains(QStringLiteral("Connected")));
    EXPECT_TRUE(helperText().contains(QStringLiteral("Tunnel up")));
}

TEST_F(DiagnosticsPaneTest, TheArchiveHoldsBothLogsByTheirFileNames) {
    writeFile(appLog(), "application line\n");
    writeFile(helperLog(QStringLiteral("diagnostics-2026-12-01.log")), "older\n");
    writeFile(helperLog(QStringLiteral("diagnostics-2026-12-02.log")), "helper line\n");
    show();

    QFileDialog* panel = openSavePanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->acceptMode(), QFileDialog::AcceptSave);
    // Window-modal, so the dialog blocks only its host window.
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    ASSERT_FALSE(panel->selectedFiles().isEmpty());
    // The proposed file name is built from the product name.
    EXPECT_EQ(QFileInfo(panel->selectedFiles().first()).fileName(),
              QStringLiteral("Quillon_Diagnostics.zip"));

    const QString archive = rootPath(QStringLiteral("Quillon_Diagnostics.zip"));
    panel->selectFile(archive);
    // accept is invoked directly, just as the dialog's own button would invoke it.
    QMetaObject::invokeMethod(panel, "accept");
    ASSERT_TRUE(QFile::exists(archive));
    // No file is left under the temporary .part name after a successful write.
    EXPECT_FALSE(QFile::exists(archive + QStringLiteral(".part")));

    const QJsonArray entries = readZip(archive);
    ASSERT_EQ(entries.size(), 2);
    // The number zipfile reports for deflate compression.
    constexpr int kDeflated = 8;
    EXPECT_EQ(entries[0][0].toString(), QStringLiteral("VPNManager.log"));
    EXPECT_EQ(entries[0][1].toInt(), kDeflated);
    EXPECT_EQ(entries[0][2].toString(), QStringLiteral("application line\n"));
    // Only the helper log that sorts last goes in, not the older one.
    EXPECT_EQ(entries[1][0].toString(), QStringLiteral("diagnostics-2026-12-02.log"));
    EXPECT_EQ(entries[1][2].toString(), QStringLiteral("helper line\n"));
}

TEST_F(DiagnosticsPaneTest, TheArchiveIsWrittenWithoutLogsAndCancelWritesNothing) {
    show();
    // The manager has no log file in this test.
    ASSERT_FALSE(manager_->logFile());

    const QString cancelled = rootPath(QStringLiteral("cancelled.zip"));
    QFileDialog* panel = openSavePanel();
    ASSERT_NE(panel, nullptr);
    panel->selectFile(cancelled);
    // Rejecting the dialog writes nothing at the chosen path.
    panel->reject();
    EXPECT_FALSE(QFile::exists(cancelled));

    const QString empty = rootPath(QStringLiteral("empty.zip"));
    panel = openSavePanel();
    ASSERT_NE(panel, nullptr);
    panel->selectFile(empty);
    QMetaObject::invokeMethod(panel, "accept");
    ASSERT_TRUE(QFile::exists(empty));
    // With no logs, the result is still a valid zip, just one with no entries.
    EXPECT_EQ(readZip(empty).size(), 0);
}

TEST_F(DiagnosticsPaneTest, LogsOfOneNameAreBothKeptInTheArchive) {
    // A manager whose log has the helper's file name (a state folder named so).
    writeFile(appLog(), "application\n");
    // The helper's log is given the same file name as the application's log.
    writeFile(helperLog(QStringLiteral("VPNManager.log")), "helper\n");
    const QString archive = rootPath(QStringLiteral("same.zip"));
    // writeArchive returns false when it succeeds and true when it fails, as the failing case
    // further down shows.
    ASSERT_FALSE(pane_->writeArchive(archive));
    const QJsonArray entries = readZip(archive);
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0][0].toString(), QStringLiteral("VPNManager.log"));
    EXPECT_EQ(entries[0][2].toString(), QStringLiteral("application\n"));
    // When a name is already taken, the second entry gets "-2" before its extension.
    EXPECT_EQ(entries[1][0].toString(), QStringLiteral("VPNManager-2.log"));
    EXPECT_EQ(entries[1][2].toString(), QStringLiteral("helper\n"));
}

TEST_F(DiagnosticsPaneTest, AFailedArchiveIsToldAndLeavesNoFile) {
    writeFile(appLog(), "application\n");
    show();
    // The folder in this path does not exist.
    const QString unwritable = rootPath(QStringLiteral("missing-folder/Quillon_Diagnostics.zip"));
    QFileDialog* panel = openSavePanel();
    ASSERT_NE(panel, nullptr);
    // The dialog's own check of the folder is not what is tested: its answer is given directly.
    panel->selectFile(unwritable);
    // Emitting finished with Accepted runs the pane's save handling without the dialog checking
    // the path first.
    Q_EMIT panel->finished(QDialog::Accepted);
    // The alert is found by object name, and its informative text must name the path that failed.
    auto* alert = window_->findChild<QMessageBox*>(QStringLiteral("archiveFailedAlert"));
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), QStringLiteral("The archive could not be saved."));
    EXPECT_TRUE(alert->informativeText().contains(unwritable))
        << alert->informativeText().toStdString();
    EXPECT_FALSE(QFile::exists(unwritable));
    // Closing the alert lets the test go on.
    alert->accept();

    // A log that cannot be read (here a folder sorting last in the helper's folder) fails the
    // archive too, and an archive already there stays as it was.
    const QString existing = rootPath(QStringLiteral("existing.zip"));
    writeFile(existing, "earlier archive");
    // A folder sorting last in the helper folder stands in the place of the helper log, and it
    // cannot be read as a file.
    QDir().mkpath(helperLog(QStringLiteral("z-folder")));
    // The failure leaves the earlier archive unchanged byte for byte, with no .part file beside
    // it.
    EXPECT_TRUE(pane_->writeArchive(existing));
    EXPECT_EQ(readFile(existing), QByteArray("earlier archive"));
    EXPECT_FALSE(QFile::exists(existing + QStringLiteral(".part")));
}

// The archive quotes the person's logs: theirs alone to read. A link another user plants at its
// temporary name, before or while the archive is written, is never followed: the link's target
// keeps its contents whatever the outcome of each write.
TEST_F(DiagnosticsPaneTest, TheArchiveIsPrivateAndALinkAtItsTemporaryNameIsNotFollowed) {
    writeFile(appLog(), "application\n");
    const QString archive = rootPath(QStringLiteral("planted.zip"));
    ASSERT_FALSE(pane_->writeArchive(archive));
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(archive).constData(), &status), 0);
    // Only the owner's read and write bits may be set.
    EXPECT_EQ(status.st_mode & 0777, 0600U);

    const QString victim = rootPath(QStringLiteral("victim"));
    // The file a planted link will point to.
    writeFile(victim, "not yours");
    const QByteArray part = QFile::encodeName(archive + QStringLiteral(".part"));
    const QByteArray target = QFile::encodeName(victim);
    // The flag is atomic because the planter thread reads it while the main thread sets it.
    std::atomic<bool> stop{false};
    std::thread planter([&] {
        // The thread keeps re-creating a link at the .part name. symlink fails while anything
        // occupies that name and succeeds whenever the name is free again.
        while (!stop.load()) {
            ::symlink(target.constData(), part.constData());
        }
    });
    // 300 writes run alongside the planter. Any of them may succeed or fail, so their results are
    // ignored.
    for (int round = 0; round < 300; ++round) {
        (void)pane_->writeArchive(archive);
    }
    stop = true;
    planter.join();
    // Whatever each write did, the link's target keeps its contents.
    EXPECT_EQ(readFile(victim), QByteArray("not yours"));
}

TEST_F(DiagnosticsPaneTest, ArchivingWithoutAWindowDoesNothing) {
    // view() builds the pane's view while the window stays unshown, and the click then opens no
    // save dialog.
    pane_->view();
    uitest::click(*pane_->archiveForSupportButton());
    EXPECT_EQ(window_->findChild<QFileDialog*>(), nullptr);
}

}  // namespace
