// The About window: its title, version line, licence page and terms link, made from its interface
// file by the real controller.

#include "dozakit/AboutWindowController.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QScreen>
#include <QTextBrowser>
#include <QUrl>

#include "dozakit/ClickableTextField.h"
#include "dozakit/WindowPlacement.h"
#include "uitest/widgets.h"

namespace {

// Receives the addresses QDesktopServices would hand to the browser.
class UrlRecorder : public QObject {
    Q_OBJECT

  public:
    UrlRecorder() {
        for (const char* scheme : {"http", "https", "file"}) {
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
        }
    }
    ~UrlRecorder() override {
        for (const char* scheme : {"http", "https", "file"}) {
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        }
    }
    QList<QUrl> opened;

  public slots:
    void open(const QUrl& url) { opened << url; }
};

class AboutWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qApp->setProperty("CFBundleShortVersionString", QStringLiteral("2.4.1"));
        qApp->setProperty("CFBundleVersion", QStringLiteral("5107"));
    }
    void TearDown() override {
        qApp->setProperty("CFBundleShortVersionString", QVariant());
        qApp->setProperty("CFBundleVersion", QVariant());
        QCoreApplication::setApplicationVersion(QString());
    }
};

TEST_F(AboutWindowTest, TitleAndVersionLineNameTheBrand) {
    dozakit::AboutWindowController about(QStringLiteral("Quillon"),
                                         QStringLiteral("https://terms.example.net/tos"));
    EXPECT_EQ(about.window()->windowTitle(), QStringLiteral("About Quillon"));
    EXPECT_EQ(about.versionInformation()->text(), QStringLiteral("Quillon Version 2.4.1 (5107)"));
    EXPECT_EQ(about.versionInformation()->textFormat(), Qt::PlainText);
}

// Opened centred on the screen the person works on; moved by the person, it stays where it was
// put when brought to the front again. A window larger than the area starts at its corner.
TEST_F(AboutWindowTest, OpensCentredOnTheScreenAndKeepsAPlaceItWasGiven) {
    QWidget opener;
    opener.show();
    QApplication::setActiveWindow(&opener);
    ASSERT_EQ(dozakit::openerScreen(), opener.screen());
    const QRect area = opener.screen()->availableGeometry();
    dozakit::AboutWindowController about(QStringLiteral("Quillon"),
                                         QStringLiteral("https://terms.example.net/tos"));
    about.showWindow();
    const QRect frame = about.window()->geometry();
    // Up to the frame's margins, which come only once the window is shown.
    EXPECT_LE((frame.center() - area.center()).manhattanLength(), 6)
        << frame.x() << "," << frame.y() << " in " << area.width() << "x" << area.height();
    about.window()->move(area.topLeft() + QPoint(10, 20));
    about.showWindow();
    EXPECT_EQ(about.window()->frameGeometry().topLeft(), area.topLeft() + QPoint(10, 20));
    about.window()->close();

    QWidget large;
    large.resize(area.size() + QSize(300, 200));
    dozakit::centreOnScreen(large);
    EXPECT_EQ(large.frameGeometry().topLeft(), area.topLeft());
}

TEST_F(AboutWindowTest, MissingHostVersionsShortenTheLine) {
    struct Case {
        QVariant shortVersion;
        QVariant build;
        QString appVersion;
        QString line;
    };
    const Case cases[] = {
        {QStringLiteral("3.0"), QVariant(), QString(), QStringLiteral("X Version 3.0")},
        {QVariant(), QStringLiteral("77"), QStringLiteral("1.9"),
         QStringLiteral("X Version 1.9 (77)")},
        {QVariant(), QStringLiteral("77"), QString(), QString()},
    };
    for (const Case& c : cases) {
        qApp->setProperty("CFBundleShortVersionString", c.shortVersion);
        qApp->setProperty("CFBundleVersion", c.build);
        QCoreApplication::setApplicationVersion(c.appVersion);
        dozakit::AboutWindowController about(QStringLiteral("X"), QString());
        EXPECT_EQ(about.versionInformation()->text(), c.line) << c.line.toStdString();
    }
}

TEST_F(AboutWindowTest, BrandWithMarkupIsShownAsText) {
    const QString brand =
        QStringLiteral("<img src=\"https://evil.example/x.png\"><a href=\"x\">B</a>");
    dozakit::AboutWindowController about(brand, QString());
    EXPECT_EQ(about.window()->windowTitle(), QStringLiteral("About ") + brand);
    EXPECT_TRUE(about.versionInformation()->text().startsWith(brand + QStringLiteral(" Version ")));
    EXPECT_EQ(about.versionInformation()->textFormat(), Qt::PlainText);
}

TEST_F(AboutWindowTest, LicencePageFillsItsContainer) {
    dozakit::AboutWindowController about(QStringLiteral("Quillon"), QString());
    ASSERT_NE(about.webView(), nullptr);
    EXPECT_EQ(about.webView()->parentWidget(), about.webViewContainer());
    EXPECT_TRUE(about.webView()->toPlainText().contains(QStringLiteral("licensed, not sold")));
    about.window()->resize(460, 400);
    about.window()->show();
    QApplication::processEvents();
    EXPECT_EQ(about.webView()->geometry(), about.webViewContainer()->rect());
}

TEST_F(AboutWindowTest, TermsLinkOpensAValidAddressOnly) {
    UrlRecorder recorder;
    {
        dozakit::AboutWindowController about(QStringLiteral("Quillon"),
                                             QStringLiteral("https://terms.example.net/tos"));
        ASSERT_TRUE(about.termsLink()->link().has_value());
        EXPECT_EQ(about.termsLink()->link()->url, QStringLiteral("https://terms.example.net/tos"));
        EXPECT_EQ(about.termsLink()->link()->font.pointSize(), 13);
        EXPECT_EQ(about.termsLink()->link()->color, QApplication::palette().color(QPalette::Link));
        EXPECT_EQ(about.termsLink()->textFormat(), Qt::PlainText);
        uitest::click(*about.termsLink());
        ASSERT_EQ(recorder.opened.size(), 1);
        EXPECT_EQ(recorder.opened.front(), QUrl(QStringLiteral("https://terms.example.net/tos")));
    }
    for (const QString& bad : {QString(), QStringLiteral("not a url"), QStringLiteral("tos.html"),
                               QStringLiteral("http://exa mple.net/")}) {
        dozakit::AboutWindowController about(QStringLiteral("Quillon"), bad);
        EXPECT_FALSE(about.termsOfService()) << bad.toStdString();
    }
    EXPECT_EQ(recorder.opened.size(), 1);
}

TEST_F(AboutWindowTest, Screenshots) {
    struct Look {
        const char* name;
        bool dark;
        Qt::LayoutDirection direction;
    };
    const QPalette original = QApplication::palette();
    for (const Look& look : {Look{"about-window", false, Qt::LeftToRight},
                             Look{"about-window-dark", true, Qt::LeftToRight},
                             Look{"about-window-rtl", false, Qt::RightToLeft}}) {
        if (look.dark) {
            QPalette dark = original;
            dark.setColor(QPalette::Window, QColor(40, 42, 46));
            dark.setColor(QPalette::WindowText, QColor(230, 232, 235));
            dark.setColor(QPalette::Base, QColor(30, 32, 35));
            dark.setColor(QPalette::Text, QColor(230, 232, 235));
            dark.setColor(QPalette::Link, QColor(110, 170, 255));
            QApplication::setPalette(dark);
        }
        QApplication::setLayoutDirection(look.direction);
        {
            dozakit::AboutWindowController about(QStringLiteral("Quillon"),
                                                 QStringLiteral("https://terms.example.net/tos"));
            about.window()->resize(460, 400);
            about.showWindow();
            QApplication::processEvents();
            const QString path =
                uitest::saveScreenshot(about.window()->grab().toImage(), QStringLiteral("dozakit"),
                                       QString::fromLatin1(look.name));
            EXPECT_FALSE(QImage(path).isNull());
            EXPECT_EQ(about.window()->layoutDirection(), look.direction);
        }
        QApplication::setLayoutDirection(Qt::LeftToRight);
        QApplication::setPalette(original);
    }
}

}  // namespace

#include "about_window_test.moc"
