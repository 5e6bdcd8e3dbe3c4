#pragma once
// Qt's event loop drives the engine: the platform run loop's pollable descriptor sits in a
// QSocketNotifier, and each time it is readable the engine handles what is ready (in its modal
// mode while a prompt is open). Engine timers, D-Bus, the daemon link and the widgets so share
// the main thread, with no polling timer: while nothing is due, nothing wakes.
//
// A modal prompt's nested Qt loop (QDialog::exec) serves the notifier as well, so the engine
// goes on in its modal mode; the engine's own nested runs are served inside processEvents().
//
// Threading: the main thread; the application outlives this object.

#include <QObject>
#include <QSocketNotifier>
#include <functional>

namespace velt {
class EngineApplication;
}  // namespace velt

namespace velt::ui {

class EngineLoop final : public QObject {
    Q_OBJECT

  public:
    explicit EngineLoop(EngineApplication& application);
    // A run loop without an engine (tests): `process` handles what is ready when `pollFd` is
    // readable.
    EngineLoop(int pollFd, std::function<void()> process);
    ~EngineLoop() override;

    // How often the engine was served (tests of idleness).
    quint64 passes() const { return passes_; }

  private:
    std::function<void()> process_;
    QSocketNotifier notifier_;
    quint64 passes_ = 0;
};

}  // namespace velt::ui
