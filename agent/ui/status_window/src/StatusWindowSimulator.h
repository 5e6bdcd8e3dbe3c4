#pragma once
// The client-status simulator window: one control per value of the client status; a value chosen
// there overrides the real one in the simulated status (and so in the popover) until it is set
// back to "Real value", Reset is pressed or the window closes.
//
// Main thread only. Owned by the popover controller while open; `closed` runs when the window
// closes (by its Close button or the window manager).

#include <QObject>
#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace velt {

class QLKSimulatedClientStatus;

class StatusWindowSimulator final : public QObject {
    Q_OBJECT

  public:
    StatusWindowSimulator(std::shared_ptr<QLKSimulatedClientStatus> status,
                          std::function<void()> closed);
    ~StatusWindowSimulator() override;

    QWidget* window() const;
    void show();
    // The simulated status the controls write to (a new one when the real source changed).
    void setClientStatus(std::shared_ptr<QLKSimulatedClientStatus> status);

    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void build();
    void showOverrides();

    struct Ui;
    std::unique_ptr<Ui> ui_;
    std::shared_ptr<QLKSimulatedClientStatus> status_;
    std::function<void()> closed_;
    bool showing_ = false;
};

}  // namespace velt
