/*
 * Builds a fixed 300×200 widget with a title, status, region and account labels and one button,
 * and repaints all of them from the engine's status. The constructor lays out the widgets, watches
 * the monochrome default, shows the "starting" state, and then posts observeStatus to the main run
 * loop. observeStatus subscribes once, so each later status change goes through show(). show()
 * sets the texts, the button, the background colour, the menu-bar icon name and the animation. A
 * button click runs act(), which either starts sign-in or toggles the connection.
 */
#include "PlaceholderContent.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>

#include "engine/AppDelegate.h"
#include "engine/EngineApplication.h"
#include "engine/EngineCommands.h"
#include "engine/EngineStatus.h"
#include "plat/run_loop.h"
#include "plat/user_defaults.h"
#include "ui/StatusWindowControllerDelegate.h"

namespace velt::ui {

namespace {

constexpr const char* kMonochromeDefault = "BlackAndWhiteIcon";

// An empty optional becomes an empty QString, so absent status fields show as blank labels.
QString qs(const std::optional<std::string>& text) {
    return text ? QString::fromStdString(*text) : QString();
}

class PlaceholderContent final : public StatusContent, public plat::Observable {
  public:
    PlaceholderContent(EngineApplication& application, StatusWindowControllerDelegate& delegate,
                       std::function<void()> signIn)
        : application_(application),
          delegate_(delegate),
          signIn_(std::move(signIn)),
          view_(std::make_unique<QWidget>()) {
        view_->setObjectName("StatusWindowPlaceholder");
        view_->setFixedSize(300, 200);
        view_->setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(view_.get());
        title_ = label("title");
        title_->setText(QStringLiteral("Quillon"));
        QFont big = title_->font();
        big.setPointSize(big.pointSize() + 4);
        big.setBold(true);
        title_->setFont(big);
        status_ = label("status");
        region_ = label("region");
        account_ = label("account");
        for (QLabel* l : {title_, status_, region_, account_}) {
            layout->addWidget(l);
        }
        layout->addStretch();
        button_ = new QPushButton(view_.get());
        button_->setObjectName("connectButton");
        layout->addWidget(button_);
        // The view is the connection's context, so the click handler is disconnected once the view
        // it belongs to is destroyed.
        QObject::connect(button_, &QPushButton::clicked, view_.get(), [this] { act(); });
        // The observer reads no value; it only announces a change of "isMenubarMonochrome", and
        // observers then read the new value through valueForKey.
        defaultsToken_ = application_.delegate().defaults().addObserver(
            kMonochromeDefault, [this](const std::string&, const std::optional<plat::Value>&) {
                willChangeValueForKey("isMenubarMonochrome");
                didChangeValueForKey("isMenubarMonochrome");
            });
        // With no status the view says "Starting...", the button is disabled, the status counts as
        // off, so the icon is "cross" and no animation starts.
        show(std::nullopt);
        // Made during the start-up: the engine's status exists once it has finished.
        plat::RunLoop::main().post([this, alive = std::weak_ptr<int>(alive_)] {
            // The weak pointer expires with the alive_ member, so a task that runs after this
            // object is destroyed does nothing.
            if (alive.lock()) {
                observeStatus();
            }
        });
    }

    QWidget* view() override { return view_.get(); }
    plat::Observable& observable() override { return *this; }

    plat::Value valueForKey(std::string_view key) const override {
        if (key == "isDarkMode") {
            // QColor lightness runs from 0 to 255, and a window colour below 128 counts as dark.
            return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
        }
        if (key == "isMenubarMonochrome") {
            const auto value = application_.delegate().defaults().objectForKey(kMonochromeDefault);
            // A missing default or one without a boolean value reads as false.
            return value && value->boolValue().value_or(false);
        }
        if (key == "isOpen") {
            return view_->isVisible();
        }
        return {};
    }

  private:
    void observeStatus() {
        // This is called only from the posted task, so if the status is still null then, the view
        // keeps its starting state. A set statusToken_ prevents a second subscription.
        if (statusToken_ || application_.status() == nullptr) {
            return;
        }
        statusToken_ = application_.status()->observe([this](const EngineStatus& s) { show(s); });
        show(application_.status()->current());
    }

    QLabel* label(const char* name) {
        auto* l = new QLabel(view_.get());
        l->setObjectName(name);
        // Region and account names come from the service.
        l->setTextFormat(Qt::PlainText);
        l->setWordWrap(false);
        return l;
    }

    void show(const std::optional<EngineStatus>& s) {
        // Any account state other than kSignedOut counts as signed in, and so does the case of no
        // status.
        const bool signedIn = s && s->account != AccountState::kSignedOut;
        status_->setText(s ? qs(s->statusLabel) : QStringLiteral("Starting..."));
        setElided(region_, s ? qs(s->region) : QString());
        account_->setText(signedIn ? QStringLiteral("Signed in") : QStringLiteral("Not signed in"));
        // signedIn is only true when s holds a value, so dereferencing s here is valid.
        button_->setText(signedIn ? qs(s->actionLabel) : QStringLiteral("Sign In..."));
        // No status disables the button. Signed out enables it for sign-in. Signed in follows
        // actionEnabled.
        button_->setEnabled(s.has_value() && (!signedIn || s->actionEnabled));
        const auto status = s ? s->status : ConnectionCodes::kOff;
        // Busy means any code other than off and connected. Both off and no status give false.
        const bool busy = status != ConnectionCodes::kOff && status != ConnectionCodes::kConnected;
        QPalette palette = view_->palette();
        palette.setColor(QPalette::Window, status == ConnectionCodes::kConnected
                                               ? QColor(0x2e, 0xa0, 0x43)
                                           : busy ? QColor(0xe0, 0x8a, 0x12)
                                                  : QColor(0x5b, 0x63, 0x70));
        palette.setColor(QPalette::WindowText, Qt::white);
        view_->setPalette(palette);
        delegate_.propagateStatusIconName(status == ConnectionCodes::kConnected ? "check"
                                          : busy                                ? "ellipsis"
                                                                                : "cross");
        // animating_ records the last request, so two busy updates in a row start the animation
        // once and two idle updates stop it once.
        if (busy != animating_) {
            animating_ = busy;
            busy ? delegate_.startAnimatingStatus() : delegate_.stopAnimatingStatus();
        }
    }

    static void setElided(QLabel* label, const QString& text) {
        label->setToolTip(text);
        // Text wider than 270 pixels is cut with an ellipsis on the right; the tooltip keeps the
        // full text.
        label->setText(label->fontMetrics().elidedText(text, Qt::ElideRight, 270));
    }

    void act() {
        EngineCommands* commands = application_.commands();
        const EngineStatus* s = application_.status() ? &application_.status()->current() : nullptr;
        // A click before the engine has commands and a status is ignored.
        if (commands == nullptr || s == nullptr) {
            return;
        }
        if (s->account == AccountState::kSignedOut) {
            signIn_();
            return;
        }
        application_.delegate().toggleConnection();
    }

    EngineApplication& application_;
    StatusWindowControllerDelegate& delegate_;
    std::function<void()> signIn_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::unique_ptr<QWidget> view_;
    QLabel* title_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* region_ = nullptr;
    QLabel* account_ = nullptr;
    QPushButton* button_ = nullptr;
    bool animating_ = false;
    plat::ObserverToken statusToken_;
    plat::ObserverToken defaultsToken_;
};

}  // namespace

std::unique_ptr<StatusContent> makePlaceholderContent(EngineApplication& application,
                                                      StatusWindowControllerDelegate& delegate,
                                                      std::function<void()> signIn) {
    return std::make_unique<PlaceholderContent>(application, delegate, std::move(signIn));
}

}  // namespace velt::ui
