#include "ui/Binding.h"

#include <QThread>
#include <cassert>

namespace velt::ui {

Binding* Binding::bind(QObject* owner, plat::Observable& source, std::string keyPath,
                       Setter setter) {
    assert(owner != nullptr && setter);
    // Owned by `owner` through Qt's parent link.
    auto* binding = new Binding(owner, source, std::move(keyPath), std::move(setter));
    binding->show();
    binding->token_ = source.addObserver(
        binding->keyPath_, {}, [binding](const plat::KeyValueChange&) { binding->changed(); });
    return binding;
}

Binding::Binding(QObject* owner, plat::Observable& source, std::string keyPath, Setter setter)
    : QObject(owner), source_(&source), keyPath_(std::move(keyPath)), setter_(std::move(setter)) {}

Binding::~Binding() = default;

void Binding::unbind() {
    token_.reset();
    setter_ = nullptr;
}

void Binding::changed() {
    if (QThread::currentThread() == thread()) {
        show();
        return;
    }
    // Several changes from another thread before the owner's thread runs show the latest value
    // once. The token is released on the owner's thread only, so the binding still exists here
    // unless the owner is being destroyed, which the queued call then skips.
    if (!queued_.exchange(true)) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                queued_ = false;
                show();
            },
            Qt::QueuedConnection);
    }
}

void Binding::show() {
    if (!setter_) {
        return;
    }
    const bool outer = !std::exchange(showing_, true);
    setter_(source_->valueForKeyPath(keyPath_));
    if (outer) {
        showing_ = false;
    }
}

}  // namespace velt::ui
