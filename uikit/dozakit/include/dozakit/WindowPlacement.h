#pragma once
// Where the application's own windows open: centred on the screen the person is working on, not
// where the window system happens to put a new window (the top-left corner under many window
// managers).
//
// Main thread only.

class QScreen;
class QWidget;

namespace dozakit {

// The screen a window opened now belongs on: that of the active window (the popover or window the
// person opened it from), else the one under the pointer, else the primary screen.
QScreen* openerScreen();

// Moves `window` so that its frame is centred in `screen`'s available area (openerScreen() when
// null), kept inside it when larger. Call before showing it the first time: the window keeps its
// place afterwards.
void centreOnScreen(QWidget& window, QScreen* screen = nullptr);

}  // namespace dozakit
