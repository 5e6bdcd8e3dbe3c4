#pragma once
// Binding: shows an observable key path of a plat::Observable in a widget, and for controls writes
// the person's changes back. Every bound property of the interface goes through it, so no widget
// keeps a copy of engine state: the setter is handed the value the source holds now.
//
//   Binding::bind(label, status, "statusText", [label](const plat::Value& v) { ... });
//   Binding::bindControl(box, prefs, "BlackAndWhiteIcon", show, box, &QCheckBox::toggled,
//                        [&](bool on) { prefs.set(on); });
//
// The setter runs once at once with the current value, then after every change of the key path
// (a change anywhere along a dotted path included). A control's change signal calls `write`; the
// echo of that write reaches the setter like any other change (it shows what the source took,
// which may differ from what was asked), but a setter that changes the control while the echo
// is delivered does not send the control's signal back to `write` again.
//
// Lifetime: a Binding is a child QObject of its owner and ends with it (or when deleted, or with
// unbind()); from then on neither the setter nor `write` runs. The source must outlive the binding
// or announce a change of the key that leads to a vanished object (plat::Observable's rule).
//
// Threading: the setter runs on the owner's thread (the main thread) only. A change announced on
// another thread is handed over through the owner's event queue, and the setter then reads the
// value the source holds at delivery, not the one of the announcement.

#include <QObject>
#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "plat/observable.h"

namespace velt::ui {

class Binding final : public QObject {
    Q_OBJECT

  public:
    using Setter = std::function<void(const plat::Value&)>;

    // Binds `keyPath` of `source` to `setter`, owned by `owner` (required).
    static Binding* bind(QObject* owner, plat::Observable& source, std::string keyPath,
                         Setter setter);

    // The same, and every emission of `control`'s `signal` calls `write` with the signal's
    // arguments (as a slot of that signal would be called), except while the setter runs.
    template <class Control, class Signal, class Write>
    static Binding* bindControl(QObject* owner, plat::Observable& source, std::string keyPath,
                                Setter setter, Control* control, Signal signal, Write write) {
        Binding* binding = bind(owner, source, std::move(keyPath), std::move(setter));
        QObject::connect(control, signal, binding,
                         [binding, write = std::move(write)](auto&&... arguments) {
                             if (!binding->showing_) {
                                 write(std::forward<decltype(arguments)>(arguments)...);
                             }
                         });
        return binding;
    }

    ~Binding() override;

    // Ends the binding now (the object stays until its owner goes).
    void unbind();
    bool isBound() const { return static_cast<bool>(token_); }
    const std::string& keyPath() const { return keyPath_; }

  private:
    Binding(QObject* owner, plat::Observable& source, std::string keyPath, Setter setter);
    void changed();
    void show();

    plat::Observable* source_;
    std::string keyPath_;
    Setter setter_;
    plat::ObserverToken token_;
    bool showing_ = false;
    std::atomic<bool> queued_{false};
};

}  // namespace velt::ui
