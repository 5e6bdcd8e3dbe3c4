#pragma once
// SupportProgressWindow: the sheet over the support window that shows a report being sent and its
// outcome. Its status is 0 (working: spinner, "Cancel" on Escape), 1 (sent) or 2 (failed), both
// with "OK" on Return; a status above 2 changes nothing.
//
// Threading: the main thread.

#include <QDialog>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;

namespace velt {

class SupportProgressWindow final : public QDialog {
    Q_OBJECT

  public:
    static constexpr std::int32_t kWorking = 0;
    static constexpr std::int32_t kSent = 1;
    static constexpr std::int32_t kFailed = 2;

    // `email` gives the signed-in account's address at each update (nullopt: none known).
    SupportProgressWindow(QWidget* parent, std::function<std::optional<std::string>()> email);

    std::int32_t status() const { return status_; }
    // A new value updates the views.
    void setStatus(std::int32_t status);
    void updateViews();
    void updateForWorking();
    void updateForSuccess();
    void updateForFailed();
    void showOKButton();
    void showCancelButton();

    QLabel* titleField() const { return titleField_; }
    QLabel* subtitleField() const { return subtitleField_; }
    QProgressBar* progressIndicator() const { return progressIndicator_; }
    QPushButton* button() const { return button_; }

  Q_SIGNALS:
    // The button was pressed (closeSubmission).
    void buttonPressed();

  protected:
    // Escape and the window's close button press the sheet's button.
    void reject() override;

  private:
    std::function<std::optional<std::string>()> email_;
    std::int32_t status_ = kWorking;
    QLabel* titleField_;
    QLabel* subtitleField_;
    QProgressBar* progressIndicator_;
    QPushButton* button_;
};

}  // namespace velt
