#pragma once
// What the tray tests' main brings up before the QApplication.

#include "fixture/sni_watcher.h"
#include "uitest/xvfb.h"

namespace traytest {

struct Environment {
    uitest::Xvfb& x;
    fixture::StatusNotifierWatcher& watcher;
};

extern Environment* environment;

}  // namespace traytest
