#pragma once
// An X server of the test's own (Xvfb) on a free display, for tests that need a real window
// system (a tray item, a window's first frame on screen). It ends with this object and, through
// the parent-death signal, when the test process dies.

#include <sys/types.h>

#include <string>

namespace uitest {

class Xvfb {
  public:
    // `screen`: "<width>x<height>x<depth>".
    explicit Xvfb(const std::string& screen = "1280x800x24");
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // True once the server accepts clients.
    bool ready() const { return !display_.empty(); }
    // ":<n>".
    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace uitest
