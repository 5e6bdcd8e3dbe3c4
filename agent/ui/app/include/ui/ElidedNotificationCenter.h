#pragma once
// The desktop's notices with their texts as the status popover shows its message: at most four
// lines of the popover's message width in its status fonts, the last one elided when the text
// needs more. The connection notices name the region the person chose, a name the service gives
// at any length; the notice then reads as the popover does.
//
// Threading: the main thread (the QApplication's), which is the wrapped centre's loop thread.

#include <memory>

#include "plat/user_notifications.h"

namespace velt::ui {

class ElidedNotificationCenter final : public plat::UserNotificationCenter {
  public:
    // The popover's message width: its 304-point standard view less its two 16-point margins.
    static constexpr int kMessageWidth = 272;

    explicit ElidedNotificationCenter(std::unique_ptr<plat::UserNotificationCenter> desktop);

    void deliverNotification(plat::UserNotification notification) override;
    void setActivationHandler(ActivationHandler handler) override;

  private:
    std::unique_ptr<plat::UserNotificationCenter> desktop_;
};

}  // namespace velt::ui
