// The signed-out popover on a real X server (Xvfb): the first and last tour pages, the sign-in
// panel with a refused sign-in, and the first page right to left, read back from the server and
// saved under <build>/screenshots/tour/ for a person to look at. The checks are what the pixels
// must show: the sign-up button's fill where the button is, the error's red, the mirrored arrow.

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QWindow>
#include <iostream>

#include "tour_fixture.h"
#include "ui/ActionButton.h"
#include "ui/HoverButton.h"
#include "ui/assets.h"
#include "uitest/xvfb.h"

namespace velt::tourtest {
namespace {

class TourScreenshotTest : public TourFixture {
  protected:
    // The popover's window as the X server holds it.
    QImage shot(const QString& name) {
        settle();
        QWidget* window = controller_->view()->window();
        window->raise();
        // The server has drawn the window once Qt has flushed it: a few passes of both loops.
        for (int i = 0; i < 20; ++i) {
            pass();
        }
        QImage image = window->screen()
                           ->grabWindow(window->winId())
                           .toImage()
                           .convertToFormat(QImage::Format_RGB32);
        uitest::saveScreenshot(image, "tour", name);
        return image;
    }

    // True when some pixel of `image` inside `widget` is near `color`.
    bool shows(const QImage& image, QWidget& widget, const QColor& color) {
        const QRect area(widget.mapTo(controller_->view()->window(), QPoint(0, 0)), widget.size());
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                if (uitest::near(image.pixelColor(x, y), color, 12)) {
                    return true;
                }
            }
        }
        return false;
    }
};

TEST_F(TourScreenshotTest, FirstAndLastPages) {
    auto& tour = make();
    const QImage first = shot("tour-page-1");
    ASSERT_FALSE(first.isNull());
    // The sign-up button is filled with the action colour; its title is light on it.
    const QColor fill = *ui::Assets::color(u"actionbutton_fill_color", false);
    auto& signUp = *tour.tourView()->signUpButton();
    EXPECT_TRUE(shows(first, signUp, fill));
    EXPECT_TRUE(shows(first, signUp, QColor(Qt::white)));

    for (int i = 0; i < 4; ++i) {
        tour.nextFeature();
        settle();
    }
    ASSERT_EQ(tour.currentFeatureIndex(), 4);
    const QImage last = shot("tour-page-5");
    const QColor text = *ui::Assets::color(u"primaryText", false);
    EXPECT_TRUE(shows(last, *tour.tourView()->featureText(4), text));
    // The previous arrow is drawn; the next arrow is not.
    EXPECT_TRUE(shows(last, *tour.previousFeatureButton(), QColor(0x82, 0x92, 0x9e)));
    EXPECT_TRUE(tour.nextFeatureButton()->isHidden());
}

TEST_F(TourScreenshotTest, SignInPanelWithAnError) {
    auto& tour = make();
    tour.tourView()->showLoginButton()->click();
    settle();
    tour.emailField()->setText(kSeededUser);
    tour.passwordField()->setText("not the password");
    tour.logInButton()->click();
    ASSERT_TRUE(serveUntil([&] { return !tour.isAuthenticating(); }));
    ASSERT_TRUE(tour.errorLabel()->text().startsWith("Login failed"));
    const QImage image = shot("sign-in-error");
    const QColor red = *ui::Assets::color(u"red", false);
    EXPECT_TRUE(shows(image, *tour.errorLabel(), red));
    // The password shows as bullets only.
    EXPECT_FALSE(tour.passwordField()->displayText().contains("not"));
}

TEST_F(TourScreenshotTest, FirstPageAndSignInDark) {
    dark_ = true;
    auto& tour = make();
    const QImage image = shot("tour-page-1-dark");
    // The tour's own dark background around the buttons, the outline button's dark border.
    const QColor background = *ui::Assets::color(u"status_window_background_color", true);
    EXPECT_TRUE(shows(image, *tour.tourView()->learnMoreButton(), background));
    const QColor border = *ui::Assets::color(u"actionbutton_normal_border_color", true);
    EXPECT_TRUE(shows(image, *tour.tourView()->showLoginButton(), border));
    EXPECT_DOUBLE_EQ(tour.tourView()->showLoginButton()->pathStroke(), 3.5);
    tour.toggleLoginViewWithCompletion({});
    shot("sign-in-dark");
}

TEST_F(TourScreenshotTest, FirstPageRightToLeft) {
    auto& tour = make(Qt::RightToLeft);
    const QImage image = shot("tour-page-1-right-to-left");
    const QColor fill = *ui::Assets::color(u"actionbutton_fill_color", false);
    EXPECT_TRUE(shows(image, *tour.tourView()->signUpButton(), fill));
    // The learn-more arrow is on the left of its title, pointing left.
    auto& learnMore = *tour.tourView()->learnMoreButton();
    EXPECT_EQ(learnMore.layoutDirection(), Qt::RightToLeft);
    tour.nextFeature();
    settle();
    const QImage page = shot("tour-page-2-right-to-left");
    // The previous arrow is on the right edge of the window.
    const QRect previous(
        tour.previousFeatureButton()->mapTo(controller_->view()->window(), QPoint(0, 0)),
        tour.previousFeatureButton()->size());
    EXPECT_GT(previous.center().x(), page.width() / 2);
    EXPECT_TRUE(shows(page, *tour.previousFeatureButton(), QColor(0x82, 0x92, 0x9e)));
}

}  // namespace
}  // namespace velt::tourtest
