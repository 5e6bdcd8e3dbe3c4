#pragma once
// Sends system-log records to a capturing sink for the life of the object, then puts back the
// sink that was installed before.

#include <memory>
#include <string>

#include "plat/system_log.h"

namespace testsupport {

class ScopedLogCapture {
  public:
    explicit ScopedLogCapture(bool debugEnabled = false, bool infoEnabled = true)
        : sink_(std::make_shared<plat::CaptureSink>(debugEnabled, infoEnabled)),
          previous_(plat::SystemLog::setSink(sink_)) {}
    ~ScopedLogCapture() { plat::SystemLog::setSink(previous_); }
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    plat::CaptureSink& sink() const { return *sink_; }
    const std::shared_ptr<plat::CaptureSink>& shared() const { return sink_; }
    // True when a record's message is exactly `text`.
    bool logged(const std::string& text) const {
        for (const auto& r : sink_->records()) {
            if (r.message == text) {
                return true;
            }
        }
        return false;
    }

  private:
    std::shared_ptr<plat::CaptureSink> sink_;
    std::shared_ptr<plat::SystemLogSink> previous_;
};

}  // namespace testsupport
