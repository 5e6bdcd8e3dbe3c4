#pragma once
// An image view for a tray item: draws the item's highlighted background while selected, then its
// image; a click emits clicked(). Available to interface files; the tray item itself does not need
// one.
//
// Threading: main thread only.

#include <QIcon>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

namespace velt::ui {

class StatusItemView : public QWidget {
    Q_OBJECT

  public:
    explicit StatusItemView(QWidget* parent = nullptr);
    ~StatusItemView() override;

    // Not owned; forgotten when it is destroyed.
    void setStatusItem(QSystemTrayIcon* item) { statusItem_ = item; }
    QSystemTrayIcon* statusItem() const { return statusItem_; }
    void setSelected(bool selected);
    bool selected() const { return selected_; }
    void setImage(const QIcon& image);
    const QIcon& image() const { return image_; }

  signals:
    void clicked();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    QPointer<QSystemTrayIcon> statusItem_;
    QIcon image_;
    bool selected_ = false;
};

}  // namespace velt::ui
