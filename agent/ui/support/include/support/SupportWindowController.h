#pragma once
// SupportWindowController: the window in which the user reports a problem to the support desk.
// The user picks a topic (the service's, else the local ones), writes notes, may attach the
// diagnostics report (shown in a disclosable area, made when the window opens and again on
// refresh) and sends; a progress sheet shows the sending and its outcome. The report can also be
// saved to a file through a save dialog. Sending needs a signed-in device: without one the
// sign-in dialog opens.
//
// The report is made off the main thread (the application's diagnostics call) and arrives on
// the main loop; the window stays responsive meanwhile. Send is enabled (`canSend`) when the
// report is not to be sent or has arrived. A Send while a request is on the shown sheet sends
// nothing; a failed send keeps the notes and the form for another try; a send that succeeded
// closes the window when its sheet is dismissed.
//
// Threading: the main thread; service answers and the report arrive on the main loop. Ownership:
// the controller owns its window; whoever owns the controller (the application's screen) drops
// it after windowWillClose().

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qlnkit/QLKAPIRequests.h"

class QComboBox;
class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QWidget;

namespace plat {
class UserDefaults;
}  // namespace plat

namespace velt {

class DeviceCredentials;
class EnginePrompts;
class QLKAPIManager;
class SupportProgressWindow;
class SupportWindowRootView;

// What the save dialog is asked: its message, title and the name it proposes.
struct SavePanelRequest {
    std::string message;
    std::string title;
    std::string proposedName;
};

class SupportWindowController final : public QObject {
    Q_OBJECT

  public:
    using DiagnosticsCallback = std::function<void(std::string report)>;

    struct Dependencies {
        // Required, not owned: the sign-in dialog, alerts, addresses, bringing the application
        // to the front.
        EnginePrompts* prompts = nullptr;
        // Required: makes the diagnostics report off the main thread and calls back on the main
        // loop (the application delegate's diagnosticsWithCompletionBlock).
        std::function<void(DiagnosticsCallback)> makeDiagnostics;
        // nullptr: the process's own (the shared API manager and device credentials, the
        // standard defaults).
        QLKAPIManager* api = nullptr;
        DeviceCredentials* credentials = nullptr;
        plat::UserDefaults* defaults = nullptr;
        // Runs the save dialog modally; the chosen path, nullopt when cancelled. Null: Qt's file
        // dialog.
        std::function<std::optional<std::string>(const SavePanelRequest&)> runSavePanel;
        // Whether the diagnostics area's showing and hiding are animated.
        bool animate = true;
    };

    // Loads the window (windowWillLoad, then windowDidLoad); it is not shown yet.
    explicit SupportWindowController(Dependencies dependencies);
    ~SupportWindowController() override;
    SupportWindowController(const SupportWindowController&) = delete;
    SupportWindowController& operator=(const SupportWindowController&) = delete;

    // The placeholder list ("Choose one", code "other") and the four local topics, made once.
    static const std::vector<QLKSupportTopic>& placeholderTopics();
    static const std::vector<QLKSupportTopic>& localTopics();

    QWidget* window() const;
    // Shows the window and brings it to the front.
    void showWindow();
    bool isWindowVisible() const;

    const std::vector<QLKSupportTopic>& supportTopics() const { return supportTopics_; }
    // The topic pop-up's choice; the first topic when nothing was chosen.
    std::optional<QLKSupportTopic> selectedTopic() const;
    // The report text; nullopt while it is being made.
    const std::optional<std::string>& diagnostics() const { return diagnostics_; }
    bool shouldSendDiagnostics() const { return shouldSendDiagnostics_; }
    void setShouldSendDiagnostics(bool send);
    bool canSend() const { return !shouldSendDiagnostics_ || diagnostics_.has_value(); }
    // The requests sent so far (each Send that reached the service's API).
    int submissionCount() const { return submissions_; }

    SupportWindowRootView* rootView() const { return root_; }
    SupportProgressWindow* progressWindow() const { return progress_; }
    QComboBox* topicPopup() const;
    QPlainTextEdit* notesView() const;
    QPlainTextEdit* diagnosticsView() const;
    QCheckBox* includeDiagnosticsCheckbox() const;
    QPushButton* sendButton() const;
    QPushButton* exportButton() const { return exportButton_; }
    QLabel* emailSubtitleText() const { return emailSubtitle_; }

    void loadTopics();
    void loadDiagnostics();
    void promptForCredentials();
    // Sends the request; false when nothing was sent (no credentials, or a request is on the
    // shown sheet).
    bool beginSubmission();
    void showProgressSheet();
    void showDiagnosticsAnimated(bool animated);
    void hideDiagnosticsAnimated(bool animated);

    // Actions.
    void send();
    void closeSubmission();
    void toggleDiagnostics(bool on);
    void refreshDiagnostics();
    void supportLink();
    void exportDiagnostic();

  Q_SIGNALS:
    // The window is closing (windowWillClose); the owner drops the controller afterwards.
    void windowWillClose();
    // `diagnostics` or `shouldSendDiagnostics` changed (and with them canSend).
    void diagnosticsChanged();

  private:
    void windowWillLoad();
    void windowDidLoad();
    void buildWindow();
    void setSupportTopics(std::vector<QLKSupportTopic> topics);
    void setDiagnostics(std::optional<std::string> text);
    void updateCanSend();
    void relayout();
    // The disclosure button's triangle and label for its state and the layout direction.
    void updateDisclosure();
    // Animates the diagnostics area's height (and the window's with it) from `from` to `to`.
    void animateDiagnosticsHeight(int from, int to, std::function<void()> finished);
    void alert(const std::string& message, const std::string& informative);
    void closeWindow();

    Dependencies deps_;
    std::vector<QLKSupportTopic> supportTopics_;
    std::optional<std::string> diagnostics_;
    bool shouldSendDiagnostics_ = true;
    int submissions_ = 0;
    // Placed on its screen at its first showing; where the person moves it after, it stays.
    bool placed_ = false;
    // The request the sheet shows (its number in submissions_); 0 once it was cancelled. The
    // answer of any other request changes nothing.
    int shownSubmission_ = 0;
    // Bumped at each refresh: a report asked for before it is dropped.
    int diagnosticsGeneration_ = 0;

    std::unique_ptr<QWidget> window_;
    SupportWindowRootView* root_ = nullptr;
    SupportProgressWindow* progress_ = nullptr;
    QPushButton* exportButton_ = nullptr;
    QLabel* emailSubtitle_ = nullptr;
    QObject* windowWatcher_ = nullptr;
    // Expires with the controller: answers that come later reach nothing.
    std::shared_ptr<void> alive_ = std::make_shared<int>(0);
};

}  // namespace velt
