#pragma once
// The three contents of the status popover, each made by StatusWindowController on first use from
// its layout file and kept:
//   StatusWindowStandardViewController    signed in: the status image, the status message, the
//                                         connect / cancel / stop button, "Manage account"
//   StatusWindowNoInternetViewController  no network: its message and the Wi-Fi help button
//   StatusWindowTourViewController        signed out: the tour and sign-in (its own header)
// Each reads the engine's state only through the popover's client-status content and the
// popover controller's observable keys (bound with the binding helper); none keeps a copy.
//
// Observable keys of every content: "backgroundColor" (value "#aarrggbb", null when the status
// colour applies). The tour adds "state" (0 tour, 1 sign-in; this first form has the sign-in
// form only, so 1) and "isAuthenticating".
//
// Main thread only. A content controller lives as long as the popover controller that made it.

#include <QColor>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <string>

#include "plat/observable.h"
#include "plat/value.h"

class QLabel;
class QLineEdit;
class QWidget;

namespace velt {

class QLKClientStatusContent;
class StatusWindowController;
class StatusMessageView;
class ComplexLabelView;
namespace ui {
class ActionButton;
class HoverButton;
}  // namespace ui

class StatusWindowViewController : public QObject, public plat::Observable {
    Q_OBJECT

  public:
    ~StatusWindowViewController() override;

    // The content's view (owned by this controller until it is placed in the popover, which
    // then parents it; the controller keeps it alive either way).
    QWidget* view() const { return view_.get(); }
    // The layout file's name.
    virtual std::string name() const = 0;

    // nullopt: the popover shows the status colour.
    const std::optional<QColor>& backgroundColor() const { return backgroundColor_; }
    QLKClientStatusContent* clientStatusContent() const { return content_; }
    // Set by the popover controller right after the content is made.
    virtual void setClientStatusContent(QLKClientStatusContent* content);

    plat::Value valueForKey(std::string_view key) const override;

  protected:
    explicit StatusWindowViewController(StatusWindowController& owner);
    void setView(std::unique_ptr<QWidget> view);
    void setBackgroundColor(std::optional<QColor> color);
    StatusWindowController& owner() const { return owner_; }

  private:
    StatusWindowController& owner_;
    std::unique_ptr<QWidget> view_;
    std::optional<QColor> backgroundColor_;
    QLKClientStatusContent* content_ = nullptr;
};

class StatusWindowStandardViewController final : public StatusWindowViewController {
    Q_OBJECT

  public:
    explicit StatusWindowStandardViewController(StatusWindowController& owner);
    ~StatusWindowStandardViewController() override;
    std::string name() const override { return "StatusWindowStandardViewController"; }
    void setClientStatusContent(QLKClientStatusContent* content) override;
    // The content has evaluated its rules for a new status (the popover controller calls it):
    // the connect button follows in the same step as the message, so one frame shows both.
    void clientStatusContentDidUpdate();

    // The connect button's title for a connection status (0 off, 1 connecting, 2 connected;
    // empty for any other).
    static std::string connectButtonTitleKey(std::uint64_t connectionStatus);
    // The connect button is an outline (connecting, connected) rather than filled; its title is
    // then white in every state, else the colour family's button-title colours.
    bool connectButtonIsHollow() const;
    // The loading layout (refreshing): only the status image shows, lower down.
    bool isLoading() const;

    // Outlets (owned by the view).
    QLabel* statusImageView() const;
    StatusMessageView* statusMessage() const;
    ui::ActionButton* connectButton() const;
    ui::HoverButton* manageAccountButton() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The account link's arrows for a direction ("-flipped" right to left).
    void updateAccountArrows(Qt::LayoutDirection direction);
    void showIsLoading(bool loading);
    void updateMessage();
    void updateConnectButton();

    struct Ui;
    std::unique_ptr<Ui> ui_;
};

class StatusWindowNoInternetViewController final : public StatusWindowViewController {
    Q_OBJECT

  public:
    explicit StatusWindowNoInternetViewController(StatusWindowController& owner);
    ~StatusWindowNoInternetViewController() override;
    std::string name() const override { return "StatusWindowNoInternetViewController"; }

    void setClientStatusContent(QLKClientStatusContent* content) override;

    // The status image and "No Internet", read as one value; the second message; the help
    // button (solid, its title in the colour family's button-title colours), which opens the
    // support site.
    ComplexLabelView* statusMessage1() const;
    QLabel* statusMessage2() const;
    ui::ActionButton* helpButton() const;

  private:
    void updateHelpButton();

    struct Ui;
    std::unique_ptr<Ui> ui_;
};

}  // namespace velt
