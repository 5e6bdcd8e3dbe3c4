#pragma once
// The Region pane: the region menu (the transporter manager's) in a pop-up button, a line that
// points to the same menu in the popover (its "[icon]" drawn inline) and a header.
//
// The pop-up holds a fresh copy of the menu whenever it opens, whenever the region changes
// (kVeltTransporterSettingsChanged from anyone) and whenever any other menu of the application
// opens; its items keep their actions, so choosing one chooses that target. Opening the pane's own
// pop-up also asks the data manager to refresh the device from the service, one refresh at a time.
//
// Threading: the main thread only. The data manager and the centre must outlive the pane.

#include <memory>

#include "plat/notification_center.h"
#include "preferences/PreferencesWindowController.h"

class QLabel;
class QMenu;
class QPushButton;

namespace velt::ui {

class RegionPane final : public PreferencesPane {
    Q_OBJECT

  public:
    struct Options {
        plat::NotificationCenter* center = nullptr;  // nullptr: the default centre
        QString brandName = QStringLiteral("Quillon");
    };

    explicit RegionPane(Options options, QWidget* parent = nullptr);
    ~RegionPane() override;

    QString paneTitle() const override { return QStringLiteral("Region"); }
    void viewWillAppear() override;
    void setCoreDataManager(QLKCoreDataManager* manager) override { coreDataManager_ = manager; }
    void setTransporterManager(std::weak_ptr<QLKTransporterManager> manager) override;

    // Refills the pop-up's menu from the transporter manager.
    void refresh();
    bool isLoading() const { return isLoading_; }
    QPushButton* transporterMenuButton() const { return button_; }
    QMenu* transporterMenu() const { return menu_; }
    QLabel* transporterMenuTextField() const { return text_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void willPopUp(QMenu* menu);

    Options options_;
    QLKCoreDataManager* coreDataManager_ = nullptr;
    std::weak_ptr<QLKTransporterManager> transporterManager_;
    QLabel* header_;
    QLabel* text_;
    QPushButton* button_;
    QMenu* menu_;
    bool isLoading_ = false;
    bool observing_ = false;
    plat::NotificationCenter::Token settingsObserver_;
    std::shared_ptr<char> lifetime_ = std::make_shared<char>();
};

}  // namespace velt::ui
